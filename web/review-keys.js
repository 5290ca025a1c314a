// The review's keys: J/K or the arrows move between the cards, A keeps, R or X rejects, Space
// plays the clip and pauses and resumes it, P plays it from its start. Not while typing, nor with
// a modifier held.
const $ = (id) => document.getElementById(id);

// Handles `e` for the review screen `r` (screen-review.js).
export function onReviewKey(r, e) {
  if ($('screen-review').hidden || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t.closest && t.closest('input, select, textarea, video, [contenteditable]')) return;
  const onButton = t.closest && t.closest('button, a');
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === 'j' || key === 'ArrowRight' || key === 'ArrowDown') move(r, 1);
  else if (key === 'k' || key === 'ArrowLeft' || key === 'ArrowUp') move(r, -1);
  else if (key === 'a' && r.current) r.decide(r.current, 'keep');
  else if ((key === 'r' || key === 'x') && r.current) r.decide(r.current, 'reject');
  else if (key === ' ' && !onButton) {
    if (r.current) r.player.toggle(r.trimOf(r.current));
  } else if (key === 'p') r.playCurrent();
  else return;
  e.preventDefault();
}

function move(r, step) {
  const list = r.sorted();
  if (!list.length) return;
  let i = list.findIndex((c) => String(c.id) === r.current);
  i = i < 0 ? 0 : Math.max(0, Math.min(list.length - 1, i + step));
  r.select(String(list[i].id));
}
