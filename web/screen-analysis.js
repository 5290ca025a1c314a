// Following an analysis: its progress, its step in a player's words, the time left and (one click
// away) its log until it is done (then its review), fails or is cancelled.
import { jobs } from './api.js';
import { Screen } from './screen.js';
import { formatClock, timeLeftText } from './time.js';

const $ = (id) => document.getElementById(id);
const POLL_MS = 500;  // at most twice a second

export class AnalysisScreen extends Screen {
  constructor(page, id) {
    super();
    this.page = page;
    this.id = id;
    this.seenAt = Date.now();
    this.following = false;  // while the analysis runs and can be followed (Cancel does nothing after)
  }

  enter() {
    this.page.show('analysis');
    $('analysis-error').textContent = '';
    $('analysis-back').hidden = true;
    $('analysis-cancel').hidden = false;
    $('analysis-cancel').disabled = false;
    $('analysis-log').textContent = '';
    $('analysis-file').textContent = '';
    this.on($('analysis-cancel'), 'click', () => this.cancel());
    this.following = true;
    this.poll(async () => {
      const next = await this.tick();
      if (next === null) this.following = false;
      return next;
    });
  }

  // One look at the job; the delay until the next (null: no more).
  async tick() {
    let job;
    try {
      job = await this.wait(jobs.status(this.id, { signal: this.signal }));
    } catch (err) {
      if (this.page.needToken(err)) return null;
      $('analysis-error').textContent = err.message;
      return err.status === 404 ? null : POLL_MS * 4;
    }
    const started = (job.created_at ? job.created_at * 1000 : this.seenAt);
    const elapsed = Math.max(0, (Date.now() - started) / 1000);
    $('analysis-file').textContent = job.filename;
    $('analysis-bar').value = job.progress;
    // The player's line for the phase, and the time left, as the service tells them (the phase
    // itself from a service that has no step).
    $('analysis-phase').textContent = job.step || job.phase;
    $('analysis-elapsed').textContent = formatClock(elapsed);
    $('analysis-left').textContent = timeLeftText(job.time_left);
    const log = $('analysis-log');
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.textContent = job.logs.join('\n');
    if (atEnd) log.scrollTop = log.scrollHeight;
    if (job.status === 'done') {
      performance.mark('analysis-done');
      this.page.go(`#/review/${this.id}`, { replace: true });
      return null;
    }
    if (job.status === 'error' || job.status === 'cancelled') {
      $('analysis-error').textContent = job.status === 'error' ? job.error : 'The analysis was cancelled.';
      $('analysis-left').textContent = '–';
      $('analysis-cancel').hidden = true;
      $('analysis-back').hidden = false;
      return null;
    }
    return POLL_MS;
  }

  async cancel() {
    if (!this.following) return;
    $('analysis-cancel').disabled = true;
    try {
      // Not aborted when the screen is left: the cancel the user asked for still goes through.
      await this.wait(jobs.remove(this.id));
    } catch (err) {
      $('analysis-error').textContent = err.message;
      $('analysis-cancel').disabled = false;
    }
  }
}
