// A job's review as the service keeps it ({"decisions", "trims", "added", "montage", ...}): merging
// this tab's changes into a review another tab saved, and keeping one tab in step with the service
// (debounced saves, polls, 409 answers). No DOM here: tests/web/reviews.test.mjs runs it in Node.

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// JSON with sorted keys, so that equal reviews compare equal whatever their key order.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (isObject(v)) return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  return JSON.stringify(v === undefined ? null : v);
}

export const same = (a, b) => canonical(a) === canonical(b);

const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

// A review with the page's keys in their shapes (a missing or odd one is empty); other keys kept.
export function normalise(review) {
  const r = isObject(review) ? copy(review) : {};
  if (!isObject(r.decisions)) r.decisions = {};
  if (!isObject(r.trims)) r.trims = {};
  if (!Array.isArray(r.added)) r.added = [];
  if (r.montage !== undefined && !isObject(r.montage)) delete r.montage;
  return r;
}

const addedId = (a) => (isObject(a) ? String(a.id) : String(a));

// The review `current` (saved by someone else) with what this tab changed from `base` (the review
// it last read or saved) to `local` laid over it: a candidate whose decision or trim this tab
// changed takes this tab's (also a removal); the montage settings are this tab's when it changed
// them; moments this tab added are added; everything else is `current`'s.
export function mergeReview(current, base, local) {
  const out = normalise(current);
  const b = normalise(base);
  const l = normalise(local);
  for (const key of ['decisions', 'trims']) {
    for (const id of new Set([...Object.keys(b[key]), ...Object.keys(l[key])])) {
      if (same(b[key][id], l[key][id])) continue;
      if (l[key][id] === undefined) delete out[key][id];
      else out[key][id] = copy(l[key][id]);
    }
  }
  if (!same(b.montage, l.montage)) {
    if (l.montage === undefined) delete out.montage;
    else out.montage = copy(l.montage);
  }
  const known = new Set(out.added.map(addedId));
  const before = new Set(b.added.map(addedId));
  for (const a of l.added) {
    if (!before.has(addedId(a)) && !known.has(addedId(a))) {
      out.added.push(copy(a));
      known.add(addedId(a));
    }
  }
  return out;
}

// The decisions and trims of a review the page kept in the browser before reviews lived in the
// service, in the shapes the service takes (anything else is left behind).
export function legacyReview(saved) {
  const out = { decisions: {}, trims: {} };
  if (!isObject(saved)) return out;
  for (const [id, d] of Object.entries(isObject(saved.decisions) ? saved.decisions : {})) {
    if (d === 'keep' || d === 'reject') out.decisions[id] = d;
  }
  for (const [id, t] of Object.entries(isObject(saved.trims) ? saved.trims : {})) {
    if (Array.isArray(t) && t.length === 2 && t.every(Number.isFinite) && t[0] >= 0 && t[0] < t[1]) out.trims[id] = [t[0], t[1]];
  }
  return out;
}

// One tab's copy of a job's review, kept in step with the service.
//   load() -> {revision, review}; save(revision, review) -> {revision, review} (a request that
//   outlives the page where it can), or
//   throws an error with status 409 and `current` ({revision, review}) when another save came first.
//   onRemote(review): the review changed by someone else's save (repaint it).
//   onState(state, error): 'saving', 'saved' or 'failed'.
export class ReviewSync {
  constructor({ load, save, onRemote = () => {}, onState = () => {}, delay = 300, retryMs = 3000, timers = globalThis }) {
    Object.assign(this, { load, save, onRemote, onState, delay, retryMs, timers });
    this.revision = 0;
    this.base = normalise({});
    this.review = normalise({});
    this.chain = Promise.resolve();
    this.timer = null;
    this.pollQueued = false;
    this.closed = false;
  }

  async open() {
    const got = await this.load();
    this.revision = got.revision;
    this.base = normalise(got.review);
    this.review = normalise(got.review);
    return this;
  }

  get dirty() {
    return !same(this.review, this.base);
  }

  // Changes this tab's review (fn edits it in place) and saves it a moment later.
  update(fn) {
    fn(this.review);
    this.schedule(this.delay);
  }

  schedule(ms) {
    if (this.closed) return;
    this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => { this.timer = null; this.flush(); }, ms);
  }

  // Saves what is not saved yet; resolves once that is done (or has failed).
  flush() {
    this.timers.clearTimeout(this.timer);
    this.timer = null;
    return this.queue(() => this.saveNow());
  }

  queue(task) {
    this.chain = this.chain.then(task, task);
    return this.chain;
  }

  async saveNow(attempt = 0) {
    if (this.closed || !this.dirty) return;
    const sent = copy(this.review);
    this.onState('saving');
    try {
      const saved = await this.save(this.revision, sent);
      this.revision = saved.revision;
      this.base = normalise(saved.review);
      // Changes made while the save was on its way go in the next one.
      if (this.dirty) this.schedule(this.delay);
      else this.onState('saved');
    } catch (err) {
      if (err && err.status === 409 && err.current && attempt < 5) {
        this.take(err.current);
        return this.saveNow(attempt + 1);
      }
      this.onState('failed', err);
      // A job that is gone has nothing to save to.
      if (!err || err.status !== 404) this.schedule(this.retryMs);
    }
  }

  // A review someone else saved: this tab's unsaved changes are laid over it.
  take(current) {
    const merged = mergeReview(current.review, this.base, this.review);
    this.revision = current.revision;
    this.base = normalise(current.review);
    const changed = !same(merged, this.review);
    this.review = merged;
    if (changed) this.onRemote(this.review);
  }

  // Reads the service's review and takes it when it is newer than the one this tab knows.
  poll() {
    if (this.pollQueued) return this.chain;
    this.pollQueued = true;
    return this.queue(async () => {
      this.pollQueued = false;
      if (this.closed) return;
      let got;
      try {
        got = await this.load();
      } catch {
        return;  // the next poll tries again
      }
      if (got.revision > this.revision) this.take(got);
    });
  }

  // The page is going away: what is not saved yet goes in one request the browser sends even as
  // the page unloads (no answer is awaited).
  flushOnExit() {
    if (this.closed || !this.dirty) return;
    this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.save(this.revision, copy(this.review)).catch(() => {});
  }

  close() {
    this.closed = true;
    this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
