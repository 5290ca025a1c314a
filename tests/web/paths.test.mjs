// Paths as a player pastes them into the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { typedPath } from '../../web/paths.js';

test('typedPath takes off the quotes a file manager copies and keeps the rest', () => {
  const cases = [
    ["'/home/me/My Videos/match.mp4'", '/home/me/My Videos/match.mp4'],
    ['"/home/me/Music/track.mp3"', '/home/me/Music/track.mp3'],
    ['  "/srv/a b.mp4"  ', '/srv/a b.mp4'],
    ['~/Music/track.mp3', '~/Music/track.mp3'],
    // quotes that do not pair around the whole path are the path's own
    ["/home/me/it's.mp4", "/home/me/it's.mp4"],
    ['"/home/me/a.mp4', '"/home/me/a.mp4'],
    ["'/home/me/a.mp4\"", "'/home/me/a.mp4\""],
    ["'", "'"], ["''", ''], ['', ''], [undefined, ''],
  ];
  for (const [text, want] of cases) assert.equal(typedPath(text), want, `typedPath(${JSON.stringify(text)})`);
});
