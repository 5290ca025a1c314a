// My analyses: one list, from the service, each analysis with its name, date and moments, to open
// or delete.
import { jobs, openMedia, urls } from './api.js';
import { Screen } from './screen.js';
import { keepOldReviewsOf } from './store.js';
import { timeText } from './time.js';

const $ = (id) => document.getElementById(id);

function when(seconds) {
  return new Date(seconds * 1000).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

function button(text, onClick, extra = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (extra) b.className = extra;
  b.addEventListener('click', onClick);
  return b;
}

// A delete that asks once more on the button itself.
function confirmingButton(text, confirmText, action) {
  const b = button(text, async () => {
    if (b.dataset.armed !== 'yes') {
      b.dataset.armed = 'yes';
      b.textContent = confirmText;
      return;
    }
    b.disabled = true;
    await action();
  }, 'danger');
  b.addEventListener('blur', () => {
    b.dataset.armed = '';
    b.textContent = text;
  });
  return b;
}

export function showDeleting(li, text) {
  let note = li.querySelector('.deleting');
  if (!note) {
    note = Object.assign(document.createElement('span'), { className: 'muted deleting' });
    note.setAttribute('role', 'status');
    li.querySelector('.entry').append(note);
  }
  note.textContent = text;
  for (const b of li.querySelectorAll('button.danger')) b.disabled = true;
}

export class LibraryScreen extends Screen {
  // page.deletes: the deletes under way, which outlive this screen (app.js).
  constructor(page) {
    super();
    this.page = page;
  }

  async enter() {
    this.page.show('library');
    $('library-error').textContent = '';
    let all;
    try {
      ({ jobs: all } = await this.wait(jobs.list({ signal: this.signal })));
    } catch (err) {
      if (!this.page.needToken(err)) $('library-error').textContent = err.message;
      return;
    }
    // Reviews an earlier page kept in this browser for analyses that are gone go too.
    keepOldReviewsOf(all.map((j) => j.job_id));
    const list = $('library-jobs');
    list.replaceChildren();
    if (!all.length) list.append(Object.assign(document.createElement('li'), { className: 'muted', textContent: 'No analyses yet.' }));
    for (const j of all) list.append(this.entry(j));
  }

  entry(j) {
    const li = document.createElement('li');
    li.dataset.job = j.job_id;
    const text = document.createElement('div');
    text.className = 'entry';
    const name = Object.assign(document.createElement('strong'), { textContent: j.filename });
    // A picture of the analysis: its earliest moment's frame, through the job's signed link.
    const thumb = Object.assign(document.createElement('img'), { className: 'list-thumb', alt: '', loading: 'lazy' });
    if (j.status === 'done' && j.thumbnail_candidate !== null && j.thumbnail_candidate !== undefined) {
      this.wait(openMedia(j.job_id, { signal: this.signal })).then(() => { thumb.src = urls.frame(j.job_id, j.thumbnail_candidate); }).catch(() => {});
    } else {
      thumb.hidden = true;
    }
    const length = j.duration > 0 ? ` · ${timeText(j.duration)}` : '';
    const montages = j.montage_count > 0 ? ` · ${j.montage_count} montage${j.montage_count === 1 ? '' : 's'}` : '';
    // The service's count of what the review shows (a fight is one moment); a service without it
    // counts candidates.
    const count = typeof j.moment_count === 'number' ? j.moment_count : j.candidate_count;
    const moments = `${count} moment${count === 1 ? '' : 's'}${montages}`;
    const state = { queued: 'waiting to start', processing: 'analysing', error: 'failed', cancelled: 'cancelled' }[j.status] || j.status;
    const meta = Object.assign(document.createElement('span'), {
      className: 'muted',
      textContent: `${when(j.created_at)}${length} · ${j.status === 'done' ? moments : state}`,
    });
    text.append(name, meta);
    li.append(thumb);
    const actions = document.createElement('div');
    actions.className = 'row actions-row';
    // What the button shows: the review, the progress of one that runs, or how it ended.
    const openLabel = { done: 'Open', error: 'See what went wrong', cancelled: 'See how far it got' }[j.status] || 'Show progress';
    const open = button(openLabel, () => this.page.go(`#/${j.status === 'done' ? 'review' : 'analysis'}/${j.job_id}`), 'primary');
    open.setAttribute('aria-label', `${openLabel}: ${j.filename}`);
    const del = confirmingButton('Delete', 'Delete for good?', () => this.page.deleteAnalysis(j));
    del.setAttribute('aria-label', `Delete ${j.filename}`);
    actions.append(open, del);
    li.append(text, actions);
    const deleting = this.page.deletes.get(j.job_id);
    if (deleting) showDeleting(li, deleting);
    return li;
  }
}
