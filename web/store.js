// Reviews saved in this browser: the result, the decisions and the trims of each analysis, so a
// review can be reopened later, also after the service restarted.

const KEY = 'trovik.reviews';
const IGN_KEY = 'trovik.ign';

function readAll() {
  try {
    const all = JSON.parse(localStorage.getItem(KEY) || '{}');
    return all && typeof all === 'object' ? all : {};
  } catch {
    return {};
  }
}

function writeAll(all) {
  try {
    localStorage.setItem(KEY, JSON.stringify(all));
    return true;
  } catch {
    return false;  // storage full or disabled: the review still works, it is just not kept
  }
}

export function savedReviews() {
  return Object.values(readAll()).sort((a, b) => (b.savedAt || 0) - (a.savedAt || 0));
}

export function loadReview(jobId) {
  return readAll()[jobId] || null;
}

export function saveReview(review) {
  const all = readAll();
  all[review.jobId] = { ...review, savedAt: Date.now() };
  return writeAll(all);
}

// After a restore the same review lives on under a new job id.
export function renameReview(oldId, newId) {
  const all = readAll();
  if (!all[oldId]) return;
  all[newId] = { ...all[oldId], jobId: newId, savedAt: Date.now() };
  delete all[oldId];
  writeAll(all);
}

export function forgetReview(jobId) {
  const all = readAll();
  delete all[jobId];
  writeAll(all);
}

export function playerName() {
  return localStorage.getItem(IGN_KEY) || '';
}

export function rememberPlayerName(name) {
  localStorage.setItem(IGN_KEY, name);
}
