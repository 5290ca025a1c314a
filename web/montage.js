// The review's montage panel: the form (built from the settings the running service declares), the
// render with its progress and cancel, the result played in the page and offered for download, and
// the job's montages. Owned by the review screen (screen-review.js): its listeners and requests go
// with it, and its render is followed by that screen's one loop.
import { apiDescription, jobs, uploadMusic, urls } from './api.js';
import { typedPath } from './paths.js';
import { timeText } from './time.js';
import { humanise, montageSettingsSchema, plain as plainIn, reelRules, resolve } from './rules.js';

const $ = (id) => document.getElementById(id);

const LABELS = {
  aspect: 'Framing', transition: 'Transition', transition_ms: 'Transition length (ms)', fps: 'Frame rate',
  quality: 'Quality',
};
const CHOICES = {
  aspect: { source: 'Source framing', '9:16': 'Vertical 9:16, centred', '9:16-feed': 'Vertical 9:16, kill-feed side',
    '9:16-stack': 'Vertical 9:16, stacked', auto: 'Vertical 9:16, fitted to the recording', '1:1': 'Square 1:1' },
  transition: { cut: 'Cut', crossfade: 'Crossfade', 'dip-black': 'Dip to black' },
  fps: { source: 'Same as the source', 30: '30 fps', 60: '60 fps' },
  quality: { high: 'High', balanced: 'Balanced', small: 'Small file' },
};

const ASPECTS = CHOICES.aspect;

// An export of the clips, each as its own file, is kept among the montages as a zip.
const isClips = (m) => /\.zip$/.test((m && m.filename) || '');

function field(id, labelText, control, hint) {
  const wrap = document.createElement('div');
  wrap.className = 'field';
  const label = document.createElement('label');
  label.htmlFor = id;
  label.textContent = labelText;
  control.id = id;
  if (control.type === 'checkbox') {
    wrap.classList.add('check');
    wrap.append(control, label);
  } else {
    wrap.append(label, control);
  }
  if (hint) wrap.append(Object.assign(document.createElement('p'), { className: 'hint', textContent: hint }));
  return wrap;
}

function setControl(el, value) {
  if (value === undefined || value === null || el === document.activeElement) return;
  if (el.type === 'checkbox') el.checked = value === true;
  else if (el.tagName === 'SELECT') {
    if ([...el.options].some((o) => o.value === String(value))) el.value = String(value);
  } else el.value = String(value);
}

// "about 40 s left" while the service can tell, nothing before.
function renderTimeLeft(seconds) {
  if (typeof seconds !== 'number' || !(seconds > 0)) return '';
  if (seconds < 60) return `about ${Math.max(1, Math.round(seconds))} s left`;
  return `about ${Math.round(seconds / 60)} min left`;
}

const running = (render) => render && (render.status === 'processing' || render.status === 'queued');

const MUSIC_PATH = '/api/highlights/{job_id}/music';

// The music file types the service's upload route takes (its filename parameter's x-extensions):
// the picker's accept list; audio of any kind when the service does not say.
function musicAccept(doc) {
  const op = doc && doc.paths && doc.paths[MUSIC_PATH] && doc.paths[MUSIC_PATH].post;
  const param = op && Array.isArray(op.parameters)
    ? op.parameters.map((p) => resolve(doc, p)).find((p) => p && p.name === 'filename') : null;
  const list = param && param.schema && param.schema['x-extensions'];
  return Array.isArray(list) && list.length ? list.join(',') : 'audio/*';
}

// Whether the service takes music files uploaded into the job.
const takesMusicUploads = (doc) => Boolean(doc && doc.paths && doc.paths[MUSIC_PATH] && doc.paths[MUSIC_PATH].post);

// Whether an element lies wholly inside the window and every panel around it that scrolls.
function inView(el) {
  const r = el.getBoundingClientRect();
  if (!(r.height > 0) || r.top < 0 || r.bottom > window.innerHeight) return false;
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    if (!/(auto|scroll)/.test(getComputedStyle(p).overflowY)) continue;
    const box = p.getBoundingClientRect();
    if (r.top < box.top || r.bottom > box.bottom) return false;
  }
  return true;
}

// Brings an element into the window (and its scrolling panel), moving the page as little as
// it can.
function reveal(el) {
  if (!el.hidden && !inView(el)) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

export class MontagePanel {
  // r: the review screen (its job, chosen clips, saved settings, signal and loop).
  constructor(r, job) {
    this.r = r;
    this.job = job;
    this.jobId = job.job_id;
    this.doc = null;  // the API description the form was built from
    this.form = null;  // the form's controls once built
    this.following = false;
    this.shownId = null;  // the montage the player holds
    this.revealing = false;  // a render asked for here: its progress and result are brought into view
    this.musicUpload = null;
  }

  plain(schema) {
    return plainIn(this.doc, schema);
  }

  control(key, schema) {
    const s = this.plain(schema);
    if (s.enum) {
      const sel = document.createElement('select');
      for (const v of s.enum) {
        const o = document.createElement('option');
        o.value = v;
        o.textContent = (CHOICES[key] && CHOICES[key][v]) || v;
        if (v === s.default) o.selected = true;
        sel.append(o);
      }
      return sel;
    }
    const input = document.createElement('input');
    if (s.type === 'boolean') {
      input.type = 'checkbox';
      input.checked = s.default === true;
    } else if (s.type === 'number' || s.type === 'integer') {
      input.type = 'number';
      if (s.minimum !== undefined) input.min = s.minimum;
      if (s.maximum !== undefined) input.max = s.maximum;
      input.step = s.type === 'integer' ? '1' : '0.1';
      if (s.default !== undefined && s.default !== null) input.value = s.default;
    } else {
      if (s.maxLength) input.maxLength = s.maxLength;
      if (s.default !== undefined && s.default !== null) input.value = s.default;
    }
    return input;
  }

  readControl(el, schema) {
    const s = this.plain(schema);
    if (el.type === 'checkbox') return el.checked;
    if (s.type === 'number') return Number(el.value);
    if (s.type === 'integer') return Math.trunc(Number(el.value));
    return el.value;
  }

  // The montage route's body without its clips: {title: file name, settings}.
  readForm() {
    const f = this.form;
    const settings = {};
    for (const [key, schema, c] of f.simple) settings[key] = this.readControl(c, schema);
    settings.title = f.titleText.value.trim()
      ? { text: f.titleText.value.trim(), seconds: this.readControl(f.titleSeconds, f.title.properties.seconds) } : null;
    const musicPath = typedPath(f.musicPath.value);
    settings.music = musicPath
      ? { path: musicPath, gain_db: this.readControl(f.gain, f.music.properties.gain_db), duck: f.duck.checked } : null;
    return { title: f.outName.value.trim() || 'bgmi-kill-montage', settings };
  }

  // Puts saved settings ({title, settings} as readForm() gives them) into the form; the control
  // the user is in keeps what they are typing. Nothing saved leaves the form as it is.
  apply(saved) {
    if (!this.form || !saved || typeof saved !== 'object') return;
    const f = this.form;
    const s = saved.settings && typeof saved.settings === 'object' ? saved.settings : {};
    setControl(f.outName, saved.title);
    for (const [key, , c] of f.simple) setControl(c, s[key]);
    if ('title' in s) {
      setControl(f.titleText, s.title ? s.title.text : '');
      if (s.title) setControl(f.titleSeconds, s.title.seconds);
    }
    if ('music' in s) {
      setControl(f.musicPath, s.music ? s.music.path : '');
      if (s.music) {
        setControl(f.gain, s.music.gain_db);
        setControl(f.duck, s.music.duck);
      }
    }
  }

  // Builds the form from the service's description of the settings block.
  // The reel's length and preset beside its button, from the service's published rules. A
  // preset's longest length bounds the length; the default is the service's.
  buildReelControls() {
    const rules = reelRules(this.doc);
    const row = $('make-reel').parentElement;
    for (const old of row.querySelectorAll('.reel-controls')) old.remove();
    const box = Object.assign(document.createElement('div'), { className: 'reel-controls row' });
    const length = Object.assign(document.createElement('input'), {
      id: 'reel-length', type: 'number', min: String(rules.minLength), step: '1', value: String(rules.defaultLength),
    });
    const preset = Object.assign(document.createElement('select'), { id: 'reel-preset' });
    preset.append(new Option('No preset', ''));
    for (const p of rules.presets) preset.append(new Option(`${p.name} (at most ${p.maxSeconds} s)`, p.id));
    const bound = () => {
      const chosen = rules.presets.find((p) => p.id === preset.value);
      if (chosen) length.max = String(chosen.maxSeconds);
      else length.removeAttribute('max');
      if (chosen && Number(length.value) > chosen.maxSeconds) length.value = String(chosen.maxSeconds);
    };
    this.r.on(preset, 'change', bound);
    const label = (id, text, control) => {
      const l = Object.assign(document.createElement('label'), { htmlFor: id, textContent: text });
      const wrap = document.createElement('span');
      wrap.append(l, ' ', control);
      return wrap;
    };
    box.append(label('reel-length', 'Reel length (s)', length), label('reel-preset', 'Preset', preset));
    const picks = Object.assign(document.createElement('ol'), { id: 'reel-picks', className: 'reel-picks' });
    picks.hidden = true;
    picks.setAttribute('aria-label', 'What the reel takes');
    const summary = Object.assign(document.createElement('p'), { id: 'reel-summary', className: 'hint reel-controls' });
    summary.setAttribute('role', 'status');
    picks.classList.add('reel-controls');
    row.append(box, summary, picks);
  }

  // The reel's plan as the service answered it: each fight or streak taken, with why.
  showReelPlan(plan) {
    const list = $('reel-picks');
    if (!list) return;
    list.replaceChildren();
    const picks = plan && Array.isArray(plan.picks) ? plan.picks : [];
    for (const p of picks) {
      const li = document.createElement('li');
      li.dataset.ids = (p.ids || []).join(' ');
      li.textContent = `${timeText(p.start)}–${timeText(p.end)} · ${p.reason}`;
      list.append(li);
    }
    list.hidden = picks.length === 0;
    $('reel-summary').textContent = '';
    if (plan && typeof plan.planned_seconds === 'number') {
      $('reel-summary').textContent = `The reel takes ${picks.length} moment${picks.length === 1 ? '' : 's'}, ` +
        `${plan.planned_seconds.toFixed(1)} s of ${plan.length_seconds} s.`;
    }
  }

  async buildForm() {
    this.doc = await this.r.wait(apiDescription());
    this.buildReelControls();
    const options = montageSettingsSchema(this.doc);
    const el = $('montage-form');
    el.replaceChildren();
    const simple = [];
    const outName = Object.assign(document.createElement('input'), { value: 'bgmi-kill-montage', maxLength: 120 });
    el.append(field('m-name', 'File name', outName));
    for (const [key, schema] of Object.entries(options.properties)) {
      // draft is not a setting to keep but a second way to render (the "Render draft" button).
      if (key === 'music' || key === 'title' || key === 'draft') continue;
      // A block of settings (the overlays) is no single control: this form leaves it out.
      if (this.plain(schema).type === 'object') continue;
      const c = this.control(key, schema);
      simple.push([key, schema, c]);
      const f = field(`m-${key}`, LABELS[key] || humanise(key), c);
      // A menu with long choices takes the form's whole width, so no choice is cut.
      if (c.tagName === 'SELECT' && [...c.options].some((o) => o.textContent.length > 14)) f.classList.add('wide');
      el.append(f);
    }
    const title = this.plain(options.properties.title);
    const titleText = this.control('title.text', title.properties.text);
    const titleSeconds = this.control('title.seconds', title.properties.seconds);
    el.append(field('m-title-text', 'Title card text (empty: no title card)', titleText),
      field('m-title-seconds', 'Title card length (s)', titleSeconds));
    const music = this.plain(options.properties.music);
    const musicPath = this.control('music.path', music.properties.path);
    musicPath.placeholder = '/home/me/Music/track.mp3';
    musicPath.spellcheck = false;
    const gain = this.control('music.gain_db', music.properties.gain_db);
    const duck = this.control('music.duck', music.properties.duck);
    const pathField = field('m-music-path', 'Music file (full path; empty: no music)', musicPath);
    pathField.classList.add('wide');
    el.append(pathField);
    // Or a file chosen here, uploaded into the analysis (kept with it), whose path fills the field.
    if (takesMusicUploads(this.doc)) {
      const picker = Object.assign(document.createElement('input'), { type: 'file', accept: musicAccept(this.doc) });
      const pick = field('m-music-file', 'Or choose a music file (copied into this analysis)', picker);
      pick.classList.add('wide');
      const note = Object.assign(document.createElement('p'), { className: 'hint', id: 'm-music-note' });
      note.setAttribute('role', 'status');
      pick.append(note);
      el.append(pick);
      this.r.on(picker, 'change', (e) => {
        e.stopPropagation();  // not a setting: the path it gives is
        if (picker.files[0]) this.sendMusic(picker.files[0]);
      });
      this.r.on(picker, 'input', (e) => e.stopPropagation());
    }
    el.append(field('m-music-gain', 'Music level (dB)', gain), field('m-music-duck', 'Lower the music under game sound', duck));
    const submit = Object.assign(document.createElement('button'), { type: 'submit', className: 'primary', textContent: 'Render montage' });
    submit.id = 'render-start';
    const count = Object.assign(document.createElement('p'), { className: 'hint', id: 'render-count' });
    const buttons = document.createElement('div');
    buttons.className = 'render-buttons';
    buttons.append(submit);
    // A service that renders drafts: the same clips, small and fast, to check the cut first.
    if (this.plain(options.properties.draft)?.type === 'boolean') {
      const draft = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Render draft' });
      draft.id = 'render-draft';
      draft.title = 'The same montage, small and fast: check the cut before the full render';
      draft.addEventListener('click', () => this.startRender(true));
      buttons.append(draft);
    }
    el.append(buttons, count);
    this.form = { outName, simple, title, titleText, titleSeconds, music, musicPath, gain, duck };

    // Every change of a setting is kept with the review.
    const on = (type, fn) => this.r.on(el, type, fn);
    const changed = () => this.settingsChanged(this.readForm());
    on('input', changed);
    on('change', changed);
    on('submit', (e) => {
      e.preventDefault();
      this.startRender(false);
    });
    on('focusin', () => this.updateCount());
    on('pointerenter', () => this.updateCount());
  }

  // Uploads a chosen music file into the job; its path goes into the path field.
  async sendMusic(file) {
    const note = $('m-music-note');
    note.classList.remove('error');
    note.textContent = `Uploading ${file.name}…`;
    if (this.musicUpload) this.musicUpload.cancel();
    const sending = uploadMusic(this.jobId, file, (sent, total) => {
      if (total) note.textContent = `Uploading ${file.name}… ${Math.floor((100 * sent) / total)}%`;
    });
    this.musicUpload = sending;
    try {
      const { path } = await this.r.wait(sending.promise);
      if (this.musicUpload !== sending) return;
      this.form.musicPath.value = path;
      note.textContent = `${file.name} is in this analysis: the montage and the reel use it.`;
      this.settingsChanged(this.readForm());
    } catch (err) {
      if (this.musicUpload !== sending || err.status === -1) return;
      note.classList.add('error');
      note.textContent = err.message;
    } finally {
      if (this.musicUpload === sending) this.musicUpload = null;
    }
  }

  settingsChanged(m) {
    this.r.montageShown = m;
    this.r.change((review) => { review.montage = m; });
  }

  async show() {
    $('montage-error').textContent = '';
    $('montage-note').textContent = '';
    const v = $('montage-video');
    // The player takes the shape of what it plays (a vertical reel stands tall).
    this.r.on(v, 'loadedmetadata', () => this.shapePlayer());
    $('montage-result').hidden = true;
    $('render-progress').hidden = true;
    this.r.on($('make-reel'), 'click', () => this.startReel());
    this.r.on($('render-cancel'), 'click', () => this.cancelRender());
    // Beside the montage's download, the kept clips as files of their own, for another editor.
    if (!$('clips-export')) {
      $('montage-download').after(Object.assign(document.createElement('button'), {
        type: 'button', id: 'clips-export', className: 'button', textContent: 'Download the clips (zip)',
      }));
    }
    this.r.on($('clips-export'), 'click', () => this.exportClips());
    try {
      await this.buildForm();
    } catch (err) {
      $('montage-error').textContent = err.message;
      return;
    }
    this.apply(this.r.review().montage);
    this.updateCount();
    $('montage-list').replaceChildren();
    $('montages-title').hidden = true;
    const { render } = this.job;
    if (render) {
      this.paint(render);
      if (running(render)) this.follow();
    } else {
      this.listMontages();
    }
  }

  leave() {
    if (this.musicUpload) this.musicUpload.cancel();
    this.clearPlayer();
  }

  clearPlayer() {
    const v = $('montage-video');
    v.pause();
    v.removeAttribute('src');
    v.load();
    v.classList.remove('portrait');
    v.style.removeProperty('--result-ratio');
    this.shownId = null;
    $('montage-result').hidden = true;
  }

  shapePlayer() {
    const v = $('montage-video');
    if (!v.videoWidth || !v.videoHeight) return;
    v.style.setProperty('--result-ratio', `${v.videoWidth} / ${v.videoHeight}`);
    v.classList.toggle('portrait', v.videoHeight > v.videoWidth);
    if (this.revealing) {
      this.revealing = false;
      reveal($('montage-result'));
    }
  }

  // Puts a finished montage in the player, from its own address (every render has one, so the
  // player never plays an earlier file from the cache).
  showMontage(url, { id, filename, draft }) {
    const v = $('montage-video');
    if (v.getAttribute('src') !== url) {
      v.src = url;
      v.load();
    }
    this.shownId = id || null;
    $('montage-download').href = url;
    $('montage-download').setAttribute('download', filename || 'montage.mp4');
    $('montage-download').textContent = draft ? 'Download the draft' : 'Download the montage';

    $('montage-result').hidden = false;
    if (this.revealing && v.readyState >= 1) this.shapePlayer();
  }

  async startRender(draft) {
    await this.startFromForm((body) => {
      if (draft) body.settings.draft = true;
      return jobs.startMontage(this.jobId, body);
    });
  }

  // Each kept clip rendered alone with the form's settings (its preset's size), packed as a zip.
  async exportClips() {
    await this.startFromForm((body) => jobs.exportClips(this.jobId, body));
  }

  // Starts a render of the kept clips with the form's title and settings (start(body) asks the
  // service), then follows it; what the service refuses is said under the form.
  async startFromForm(start) {
    const { title, settings } = this.readForm();
    const clips = this.r.chosenClips();
    $('montage-error').textContent = '';
    if (!clips.length) {
      $('montage-error').textContent = 'Keep at least one moment first.';
      return;
    }
    try {
      // Not aborted with the screen: a render asked for starts all the same.
      await this.r.wait(start({ title, clips, settings }));
      this.follow(true);
    } catch (err) {
      $('montage-error').textContent = err.message;
    }
  }

  // A finished export: its zip offered by a link, and fetched at once when it was asked for here.
  offerClips(render) {
    const link = Object.assign(document.createElement('a'), {
      id: 'clips-download', className: 'button', href: urls.clipsById(this.jobId, render.montage_id),
      textContent: 'Download the clips (zip)',
    });
    link.setAttribute('download', render.filename);
    $('montage-note').replaceChildren(`The clips are ready: ${render.filename} `, link);
    if (this.revealing) {
      this.revealing = false;
      link.click();
    }
  }

  async startReel() {
    $('montage-error').textContent = '';
    // The form's title card text and music, when the player filled them in, go into the reel too.
    const body = {};
    const { settings } = this.form ? this.readForm() : { settings: {} };
    if (settings.title && settings.title.text) body.title = settings.title.text;
    if (settings.music && settings.music.path) {
      body.music_path = settings.music.path;
      body.music_gain_db = settings.music.gain_db;
      body.music_duck = settings.music.duck;
    }
    const length = $('reel-length') ? Number($('reel-length').value) : NaN;
    if (Number.isFinite(length) && length > 0) body.length_seconds = length;
    if ($('reel-preset') && $('reel-preset').value) body.preset = $('reel-preset').value;
    try {
      const started = await this.r.wait(jobs.startReel(this.jobId, body));
      this.follow(true);
      this.showReelPlan(started && started.plan);
    } catch (err) {
      $('montage-error').textContent = err.message;
    }
  }

  async cancelRender() {
    try {
      await this.r.wait(jobs.cancelMontage(this.jobId));
    } catch (err) {
      $('montage-error').textContent = err.message;
    }
  }

  updateCount() {
    const n = this.r.clipCount();
    $('render-count').textContent = `${n} clip${n === 1 ? '' : 's'}: the moments you kept, or, when you kept none, every one you did not reject.`;
  }

  // The render's progress is read by the review screen's loop from now on, the first time at once.
  // A render asked for here (reveal) brings its progress, then its result, into view.
  follow(reveal = false) {
    $('montage-result').hidden = true;
    $('montage-note').textContent = '';
    this.following = true;
    this.revealing = reveal;
    this.r.hurry();
  }

  // One look at the render (a tick of the review screen's loop while following).
  async followRender() {
    try {
      const render = await this.r.wait(jobs.montageStatus(this.jobId, { signal: this.r.signal }));
      this.following = running(render);
      this.paint(render);
    } catch (err) {
      this.following = false;
      $('montage-error').textContent = err.message;
    }
  }

  paint(render) {
    const busy = running(render);
    $('render-progress').hidden = !busy;
    if (busy && this.revealing) reveal($('render-progress'));
    for (const b of [$('render-start'), $('render-draft')]) if (b) b.disabled = !!busy;
    $('make-reel').disabled = !!busy;
    if ($('clips-export')) $('clips-export').disabled = !!busy;
    if (!render) return;
    $('render-bar').value = render.progress;
    const left = busy ? renderTimeLeft(render.time_left) : '';
    $('render-phase').textContent = left ? `${render.phase} · ${left}` : render.phase;
    if (render.status === 'error') $('montage-error').textContent = render.error || 'The render failed.';
    if (render.status === 'cancelled') $('montage-error').textContent = 'The render was cancelled.';
    if (render.status !== 'done' && !busy) this.revealing = false;
    if (render.status === 'done' && isClips(render)) {
      this.offerClips(render);
    } else if (render.status === 'done') {
      const url = render.montage_id ? urls.montageById(this.jobId, render.montage_id) : urls.montage(this.jobId);
      const draft = render.settings ? render.settings.draft === true : /-draft\.mp4$/.test(render.filename || '');
      this.showMontage(url, { id: render.montage_id, filename: render.filename, draft });
    }
    if (!busy) this.listMontages();
  }

  // The job's montages, kept by the service: each to play or download, or to delete.
  async listMontages() {
    const { jobId } = this;
    let found;
    try {
      found = (await this.r.wait(jobs.montages(jobId, { signal: this.r.signal }))).montages.filter((m) => m.status === 'done');
    } catch {
      return;
    }
    const list = $('montage-list');
    list.replaceChildren();
    $('montages-title').hidden = found.length === 0;
    for (const m of found) list.append(this.montageEntry(m));
  }

  montageEntry(m) {
    const { jobId } = this;
    const li = document.createElement('li');
    const entry = document.createElement('div');
    entry.className = 'entry';
    const aspect = ASPECTS[m.settings && m.settings.aspect] || ASPECTS.source;
    const name = Object.assign(document.createElement('strong'), { textContent: m.filename });
    if (m.settings && m.settings.draft === true) name.append(' ', Object.assign(document.createElement('span'), { className: 'tag draft', textContent: 'Draft' }));
    entry.append(name,
      Object.assign(document.createElement('span'), {
        className: 'muted',
        textContent: `${isClips(m) ? 'Each clip as its own file' : aspect} · ${Number(m.length).toFixed(1)} s · ${(Number(m.size) / 1e6).toFixed(1)} MB · ${new Date(m.created_at * 1000).toLocaleString()}`,
      }));
    const actions = document.createElement('div');
    actions.className = 'actions-row';
    const url = isClips(m) ? urls.clipsById(jobId, m.montage_id) : urls.montageById(jobId, m.montage_id);
    const play = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Play' });
    play.addEventListener('click', () => {
      this.showMontage(url, { id: m.montage_id, filename: m.filename, draft: m.settings && m.settings.draft === true });
      $('montage-video').play().catch(() => {});
    });
    const download = Object.assign(document.createElement('a'), { className: 'button', href: url, textContent: 'Download' });
    download.setAttribute('download', m.filename);
    const remove = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Delete' });
    // A delete cannot be undone: it is asked for twice.
    remove.addEventListener('click', () => {
      const sure = Object.assign(document.createElement('button'), {
        type: 'button', className: 'danger', textContent: 'Delete for good',
      });
      const keep = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Keep it' });
      const ask = Object.assign(document.createElement('span'), { className: 'muted', textContent: 'Delete this montage?' });
      keep.addEventListener('click', () => {
        actions.replaceChildren(...(isClips(m) ? [] : [play]), download, remove);
        remove.focus();
      });
      sure.addEventListener('click', async () => {
        sure.disabled = true;
        try {
          await this.r.wait(jobs.deleteMontage(jobId, m.montage_id));
          // Nothing of it stays on screen: not in the player, not behind the download link.
          if (this.shownId === m.montage_id) this.clearPlayer();
          $('montage-note').textContent = `Deleted ${m.filename}.`;
          this.listMontages();
        } catch (err) {
          sure.disabled = false;
          $('montage-error').textContent = err.message;
        }
      });
      actions.replaceChildren(ask, sure, keep);
      keep.focus();
    });
    actions.append(...(isClips(m) ? [] : [play]), download, remove);
    li.append(entry, actions);
    return li;
  }
}
