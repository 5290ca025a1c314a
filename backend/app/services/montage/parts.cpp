// The parts of a montage: the frame chain of each clip, and where a draft's halves meet.
#include "app/services/montage/parts_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/settings_internal.hpp"

namespace trovik::montage {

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

std::pair<double, double> _stack_action_rows(int width, int height, int source_width, int source_height) {
  const int below = height - _stack_band_height(width, height, source_width, source_height);
  const double shape = static_cast<double>(width) / std::max(below, 1);
  const double above = KILL_BAND_Y * std::max(source_height, 1);
  const double rows = std::min(above, std::max(source_width, 1) / shape);
  return {above - rows, rows};
}

std::string _resolved_framing(const std::string& aspect, int source_width, int source_height) {
  if (aspect != "auto") return aspect;
  const auto [width, height] = ASPECT_SIZES.at("9:16");
  return _framing_crop("9:16", source_width, source_height, width, height).fills ? "9:16" : "9:16-stack";
}

FramingCrop _framing_crop(const std::string& aspect, int source_width, int source_height, int width, int height) {
  const double sw = std::max(source_width, 1);
  const double sh = std::max(source_height, 1);
  const double shape = static_cast<double>(std::max(width, 1)) / std::max(height, 1);
  const bool feed = aspect == "9:16-feed";
  const double cx = (feed ? (KILL_FEED_X0 + KILL_FEED_X1) / 2.0 : 0.5) * sw;
  const double cy = (feed ? (KILL_FEED_Y0 + KILL_FEED_Y1) / 2.0 : 0.5) * sh;
  // Around its centre the crop must reach both ends of the kill feed, on both axes.
  const double reach_w = 2.0 * std::max(cx - KILL_FEED_X0 * sw, KILL_FEED_X1 * sw - cx);
  const double reach_h = 2.0 * std::max(cy - KILL_FEED_Y0 * sh, KILL_FEED_Y1 * sh - cy);
  FramingCrop c;
  c.w = std::min(sw, sh * shape);
  c.h = c.w / shape;
  if (c.w < reach_w) {
    c.w = std::min(sw, reach_w);
    c.h = std::min(sh, c.w / shape);
  }
  if (c.h < reach_h) {
    c.h = std::min(sh, reach_h);
    c.w = std::max(c.w, std::min(sw, c.h * shape));
  }
  // Held inside the frame; a crop that reached the feed around its centre still does.
  c.x = std::clamp(cx - c.w / 2.0, 0.0, sw - c.w);
  c.y = std::clamp(cy - c.h / 2.0, 0.0, sh - c.h);
  const double crop_shape = c.w / c.h;
  auto even = [](double v) { return std::max(2, 2 * static_cast<int>(std::lround(v / 2.0))); };
  c.picture_width = crop_shape >= shape ? width : std::min(width, even(height * crop_shape));
  c.picture_height = crop_shape >= shape ? std::min(height, even(width / crop_shape)) : height;
  // A pixel or two of rounding is no bar.
  c.fills = c.picture_width >= width - 2 && c.picture_height >= height - 2;
  if (c.fills) {
    c.picture_width = width;
    c.picture_height = height;
  }
  return c;
}

std::string _framing_filter(const std::string& requested, int source_width, int source_height, int width, int height,
                            const std::string& label_suffix) {
  const std::string aspect = _resolved_framing(requested, source_width, source_height);
  const std::string size = std::to_string(width) + ":" + std::to_string(height);
  auto g = [](double v) { return core::format_g(v); };
  if (aspect == "9:16" || aspect == "9:16-feed") {
    // Fractions of the input, so a source whose pictures differ from its facts is still cropped
    // inside its frame.
    const FramingCrop c = _framing_crop(aspect, source_width, source_height, width, height);
    const double sw = std::max(source_width, 1), sh = std::max(source_height, 1);
    std::string crop = "crop=iw*" + g(c.w / sw) + ":ih*" + g(c.h / sh) + ":iw*" + g(c.x / sw) + ":ih*" + g(c.y / sh);
    if (c.fills) return crop + ",scale=" + size;
    return crop + ",scale=" + std::to_string(c.picture_width) + ":" + std::to_string(c.picture_height) + ",pad=" +
           size + ":(ow-iw)/2:(oh-ih)/2";
  }
  // The largest centred square that fits the source, whichever way the source is turned.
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
    // The action below keeps its shape: the largest centred crop of its aspect from the rows
    // above the band, where the kill message never shows: no cut copy of it below the band.
    std::string shape = g(static_cast<double>(width) / below);
    std::string top = g(KILL_BAND_Y);
    auto label = [&](const char* name) { return std::string("[") + name + label_suffix + "]"; };
    return "split=2" + label("stack_band") + label("stack_action") + ";" + label("stack_band") + "crop=iw*" +
           g(KILL_BAND_W) + ":ih*" + g(KILL_BAND_H) + ":iw*" + g(KILL_BAND_X) + ":ih*" + g(KILL_BAND_Y) +
           ",scale=" + fit + label("stack_top") + ";" +
           label("stack_action") + "crop=w=min(iw\\,ih*" + top + "*" + shape + "):h=min(ih*" + top + "\\,iw/" +
           shape + "):x=(iw-ow)/2:y=ih*" + top + "-oh,scale=" + std::to_string(width) + ":" + std::to_string(below) +
           label("stack_bottom") + ";" + label("stack_top") + label("stack_bottom") + "vstack=inputs=2";
  }
  return {};
}

std::string _frame_chain(const MontageSettings& settings, int width, int height, double fps, int source_width,
                         int source_height, const std::string& label_suffix) {
  // Every framing is built at the montage's size, a draft's small one too: one scale per picture.
  std::string framing = _framing_filter(settings.aspect, source_width, source_height, width, height, label_suffix);
  // A plain scale holds every part to the montage's (even) size, whatever the source's size. A
  // preset's frame of another shape than the source's shows the whole picture between bars.
  const std::string size = std::to_string(width) + ":" + std::to_string(height);
  const double shape = static_cast<double>(width) * std::max(source_height, 1) /
                       (static_cast<double>(std::max(height, 1)) * std::max(source_width, 1));
  if (framing.empty() && std::abs(shape - 1.0) > 0.02)
    framing = "scale=" + size + ":force_original_aspect_ratio=decrease:force_divisible_by=2,pad=" + size + ":(ow-iw)/2:(oh-ih)/2";
  if (framing.empty()) framing = "scale=" + size;
  return framing + ",fps=" + _rate_text(fps) + ",format=yuv420p,setsar=1";
}

std::string _rate_text(double fps) { return core::format_g(fps); }

double _frames_rate(double fps) {
  double rate = std::strtod(_rate_text(fps).c_str(), nullptr);
  return rate > 0.0 && std::isfinite(rate) ? rate : 30.0;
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

}  // namespace trovik::montage
