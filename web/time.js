// Times as the page shows and reads them. No DOM here: tests/web/time.test.mjs runs it in Node.

// One decimal, the step of the trim handles.
export const round1 = (x) => Math.round(x * 10) / 10;

// 83.46 -> "1:23.5"; 3723 -> "62:03.0" (minutes keep counting: clips sit in one match).
export function timeText(seconds) {
  const tenths = Math.round(Math.max(0, Number(seconds) || 0) * 10);
  const m = Math.floor(tenths / 600);
  const s = (tenths - m * 600) / 10;
  return `${m}:${s < 10 ? '0' : ''}${s.toFixed(1)}`;
}

// "83.5", "1:23.5" or "1:02:03" to seconds; NaN when it is none of these. The fields after the
// first are below 60, so "1:75" is a typo rather than 2:15.
export function parseTime(text) {
  const parts = String(text).trim().split(':');
  if (parts.length > 3 || parts.some((p) => !/^\d+(\.\d+)?$/.test(p))) return NaN;
  if (parts.slice(1).some((p) => Number(p) >= 60)) return NaN;
  if (parts.slice(0, -1).some((p) => p.includes('.'))) return NaN;
  return parts.reduce((acc, p) => acc * 60 + Number(p), 0);
}

// Whole seconds as "m:ss" or "h:mm:ss" (elapsed and remaining time of uploads and analyses).
export function formatClock(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  return (h ? `${h}:${String(m).padStart(2, '0')}` : `${m}`) + `:${String(r).padStart(2, '0')}`;
}

// The service's figure of the seconds left of an analysis (its `time_left`, told from the pace of
// the recent work) as the page says it: "about" a rounded figure, and no figure while the service
// cannot tell one (null).
export function timeLeftText(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return 'estimating…';
  if (seconds === 0) return 'done';
  if (seconds < 10) return 'a few seconds';
  const fives = Math.round(seconds / 5) * 5;
  if (fives < 60) return `about ${fives} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min`;
  return `about ${formatClock(Math.round(seconds / 300) * 300).slice(0, -3)} h`;
}

// "12.0 of 48.0 MB · 0:09 left" for an upload that has sent `sent` of `total` bytes in `seconds`.
export function uploadText(sent, total, seconds) {
  const mb = (n) => (n / 1048576).toFixed(1);
  const rate = sent / Math.max(0.001, seconds);
  const left = rate > 0 && total > sent ? ` · ${formatClock((total - sent) / rate)} left` : '';
  return `${mb(sent)} of ${mb(total)} MB${left}`;
}
