// The service's answers as the user reads them. No DOM here: tests/web/messages.test.mjs runs it
// in Node.

// The service's own words for a refusal: {"detail": "..."} or a list of validation failures.
export function detailText(status, body) {
  const detail = body && body.detail;
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail) && detail.length) {
    return detail.map((d) => {
      const where = Array.isArray(d.loc) ? d.loc.filter((p) => p !== 'body' && p !== 'query').join('.') : '';
      return where ? `${where}: ${d.msg}` : d.msg;
    }).join('; ');
  }
  return `The service answered ${status}.`;
}

const PATH_HINT = 'Enter the full path of a video on this computer, for example /home/me/Videos/match.mp4.';

// What is wrong with a local path before it is sent (only what needs no service: a blank one).
export function localPathProblem(path) {
  return String(path ?? '').trim() === '' ? PATH_HINT : '';
}

// A refused local path as the user reads it: the service's own sentence, or, for a failure of the
// request's shape (a path too short to be one), the page's hint instead of a validator's text.
export function pathErrorText(status, body, fallback) {
  const list = body && Array.isArray(body.detail) ? body.detail : [];
  if (list.some((d) => d && Array.isArray(d.loc) && d.loc.includes('source_path'))) return PATH_HINT;
  return fallback || detailText(status, body);
}
