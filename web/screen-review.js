// Reviewing the moments of a finished analysis: cards (review-cards.js), keep/reject, trimming on
// a strip of preview frames (review-strip.js), playing the clip from the source
// (review-player.js), keyboard control (review-keys.js), moments added by hand, other players'
// kills kept anyway, and the montage panel (montage.js). The review lives in the service
// (reviews.js keeps this tab in step with it and with other tabs).
import { apiDescription, jobs, openMedia, urls } from './api.js';
import { groupMoments, sortEntries } from './fights.js';
import { MontagePanel } from './montage.js';
import { chosenClips as clipsOf, clipKills, momentsOf, streakLabel } from './moments.js';
import { addMissingCards, cardEl, paintDecision, paintOthers, paintStreaks, renderCards } from './review-cards.js';
import { onReviewKey } from './review-keys.js';
import { Player } from './review-player.js';
import { Strip, killMark } from './review-strip.js';
import { ReviewSync, legacyReview, same } from './reviews.js';
import { FALLBACK_RULES, pageRules } from './rules.js';
import { Screen } from './screen.js';
import { AnalysisScreen } from './screen-analysis.js';
import { dropOldReview, oldReview } from './store.js';
import { parseTime, round1, timeText } from './time.js';
import { clampTrim, defaultTrim, mergedClips, nearerEdge, selectionBox } from './trims.js';

const $ = (id) => document.getElementById(id);

// The screen's one loop: the render's progress while one runs, the review every SYNC_MS, the
// media links every LINK_MS (a restarted service has a new secret).
const TICK_MS = 500;
const SYNC_MS = 2000;
const LINK_MS = 10 * 60 * 1000;
// Narrower than this the review is one column: the clip panel opens under its card (styles.css).
const ONE_COLUMN = '(max-width: 1000px)';

export class ReviewScreen extends Screen {
  constructor(page, id) {
    super();
    this.page = page;
    this.jobId = id;
    // Clip lengths, the strip's span and the signal list, as the service describes them (rules.js).
    this.rules = FALLBACK_RULES;
    this.result = { candidates: [] };
    this.sync = null;
    this.current = null;
    this.framesReady = false;
    this.dragging = false;
    this.refreshing = false;
    this.montageShown = undefined;
    this.strip = null;
    this.grouped = { moments: null, count: -1, entries: [] };
    this.clipKillCounts = null;
    // The player's name, shown as the killer of the kills the service gave the player.
    this.ign = '';
  }

  async enter() {
    const { page } = this;
    let job;
    try {
      job = await this.wait(jobs.status(this.jobId, { signal: this.signal }));
    } catch (err) {
      if (page.needToken(err)) return;
      page.banner(err.message);
      page.go('#/library', { replace: true });
      return;
    }
    if (job.status !== 'done') {
      page.enter(new AnalysisScreen(page, this.jobId));
      return;
    }
    // The signed links the frames, the video and the download need (renewed while the review
    // stays open).
    await this.wait(openMedia(this.jobId, { signal: this.signal }).catch(() => {}));
    // The clip and strip rules as this service declares them; its fallbacks without a description.
    const rules = await this.wait(apiDescription().then(pageRules).catch(() => FALLBACK_RULES));
    try {
      await this.open(job, rules);
    } catch (err) {
      if (page.needToken(err)) return;
      page.banner(err.message);
      page.go('#/library', { replace: true });
      return;
    }
    page.show('review');
  }

  // Reads the job's review from the service and shows it; throws when it cannot be read.
  async open(job, rules) {
    this.sync = this.makeSync();
    await this.wait(this.handOver(this.sync));
    // Painted from now on, while the screen lives (not what the hand-over itself saved).
    this.sync.onRemote = this.bound(() => this.paintReview());
    this.sync.onState = this.bound((what, err) => this.paintSaveState(what, err));
    this.rules = rules;
    this.result = job.result || { candidates: [] };
    this.ign = typeof job.ign === 'string' ? job.ign.trim() : '';
    this.montageShown = this.sync.review.montage;
    $('review-file').textContent = job.filename;
    $('moment-error').textContent = '';
    $('others-error').textContent = '';
    $('others').open = false;
    $('save-state').textContent = '';
    this.player = new Player($('player'), () => urls.source(this.jobId), this.signal);
    this.player.reset();
    delete $('cards').dataset.framesReady;
    renderCards(this);
    this.paintSummary();
    const first = this.sorted()[0];
    if (first) this.select(String(first.id), false);
    this.wire();
    this.montage = new MontagePanel(this, job);
    this.montage.show();
    const now = Date.now();
    this.syncAt = now + SYNC_MS;
    this.linkAt = now + LINK_MS;
    this.poll(() => this.tick());
  }

  async tick() {
    const now = Date.now();
    if (now >= this.syncAt) {
      this.syncAt += SYNC_MS;
      this.sync.poll();
    }
    if (now >= this.linkAt) {
      this.linkAt += LINK_MS;
      openMedia(this.jobId, { signal: this.signal }).catch(() => {});
    }
    if (this.montage.following) await this.montage.followRender();
    return TICK_MS;
  }

  // Runs the loop's next tick now (a render just started).
  hurry() {
    this.poll(() => this.tick());
  }

  wire() {
    const on = (target, type, fn) => this.on(target, type, fn);
    on($('sort'), 'change', () => { renderCards(this); if (this.current) this.select(this.current, false); });
    // The clip panel follows the layout: under its card in one column, beside the cards otherwise.
    const columns = window.matchMedia(ONE_COLUMN);
    on(columns, 'change', () => this.placeClipPanel());
    on($('trim-start'), 'input', () => this.onTrim('start'));
    on($('trim-end'), 'input', () => this.onTrim('end'));
    // Another tab's trim waits while a handle is held.
    for (const r of [$('trim-start'), $('trim-end')]) on(r, 'pointerdown', () => { this.dragging = true; });
    const dropped = () => {
      if (!this.dragging) return;
      this.dragging = false;
      this.paintTrimInputs();
    };
    on(window, 'pointerup', dropped);
    on(window, 'pointercancel', dropped);
    on(document, 'visibilitychange', () => {
      if (document.visibilityState === 'visible') this.sync.poll();
      else this.sync.flush();
    });
    on(window, 'pagehide', () => this.sync.flushOnExit());
    on($('play-clip'), 'click', () => this.playCurrent());
    on($('moment-form'), 'submit', (e) => this.onAddMoment(e));
    on(document, 'keydown', (e) => onReviewKey(this, e));
  }

  // Stops following the review; what is not saved yet is still saved.
  left() {
    if (this.player) this.player.stop();
    if (this.strip) this.strip.drop();
    if (this.montage) this.montage.leave();
    const { sync } = this;
    if (sync) sync.flush().finally(() => sync.close());
  }

  // ---- the review's moments ------------------------------------------------------------------

  candidates() {
    return momentsOf(this.result);
  }

  // Other players' kills, read in the kill feed (none from a service that does not read it).
  others() {
    const list = this.result && Array.isArray(this.result.others) ? this.result.others : [];
    return list.filter((c) => c && typeof c === 'object');
  }

  // The cards: a moment alone, or a fight's moments together (fights.js), worked out once per list.
  entries() {
    const all = this.candidates();
    if (this.grouped.moments !== all || this.grouped.count !== all.length) {
      this.grouped = { moments: all, count: all.length, entries: groupMoments(all) };
    }
    return this.grouped.entries;
  }

  // The card of a moment, by the card's id or the id of any of its moments.
  byId(id) {
    const list = this.entries();
    return list.find((e) => e.id === id) || list.find((e) => e.members.some((m) => String(m.id) === id));
  }

  sorted() {
    if (!this.clipKillCounts) this.relabel();
    return sortEntries(this.entries(), $('sort').value, (e) => this.clipKillCounts.get(e.id));
  }

  // The result's menu and lobby stretches, which a default clip keeps out of.
  screens() {
    const list = this.result && Array.isArray(this.result.non_gameplay) ? this.result.non_gameplay : [];
    return list.filter((s) => s && Number.isFinite(s.start) && Number.isFinite(s.end));
  }

  duration() {
    return Number(this.result.duration) || 0;
  }

  // This tab's copy of the review: {decisions, trims, added, montage}.
  review() {
    return this.sync.review;
  }

  // A card's clip, kept under its first moment's id (a fight's clip holds every kill).
  trimOf(id) {
    const e = this.byId(id);
    return this.review().trims[e.id] || defaultTrim(e.times, this.duration(), this.rules, this.screens());
  }

  // The clips of the montage: the kept ones, or, when none is kept, every one not rejected.
  chosenClips() {
    return clipsOf(this.entries(), this.review().decisions, (id) => this.trimOf(id),
      (m) => defaultTrim(m.time, this.duration(), this.rules, this.screens()));
  }

  // How many clips the montage is: the chosen clips that overlap or touch are one, as the render
  // merges them.
  clipCount() {
    return mergedClips(this.chosenClips()).length;
  }

  // The kills in each card's clip, as the clips stand (relabel() after a change): the streak
  // labels and the best-first order.
  relabel() {
    this.clipKillCounts = clipKills(this.entries(), (id) => this.trimOf(id));
  }

  streakOf(id) {
    if (!this.clipKillCounts) this.relabel();
    return streakLabel(this.clipKillCounts.get(id) || 0);
  }

  change(fn) {
    this.sync.update(fn);
    this.paintSummary();
    // The montage form's clip count, once the form is there.
    if (this.montage && $('render-count')) this.montage.updateCount();
  }

  paintSummary() {
    const all = this.entries();
    const { decisions } = this.review();
    const kept = all.filter((c) => decisions[c.id] === 'keep').length;
    const rejected = all.filter((c) => decisions[c.id] === 'reject').length;
    $('review-summary').textContent = `${all.length} moments · ${kept} kept · ${rejected} rejected`;
  }

  paintSaveState(what, err) {
    const el = $('save-state');
    el.dataset.state = what;
    el.textContent = what === 'saving' ? 'Saving…' : what === 'saved' ? 'Saved'
      : `Not saved: ${(err && err.message) || 'the service did not answer'}${err && err.status === 404 ? '' : ' Trying again…'}`;
  }

  // A decision holds for every moment of the card.
  decide(id, decision) {
    const e = this.byId(id);
    if (!e) return;
    this.change((r) => {
      const undo = r.decisions[e.id] === decision;
      for (const m of e.members) {
        if (undo) delete r.decisions[String(m.id)];
        else r.decisions[String(m.id)] = decision;
      }
    });
    const el = cardEl(e.id);
    if (el) paintDecision(el, this.review().decisions[e.id]);
  }

  // Marks the moment the frames of the cards in view have arrived (for the page's own timing
  // figures), and lets the strip load then. Cards out of view load their frames only when
  // scrolled to: nothing waits for them.
  framesMaybeReady() {
    if (this.framesReady) return;
    const imgs = [...$('cards').querySelectorAll('.thumb img')];
    const inView = (img) => {
      const b = img.getBoundingClientRect();
      return b.width > 0 && b.height > 0 && b.bottom > 0 && b.right > 0 && b.top < window.innerHeight && b.left < window.innerWidth;
    };
    if (imgs.length && imgs.filter(inView).every((i) => i.dataset.loaded)) {
      this.framesReady = true;
      performance.mark('cards-ready');
      $('cards').dataset.framesReady = 'yes';
      if (this.strip) this.strip.load();
    }
  }

  // ---- the clip panel ------------------------------------------------------------------------

  select(id, focus = true) {
    const c = this.byId(id);
    if (!c) return;
    id = c.id;
    this.current = id;
    for (const el of $('cards').querySelectorAll('.card')) {
      const on = el.dataset.id === id;
      el.classList.toggle('current', on);
      el.tabIndex = on ? 0 : -1;
    }
    const el = cardEl(id);
    this.placeClipPanel();
    if (focus && el && document.activeElement !== el) {
      el.focus({ preventScroll: true });
      el.scrollIntoView({ block: 'nearest' });
    }
    $('clip-name').textContent = `${c.reason || 'moment'} at ${timeText(c.time)}`;
    // The handles run along the whole strip, like the selection drawn over it; onTrim keeps them
    // inside the video.
    const last = c.times[c.times.length - 1];
    for (const r of [$('trim-start'), $('trim-end')]) {
      r.min = String(round1(last - this.rules.spanBefore));
      r.max = String(round1(last + this.rules.spanAfter));
    }
    for (const box of document.querySelectorAll('.range-marks')) {
      box.replaceChildren(...c.times.map((t) => killMark(t, c, this.rules, (p) => `calc(8px + (100% - 16px) * ${p / 100})`)));
    }
    if (this.strip) this.strip.drop();
    this.strip = new Strip(this, c);
    // The cards' own frames come first: the strip waits until they are in.
    if (this.framesReady) this.strip.load();
    const [start, end] = this.trimOf(id);
    $('trim-start').value = String(start);
    $('trim-end').value = String(end);
    this.paintTrim();
  }

  // The clip panel: in one column right under the current card (the player and the trims at the
  // card they belong to), beside the cards otherwise.
  placeClipPanel() {
    const panel = $('clip-panel');
    const el = this.current && cardEl(this.current);
    if (el && window.matchMedia(ONE_COLUMN).matches) {
      if (el.nextElementSibling !== panel) el.after(panel);
    } else {
      this.parkClipPanel();
    }
  }

  // The clip panel back beside the cards (before the cards are rebuilt).
  parkClipPanel() {
    const panel = $('clip-panel');
    const side = $('review-side');
    if (panel.parentElement !== side) side.prepend(panel);
  }

  // A frame of the strip: the player there, and the nearer end of the clip moved there.
  onTile(tile) {
    const c = this.byId(this.current);
    if (!c) return;
    const t = Number(tile.dataset.time);
    const trim = this.trimOf(c.id);
    const next = clampTrim(trim, nearerEdge(t, c.times, trim), t, c.times, this.duration(), this.rules);
    this.change((r) => { r.trims[c.id] = next; });
    $('trim-start').value = String(next[0]);
    $('trim-end').value = String(next[1]);
    this.paintTrim();
    paintStreaks(this);
    this.player.seek(t);
  }

  paintTrim() {
    const c = this.byId(this.current);
    const [start, end] = this.trimOf(this.current);
    const box = selectionBox([start, end], c.times, this.rules);
    const sel = $('strip').querySelector('.selection');
    sel.style.left = `${box.left}%`;
    sel.style.width = `${box.width}%`;
    $('trim-start-text').textContent = timeText(start);
    $('trim-end-text').textContent = timeText(end);
    $('trim-start').setAttribute('aria-valuetext', timeText(start));
    $('trim-end').setAttribute('aria-valuetext', timeText(end));
    $('trim-length').textContent = `${(end - start).toFixed(1)} s clip`;
  }

  // The handles keep the clip inside the strip and the video, around its moment (trims.js).
  onTrim(which) {
    const c = this.byId(this.current);
    if (!c) return;
    const input = $(which === 'start' ? 'trim-start' : 'trim-end');
    const id = this.current;
    const [start, end] = clampTrim(this.trimOf(id), which, input.value, c.times, this.duration(), this.rules);
    this.change((r) => { r.trims[id] = [start, end]; });
    $('trim-start').value = String(start);
    $('trim-end').value = String(end);
    this.paintTrim();
    paintStreaks(this);
  }

  paintTrimInputs() {
    if (!this.current || this.dragging) return;
    const [start, end] = this.trimOf(this.current);
    $('trim-start').value = String(start);
    $('trim-end').value = String(end);
    this.paintTrim();
  }

  playCurrent() {
    if (this.current) this.player.play(this.trimOf(this.current));
  }

  // ---- a moment added by hand ----------------------------------------------------------------

  async onAddMoment(e) {
    e.preventDefault();
    const err = $('moment-error');
    err.textContent = '';
    const t = parseTime($('moment-time').value);
    if (!Number.isFinite(t)) {
      err.textContent = 'Write the time as seconds (83.5) or minutes and seconds (1:23.5).';
      return;
    }
    try {
      // Not aborted with the screen: the service adds the moment all the same.
      const c = await this.wait(jobs.addMoment(this.jobId, t));
      const id = String(c.id);
      this.result.candidates = [...this.candidates().filter((o) => String(o.id) !== id), c].sort((a, b) => a.time - b.time);
      $('moment-time').value = '';
      // A moment the player points out is one they want: kept from the start.
      this.change((r) => {
        r.decisions[id] = 'keep';
        if (!r.added.some((a) => a && String(a.id) === id)) r.added.push({ id, time: c.time });
      });
      addMissingCards(this);
      paintDecision(cardEl(id), 'keep');
      this.select(id);
    } catch (ex) {
      err.textContent = ex.message;
    }
  }

  // ---- other players' kills ------------------------------------------------------------------

  // The service moves the moment into the candidates; here it becomes a card of your kills, kept.
  async keepOther(id, button) {
    button.disabled = true;
    $('others-error').textContent = '';
    let c;
    try {
      c = await this.wait(jobs.keepOther(this.jobId, id));
    } catch (err) {
      button.disabled = false;
      $('others-error').textContent = err.message;
      if (err.status === 404) this.refreshMoments();  // another tab may have kept it
      return;
    }
    const cid = String(c.id);
    this.result = {
      ...this.result,
      candidates: [...this.candidates().filter((o) => String(o.id) !== cid), c].sort((a, b) => a.time - b.time),
      others: this.others().filter((o) => String(o.id) !== id),
    };
    const e = this.byId(cid);
    this.change((r) => { for (const m of e.members) r.decisions[String(m.id)] = 'keep'; });
    addMissingCards(this);
    paintOthers(this);
    paintDecision(cardEl(e.id), 'keep');
    this.select(e.id);
  }

  // ---- another tab's changes -----------------------------------------------------------------

  // Paints a review someone else saved (merged with this tab's unsaved changes): the cards'
  // decisions, the trim of the current moment unless a handle is being dragged, the montage
  // settings. Nothing is rebuilt, so the focus stays where it is.
  paintReview() {
    const r = this.review();
    const ids = new Set(this.candidates().map((c) => String(c.id)));
    const unknown = [...Object.keys(r.decisions), ...Object.keys(r.trims), ...r.added.map((a) => String(a && a.id))]
      .some((id) => !ids.has(id));
    if (unknown) this.refreshMoments();
    for (const el of $('cards').querySelectorAll('.card')) paintDecision(el, r.decisions[el.dataset.id]);
    this.paintTrimInputs();
    paintStreaks(this);
    this.paintSummary();
    if (!same(r.montage, this.montageShown)) {
      this.montageShown = r.montage;
      this.montage.apply(r.montage);
    }
  }

  // Moments added in another tab: the job's result has them.
  async refreshMoments() {
    if (this.refreshing) return;
    this.refreshing = true;
    try {
      const job = await this.wait(jobs.status(this.jobId, { signal: this.signal }));
      if (!job.result) return;
      this.result = job.result;
      addMissingCards(this);
      paintOthers(this);
      this.paintSummary();
    } catch {
      // the next change tries again
    } finally {
      this.refreshing = false;
    }
  }

  // The review as the service keeps it.
  makeSync() {
    const { jobId } = this;
    return new ReviewSync({
      load: () => jobs.review(jobId, { signal: this.signal }),
      // Saves outlive the screen: what the player changed is saved after they leave too.
      save: (revision, r) => jobs.saveReview(jobId, revision, r).catch((err) => {
        if (err.status === 409 && err.body && err.body.current) err.current = err.body.current;
        throw err;
      }),
    });
  }

  // Opens the sync; a review this browser kept before is handed over once.
  async handOver(sync) {
    await sync.open();
    const old = oldReview(this.jobId);
    if (!old) return;
    if (sync.revision === 0) {
      const { decisions, trims } = legacyReview(old);
      sync.update((r) => {
        Object.assign(r.decisions, decisions);
        Object.assign(r.trims, trims);
      });
      await sync.flush();
      if (!sync.dirty) dropOldReview(this.jobId);
    } else {
      dropOldReview(this.jobId);  // the service's review is the one now
    }
  }
}
