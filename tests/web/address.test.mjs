// The page's address fragment: the token run.sh puts there and the screen to show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readRoute, splitToken } from '../../web/address.js';

test('the token comes out of the fragment, the rest stays', () => {
  const cases = [
    ['token=abc', { token: 'abc', rest: '' }],
    // run.sh writes every byte of the token as %XX
    ['token=%61%2B%2F%3D%20b', { token: 'a+/= b', rest: '' }],
    ['token=abc&x=1', { token: 'abc', rest: 'x=1' }],
    ['x=1&token=abc', { token: 'abc', rest: 'x=1' }],
    ['token=', { token: '', rest: '' }],
    ['/review/0a1b', { token: null, rest: '/review/0a1b' }],
    ['', { token: null, rest: '' }],
  ];
  for (const [fragment, want] of cases) assert.deepEqual(splitToken(fragment), want, `splitToken(${JSON.stringify(fragment)})`);
});

test('the screen and job id of an address', () => {
  const id = '0123456789abcdef0123456789abcdef';
  const cases = [
    [`#/review/${id}`, { screen: 'review', id }],
    [`#/analysis/${id}`, { screen: 'analysis', id }],
    ['#/library', { screen: 'library', id: '' }],
    ['#/review/NOTHEX', { screen: 'review', id: '' }],
    ['#/', { screen: '', id: '' }],
    ['#token=abc', { screen: '', id: '' }],
    ['', { screen: '', id: '' }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(readRoute(hash), want, `readRoute(${JSON.stringify(hash)})`);
});
