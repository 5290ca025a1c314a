// The parts of a montage: their plan (real lengths, blends) and the frame chain of each clip.
#include "app/services/montage/parts_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::montage {
namespace {

// A length rounded to whole frames of the rate, at least one frame.
double whole_frames(double seconds, double rate) {
  return std::max(1.0, std::round(seconds * rate)) / rate;
}

}  // namespace

int _stack_band_height(int width, int height, int source_width, int source_height) {
  double shape = (KILL_BAND_H * std::max(source_height, 1)) / (KILL_BAND_W * std::max(source_width, 1));
  int band = 2 * static_cast<int>(std::lround(width * shape / 2.0));
  int limit = 2 * static_cast<int>(height * KILL_BAND_MAX_SHARE / 2.0);
  return std::clamp(band, 2, std::max(2, limit));
}

int _stack_band_width(int width, int height, int source_width, int source_height) {
  double aspect = (KILL_BAND_W * std::max(source_width, 1)) / (KILL_BAND_H * std::max(source_height, 1));
  int band = _stack_band_height(width, height, source_width, source_height);
  // Only a band held under its full-width height is narrower; rounding alone pads nothing.
  if (width / aspect <= band + 2) return width;
  int fit = 2 * static_cast<int>(std::lround(band * aspect / 2.0));
  return std::clamp(fit, 2, width);
}

std::string _framing_filter(const std::string& aspect, int source_width, int source_height, int width, int height,
                            const std::string& label_suffix) {
  const std::string size = std::to_string(width) + ":" + std::to_string(height);
  // The largest crop of the asked shape that fits the source, whichever way the source is turned
  // (a portrait recording is narrower than ih*9/16 or ih).
  if (aspect == "9:16") return "crop=w=min(iw\\,ih*9/16):h=min(ih\\,iw*16/9):x=(iw-ow)/2:y=(ih-oh)/2,scale=" + size;
  if (aspect == "9:16-feed") return "crop=w=min(iw\\,ih*9/16):h=min(ih\\,iw*16/9):x=0:y=(ih-oh)/2,scale=" + size;
  if (aspect == "1:1") return "crop=w=min(iw\\,ih):h=min(iw\\,ih):x=(iw-ow)/2:y=(ih-oh)/2,scale=" + size;
  if (aspect == "9:16-stack") {
    int band = _stack_band_height(width, height, source_width, source_height);
    int band_width = _stack_band_width(width, height, source_width, source_height);
    int below = height - band;
    // A band held to its height limit (a tall source) is scaled uniformly and centred between
    // black sides rather than stretched sideways.
    std::string fit = band_width < width ? std::to_string(band_width) + ":" + std::to_string(band) + ",pad=" +
                                               std::to_string(width) + ":" + std::to_string(band) + ":(ow-iw)/2:0"
                                         : std::to_string(width) + ":" + std::to_string(band);
    // The action below keeps its shape: the largest centred crop of its aspect.
    std::string shape = core::format_g(static_cast<double>(width) / below);
    auto g = [](double v) { return core::format_g(v); };
    auto label = [&](const char* name) { return std::string("[") + name + label_suffix + "]"; };
    return "split=2" + label("stack_band") + label("stack_action") + ";" + label("stack_band") + "crop=iw*" +
           g(KILL_BAND_W) + ":ih*" + g(KILL_BAND_H) + ":iw*" + g(KILL_BAND_X) + ":ih*" + g(KILL_BAND_Y) +
           ",scale=" + fit + label("stack_top") + ";" +
           label("stack_action") + "crop=w=min(iw\\,ih*" + shape + "):h=min(ih\\,iw/" + shape +
           "),scale=" + std::to_string(width) + ":" + std::to_string(below) + label("stack_bottom") + ";" +
           label("stack_top") + label("stack_bottom") + "vstack=inputs=2";
  }
  return {};
}

std::string _frame_chain(const MontageSettings& settings, int width, int height, double fps, int source_width,
                         int source_height, const std::string& label_suffix) {
  // Every framing is built at the montage's size, a draft's small one too: one scale per picture.
  std::string framing = _framing_filter(settings.aspect, source_width, source_height, width, height, label_suffix);
  // A plain scale holds every part to the montage's (even) size, whatever the source's size.
  if (framing.empty()) framing = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  return framing + ",fps=" + _rate_text(fps) + ",format=yuv420p,setsar=1";
}

std::string _rate_text(double fps) { return core::format_g(fps); }

double _frames_rate(double fps) {
  double rate = std::strtod(_rate_text(fps).c_str(), nullptr);
  return rate > 0.0 && std::isfinite(rate) ? rate : 30.0;
}

double MontageRenderer::_title_length() const {
  return settings.title_text.empty() ? 0.0 : core::clamp(settings.title_seconds, 0.5, 6.0);
}

bool MontageRenderer::_transition_flag() const {
  return settings.transition != "cut" && settings.transition_ms > 0;
}

bool MontageRenderer::_output_has_audio() const { return has_audio || settings.music_path.has_value(); }

RenderPlan MontageRenderer::_plan() const {
  const double rate = _frames_rate(fps);
  RenderPlan plan;
  if (double title = _title_length(); title > 0.0) {
    PlanPart part;
    part.title = true;
    part.length = whole_frames(title, rate);
    plan.parts.push_back(part);
  }
  for (size_t k = 0; k < windows.size(); ++k) {
    auto [start, end] = windows[k];
    // A clip ends where the source's video does, whatever end it asked for.
    double stop = source_video_seconds ? std::min(end, *source_video_seconds) : end;
    if (stop - start < 0.5 / rate)
      throw core::EngineError("Clip " + std::to_string(k + 1) + " starts after the end of the source video.");
    PlanPart part;
    part.clip = static_cast<int>(k);
    part.source_start = start;
    part.length = whole_frames(stop - start, rate);
    plan.parts.push_back(part);
  }
  // A blend takes at most half of either part it joins, so no part is used up by its blends.
  double wanted = _transition_flag() ? core::clamp(settings.transition_ms / 1000.0, 0.0, 1.0) : 0.0;
  for (size_t i = 1; i < plan.parts.size(); ++i) {
    PlanPart& part = plan.parts[i];
    const PlanPart& before = plan.parts[i - 1];
    if (wanted > 0.0) {
      double frames = std::floor(std::min({wanted, before.length / 2.0, part.length / 2.0}) * rate + 1e-6);
      part.fade = std::max(1.0, frames) / rate;
    }
    part.offset = before.offset + before.length - part.fade;
  }
  const PlanPart& last = plan.parts.back();
  plan.total = last.offset + last.length;
  return plan;
}

size_t _draft_split(const RenderPlan& plan) {
  // Decoding is the work: a clip's pictures, its whole length where a batch starts in it (the
  // frames before the cut are decoded and dropped) and half of it where a batch ends in it.
  auto decoded = [](const PlanPart& p) { return p.title ? 0.0 : p.length; };
  double all = 0.0;
  for (const auto& p : plan.parts) all += decoded(p);
  size_t best = 1;
  double best_gap = -1.0;
  double before = 0.0;  // the clips before part m
  for (size_t m = 1; m < plan.parts.size(); ++m) {
    before += decoded(plan.parts[m - 1]);
    const double gap = std::abs((before + decoded(plan.parts[m]) / 2.0) - (all - before));
    if (best_gap < 0.0 || gap < best_gap) {
      best_gap = gap;
      best = m;
    }
  }
  return best;
}

std::vector<RenderBatch> MontageRenderer::_batches(const RenderPlan& plan) const {
  const double rate = _frames_rate(fps);
  auto frames = [rate](double seconds) { return std::llround(seconds * rate); };
  const long long total = frames(plan.total);
  const size_t clips = static_cast<size_t>(
      std::count_if(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return !p.title; }));
  // A draft of a few clips is cut in two, for its halves to be encoded side by side.
  const bool halves = settings.draft && plan.parts.size() <= BATCH_PARTS && clips >= 2;
  if (plan.parts.size() <= BATCH_PARTS && !halves) return {RenderBatch{plan, 0, total, 0.0}};
  std::vector<RenderBatch> batches;
  size_t first = 0;
  long long from = 0;  // montage frame where the next batch starts
  while (true) {
    // Each batch after the first starts with the part its boundary lies in.
    size_t last = halves && first == 0 ? _draft_split(plan) : std::min(first + BATCH_PARTS - 1, plan.parts.size() - 1);
    long long to = total;
    if (last + 1 < plan.parts.size() || (halves && first == 0)) {
      // The boundary: the middle of the last part's stretch between its two blends.
      const PlanPart& part = plan.parts[last];
      long long clear_from = frames(part.offset + part.fade);
      long long clear_to =
          frames(part.offset + part.length - (last + 1 < plan.parts.size() ? plan.parts[last + 1].fade : 0.0));
      to = clear_from + (clear_to - clear_from) / 2;
    }
    RenderBatch batch;
    long long origin = frames(plan.parts[first].offset);
    for (size_t i = first; i <= last; ++i) {
      PlanPart part = plan.parts[i];
      part.offset -= plan.parts[first].offset;
      if (i == first) part.fade = 0.0;
      batch.plan.parts.push_back(part);
    }
    batch.plan.total = batch.plan.parts.back().offset + batch.plan.parts.back().length;
    batch.first_frame = from - origin;
    batch.end_frame = to - origin;
    batch.start = static_cast<double>(from) / rate;
    batches.push_back(std::move(batch));
    if (to >= total) break;
    from = to;
    first = last;
  }
  return batches;
}

std::string MontageRenderer::_phase_at(const RenderPlan& plan, double seconds) const {
  const PlanPart* current = &plan.parts.front();
  for (const auto& part : plan.parts)
    if (part.offset <= seconds + 1e-9) current = &part;
  if (current->title) return "Rendering title";
  return "Rendering clip " + std::to_string(current->clip + 1) + "/" + std::to_string(windows.size());
}

}  // namespace trovik::montage
