// The strip: one contact sheet per card from the strip route (frame by frame from a service without
// it), only the current card's loading; a click on a frame seeks there and moves the nearer end of
// the clip (the review screen's onTile).
import { fetchStrip, urls } from './api.js';
import { timeText } from './time.js';
import { parseStripTimes, stripPercent, stripTimes } from './trims.js';

const $ = (id) => document.getElementById(id);

// A kill's place on the strip or on a trim handle's track, visible and named. A kill of the card
// before the strip's reach (a long fight's first) is marked at the strip's start, as earlier.
export function killMark(t, c, rules, left = (p) => `${p}%`) {
  const mark = document.createElement('span');
  const p = stripPercent(t, c.times, rules);
  const before = p < 0;
  mark.className = before ? 'kill-mark earlier' : 'kill-mark';
  mark.setAttribute('role', 'img');
  const name = `Kill moment at ${timeText(t)}${before ? ', before the strip' : ''}`;
  mark.setAttribute('aria-label', name);
  mark.title = name;
  mark.style.left = left(Math.min(100, Math.max(0, p)));
  return mark;
}

function setTileTime(tile, t) {
  tile.dataset.time = String(t);
  tile.setAttribute('aria-label', `Frame at ${timeText(t)}`);
}

// The strip of one card. r: the review screen (its job, rules, result and onTile); its signal
// aborts the sheet with the screen, drop() with the card.
export class Strip {
  constructor(r, c) {
    this.r = r;
    this.abort = new AbortController();
    r.signal.addEventListener('abort', () => this.abort.abort(), { signal: this.abort.signal });
    this.url = null;
    this.loaded = false;
    const { rules } = r;
    // A fight's strip is reckoned from its last kill (trims.js).
    const anchor = c.members[c.members.length - 1];
    this.candidate = String(anchor.id);
    const count = rules.stripOffsets.length;
    const times = stripTimes(anchor.time, -rules.spanBefore, rules.spanAfter, count, r.duration());
    const box = $('strip');
    const track = document.createElement('div');
    track.className = 'strip-track';
    track.style.setProperty('--tiles', String(count));
    const { width, height } = r.result;
    if (width > 0 && height > 0) track.style.setProperty('--tile-ratio', `${width} / ${height}`);
    this.tiles = times.map((t) => {
      const tile = Object.assign(document.createElement('button'), { type: 'button', className: 'tile' });
      tile.addEventListener('click', () => r.onTile(tile));
      setTileTime(tile, t);
      return tile;
    });
    const sel = document.createElement('span');
    sel.className = 'selection';
    track.append(...this.tiles, ...c.times.map((t) => killMark(t, c, rules)), sel);
    box.replaceChildren(track);
    box.dataset.state = 'waiting';
    // The kill in view (once the strip has a size: the review may not be shown yet).
    const centre = () => {
      box.scrollLeft = Math.max(0, (track.scrollWidth * stripPercent(c.times[0], c.times, rules)) / 100 - box.clientWidth / 2);
    };
    if (box.clientWidth) centre();
    else {
      const seen = new ResizeObserver(() => {
        if (!box.clientWidth) return;
        seen.disconnect();
        if (track.isConnected) centre();
      });
      seen.observe(box);
    }
  }

  load() {
    if (this.loaded) return;
    this.loaded = true;
    if (this.r.rules.stripRoute) this.sheet();
    else this.frames();
  }

  frames() {
    this.tiles.forEach((tile, i) => {
      const img = document.createElement('img');
      img.alt = '';
      img.src = urls.frame(this.r.jobId, this.candidate, this.r.rules.stripOffsets[i]);
      tile.append(img);
    });
    $('strip').dataset.state = 'frames';
  }

  async sheet() {
    const { rules } = this.r;
    const count = this.tiles.length;
    const box = $('strip');
    box.dataset.state = 'loading';
    let sheet;
    try {
      sheet = await fetchStrip(this.r.jobId, this.candidate, { from: -rules.spanBefore, to: rules.spanAfter, count }, this.abort.signal);
    } catch (err) {
      // Dropped (another card, or the review left): nothing to show.
      if (this.abort.signal.aborted) return;
      // A newer strip of this job (another tab's) took its place: nothing to show.
      if (err.status === 409) box.dataset.state = 'superseded';
      // A service without the route: frame by frame.
      else if (err.status === 404 || err.status === 405) this.frames();
      else box.dataset.state = 'failed';
      return;
    }
    if (this.abort.signal.aborted) return;
    this.url = URL.createObjectURL(sheet.blob);
    const times = parseStripTimes(sheet.times, count);
    this.tiles.forEach((tile, i) => {
      tile.style.backgroundImage = `url("${this.url}")`;
      tile.style.backgroundPosition = `${count > 1 ? (i / (count - 1)) * 100 : 0}% 0`;
      if (times) setTileTime(tile, times[i]);
    });
    box.dataset.state = 'sheet';
  }

  drop() {
    this.abort.abort();
    if (this.url) URL.revokeObjectURL(this.url);
  }
}
