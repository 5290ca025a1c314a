// Paths as a player pastes them. No DOM here: tests/web/paths.test.mjs runs it in Node.

// A path with the white space around it and one pair of quotes around the whole taken off, as
// file managers copy a path ('/home/me/My Videos/match.mp4' or "…"). "~/" stays: the service
// reads it as its user's home.
export function typedPath(text) {
  let path = String(text ?? '').trim();
  if (path.length >= 2 && (path[0] === "'" || path[0] === '"') && path[path.length - 1] === path[0]) {
    path = path.slice(1, -1).trim();
  }
  return path;
}
