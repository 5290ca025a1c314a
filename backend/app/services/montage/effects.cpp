// Slow motion and punch-in: where they fall in a clip, and the filters that make them.
#include "app/services/montage/effects.hpp"

#include <algorithm>
#include <cmath>

#include "app/core/numbers.hpp"
#include "app/services/montage/plan.hpp"

namespace trovik::montage {
namespace {

// The trims in _effects_audio count samples, not seconds, so the audio reaching them has to be at
// this rate or every cut would shift.
constexpr double SAMPLE_RATE = 48000.0;

std::string g(double value) { return core::format_g(value); }

// Spans sorted and joined where they meet or overlap.
template <typename Span>
std::vector<Span> joined(std::vector<Span> spans) {
  // Joining compares a span only with the last one kept, so it relies on this order.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<Span> out;
  for (const Span& span : spans) {
    // A moment outside the clip has both its ends clamped to the same frame; its empty span goes
    // here.
    if (span.to <= span.from) continue;
    // The earlier span's other fields are kept, which is enough because all spans of one call
    // share a factor.
    if (!out.empty() && span.from <= out.back().to)
      out.back().to = std::max(out.back().to, span.to);
    else
      out.push_back(span);
  }
  return out;
}

// The frames a slowed span adds: whole frames, so the part's length is too.
long long added_frames(const SlowSpan& span) {
  // 30 frames at factor 1.25 add 7.5, rounded to 8.
  return std::llround(static_cast<double>(span.to - span.from) * (span.factor - 1.0));
}

}  // namespace

PartEffects _part_effects(const MontageSettings& settings, const std::vector<ClipMoment>& moments, double clip_start,
                          long long source_frames, double rate) {
  PartEffects effects;
  if (moments.empty() || source_frames <= 0) return effects;
  auto inside = [&](double frame) { return std::clamp<long long>(std::llround(frame), 0, source_frames); };
  // A speed of 1 or more slows nothing, and zero must not reach the division below.
  if (settings.slow_motion && settings.slow_motion->speed > 0.0 && settings.slow_motion->speed < 1.0) {
    const double length = settings.slow_motion->seconds * rate;
    std::vector<SlowSpan> spans;
    for (const ClipMoment& moment : moments) {
      // With 2 s of slow motion at 30 fps the length is 60 frames; a moment 10 s into the clip
      // (frame 300) gives the span 285 to 345.
      const double at = (moment.time - clip_start) * rate - SLOW_LEAD * length;
      spans.push_back(SlowSpan{inside(at), inside(at + length), 1.0 / settings.slow_motion->speed});
    }
    // Has to be set before the punch-in is placed, whose spans count frames as shown after
    // slowing.
    effects.slow = joined(std::move(spans));
  }
  if (settings.punch_in && settings.punch_in->zoom > 1.0) {
    const long long shown = _shown_frames(effects, source_frames);
    std::vector<PunchSpan> spans;
    for (const ClipMoment& moment : moments) {
      const long long from = std::clamp<long long>(
          std::llround(_shown_at(effects, (moment.time - clip_start) * rate)), 0, shown);
      const long long to = std::min(shown, from + std::llround(settings.punch_in->seconds * rate));
      spans.push_back(PunchSpan{from, to});
    }
    effects.punch = joined(std::move(spans));
    // Without a surviving span the zoom stays 1.0, so effects that do nothing compare equal.
    if (!effects.punch.empty()) effects.zoom = settings.punch_in->zoom;
  }
  return effects;
}

long long _shown_frames(const PartEffects& effects, long long source_frames) {
  long long frames = source_frames;
  for (const SlowSpan& span : effects.slow) frames += added_frames(span);
  return frames;
}

double _shown_at(const PartEffects& effects, double frame) {
  double at = frame;
  for (const SlowSpan& span : effects.slow) {
    // A span behind the frame counts whole, one ahead not at all, one around it in part: with
    // frames 285 to 345 at factor 2, frame 300 is shown at 315 and frame 400 at 460.
    const double within = std::clamp(frame - static_cast<double>(span.from), 0.0, static_cast<double>(span.to - span.from));
    at += within * (span.factor - 1.0);
  }
  return at;
}

std::string _effects_video(const PartEffects& effects, double rate, int width, int height,
                           const std::string& label_suffix) {
  if (effects.empty()) return {};
  // Each frame's time from its number (the punch-in's span is timed from the part's start), the
  // slowed frames spread out; the rate step then shows each of them as often as the span's
  // factor says.
  std::string shown = "N";
  // The same sum as _shown_at, written as an ffmpeg expression; the commas are escaped because a
  // bare one would end the filter.
  for (const SlowSpan& span : effects.slow)
    shown += "+" + g(span.factor - 1.0) + "*clip(N-" + std::to_string(span.from) + "\\,0\\," +
             std::to_string(span.to - span.from) + ")";
  std::string chain = ",setpts=(" + shown + ")/(" + g(rate) + "*TB)";
  if (!effects.slow.empty()) chain += ",fps=" + g(rate);
  if (!effects.punch.empty()) {
    std::string enable;
    // between includes both ends: frames 315 to 360 at 30 fps give about 10.483 to 11.983 s, which
    // leaves out frame 360 at 12 s.
    for (const PunchSpan& span : effects.punch) {
      // Half a frame either side: the frames of the span, whatever the rounding of their times.
      enable += (enable.empty() ? "" : "+") + std::string("between(t\\,") + g((static_cast<double>(span.from) - 0.5) / rate) +
                "\\," + g((static_cast<double>(span.to) - 0.5) / rate) + ")";
    }
    auto label = [&](const char* name) { return std::string("[") + name + label_suffix + "]"; };
    const std::string zoom = g(effects.zoom);
    // The zoomed copy is scaled back to the full picture so that it covers the base; outside the
    // enabled times overlay passes the base through.
    chain += ",split=2" + label("punch_base") + label("punch_zoom") + ";" + label("punch_zoom") + "crop=w=iw/" + zoom +
             ":h=ih/" + zoom + ":x=(iw-ow)/2:y=(ih-oh)/2,scale=" + std::to_string(width) + ":" + std::to_string(height) +
             ",setsar=1" + label("punch_in") + ";" + label("punch_base") + label("punch_in") + "overlay=enable='" + enable +
             "',format=yuv420p";
  }
  return chain;
}

std::string _effects_audio(const PartEffects& effects, double rate, const std::string& label_suffix) {
  if (effects.slow.empty()) return {};
  // Each cut is computed from its frame number, so rounding does not add up over the spans: frame
  // 285 at 30 fps is sample 456000.
  auto sample = [rate](long long frame) { return std::llround(static_cast<double>(frame) * SAMPLE_RATE / rate); };
  struct Piece {
    long long from, to;  // samples; to < 0: to the end
    double factor;
  };
  std::vector<Piece> pieces;
  long long at = 0;
  for (const SlowSpan& span : effects.slow) {
    // No piece is made before a span that starts at the clip's first sample.
    if (sample(span.from) > at) pieces.push_back({at, sample(span.from), 1.0});
    pieces.push_back({sample(span.from), sample(span.to), span.factor});
    at = sample(span.to);
  }
  // The rest of the sound has no end sample, so it runs to wherever the stream ends.
  pieces.push_back({at, -1, 1.0});
  auto label = [&](const std::string& name, size_t i) { return "[" + name + label_suffix + "_" + std::to_string(i) + "]"; };
  std::string split = ",asplit=" + std::to_string(pieces.size());
  std::string join;
  std::string graph;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    split += label("slow_in", i);
    // atrim keeps the original timestamps; each piece restarts at zero before it is stretched and
    // joined.
    std::string entry = ";" + label("slow_in", i) + "atrim=start_sample=" + std::to_string(piece.from) +
                        (piece.to >= 0 ? ":end_sample=" + std::to_string(piece.to) : "") + ",asetpts=PTS-STARTPTS";
    if (piece.factor > 1.0) {
      // atempo takes 0.5 at the slowest: a slower speed is a chain of them.
      double speed = 1.0 / piece.factor;
      // Speed 0.2 becomes 0.5, 0.5 and 0.8. The small tolerance keeps a speed that rounding left
      // just under 0.5 from gaining another step.
      while (speed < 0.5 - 1e-9) {
        entry += ",atempo=0.5";
        speed /= 0.5;
      }
      entry += ",atempo=" + g(speed);
    }
    graph += entry + label("slow_out", i);
    join += label("slow_out", i);
  }
  // concat joins in input order, so the labels follow the pieces; its output is left unlabelled
  // for the caller's chain to continue.
  return split + graph + ";" + join + "concat=n=" + std::to_string(pieces.size()) + ":v=0:a=1";
}

}  // namespace trovik::montage
