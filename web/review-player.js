// The review's player: the source video at a moment, paused, or a clip played from its start to
// its end.
export class Player {
  // source(): the video's link (renewed links replace ones that may have expired); signal: the
  // screen's, which takes the player's listeners away with the screen.
  constructor(video, source, signal) {
    this.video = video;
    this.source = source;
    this.signal = signal;
    this.stopAt = null;
    video.addEventListener('timeupdate', () => this.onTimeUpdate(), { signal });
  }

  // The player at `t`, paused.
  seek(t) {
    this.cue(t, null, false);
  }

  // The clip from start to end.
  play([start, end]) {
    this.cue(start, end, true);
  }

  // Pauses the clip while it plays; resumes a paused clip where it stopped; otherwise (stopped at
  // its end, or only cued at a moment) plays it from its start.
  toggle([start, end]) {
    const v = this.video;
    if (!v.paused) {
      v.pause();
      return;
    }
    const stoppedInside = this.stopAt === end && v.getAttribute('src') === this.source()
      && v.currentTime >= start && v.currentTime < end;
    if (!stoppedInside) {
      this.play([start, end]);
      return;
    }
    v.play().catch(() => {});
  }

  cue(t, stopAt, play) {
    const v = this.video;
    const src = this.source();
    if (v.getAttribute('src') !== src) v.src = src;
    this.stopAt = stopAt;
    if (!play) v.pause();
    const go = () => {
      v.currentTime = t;
      if (play) v.play().catch(() => {});
    };
    if (v.readyState >= 1) go();
    else {
      v.preload = 'auto';
      v.addEventListener('loadedmetadata', go, { once: true, signal: this.signal });
      v.load();
    }
  }

  onTimeUpdate() {
    const v = this.video;
    if (this.stopAt !== null && v.currentTime >= this.stopAt) {
      v.pause();
      this.stopAt = null;
    }
  }

  // A fresh player for a review just opened.
  reset() {
    this.video.removeAttribute('src');
    this.video.load();
  }

  stop() {
    this.video.pause();
  }
}
