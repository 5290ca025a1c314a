// The montage request's checks that the route and the command line share: the music file and
// the merging of clips that overlap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/jobs/montage_request.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::jobs::check_music_path;
namespace fs = std::filesystem;

namespace {

class MontageMusicPath : public ::testing::Test {
 protected:
  trovik::testing::ScratchDir dir{"music-path"};

  fs::path file(const std::string& name, size_t size = 16) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  static std::string refusal(const std::string& raw) {
    try {
      check_music_path(raw);
    } catch (const trovik::core::Refusal& e) {
      EXPECT_EQ(e.kind(), trovik::core::RefusalKind::Invalid);
      return e.what();
    }
    return "accepted";
  }
};

}  // namespace

TEST_F(MontageMusicPath, RefusalsInOrder) {
  file("song.mp3");
  file("tune.mid");
  fs::create_directory(dir / "folder.mp3");
  const std::string kind = "Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music file.";
  struct Case {
    std::string raw;
    std::string message;
  } cases[] = {
      {"song.mp3", "The music file path must be absolute."},
      {"", "The music file path must be absolute."},
      {(dir / "missing.mp3").string(), "The music file no longer exists."},
      {(dir / "song.mp3" / "inner.mp3").string(), "The music file no longer exists."},
      {(dir / "folder.mp3").string(), kind},
      {(dir / "tune.mid").string(), kind},
  };
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());  // the relative path would exist from here
  for (const auto& c : cases) EXPECT_EQ(refusal(c.raw), c.message) << c.raw;
  fs::current_path(old_cwd);
}

TEST_F(MontageMusicPath, AcceptsEverySuffixInAnyCaseAndResolvesLinks) {
  for (const char* name : {"a.aac", "b.m4a", "c.MP3", "d.ogg", "e.wav", "f.flac", "g.Opus"}) {
    fs::path p = file(name);
    EXPECT_EQ(check_music_path(p.string()), fs::canonical(p)) << name;
  }
  fs::path target = file("real.wav");
  fs::create_symlink(target, dir / "link.wav");
  EXPECT_EQ(check_music_path((dir / "link.wav").string()), fs::canonical(target));
  // A link whose own name has a music suffix but whose target does not is refused.
  fs::create_symlink(file("notes.txt"), dir / "alias.mp3");
  EXPECT_EQ(refusal((dir / "alias.mp3").string()),
            "Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music file.");
}

TEST_F(MontageMusicPath, SizeLimitIsInclusive) {
  fs::path exact = file("exact.mp3", 0);
  fs::resize_file(exact, trovik::montage::MAX_MUSIC_BYTES);
  EXPECT_EQ(check_music_path(exact.string()), fs::canonical(exact));
  fs::path over = file("over.mp3", 0);
  fs::resize_file(over, trovik::montage::MAX_MUSIC_BYTES + 1);
  EXPECT_EQ(refusal(over.string()), "The music file is larger than 200 MB.");
}

// Clips that overlap or touch in the source become one clip covering them all, in the place of
// the first; a clip can bridge two that did not touch each other.
TEST(MontagePlan, OverlappingClipsAreMergedInPlaceOfTheFirst) {
  using trovik::jobs::PlannedClip;
  struct Case {
    std::string name;
    std::vector<PlannedClip> clips;
    std::vector<PlannedClip> merged;
  } cases[] = {
      {"apart", {{0, 5, {"a"}}, {10, 15, {"b"}}}, {{0, 5, {"a"}}, {10, 15, {"b"}}}},
      {"overlap", {{18, 24, {"a"}}, {21.5, 27.5, {"b"}}}, {{18, 27.5, {"a", "b"}}}},
      {"touch", {{0, 5, {"a"}}, {5, 9, {"b"}}}, {{0, 9, {"a", "b"}}}},
      {"later first", {{30, 35, {"c"}}, {21.5, 27.5, {"b"}}, {18, 24, {"a"}}}, {{30, 35, {"c"}}, {18, 27.5, {"b", "a"}}}},
      {"bridge", {{0, 5, {"a"}}, {10, 15, {"b"}}, {4, 11, {"c"}}}, {{0, 15, {"a", "b", "c"}}}},
      {"inside", {{0, 15, {"a"}}, {3, 6, {"b"}}, {20, 25, {"c"}}}, {{0, 15, {"a", "b"}}, {20, 25, {"c"}}}},
  };
  for (const auto& k : cases) {
    auto merged = trovik::jobs::merge_overlapping(k.clips);
    ASSERT_EQ(merged.size(), k.merged.size()) << k.name;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].start, k.merged[i].start) << k.name;
      EXPECT_EQ(merged[i].end, k.merged[i].end) << k.name;
      EXPECT_EQ(merged[i].ids, k.merged[i].ids) << k.name;
    }
  }
}
