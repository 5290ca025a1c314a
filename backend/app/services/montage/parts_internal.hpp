#pragma once
// The parts of a montage: the frame chain that every clip runs through in the filter graph (its
// framing, the output rate and format), and the output rate that part lengths are counted in.
// The plan of the parts is made in plan.cpp.
// Internal to the renderer: for its own files and its tests.
#include <cstddef>
#include <string>
#include <utility>

#include "app/services/montage/plan.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// The display band where the player's kill message and the knock or elimination icons appear,
// as fractions of the frame (x, y, width, height): the top of the "9:16-stack" framing. It holds
// the kill-feed region below (KILL_FEED_*) whole, with room at its sides and above it.
inline constexpr double KILL_BAND_X = 0.20;
inline constexpr double KILL_BAND_Y = 0.50;
inline constexpr double KILL_BAND_W = 0.65;
inline constexpr double KILL_BAND_H = 0.34;
// The band never takes more than this share of the stacked frame's height.
inline constexpr double KILL_BAND_MAX_SHARE = 0.4;

// Where the kill message lies, as fractions of the frame (x0, y0, x1, y1): the kill-feed region
// the analysis reads the player's message in, its line and weapon mark with the knock or
// elimination icon below. Every 9:16 framing keeps this region whole.
inline constexpr double KILL_FEED_X0 = 0.23;
inline constexpr double KILL_FEED_Y0 = 0.54;
inline constexpr double KILL_FEED_X1 = 0.82;
inline constexpr double KILL_FEED_Y1 = 0.84;
static_assert(KILL_BAND_X <= KILL_FEED_X0 && KILL_FEED_X1 <= KILL_BAND_X + KILL_BAND_W && KILL_BAND_Y <= KILL_FEED_Y0 &&
                  KILL_FEED_Y1 <= KILL_BAND_Y + KILL_BAND_H,
              "the stack's band holds the kill feed");

// The framing a montage is rendered with for a source of that size: "auto" is "9:16" where a
// plain 9:16 crop holds the kill feed at full height and width (a portrait recording: no stack,
// no black sides), else "9:16-stack"; any other aspect is itself.
std::string _resolved_framing(const std::string& aspect, int source_width, int source_height);

// A plain 9:16 framing ("9:16" centred on the frame, "9:16-feed" centred on the kill feed): the
// largest crop of the frame's shape around that centre, widened (or heightened) where it would
// cut the kill feed, and the picture it becomes in a width x height frame: the whole frame, or
// the crop's own shape between black bars where it had to grow.
struct FramingCrop {
  double x = 0.0, y = 0.0, w = 0.0, h = 0.0;  // in source pixels
  int picture_width = 0;                      // even
  int picture_height = 0;                     // even
  bool fills = true;                          // the picture is the whole frame
};
FramingCrop _framing_crop(const std::string& aspect, int source_width, int source_height, int width, int height);

// The source rows of the action below a stacked frame's band: the largest centred crop of that
// part's shape above the band (the rows where the kill message is never shown), as (y, height) in
// source pixels.
std::pair<double, double> _stack_action_rows(int width, int height, int source_width, int source_height);

// Height of the kill band in a stacked frame of the given width and height, for a source of
// source_width x source_height: the band keeps its shape at full width; even.
int _stack_band_height(int width, int height, int source_width, int source_height);
// Width of the scaled kill band in that frame: the full width, or less when the band is held to
// its height limit and keeps its shape; even.
int _stack_band_width(int width, int height, int source_width, int source_height);

// The part where a draft's two batches meet (the first batch ends in its middle, the second
// starts with it): the one that gives both about the same length of source to decode.
size_t _draft_split(const RenderPlan& plan);

// The framing filters of an aspect for a source of that size (empty for "source" and unknown
// aspects; "auto" as _resolved_framing resolves it), at the montage's width x height. The stacked framing is a small graph (split, two crops, vstack) whose inner labels
// end in label_suffix, so several clips can use it in one graph.
std::string _framing_filter(const std::string& aspect, int source_width, int source_height, int width, int height,
                            const std::string& label_suffix = "");

// The whole frame chain of a clip: its framing (a plain scale to width x height for "source"),
// the output frame rate, yuv420p and square pixels, so every part of a montage matches.
std::string _frame_chain(const MontageSettings& settings, int width, int height, double fps,
                         int source_width, int source_height, const std::string& label_suffix = "");

// The output frame rate as it is written into filters (%g form), and its value as the filters
// read it back: part lengths are whole frames of this rate.
std::string _rate_text(double fps);
double _frames_rate(double fps);

}  // namespace trovik::montage
