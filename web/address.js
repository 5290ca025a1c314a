// The page's address fragment: the token that run.sh puts there and the screen to show. No DOM
// here: tests/web/address.test.mjs runs it in Node.

// "token=abc&x=1" -> { token: 'abc', rest: 'x=1' }; token is null when the fragment has none.
export function splitToken(fragment) {
  const params = new URLSearchParams(fragment);
  if (!params.has('token')) return { token: null, rest: fragment };
  const token = params.get('token') || '';
  params.delete('token');
  return { token, rest: params.toString() };
}

// "#/review/<job id>" -> { screen: 'review', id: '<job id>' }; an unknown address is { screen: '' }.
export function readRoute(hash) {
  const m = /^#\/(\w+)(?:\/([0-9a-f]+))?/.exec(hash || '');
  return m ? { screen: m[1], id: m[2] || '' } : { screen: '', id: '' };
}
