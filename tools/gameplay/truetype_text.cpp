/*
 * Renders a UTF-8 string into an 8-bit coverage mask with FreeType, in two passes. The first walks
 * the code points, picks a face for each, copies its glyph bitmap and tracks the extents; the
 * second allocates a mask of exactly that size and merges the copies into it. Font files are
 * opened on first use and stay cached in the object, so draw changes shared state even though it
 * returns a separate result.
 */
#include "tools/gameplay/truetype_text.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "app/core/text.hpp"

namespace trovik::gameplay {

namespace {

constexpr const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/";
constexpr const char* NOTO = "/usr/share/fonts/truetype/noto/";
constexpr const char* NOTO_CJK = "/usr/share/fonts/opentype/noto/";

const char* const FALLBACKS[] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                 "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                 "/usr/share/fonts/truetype/noto/NotoSansMath-Regular.ttf",
                                 "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"};

}  // namespace

std::string truetype_face_file(std::string_view face) {
  const std::string d = DEJAVU, n = NOTO, c = NOTO_CJK;
  if (face == "dejavu") return d + "DejaVuSans.ttf";
  if (face == "dejavu-bold") return d + "DejaVuSans-Bold.ttf";
  if (face == "dejavu-condensed") return d + "DejaVuSansCondensed.ttf";
  if (face == "dejavu-condensed-bold") return d + "DejaVuSansCondensed-Bold.ttf";
  if (face == "noto") return n + "NotoSans-Regular.ttf";
  if (face == "noto-bold") return n + "NotoSans-Bold.ttf";
  if (face == "noto-cjk") return c + "NotoSansCJK-Regular.ttc";
  if (face == "noto-cjk-bold") return c + "NotoSansCJK-Bold.ttc";
  throw std::invalid_argument("unknown font " + std::string(face));
}

struct TrueTypeText::Impl {
  FT_Library library = nullptr;
  std::map<std::string, FT_Face> faces;  // by file; null when it cannot be loaded

  // A failed load is cached as null too, so a missing font file is looked up on disk once and not
  // again for each character that needs a fallback.
  FT_Face face(const std::string& file) {
    auto it = faces.find(file);
    if (it != faces.end()) return it->second;
    FT_Face f = nullptr;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) || FT_New_Face(library, file.c_str(), 0, &f) != 0) f = nullptr;
    faces.emplace(file, f);
    return f;
  }
};

TrueTypeText::TrueTypeText() : impl_(std::make_unique<Impl>()) {
  if (FT_Init_FreeType(&impl_->library) != 0) throw std::runtime_error("FreeType cannot be started");
}

TrueTypeText::~TrueTypeText() {
  // Faces go before the library, because FT_Done_FreeType destroys the faces still open and would
  // leave these pointers dangling.
  for (auto& [file, f] : impl_->faces)
    if (f) FT_Done_Face(f);
  FT_Done_FreeType(impl_->library);
}

TrueTypeRun TrueTypeText::draw(const std::string& text, std::string_view face_name, int pixel_size) {
  const std::string file = truetype_face_file(face_name);
  FT_Face primary = impl_->face(file);
  if (!primary) throw std::runtime_error("cannot load the font " + file);
  pixel_size = std::max(4, pixel_size);
  FT_Set_Pixel_Sizes(primary, 0, static_cast<FT_UInt>(pixel_size));
  // FreeType metrics are in 1/64 pixel; adding 63 before the shift rounds up, so an ascender of
  // 912 (14.25 pixels) gives 15 rows.
  const int ascent = static_cast<int>((primary->size->metrics.ascender + 63) >> 6);
  const int descent = static_cast<int>((-primary->size->metrics.descender + 63) >> 6);

  struct Placed {
    cv::Mat bitmap;
    int x, top;
  };
  std::vector<Placed> placed;
  int pen = 0, high = ascent, low = descent, right = 0;
  for (char32_t c : core::code_points(text)) {
    FT_Face f = primary;
    // Glyph index 0 means the face lacks the character. If no fallback has it either, f stays the
    // primary face and its missing-glyph shape is drawn.
    if (FT_Get_Char_Index(primary, c) == 0) {
      for (const char* fallback : FALLBACKS) {
        FT_Face other = impl_->face(fallback);
        if (other && FT_Get_Char_Index(other, c) != 0) {
          f = other;
          break;
        }
      }
    }
    // The size belongs to the face, and a cached fallback may still hold the size of an earlier
    // call.
    FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(pixel_size));
    if (FT_Load_Char(f, c, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = f->glyph;
    const FT_Bitmap& b = g->bitmap;
    if (b.width > 0 && b.rows > 0 && b.pixel_mode == FT_PIXEL_MODE_GRAY) {
      cv::Mat view(static_cast<int>(b.rows), static_cast<int>(b.width), CV_8U, b.buffer,
                   static_cast<size_t>(b.pitch));
      // The clone is needed because view points into the glyph slot, which the next FT_Load_Char
      // overwrites.
      placed.push_back({view.clone(), pen + g->bitmap_left, g->bitmap_top});
      high = std::max(high, g->bitmap_top);
      low = std::max(low, static_cast<int>(b.rows) - g->bitmap_top);
      right = std::max(right, pen + g->bitmap_left + static_cast<int>(b.width));
    }
    // Runs for glyphs without a bitmap as well, so a space still moves the pen.
    pen += static_cast<int>(g->advance.x >> 6);
  }
  // Zero or negative: if the first glyph starts at x = -2, left is -2 and everything shifts 2
  // columns right.
  const int left = std::min(0, placed.empty() ? 0 : std::min_element(placed.begin(), placed.end(), [](auto& a, auto& b) {
                                                      return a.x < b.x;
                                                    })->x);
  TrueTypeRun run;
  run.baseline = high;
  run.coverage = cv::Mat::zeros(high + low, std::max(1, std::max(pen, right) - left), CV_8U);
  for (const auto& p : placed) {
    cv::Rect at(p.x - left, high - p.top, p.bitmap.cols, p.bitmap.rows);
    at &= cv::Rect(0, 0, run.coverage.cols, run.coverage.rows);
    if (at.empty()) continue;
    cv::Mat dst = run.coverage(at);
    // Taking the maximum keeps the ink of both glyphs where neighbours overlap.
    cv::max(dst, p.bitmap(cv::Rect(0, 0, at.width, at.height)), dst);
  }
  return run;
}

}  // namespace trovik::gameplay
