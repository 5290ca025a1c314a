// What the browser keeps: the player's name for the next analysis, and the reviews an earlier
// version of the page saved here (reviews live in the service now; each old one is handed over
// once and then dropped).

const KEY = 'trovik.reviews';
const IGN_KEY = 'trovik.ign';

function readAll() {
  try {
    const all = JSON.parse(localStorage.getItem(KEY) || '{}');
    return all && typeof all === 'object' && !Array.isArray(all) ? all : {};
  } catch {
    return {};
  }
}

function writeAll(all) {
  try {
    if (Object.keys(all).length) localStorage.setItem(KEY, JSON.stringify(all));
    else localStorage.removeItem(KEY);
  } catch {
    // storage disabled: nothing is kept here anyway
  }
}

// The review this browser saved for a job before reviews lived in the service, or null.
export function oldReview(jobId) {
  return readAll()[jobId] || null;
}

export function dropOldReview(jobId) {
  const all = readAll();
  if (!(jobId in all)) return;
  delete all[jobId];
  writeAll(all);
}

// Drops the old reviews of jobs the service no longer has.
export function keepOldReviewsOf(jobIds) {
  const all = readAll();
  const known = new Set(jobIds);
  let changed = false;
  for (const id of Object.keys(all)) {
    if (!known.has(id)) {
      delete all[id];
      changed = true;
    }
  }
  if (changed) writeAll(all);
}

export function playerName() {
  try {
    return localStorage.getItem(IGN_KEY) || '';
  } catch {
    return '';
  }
}

export function rememberPlayerName(name) {
  try {
    localStorage.setItem(IGN_KEY, name);
  } catch {
    // not kept: the field just starts empty next time
  }
}
