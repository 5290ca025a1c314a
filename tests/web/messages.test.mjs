// The service's refusals as the user reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { detailText, localPathProblem, pathErrorText } from '../../web/messages.js';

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

test('a local path: a blank one is stopped in the page, a malformed one gets a sentence, the rest the service\'s words', () => {
  for (const blank of ['', '   ', '\t\n', null, undefined]) {
    assert.match(localPathProblem(blank), /^Enter the full path of a video on this computer/, JSON.stringify(blank));
  }
  assert.equal(localPathProblem('/home/me/match.mp4'), '');
  assert.equal(localPathProblem('a'), '', 'only blank is the page\'s to judge');
  const hint = localPathProblem('');
  const cases = [
    [422, { detail: [{ loc: ['body', 'source_path'], msg: 'String should have at least 3 characters', type: 'string_too_short' }] }, undefined, hint],
    [422, { detail: [{ loc: ['body', 'ign'], msg: 'too short' }] }, 'ign: too short', 'ign: too short'],
    [400, { detail: 'The gameplay path must be absolute.' }, 'The gameplay path must be absolute.', 'The gameplay path must be absolute.'],
    [404, { detail: 'The selected gameplay file no longer exists.' }, undefined, 'The selected gameplay file no longer exists.'],
    [0, null, 'The service cannot be reached. Is it still running?', 'The service cannot be reached. Is it still running?'],
  ];
  for (const [status, body, message, want] of cases) {
    assert.equal(pathErrorText(status, body, message), want, `${status} ${JSON.stringify(body)}`);
  }
});
