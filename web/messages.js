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
