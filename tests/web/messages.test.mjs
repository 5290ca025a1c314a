// The service's refusals as the user reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { detailText } from '../../web/messages.js';

test('a refusal shows the service\'s own words, with the field for validation failures', () => {
  const cases = [
    [404, { detail: 'Analysis job not found.' }, 'Analysis job not found.'],
    [422, { detail: [{ loc: ['body', 'clips', 0, 'end'], msg: 'must be a number', type: 'type' }] }, 'clips.0.end: must be a number'],
    [422, { detail: [{ loc: ['query', 'offset'], msg: 'too small' }, { loc: ['body'], msg: 'not JSON' }] }, 'offset: too small; not JSON'],
    [422, { detail: [{ msg: 'bad' }] }, 'bad'],
    [422, { detail: [] }, 'The service answered 422.'],
    [500, null, 'The service answered 500.'],
    [502, { error: 'x' }, 'The service answered 502.'],
  ];
  for (const [status, body, want] of cases) assert.equal(detailText(status, body), want, `${status} ${JSON.stringify(body)}`);
});
