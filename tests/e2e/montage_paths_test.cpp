// Real renders in a folder whose path holds the characters that break ffmpeg's readers: a line
// end, a quote, a space, and the "?" and "#" of a URL. The draft's halves are joined through a
// concat list, which must never carry the folder's path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/montage_fixture.hpp"

using trovik::montage::MontageSettings;
namespace fs = std::filesystem;
namespace media = trovik::testing::media;

namespace {

class MontagePaths : public trovik::testing::MontageE2E {
 protected:
  void SetUp() override { fs::create_directories(root()); }
  fs::path root() const { return dir / "work root's\nmontages?#1"; }
  fs::path output() const override { return root() / "bgmi-kill-montage-draft.mp4"; }
};

}  // namespace

TEST_F(MontagePaths, DraftAndFullRenderInAFolderWithALineEndQuoteSpaceAndUrlMarks) {
  fs::path source = root() / "match.mp4";
  media::make_clip(source, "color=c=green:s=320x180:r=30:d=8", 500);
  for (bool draft : {true, false}) {
    MontageSettings settings;
    settings.draft = draft;
    media::Summary s = render(source, {{1.0, 3.5}, {4.5, 7.0}}, settings);
    EXPECT_TRUE(s.has_video) << "draft " << draft;
    EXPECT_TRUE(s.has_audio) << "draft " << draft;
    EXPECT_NEAR(s.duration, 5.0, 0.15) << "draft " << draft;
  }
}
