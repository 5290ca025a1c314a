/*
 * Draws one frame of a scenario for a given time, as 8-bit BGR pixels. The constructor works out
 * the pixel layout and the sway margin first, then paints the background, the lobby and the scope
 * mask once, since none of them depends on time. Each render call asks display_at what is showing
 * and paints it back to front: background, scope, damage numbers, kill feed, spectator label,
 * icon. The layout and measuring functions also stand alone, so that the ground truth can report
 * the same boxes, fonts and heights that are drawn. Text masks and TrueType layouts are kept
 * between frames, so a renderer changes state while it draws.
 */
#include "tools/gameplay/frame_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/core/numbers.hpp"

namespace trovik::gameplay {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds to the nearest even whole number by rounding half the value: 643.2 gives 321.6, then 322,
// then 644. Values below 1 give 0, so callers that need a visible size set their own minimum.
int even(double v) { return 2 * static_cast<int>(std::lround(v / 2.0)); }

// The corners are rounded, not the size, so boxes that share an edge still meet. FEED_TEXT on
// 1920x1080 runs from (644, 592) to (1498, 636), which is 854x44. Both sides are at least 2
// pixels.
cv::Rect to_pixels(const Box& b, int width, int height) {
  int x0 = even(b.x0 * width);
  int y0 = even(b.y0 * height);
  int x1 = even(b.x1 * width);
  int y1 = even(b.y1 * height);
  return {x0, y0, std::max(2, x1 - x0), std::max(2, y1 - y0)};
}

// Only the top-left corner is rounded; w and h pass through unchanged, so they must be even
// already for all four edges to land on even pixels.
cv::Rect centred(double cx, double cy, int w, int h, int width, int height) {
  return {even(cx * width - w / 2.0), even(cy * height - h / 2.0), w, h};
}

// The icon rules' triangle: 0 at or outside (lower, upper), 1 at ideal.
double triangle(double v, double lower, double ideal, double upper) {
  // Values on or beyond either end leave here, so both quotients below are positive. The 1e-9
  // floor guards the division when the ideal coincides with an end. With (1.3, 2.0, 3.8), an
  // aspect of 1.75 gives 0.45 / 0.7, about 0.64.
  if (v <= lower || v >= upper) return 0.0;
  if (v <= ideal) return core::clamp((v - lower) / std::max(ideal - lower, 1e-9));
  return core::clamp((upper - v) / std::max(upper - ideal, 1e-9));
}

// Text stretched over a box as a 0/255 mask (damage numbers, buttons); thickened until it fills
// the wanted share.
cv::Mat make_text_mask(const std::string& text, cv::Size box, double coverage) {
  const int font = cv::FONT_HERSHEY_DUPLEX;
  const double scale = 2.0;
  const int thickness = 5;
  int baseline = 0;
  cv::Size ts = cv::getTextSize(text, font, scale, thickness, &baseline);
  // The canvas leaves two stroke widths free on each side, so thick strokes are not cut off before
  // the crop to the ink.
  cv::Mat big(ts.height + baseline + 4 * thickness, ts.width + 4 * thickness, CV_8U,
              cv::Scalar(0));
  cv::putText(big, text, {2 * thickness, ts.height + 2 * thickness}, font, scale,
              cv::Scalar(255), thickness, cv::LINE_AA);
  // Cropping to the ink lets the letters reach all four edges of the box; the resize does not keep
  // their proportions. The text has to leave some ink, because an empty crop cannot be resized.
  cv::Rect bb = cv::boundingRect(big);
  cv::Mat grey;
  cv::resize(big(bb), grey, box, 0, 0, cv::INTER_AREA);
  cv::Mat mask;
  // A hard threshold drops the soft edges, so the colour painted through the mask stays pure up to
  // its border.
  cv::threshold(grey, mask, 100, 255, cv::THRESH_BINARY);
  const double area = static_cast<double>(box.area());
  cv::Mat kernel = cv::getStructuringElement(cv::MORPH_CROSS, {3, 3});
  // Each pass grows the strokes by one pixel up, down, left and right. Eight passes are the limit,
  // so a large share may not be reached, and a share of 0 adds no pass at all.
  for (int i = 0; i < 8 && cv::countNonZero(mask) < coverage * area; ++i) {
    cv::dilate(mask, mask, kernel);
  }
  return mask;
}

struct FeedFont {
  int face;
  const char* name;
};
const FeedFont kFeedFonts[] = {{cv::FONT_HERSHEY_SIMPLEX, "HERSHEY_SIMPLEX"},
                               {cv::FONT_HERSHEY_DUPLEX, "HERSHEY_DUPLEX"},
                               {cv::FONT_HERSHEY_COMPLEX, "HERSHEY_COMPLEX"},
                               {cv::FONT_HERSHEY_TRIPLEX, "HERSHEY_TRIPLEX"}};

// The remainder wraps the pick round the table: with four faces, pick 5 gives the second,
// HERSHEY_DUPLEX.
const FeedFont& feed_font(const FeedLine& line) {
  return kFeedFonts[line.font_pick % std::size(kFeedFonts)];
}

// A smooth random field in [-1, 1] with about cells_x cells across.
cv::Mat smooth_noise(cv::RNG& rng, cv::Size size, int cells_x) {
  int cx = std::max(2, cells_x);
  // Rows follow the frame's shape so that cells stay roughly square: 9 cells across a 1000x500
  // field give 4.5, rounded to 5 rows.
  int cy = std::max(2, static_cast<int>(std::lround(cx * size.height / double(size.width))));
  cv::Mat grid(cy, cx, CV_32F);
  // This advances the caller's generator, so adding, dropping or reordering calls changes
  // everything drawn from it afterwards. The cubic enlargement below may overshoot the drawn range
  // slightly.
  rng.fill(grid, cv::RNG::UNIFORM, -1.0, 1.0);
  cv::Mat field;
  cv::resize(grid, field, size, 0, 0, cv::INTER_CUBIC);
  return field;
}

}  // namespace

// Finds the scale by measuring: a first guess from the line's size at scale 1, then repeated
// shrinking until width and height both fit. The result depends on the line and the box size
// alone, so the renderer and the ground truth get the same numbers.
FeedTextLayout feed_text_layout(const FeedLine& line, cv::Size box) {
  FeedTextLayout l;
  l.font = feed_font(line).face;
  const int pad = std::max(2, even(0.25 * box.height));
  const int room_w = std::max(4, box.width - 2 * pad);
  const double target = std::max(3.0, line.height_share * box.height);
  // Strokes thicken with the letters; bold ones a good deal more. Hershey strokes of 1 pixel
  // suit a scale of about 0.7.
  auto stroke = [&](double scale) {
    // Scale 1.5 gives a stroke of 2, or 3 when bold. The floor of 1 keeps tiny text drawable.
    return std::max(1, static_cast<int>(std::lround(scale * (line.bold ? 2.2 : 1.4))));
  };
  auto measure = [&](double scale, int thickness) {
    int baseline = 0;
    cv::Size size = cv::getTextSize(line.text, l.font, scale, thickness, &baseline);
    return std::pair{size, baseline};
  };
  auto [unit, unit_base] = measure(1.0, 1);
  // The target covers letters and descenders together, so the baseline part is counted in the unit
  // height too.
  l.scale = target / std::max(1, unit.height + unit_base);
  l.thickness = stroke(l.scale);
  for (int i = 0; i < 12; ++i) {
    auto [size, base] = measure(l.scale, l.thickness);
    // Size and baseline are stored before the scale changes, so when the loop stops on a fit they
    // belong to the scale that is kept.
    l.text = size;
    l.baseline = base;
    double over_w = static_cast<double>(size.width) / room_w;
    double over_h = static_cast<double>(size.height + base) / box.height;
    double over = std::max(over_w, over_h);
    if (over <= 1.0) break;
    // A long line keeps its proportions and gets smaller.
    l.scale /= over * 1.02;
    l.thickness = stroke(l.scale);
  }
  const int ink = l.text.height + l.baseline;
  // putText wants the baseline, not the top. In a box 44 high, letters of 20 with a baseline part
  // of 10 leave 14 free, so the baseline goes to 7 + 20 = 27.
  l.origin = {pad, (box.height - ink) / 2 + l.text.height};
  // The added 1 keeps even() from rounding below the text and its two pads: 300 + 24 and 301 + 24
  // both become 326.
  int plate_w = std::min(box.width, even(l.text.width + 2.0 * pad + 1.0));
  l.plate = {0, 0, std::max(2, plate_w), box.height};
  return l;
}

std::string feed_font_name(const FeedLine& line) { return feed_font(line).name; }

// A font other than the two family words is itself taken as the face name, so a look can fix one
// face for every line, while the family words let each line's own pick decide.
std::string feed_font_name(const FeedLine& line, const FeedLook& look) {
  if (look.font == "hershey") return feed_font_name(line);
  if (look.font == "truetype") return std::string(TRUETYPE_FACES[line.font_pick % std::size(TRUETYPE_FACES)]);
  return look.font;
}

// Works like feed_text_layout but has to draw the text to learn its size, so every attempt costs a
// full drawing. FrameRenderer keeps the result for that reason.
TrueTypeLayout truetype_layout(TrueTypeText& fonts, const FeedLine& line, const std::string& face, cv::Size box) {
  const int pad = std::max(2, even(0.25 * box.height));
  const int room_w = std::max(4, box.width - 2 * pad);
  const double target = std::max(3.0, line.height_share * box.height);
  // The face's line (ascender to descender) as tall as the target, then narrower to fit.
  int pixels = static_cast<int>(std::lround(target));
  TrueTypeRun run = fonts.draw(line.text, face, pixels);
  for (int i = 0; i < 4; ++i) {
    // The tighter of height and width decides. A value of 0.92 or less also triggers a redraw, so
    // a face that comes out small is enlarged as well as a large one reduced.
    const double over = std::max(run.coverage.rows / target, static_cast<double>(run.coverage.cols) / room_w);
    if (over <= 1.0 && over > 0.92) break;
    // Rounding down favours a fit: 40 rows for a target of 30 at 30 pixels gives 22.5, so 22 is
    // tried next. If the size no longer changes, another drawing would be the same and the loop
    // ends.
    const int next = std::max(4, static_cast<int>(std::floor(pixels / over)));
    if (next == pixels) break;
    pixels = next;
    run = fonts.draw(line.text, face, pixels);
  }
  TrueTypeLayout l;
  // What still overflows (a rounding pixel) is cut at the box.
  const cv::Rect inside(0, 0, std::min(run.coverage.cols, box.width - pad), std::min(run.coverage.rows, box.height));
  // The text starts one pad in, so its width is limited to the box less that pad. The clone gives
  // the layout its own pixels, independent of the run they were cut from.
  l.coverage = run.coverage(inside).clone();
  l.at = {pad, (box.height - l.coverage.rows) / 2};
  return l;
}

// The two families are measured differently. Hershey lines report the measured height with the
// baseline part, while TrueType lines report the rows that hold coverage above 60, so faint edge
// rows do not count.
int feed_text_height(TrueTypeText& fonts, const FeedLine& line, const FeedLook& look, cv::Size box) {
  if (look.font == "hershey") {
    const auto l = feed_text_layout(line, box);
    return l.text.height + l.baseline;
  }
  const auto l = truetype_layout(fonts, line, feed_font_name(line, look), box);
  return cv::boundingRect(cv::Mat(l.coverage > 60)).height;
}

// Tries every even size up to a tenth of the width and 8 percent of the height. On 1920x1080,
// 56x28 has the ideal aspect of 2.0 and scores about 0.935, held back slightly by its size.
KnockFigure best_knock_figure(int width, int height) {
  KnockFigure best;
  const double frame_area = static_cast<double>(width) * height;
  for (int w = 2; w <= std::max(2, even(0.1 * width)); w += 2) {
    for (int h = 2; h <= std::max(2, even(0.08 * height)); h += 2) {
      double aspect = static_cast<double>(w) / h;
      double size = std::min(triangle(static_cast<double>(w) / width, 0.009, 0.026, 0.075),
                             triangle(static_cast<double>(h) / height, 0.01, 0.027, 0.065));
      double area = core::clamp(w * h / frame_area / 0.00022);
      double score = triangle(aspect, 1.3, 2.0, 3.8) * size * area;
      // The icon rules ignore orange blobs under 18 pixels.
      if (w * h < 18) score = 0.0;
      // The strict comparison keeps the first of equal scores. When nothing scores above zero, as
      // at 64x64, the figure stays 0x0 with score 0.
      if (score > best.score) best = {w, h, score};
    }
  }
  return best;
}

// Depends on nothing but the frame size, which is why ground_truth can call it again and get the
// box that the renderer drew in.
Layout make_layout(int width, int height) {
  Layout l;
  l.width = width;
  l.height = height;
  l.feed_mark = to_pixels(FEED_MARK, width, height);
  l.feed_text = to_pixels(FEED_TEXT, width, height);
  l.feed_banner = to_pixels(FEED_BANNER, width, height);

  auto figure = best_knock_figure(width, height);
  l.knock_orange = {even(KNOCK_CORNER_X * width), even(KNOCK_CORNER_Y * height), figure.w,
                    figure.h};
  l.knock_orange_score = figure.score;
  const int shorter = std::min(width, height);
  // A 1080x1920 frame lands here: 0.06 * 1080 is 64.8, so h becomes 64 and w 112, placed at (522,
  // 1302). On 1920x1080 the orange figure scores enough and knock_cyan stays empty.
  if (figure.score < 0.78) {
    // Tall frames squeeze the orange figure; a wide cyan figure (aspect 1.75, the knock ideal)
    // carries the knock instead, as far as cyan can (0.78).
    // h a multiple of 8 makes 1.75 h an even whole number.
    int h = std::max(8, 8 * static_cast<int>(std::lround(0.06 * shorter / 8.0)));
    int w = h * 7 / 4;
    l.knock_cyan = centred(ICON_CENTRE_X, ICON_CENTRE_Y, w, h, width, height);
  }
  // Large enough that a pixel lost to compression on one side keeps the square square.
  int side = std::max(16, even(0.06 * shorter));
  l.elimination = centred(ICON_CENTRE_X, ICON_CENTRE_Y, side, side, width, height);
  l.damage_size = {even(DAMAGE_WIDTH * width), even(DAMAGE_HEIGHT * height)};
  l.start_button = to_pixels(START_BUTTON, width, height);
  l.menu_button = to_pixels(MENU_BUTTON, width, height);
  return l;
}

// The order in the body matters: build_background needs margin_, and build_lobby needs the button
// boxes in layout_. A bad size throws before anything is painted.
FrameRenderer::FrameRenderer(int width, int height, Scenario scenario, unsigned seed)
    : width_(width), height_(height), scenario_(std::move(scenario)), seed_(seed) {
  if (width < 64 || height < 64 || width % 2 != 0 || height % 2 != 0) {
    throw std::invalid_argument("frame size must be even and at least 64x64");
  }
  layout_ = make_layout(width, height);
  margin_ = std::max(2, even(0.012 * width));
  build_background();
  build_lobby();
  build_scope();
}

void FrameRenderer::build_background() {
  cv::RNG rng(0x5EEDull * 7919u + seed_);
  // The margin on each side is the room sway() moves in; on a 1920 wide frame it is 24 pixels.
  cv::Size size(width_ + 2 * margin_, height_ + 2 * margin_);
  // Brightness: broad patches, finer mottling, a few flat-shaded blocks (buildings, rocks) and
  // light grain (stronger grain would show as kill-feed motion on small frames), kept between 118 and 212 so nothing reads as a dark banner or a scope border.
  // One draw per statement: the order in which a call's arguments (or an operator's operands)
  // are evaluated is the compiler's choice, GCC and clang differ, and a clip must be the same from
  // every build. The order is GCC's, which made the clips so far.
  const cv::Mat fine = smooth_noise(rng, size, 40);
  const cv::Mat broad = smooth_noise(rng, size, 9);
  cv::Mat level = broad * 28.0f + fine * 10.0f;
  level += 160.0f;
  for (int i = 0; i < 14; ++i) {
    int w = rng.uniform(size.width / 20, size.width / 6);
    int h = rng.uniform(size.height / 20, size.height / 5);
    const int y = rng.uniform(0, size.height - h);
    const int x = rng.uniform(0, size.width - w);
    cv::Rect r(x, y, w, h);
    // The block is a view into level, so scaling it changes the field in place, and overlapping
    // blocks multiply.
    cv::Mat block = level(r);
    block *= rng.uniform(0.86, 1.08);
  }
  cv::Mat grain(size, CV_32F);
  rng.fill(grain, cv::RNG::NORMAL, 0.0, 2.0);
  level += grain;
  // The limits come after blocks and grain because those can leave the range: a dark patch of 122
  // times 0.86 is already about 105.
  level = cv::max(level, 118.0);
  level = cv::min(level, 212.0);

  // A weak, slowly varying warm/green tint: saturation stays under about 40 of 255, far below
  // every colour test of the analysis (65 and up).
  cv::Mat tint = smooth_noise(rng, size, 6);
  // The gains nearly cancel in grey. With the tint at -1 they are 0.90, 0.98 and 1.07, which weigh
  // to about 1.00, so the brightness limits carry over almost unchanged.
  cv::Mat blue_gain = 0.93 + 0.03 * tint;
  cv::Mat green_gain = 1.0 + 0.02 * tint;
  cv::Mat red_gain = 1.04 - 0.03 * tint;
  std::vector<cv::Mat> channels = {level.mul(blue_gain), level.mul(green_gain), level.mul(red_gain)};
  cv::Mat merged;
  cv::merge(channels, merged);
  merged.convertTo(background_, CV_8UC3);
}

void FrameRenderer::build_lobby() {
  lobby_.create(height_, width_, CV_8UC3);
  // Muted purple gradient (hue about 140): no measured colour.
  for (int y = 0; y < height_; ++y) {
    double f = static_cast<double>(y) / height_;
    lobby_.row(y).setTo(cv::Scalar(120 - 40 * f, 86 - 30 * f, 108 - 36 * f));
  }
  const int shorter = std::min(width_, height_);
  // A grey character standing in the middle.
  cv::Point centre(width_ / 2, static_cast<int>(height_ * 0.48));
  cv::ellipse(lobby_, centre, {shorter / 9, shorter / 4}, 0, 0, 360, cv::Scalar(150, 150, 150),
              cv::FILLED, cv::LINE_AA);
  cv::circle(lobby_, {centre.x, centre.y - shorter / 4 - shorter / 16}, shorter / 14, cv::Scalar(170, 170, 170),
             cv::FILLED, cv::LINE_AA);
  double title_scale = shorter / 360.0;
  cv::putText(lobby_, "BATTLEGROUNDS", {width_ / 20, height_ / 10}, cv::FONT_HERSHEY_DUPLEX,
              title_scale, cv::Scalar(235, 235, 235), std::max(1, shorter / 240), cv::LINE_AA);

  // The label takes 60 percent of the button's width and half its height, centred. It uses a
  // wanted share of 0, so the letters are never thickened.
  auto button = [&](const cv::Rect& r, const std::string& label) {
    cv::rectangle(lobby_, r, YELLOW, cv::FILLED);
    cv::Size inner(r.width * 6 / 10, r.height * 5 / 10);
    cv::Mat mask = make_text_mask(label, inner, 0.0);
    cv::Rect at(r.x + (r.width - inner.width) / 2, r.y + (r.height - inner.height) / 2,
                inner.width, inner.height);
    lobby_(at).setTo(cv::Scalar(30, 30, 30), mask);
  };
  button(layout_.start_button, "START");
  button(layout_.menu_button, "READY");
}

void FrameRenderer::build_scope() {
  // Everything starts hidden and the ellipse is then opened. Its smoothed rim holds values between
  // 0 and 255, and setTo paints wherever a mask is not zero, so the rim turns black too.
  scope_mask_ = cv::Mat(height_, width_, CV_8U, cv::Scalar(255));
  cv::ellipse(scope_mask_, {width_ / 2, height_ / 2},
              {static_cast<int>(SCOPE_SEMI_AXIS * width_), static_cast<int>(SCOPE_SEMI_AXIS * height_)},
              0, 0, 360, cv::Scalar(0), cv::FILLED, cv::LINE_AA);
}

// The text alone is the key, so one cache must serve a single size and coverage. The returned
// reference stays valid as the cache grows, because a map does not move its entries.
const cv::Mat& FrameRenderer::text_mask(std::map<std::string, cv::Mat>& cache,
                                        const std::string& text, cv::Size size, double coverage) {
  auto it = cache.find(text);
  if (it == cache.end()) it = cache.emplace(text, make_text_mask(text, size, coverage)).first;
  return it->second;
}

// The shift never exceeds margin_ sideways or half of it vertically, so the cut-out in render()
// stays inside the background. With a margin of 24 the view reaches x 48 at 1.75 s, exactly the
// right edge.
cv::Point FrameRenderer::sway(double t) const {
  // A slow drift of the view, as when the player looks around; a quarter second moves it by
  // about a third of a percent of the width.
  int dx = static_cast<int>(std::lround(margin_ * std::sin(2 * kPi * t / 7.0)));
  int dy = static_cast<int>(std::lround(0.5 * margin_ * std::sin(2 * kPi * t / 11.0)));
  return {dx, dy};
}

// The picture follows from t, the scenario and the seed, so frames may be drawn in any order. The
// lobby replaces the whole picture and hides whatever else is due.
void FrameRenderer::render(double t, cv::Mat& out) {
  out.create(height_, width_, CV_8UC3);
  DisplayState state = display_at(scenario_, t, seed_);
  if (state.lobby) {
    lobby_.copyTo(out);
    return;
  }
  cv::Point offset = sway(t);
  background_(cv::Rect(margin_ + offset.x, margin_ + offset.y, width_, height_)).copyTo(out);

  // The scope comes before damage, feed and icons, so its black border cannot cover them.
  if (state.scoped) {
    out.setTo(cv::Scalar::all(0), scope_mask_);
    int arm = std::min(width_, height_) / 20;
    int thick = std::max(1, std::min(width_, height_) / 360);
    cv::Point c(width_ / 2, height_ / 2);
    cv::line(out, {c.x - arm, c.y}, {c.x + arm, c.y}, cv::Scalar(20, 20, 20), thick);
    cv::line(out, {c.x, c.y - arm}, {c.x, c.y + arm}, cv::Scalar(20, 20, 20), thick);
  }

  for (const auto& number : state.damage) {
    cv::Size size = layout_.damage_size;
    double cx = DAMAGE_FIRST_X + DAMAGE_STEP_X * number.slot;
    double cy = DAMAGE_Y - DAMAGE_RISE * number.rise;
    cv::Rect at = centred(cx, cy, size.width, size.height, width_, height_);
    at &= cv::Rect(0, 0, width_, height_);
    // The mask must match the painted region in size, so a number that would be cut by the frame
    // edge is left out whole. Slot 5, centred at 1.02 of the width, is such a case.
    if (at.size() != size) continue;
    out(at).setTo(RED, text_mask(damage_masks_, number.text, size, DAMAGE_COVERAGE));
  }

  if (state.feed) draw_feed(*state.feed, out);

  if (!state.spectating.empty()) {
    cv::Rect at = to_pixels(SPECTATE_LABEL, width_, height_);
    std::string label = "SPECTATING " + state.spectating;
    const int font = cv::FONT_HERSHEY_DUPLEX;
    int base = 0;
    cv::Size unit = cv::getTextSize(label, font, 1.0, 1, &base);
    // The label takes at most 80 percent of the box height and its full width, so a long name
    // makes the whole label smaller.
    double scale = std::min(0.8 * at.height / (unit.height + base), 1.0 * at.width / unit.width);
    int thick = std::max(1, static_cast<int>(std::lround(scale * 1.5)));
    cv::Size size = cv::getTextSize(label, font, scale, thick, &base);
    cv::Mat roi = out(at);
    cv::putText(roi, label, {(at.width - size.width) / 2, (at.height + size.height - base) / 2},
                font, scale, SPECTATE_GREY, thick, cv::LINE_AA);
  }

  if (state.icon == Reason::knock) {
    out(layout_.knock_orange).setTo(ORANGE);
    if (!layout_.knock_cyan.empty()) out(layout_.knock_cyan).setTo(CYAN);
  } else if (state.icon == Reason::elimination) {
    out(layout_.elimination).setTo(CYAN);
  }
}

// The common look paints the letters straight onto the frame. Banner, mark and plate come first,
// because each covers what lies below it.
void FrameRenderer::draw_feed(const FeedLine& line, cv::Mat& out) {
  if (scenario_.feed.font != "hershey" || scenario_.feed.backdrop != FeedBackdrop::plate) {
    draw_feed_look(line, out);
    return;
  }
  // A translucent dark banner: grey at most 0.3 * 212 + 12 = 76, well under 105.
  cv::Mat banner = out(layout_.feed_banner);
  // The type and size stay the same, so the result is written through the view into the frame
  // itself.
  banner.convertTo(banner, -1, 0.3, 12.0);
  cv::Mat box = out(layout_.feed_text);
  FeedTextLayout l = feed_text_layout(line, box.size());
  if (line.style == FeedStyle::own) {
    cv::Mat mark = out(layout_.feed_mark);
    mark.setTo(ORANGE);
    // A notch under the barrel, so the mark reads as a weapon.
    cv::Rect notch(mark.cols / 2, mark.rows * 3 / 5, mark.cols / 4, mark.rows - mark.rows * 3 / 5);
    mark(notch).setTo(cv::Scalar(40, 40, 40));
    box(l.plate).setTo(FEED_CYAN_PLATE);
  }
  cv::putText(box, line.text, l.origin, l.font, l.scale,
              line.style == FeedStyle::own ? FEED_CYAN_TEXT : FEED_WHITE_TEXT, l.thickness,
              cv::LINE_AA);
}

namespace {

// Lays a colour over the image with the coverage as its opacity (times strength).
void blend(cv::Mat image, const cv::Mat& coverage, const cv::Scalar& colour, double strength = 1.0) {
  // The image header is passed by value but shares the caller's pixels, and the final conversion
  // keeps size and type, so it writes into the frame. Full coverage at strength 0.85 turns a pixel
  // of 100 under paint 15 into 15 + 12.75, rounded to 28.
  cv::Mat alpha, alpha3, pixels;
  coverage.convertTo(alpha, CV_32F, strength / 255.0);
  cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
  image.convertTo(pixels, CV_32FC3);
  cv::Mat paint(image.size(), CV_32FC3, colour);
  cv::Mat mixed = pixels.mul(cv::Scalar::all(1.0) - alpha3) + paint.mul(alpha3);
  mixed.convertTo(image, CV_8UC3);
}

}  // namespace

// Renders the letters into a separate coverage mask first, because outline and shadow are derived
// from their shape and must lie beneath them.
void FrameRenderer::draw_feed_look(const FeedLine& line, cv::Mat& out) {
  const FeedLook& look = scenario_.feed;
  cv::Mat box = out(layout_.feed_text);
  // The line's coverage in the box and the plate it would sit on.
  cv::Mat coverage(box.size(), CV_8U, cv::Scalar(0));
  int plate_w = 0;
  const int pad = std::max(2, even(0.25 * box.rows));
  if (look.font == "hershey") {
    const FeedTextLayout l = feed_text_layout(line, box.size());
    cv::putText(coverage, line.text, l.origin, l.font, l.scale, cv::Scalar(255), l.thickness, cv::LINE_AA);
    plate_w = l.plate.width;
  } else {
    if (!fonts_) fonts_ = std::make_unique<TrueTypeText>();
    const std::string face = feed_font_name(line, look);
    // The box size is the same for the life of a renderer, so it need not be part of the key. A
    // line that shows for many frames is then laid out once.
    const std::string key = face + "\n" + line.text;
    auto it = laid_out_.find(key);
    if (it == laid_out_.end()) it = laid_out_.emplace(key, truetype_layout(*fonts_, line, face, box.size())).first;
    const TrueTypeLayout& l = it->second;
    cv::Rect at(l.at, l.coverage.size());
    at &= cv::Rect(0, 0, box.cols, box.rows);
    l.coverage(cv::Rect(0, 0, at.width, at.height)).copyTo(coverage(at));
    plate_w = std::min(box.cols, even(l.coverage.cols + 2.0 * pad + 1.0));
  }
  const bool own = line.style == FeedStyle::own;
  if (look.backdrop == FeedBackdrop::plate) {
    cv::Mat banner = out(layout_.feed_banner);
    banner.convertTo(banner, -1, 0.3, 12.0);
  }
  if (own) {
    cv::Mat mark = out(layout_.feed_mark);
    mark.setTo(ORANGE);
    cv::Rect notch(mark.cols / 2, mark.rows * 3 / 5, mark.cols / 4, mark.rows - mark.rows * 3 / 5);
    mark(notch).setTo(cv::Scalar(40, 40, 40));
  }
  const cv::Rect ink = cv::boundingRect(cv::Mat(coverage > 60));
  // Outline and shadow grow with the letters: ink 30 high gives 2.5, rounded to 3 pixels. With no
  // ink the height is 0 and the weight stays at 1.
  const int weight = std::max(1, static_cast<int>(std::lround(ink.height / 12.0)));
  switch (look.backdrop) {
    case FeedBackdrop::plate: {
      if (own) box(cv::Rect(0, 0, std::max(2, plate_w), box.rows)).setTo(FEED_CYAN_PLATE);
      break;
    }
    case FeedBackdrop::bare:
      break;
    case FeedBackdrop::outline: {
      cv::Mat edge;
      cv::dilate(coverage, edge, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * weight + 1, 2 * weight + 1}));
      blend(box, edge, cv::Scalar(20, 20, 20));
      break;
    }
    case FeedBackdrop::shadow: {
      cv::Mat shade(coverage.size(), CV_8U, cv::Scalar(0));
      // The last rows and columns are left out of the copy, so the shape moved down and right
      // still fits the mask.
      const cv::Rect from(0, 0, coverage.cols - weight, coverage.rows - weight);
      coverage(from).copyTo(shade(from + cv::Point(weight, weight)));
      blend(box, shade, cv::Scalar(15, 15, 15), 0.85);
      break;
    }
  }
  blend(box, coverage, own ? FEED_CYAN_TEXT : FEED_WHITE_TEXT);
}

// Allocates a new image on each call; loops over many frames do better with the other overload and
// one reused image.
cv::Mat FrameRenderer::render(double t) {
  cv::Mat out;
  render(t, out);
  return out;
}

}  // namespace trovik::gameplay
