// The montage form (built from the settings the running service declares), the render with its
// progress and cancel, and the result played in the page and offered for download.
import { apiDescription, jobs, urls } from './api.js';
import { humanise, montageSettingsSchema, plain as plainIn } from './rules.js';

const $ = (id) => document.getElementById(id);
const POLL_MS = 500;

const LABELS = {
  aspect: 'Framing', transition: 'Transition', transition_ms: 'Transition length (ms)', fps: 'Frame rate',
  quality: 'Quality',
};
const CHOICES = {
  aspect: { source: 'Source framing', '9:16': 'Vertical 9:16, centred', '9:16-feed': 'Vertical 9:16, kill-feed side',
    '9:16-stack': 'Vertical 9:16, stacked', '1:1': 'Square 1:1' },
  transition: { cut: 'Cut', crossfade: 'Crossfade', 'dip-black': 'Dip to black' },
  fps: { source: 'Same as the source', 30: '30 fps', 60: '60 fps' },
  quality: { high: 'High', balanced: 'Balanced', small: 'Small file' },
};

// { jobId, chosenClips, settings() (the saved settings), onSettings(settings) (a change) }
let current = null;
let timer = 0;
let formReady = null;
let formDefaults = null;  // the form as the description first fills it

let doc = null;  // the API description the form was built from
const plain = (schema) => plainIn(doc, schema);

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

function control(key, schema) {
  const s = plain(schema);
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

function readControl(el, schema) {
  const s = plain(schema);
  if (el.type === 'checkbox') return el.checked;
  if (s.type === 'number') return Number(el.value);
  if (s.type === 'integer') return Math.trunc(Number(el.value));
  return el.value;
}

// The form's controls once built: the file name, the simple settings, the title and the music.
let form = null;

// The montage route's body without its clips: {title: file name, settings}.
function readForm() {
  const f = form;
  const settings = {};
  for (const [key, schema, c] of f.simple) settings[key] = readControl(c, schema);
  settings.title = f.titleText.value.trim()
    ? { text: f.titleText.value.trim(), seconds: readControl(f.titleSeconds, f.title.properties.seconds) } : null;
  settings.music = f.musicPath.value.trim()
    ? { path: f.musicPath.value.trim(), gain_db: readControl(f.gain, f.music.properties.gain_db), duck: f.duck.checked } : null;
  return { title: f.outName.value.trim() || 'bgmi-kill-montage', settings };
}

function setControl(el, value) {
  if (value === undefined || value === null || el === document.activeElement) return;
  if (el.type === 'checkbox') el.checked = value === true;
  else if (el.tagName === 'SELECT') {
    if ([...el.options].some((o) => o.value === String(value))) el.value = String(value);
  } else el.value = String(value);
}

// Puts saved settings ({title, settings} as readForm() gives them) into the form; the control the
// user is in keeps what they are typing. Nothing saved leaves the form as it is.
export function applyMontageSettings(saved) {
  if (!form || !saved || typeof saved !== 'object') return;
  const f = form;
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

// Builds the form once from the service's description of the settings block.
async function buildForm() {
  doc = await apiDescription();
  const options = montageSettingsSchema(doc);
  const el = $('montage-form');
  el.replaceChildren();
  const simple = [];
  const outName = Object.assign(document.createElement('input'), { value: 'bgmi-kill-montage', maxLength: 120 });
  el.append(field('m-name', 'File name', outName));
  for (const [key, schema] of Object.entries(options.properties)) {
    // draft is not a setting to keep but a second way to render (the "Render draft" button).
    if (key === 'music' || key === 'title' || key === 'draft') continue;
    const c = control(key, schema);
    simple.push([key, schema, c]);
    const f = field(`m-${key}`, LABELS[key] || humanise(key), c);
    // A menu with long choices takes the form's whole width, so no choice is cut.
    if (c.tagName === 'SELECT' && [...c.options].some((o) => o.textContent.length > 14)) f.classList.add('wide');
    el.append(f);
  }
  const title = plain(options.properties.title);
  const titleText = control('title.text', title.properties.text);
  const titleSeconds = control('title.seconds', title.properties.seconds);
  el.append(field('m-title-text', 'Title card text (empty: no title card)', titleText),
    field('m-title-seconds', 'Title card length (s)', titleSeconds));
  const music = plain(options.properties.music);
  const musicPath = control('music.path', music.properties.path);
  musicPath.placeholder = '/home/me/Music/track.mp3';
  musicPath.spellcheck = false;
  const gain = control('music.gain_db', music.properties.gain_db);
  const duck = control('music.duck', music.properties.duck);
  el.append(field('m-music-path', 'Music file (full path; empty: no music)', musicPath),
    field('m-music-gain', 'Music level (dB)', gain), field('m-music-duck', 'Lower the music under game sound', duck));
  const submit = Object.assign(document.createElement('button'), { type: 'submit', className: 'primary', textContent: 'Render montage' });
  submit.id = 'render-start';
  const count = Object.assign(document.createElement('p'), { className: 'hint', id: 'render-count' });
  const buttons = document.createElement('div');
  buttons.className = 'render-buttons';
  buttons.append(submit);
  // A service that renders drafts: the same clips, small and fast, to check the cut first.
  if (plain(options.properties.draft)?.type === 'boolean') {
    const draft = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Render draft' });
    draft.id = 'render-draft';
    draft.title = 'The same montage, small and fast: check the cut before the full render';
    draft.addEventListener('click', () => startRender(true));
    buttons.append(draft);
  }
  el.append(buttons, count);
  form = { outName, simple, title, titleText, titleSeconds, music, musicPath, gain, duck };

  // Every change of a setting is kept with the review.
  const changed = () => { if (current && current.onSettings) current.onSettings(readForm()); };
  el.addEventListener('input', changed);
  el.addEventListener('change', changed);
  el.addEventListener('submit', (e) => {
    e.preventDefault();
    startRender(false);
  });
  el.addEventListener('focusin', updateCount);
  el.addEventListener('pointerenter', updateCount);
}

async function startRender(draft) {
  if (!current) return;
  const { title: name, settings } = readForm();
  const clips = current.chosenClips();
  $('montage-error').textContent = '';
  if (!clips.length) {
    $('montage-error').textContent = 'Keep at least one moment first.';
    return;
  }
  if (draft) settings.draft = true;
  try {
    await jobs.startMontage(current.jobId, { title: name, clips, settings });
    follow(current.jobId);
  } catch (err) {
    $('montage-error').textContent = err.message;
  }
}

function updateCount() {
  if (!current) return;
  const n = current.chosenClips().length;
  $('render-count').textContent = `${n} clip${n === 1 ? '' : 's'}: the moments you kept, or, when you kept none, every one you did not reject.`;
}

// "about 40 s left" while the service can tell, nothing before.
function renderTimeLeft(seconds) {
  if (typeof seconds !== 'number' || !(seconds > 0)) return '';
  if (seconds < 60) return `about ${Math.max(1, Math.round(seconds))} s left`;
  return `about ${Math.round(seconds / 60)} min left`;
}

function paint(render) {
  const running = render && (render.status === 'processing' || render.status === 'queued');
  $('render-progress').hidden = !running;
  for (const b of [$('render-start'), $('render-draft')]) if (b) b.disabled = !!running;
  $('make-reel').disabled = !!running;
  if (!render) return;
  $('render-bar').value = render.progress;
  const left = running ? renderTimeLeft(render.time_left) : '';
  $('render-phase').textContent = left ? `${render.phase} · ${left}` : render.phase;
  if (render.status === 'error') $('montage-error').textContent = render.error || 'The render failed.';
  if (render.status === 'cancelled') $('montage-error').textContent = 'The render was cancelled.';
  if (render.status === 'done') {
    const url = urls.montage(current.jobId);
    const v = $('montage-video');
    v.src = url;
    v.load();
    $('montage-download').href = url;
    $('montage-download').setAttribute('download', render.filename || 'montage.mp4');
    const draft = render.settings ? render.settings.draft === true : /-draft\.mp4$/.test(render.filename || '');
    $('montage-download').textContent = draft ? 'Download the draft' : 'Download the montage';
    $('montage-result').hidden = false;
  }
  if (!running) listMontages();
}

const ASPECTS = CHOICES.aspect;

// The job's montages, kept by the service: each to play or download, or to delete.
async function listMontages() {
  if (!current) return;
  const jobId = current.jobId;
  let found;
  try {
    found = (await jobs.montages(jobId)).montages.filter((m) => m.status === 'done');
  } catch {
    return;
  }
  if (!current || current.jobId !== jobId) return;
  const list = $('montage-list');
  list.replaceChildren();
  $('montages-title').hidden = found.length === 0;
  for (const m of found) {
    const li = document.createElement('li');
    const entry = document.createElement('div');
    entry.className = 'entry';
    const aspect = ASPECTS[m.settings && m.settings.aspect] || ASPECTS.source;
    const name = Object.assign(document.createElement('strong'), { textContent: m.filename });
    if (m.settings && m.settings.draft === true) name.append(' ', Object.assign(document.createElement('span'), { className: 'tag draft', textContent: 'Draft' }));
    entry.append(name,
      Object.assign(document.createElement('span'), {
        className: 'muted',
        textContent: `${aspect} · ${Number(m.length).toFixed(1)} s · ${(Number(m.size) / 1e6).toFixed(1)} MB · ${new Date(m.created_at * 1000).toLocaleString()}`,
      }));
    const actions = document.createElement('div');
    actions.className = 'actions-row';
    const url = urls.montageById(jobId, m.montage_id);
    const play = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Play' });
    play.addEventListener('click', () => {
      const v = $('montage-video');
      v.src = url;
      $('montage-download').href = url;
      $('montage-download').setAttribute('download', m.filename);
      $('montage-download').textContent = m.settings && m.settings.draft === true ? 'Download the draft' : 'Download the montage';
      $('montage-result').hidden = false;
      v.play().catch(() => {});
    });
    const download = Object.assign(document.createElement('a'), { className: 'button', href: url, textContent: 'Download' });
    download.setAttribute('download', m.filename);
    const remove = Object.assign(document.createElement('button'), { type: 'button', textContent: 'Delete' });
    remove.addEventListener('click', async () => {
      try {
        await jobs.deleteMontage(jobId, m.montage_id);
        listMontages();
      } catch (err) {
        $('montage-error').textContent = err.message;
      }
    });
    actions.append(play, download, remove);
    li.append(entry, actions);
    list.append(li);
  }
}

function follow(jobId) {
  clearTimeout(timer);
  $('montage-result').hidden = true;
  const tick = async () => {
    if (!current || current.jobId !== jobId) return;
    try {
      const render = await jobs.montageStatus(jobId);
      if (!current || current.jobId !== jobId) return;
      paint(render);
      if (render.status === 'processing' || render.status === 'queued') timer = setTimeout(tick, POLL_MS);
    } catch (err) {
      $('montage-error').textContent = err.message;
    }
  };
  tick();
}

export async function showMontage(job, ctx) {
  current = ctx;
  clearTimeout(timer);
  $('montage-error').textContent = '';
  $('montage-result').hidden = true;
  $('render-progress').hidden = true;
  try {
    formReady = formReady || buildForm();
    await formReady;
  } catch (err) {
    formReady = null;
    $('montage-error').textContent = err.message;
    return;
  }
  if (current !== ctx) return;
  // A form built for an earlier review shows that review's settings: start from the defaults.
  if (!formDefaults) formDefaults = readForm();
  applyMontageSettings(formDefaults);
  applyMontageSettings(ctx.settings && ctx.settings());
  updateCount();
  $('montage-list').replaceChildren();
  $('montages-title').hidden = true;
  if (job.render) {
    paint(job.render);
    if (job.render.status === 'processing' || job.render.status === 'queued') follow(job.job_id);
  } else {
    listMontages();
  }
}

export function leaveMontage() {
  clearTimeout(timer);
  current = null;
  const v = $('montage-video');
  v.pause();
  v.removeAttribute('src');
}

let cancelWired = false;
if (!cancelWired) {
  cancelWired = true;
  $('make-reel').addEventListener('click', async () => {
    if (!current) return;
    $('montage-error').textContent = '';
    // The form's title card text and music, when the player filled them in, go into the reel too.
    const body = {};
    const { settings } = form ? readForm() : { settings: {} };
    if (settings.title && settings.title.text) body.title = settings.title.text;
    if (settings.music && settings.music.path) body.music_path = settings.music.path;
    try {
      await jobs.startReel(current.jobId, body);
      follow(current.jobId);
    } catch (err) {
      $('montage-error').textContent = err.message;
    }
  });
  $('render-cancel').addEventListener('click', async () => {
    if (!current) return;
    try {
      await jobs.cancelMontage(current.jobId);
    } catch (err) {
      $('montage-error').textContent = err.message;
    }
  });
}
