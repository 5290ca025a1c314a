#pragma once
// Text in TrueType faces (Debian's DejaVu, Noto Sans, Noto Sans CJK) drawn with FreeType as a
// coverage mask; a character the face lacks is taken from the first fallback face that has it
// (Noto Sans CJK, DejaVu Sans, Noto Sans Math, Symbola), so names in CJK and in the decorative
// alphabets players use show as in the game.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace trovik::gameplay {

// The faces, by the names the generator's options use.
inline constexpr std::string_view TRUETYPE_FACES[] = {
    "dejavu", "dejavu-bold", "dejavu-condensed", "dejavu-condensed-bold",
    "noto",   "noto-bold",   "noto-cjk",         "noto-cjk-bold"};

// The face's font file; throws std::invalid_argument for an unknown face.
std::string truetype_face_file(std::string_view face);

struct TrueTypeRun {
  cv::Mat coverage;  // CV_8U, 0..255, as wide as the pen went and as tall as the face's line
  int baseline = 0;  // rows from the top to the baseline
};

// One FreeType library with its faces; not for two threads at once.
class TrueTypeText {
 public:
  TrueTypeText();
  ~TrueTypeText();
  TrueTypeText(const TrueTypeText&) = delete;
  TrueTypeText& operator=(const TrueTypeText&) = delete;

  // The UTF-8 text in the face at a pixel size (the em). Throws std::runtime_error when the
  // face's file cannot be loaded.
  TrueTypeRun draw(const std::string& text, std::string_view face, int pixel_size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovik::gameplay
