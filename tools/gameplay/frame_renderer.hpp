#pragma once
// Draws the frames of a synthetic gameplay clip with OpenCV.
//
// Every element sits where the analysis measures it, as fractions of the frame, so any size and
// orientation works. Colours are picked well inside the analysis' HSV ranges and everything else
// on screen stays well outside them: the gameplay background is textured and tinted but weakly
// saturated (no hue test can fire) and never dark (grey >= 118), so that only the drawn
// elements score. Colour elements sit on even pixel coordinates with even sizes, so that 4:2:0
// chroma subsampling does not smear their edges.
#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "tools/gameplay/scenario.hpp"
#include "tools/gameplay/truetype_text.hpp"

namespace trovik::gameplay {

// A region as fractions (x0, y0, x1, y1) of the frame's width and height.
struct Box {
  double x0, y0, x1, y1;
};

// The kill feed line. The analysis reads the kill message in the centred kill feed
// (0.23..0.82 x 0.54..0.84) while it looks for icon blobs from y 0.6 down, inside that same
// area; the message therefore lies in the strip between y 0.54 and 0.6, so none of its cyan
// or orange can be mistaken for an icon.
inline constexpr Box FEED_MARK = {0.27, 0.548, 0.32, 0.588};  // orange weapon mark
inline constexpr Box FEED_TEXT = {0.335, 0.548, 0.78, 0.588};  // the message text
// The dark banner behind the message reaches 0.035 H into the banner context region
// (0.63..0.79 high), so about a fifth of that region turns dark while the message shows.
inline constexpr Box FEED_BANNER = {0.26, 0.535, 0.79, 0.665};
// The own style's text sits on a cyan plate as wide as the text: the box is about a tenth of
// the kill feed region and a plate over a sixth of it already scores fully (1.5 % of the
// region), whatever the font, the length of the line and the frame's shape.

// "SPECTATING NAME" while the player watches a teammate: top centre, above the combat area
// and in grey that the scope's darkness test (< 48) does not count.
inline constexpr Box SPECTATE_LABEL = {0.3, 0.035, 0.7, 0.085};

// Knock figure: an orange blob whose top-left corner sits here, inside the knock window
// (corner x 0.43..0.56, y 0.68..0.8); its size is chosen per frame size for the best score.
inline constexpr double KNOCK_CORNER_X = 0.45;
inline constexpr double KNOCK_CORNER_Y = 0.72;
// Cyan icon blobs are centred here, inside the elimination window (x 0.505..0.565,
// y 0.655..0.735).
inline constexpr double ICON_CENTRE_X = 0.535;
inline constexpr double ICON_CENTRE_Y = 0.695;

// Damage numbers: red, in the combat area (0.18..0.84 x 0.14..0.76) and above the kill feed.
inline constexpr double DAMAGE_WIDTH = 0.085;
inline constexpr double DAMAGE_HEIGHT = 0.075;
inline constexpr double DAMAGE_FIRST_X = 0.37;  // centre of the first number
inline constexpr double DAMAGE_STEP_X = 0.13;
inline constexpr double DAMAGE_Y = 0.42;        // centre when it appears
inline constexpr double DAMAGE_RISE = 0.10;     // how far it floats up
inline constexpr double DAMAGE_COVERAGE = 0.30;

// Lobby buttons, below the kill feed region (y > 0.84) so their yellow never reads as orange.
inline constexpr Box START_BUTTON = {0.02, 0.85, 0.25, 0.98};  // in the start-button corner
inline constexpr Box MENU_BUTTON = {0.70, 0.86, 0.96, 0.97};   // in the menu-button corner

// Scoped view: black outside a centred ellipse with these semi-axes, so the outer tenth of
// every side is dark while the kill feed stays visible.
inline constexpr double SCOPE_SEMI_AXIS = 0.40;

// Colours (BGR) and their OpenCV HSV.
// The cyan is bluer than pure cyan: hue 78..92 also passes the green tracer test, and the
// combat area where tracers are measured covers the kill feed line and the icons.
inline const cv::Scalar CYAN{255, 187, 0};       // hue 98, s 255, v 255
inline const cv::Scalar ORANGE{0, 110, 255};     // hue 13, s 255, v 255
inline const cv::Scalar RED{40, 20, 235};        // hue 177, s 234, v 235
inline const cv::Scalar YELLOW{0, 255, 255};     // hue 30, s 255, v 255
// The own kill line: light cyan letters (grey 198) on a deep cyan plate (grey 87); both count
// as cyan for the analysis, and the letters stand out for a reader.
inline const cv::Scalar FEED_CYAN_TEXT{255, 222, 130};  // hue 98, s 125, v 255
inline const cv::Scalar FEED_CYAN_PLATE{160, 117, 0};   // hue 98, s 255, v 160
inline const cv::Scalar FEED_WHITE_TEXT{255, 255, 255};  // others' kills: no hue at all
inline const cv::Scalar SPECTATE_GREY{72, 72, 72};

// Pixel rectangles of one frame size.
struct Layout {
  int width = 0;
  int height = 0;
  cv::Rect feed_mark, feed_text, feed_banner;
  cv::Rect knock_orange;
  cv::Rect knock_cyan;  // empty unless the orange figure cannot score well at this shape
  cv::Rect elimination;
  cv::Size damage_size;
  cv::Rect start_button, menu_button;
  double knock_orange_score = 0.0;  // what the orange figure scores by the icon rules
};

Layout make_layout(int width, int height);

// The even-sized orange figure that scores best by the knock rules at this frame size, and
// that score (portrait frames cannot reach much: the rules expect a wide, short blob).
struct KnockFigure {
  int w = 0;
  int h = 0;
  double score = 0.0;
};
KnockFigure best_knock_figure(int width, int height);

// How one kill-feed line is laid out in the feed text box (pixels relative to the box): the
// font at its natural proportions, left-aligned, as tall as the line's height share allows
// and narrower lines shrunk to fit the width.
struct FeedTextLayout {
  int font = 0;      // a cv::HersheyFonts value
  double scale = 1.0;
  int thickness = 1;
  cv::Point origin;  // putText's bottom-left of the text
  cv::Size text;     // cv::getTextSize of the line at that scale and thickness
  int baseline = 0;
  cv::Rect plate;    // the own style's plate
};
FeedTextLayout feed_text_layout(const FeedLine& line, cv::Size box);
// The font's name for the ground truth, e.g. "HERSHEY_DUPLEX".
std::string feed_font_name(const FeedLine& line);
// The font a line is drawn in under a feed look: the Hershey face's name, or one of
// TRUETYPE_FACES.
std::string feed_font_name(const FeedLine& line, const FeedLook& look);

// A line in a TrueType face laid out in the feed text box: its coverage and where its top-left
// corner goes (pixels relative to the box), as tall as the line's height share allows and
// shrunk to fit the width.
struct TrueTypeLayout {
  cv::Mat coverage;
  cv::Point at;
};
TrueTypeLayout truetype_layout(TrueTypeText& fonts, const FeedLine& line, const std::string& face, cv::Size box);
// The height in pixels of a line's letters as drawn under a look (the ground truth's
// text_height_px).
int feed_text_height(TrueTypeText& fonts, const FeedLine& line, const FeedLook& look, cv::Size box);

class FrameRenderer {
 public:
  // width and height even, at least 64. The seed fixes the background and every name and number.
  FrameRenderer(int width, int height, Scenario scenario, unsigned seed = 1);

  // Draws the frame at time t (seconds) into out (reallocated only when needed).
  void render(double t, cv::Mat& out);
  cv::Mat render(double t);

  const Layout& layout() const { return layout_; }
  const Scenario& scenario() const { return scenario_; }

 private:
  void build_background();
  void build_lobby();
  void build_scope();
  void draw_feed(const FeedLine& line, cv::Mat& out);
  // Lines in any look but the first one: TrueType faces, or a backdrop other than the plate.
  void draw_feed_look(const FeedLine& line, cv::Mat& out);
  const cv::Mat& text_mask(std::map<std::string, cv::Mat>& cache, const std::string& text,
                           cv::Size size, double coverage);
  cv::Point sway(double t) const;

  int width_;
  int height_;
  Scenario scenario_;
  unsigned seed_;
  Layout layout_;
  int margin_;
  cv::Mat background_;  // larger than the frame; frames are views into it, moving a little
  cv::Mat lobby_;
  cv::Mat scope_mask_;  // 255 where the scope hides the view
  std::map<std::string, cv::Mat> damage_masks_;
  std::unique_ptr<TrueTypeText> fonts_;             // made when a line first needs it
  std::map<std::string, TrueTypeLayout> laid_out_;  // by line text and face
};

}  // namespace trovik::gameplay
