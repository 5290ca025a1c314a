// The renderer's probes of the source, against the real ffprobe and OpenCV.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/core/errors.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/settings_internal.hpp"
#include "tests/e2e/montage_media.hpp"
#include "tests/fixtures/test_support.hpp"

namespace fs = std::filesystem;
namespace media = trovik::testing::media;
using trovik::montage::_source_geometry;
using trovik::montage::_source_streams;

// The two probes answer a bad source differently: _source_streams returns has_audio false, while
// _source_geometry throws. The bad names are therefore checked by value first and by exception in
// the loop at the end. missing.mp4 is never written.
TEST(MontageProbe, AudioStreamAndGeometry) {
  trovik::testing::ScratchDir dir("montage-probe");
  media::make_clip(dir / "loud.mp4", "color=c=red:s=322x182:r=25:d=1", 440);
  media::make_clip(dir / "mute.mkv", "color=c=red:s=320x180:r=30000/1001:d=1");
  trovik::testing::write_text(dir / "notes.mp4", "not a video");

  EXPECT_TRUE(_source_streams((dir / "loud.mp4").string()).has_audio);
  EXPECT_FALSE(_source_streams((dir / "mute.mkv").string()).has_audio);   // an empty stream list
  EXPECT_FALSE(_source_streams((dir / "notes.mp4").string()).has_audio);  // ffprobe fails
  EXPECT_FALSE(_source_streams((dir / "missing.mp4").string()).has_audio);

  auto loud = _source_geometry(dir / "loud.mp4");
  EXPECT_EQ(loud.width, 322);
  EXPECT_EQ(loud.height, 182);
  EXPECT_DOUBLE_EQ(loud.fps, 25.0);
  // The rate is the fraction 30000 / 1001 = 29.97003, so it is compared within 0.01 and not
  // exactly like the 25.0 above.
  EXPECT_NEAR(_source_geometry(dir / "mute.mkv").fps, 29.97, 0.01);
  for (const char* name : {"notes.mp4", "missing.mp4"}) {
    try {
      _source_geometry(dir / name);
      // Reached only when the probe returned; without it a call that threw nothing would pass.
      ADD_FAILURE() << "read dimensions of " << name;
    } catch (const trovik::core::EngineError& e) {
      EXPECT_STREQ(e.what(), "The source video dimensions could not be read.");
    }
  }
}

// The output path holds text beforehand, so a render that opened or deleted it before probing the
// source would change what is read back at the end.
TEST(MontageProbe, UnreadableSourceEndsTheRenderBeforeAnyFile) {
  trovik::testing::ScratchDir dir("montage-probe");
  trovik::testing::write_text(dir / "bgmi-kill-montage.mp4", "an earlier montage");
  trovik::core::CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  EXPECT_THROW(trovik::montage::render_montage(dir / "missing.mp4", dir / "bgmi-kill-montage.mp4", std::vector<trovik::montage::ClipWindow>{{0.0, 3.0}},
                                               nullptr, cancel, environment),
               trovik::core::EngineError);
  // Construction failed, so run() never started: nothing was created or removed.
  EXPECT_EQ(trovik::testing::read_text(dir / "bgmi-kill-montage.mp4"), "an earlier montage");
}

TEST(MontageProbe, SourceThatIsNotARegularFileIsRefusedWithoutWaiting) {
  trovik::testing::ScratchDir dir("montage-probe");
  // A FIFO with no writer: a reader that opened it the usual way would wait for ever.
  ASSERT_EQ(::mkfifo((dir / "swapped.mp4").c_str(), 0600), 0);
  // A directory is the other kind that is not a regular file. Opening one does not block, so this
  // case tests the check of the file type itself and not just the wait.
  fs::create_directory(dir / "folder.mp4");
  trovik::core::CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  for (const char* name : {"swapped.mp4", "folder.mp4"}) {
    try {
      trovik::montage::render_montage(dir / name, dir / "bgmi-kill-montage.mp4", std::vector<trovik::montage::ClipWindow>{{0.0, 3.0}}, nullptr, cancel,
                                     environment);
      ADD_FAILURE() << "rendered from " << name;
    } catch (const trovik::core::EngineError& e) {
      EXPECT_STREQ(e.what(), "The video source is not a regular file.") << name;
    }
  }
  // Checked after both refusals, since neither may leave an output behind.
  EXPECT_FALSE(fs::exists(dir / "bgmi-kill-montage.mp4"));
}
