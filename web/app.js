// The review page: routing by the address fragment to a controller per screen (made on entry,
// disposed on leaving: screen.js), the token, and the deletes that outlive the list they began in.
import { ApiError, jobs, removeJob, setToken, takeTokenFromFragment } from './api.js';
import { readRoute } from './address.js';
import { wireOpen } from './open.js';
import { AnalysisScreen } from './screen-analysis.js';
import { LibraryScreen, showDeleting } from './screen-library.js';
import { ReviewScreen } from './screen-review.js';

const $ = (id) => document.getElementById(id);
const SCREENS = ['token', 'open', 'analysis', 'review', 'library'];

class Page {
  constructor() {
    this.screen = null;  // the controller of the screen shown (none for the open and token screens)
    // Analyses whose delete waits for their analysis or render to stop: job id -> what their entry
    // says meanwhile (kept when the list is drawn again).
    this.deletes = new Map();
  }

  show(name) {
    for (const s of SCREENS) $(`screen-${s}`).hidden = s !== name;
    for (const a of document.querySelectorAll('[data-nav]')) {
      if (a.dataset.nav === name) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
  }

  banner(message) {
    const b = $('banner');
    b.textContent = message || '';
    b.hidden = !message;
  }

  needToken(error) {
    if (error instanceof ApiError && error.status === 401) {
      this.show('token');
      $('token-input').focus();
      return true;
    }
    return false;
  }

  // Shows the screen of `hash`. replace: in place of the current history entry, for a screen that
  // follows from this one by itself (a finished analysis becomes its review), so that Back never
  // returns to a screen that moves on again at once.
  go(hash, { replace = false } = {}) {
    if (location.hash === hash) this.route();
    else if (replace) location.replace(hash);
    else location.hash = hash;
  }

  // The screen `screen` in place of the one shown, which is disposed.
  enter(screen) {
    if (this.screen) this.screen.dispose();
    this.screen = screen;
    if (screen) screen.enter();
  }

  route() {
    const { screen, id } = readRoute(location.hash);
    this.banner('');
    if (screen === 'analysis' && id) this.enter(new AnalysisScreen(this, id));
    else if (screen === 'review' && id) this.enter(new ReviewScreen(this, id));
    else if (screen === 'library') this.enter(new LibraryScreen(this));
    else {
      this.enter(null);
      this.show('open');
    }
  }

  // Deletes an analysis from the list; the delete goes on when the list is left.
  async deleteAnalysis(j) {
    const running = j.status === 'queued' || j.status === 'processing' ? 'analysis' : 'render';
    try {
      const gone = await removeJob(j.job_id, {
        onWaiting: () => {
          this.deletes.set(j.job_id, `The ${running} is being cancelled; ${j.filename} will be deleted when it stops.`);
          const li = $('library-jobs').querySelector(`li[data-job="${j.job_id}"]`);
          if (li) showDeleting(li, this.deletes.get(j.job_id));
        },
      });
      if (!gone) $('library-error').textContent = `${j.filename} is still stopping; delete it again in a moment.`;
    } catch (err) {
      $('library-error').textContent = err.message;
    } finally {
      this.deletes.delete(j.job_id);
    }
    if (readRoute(location.hash).screen === 'library') this.enter(new LibraryScreen(this));
  }

  async start() {
    takeTokenFromFragment();
    wireOpen(this);
    $('token-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      setToken($('token-input').value);
      $('token-input').value = '';
      await this.begin();
    });
    window.addEventListener('hashchange', () => this.route());
    await this.begin();
  }

  async begin() {
    try {
      await jobs.list();  // asks for the token when the guard is on and none is known
    } catch (err) {
      if (this.needToken(err)) return;
      this.banner(err.message);
    }
    this.route();
    performance.mark('ready');
    document.documentElement.dataset.ready = 'yes';
  }
}

// The page's one object (the browser tests reach the screen shown through it).
export const page = new Page();
page.start();
