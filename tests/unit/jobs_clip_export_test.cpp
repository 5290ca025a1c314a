// Each clip as its own file: the names, the one-clip renders an export asks for, and the zip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/subprocess.hpp"
#include "app/core/errors.hpp"
#include "app/jobs/clip_export.hpp"
#include "app/jobs/preset_length.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;
namespace jobs = trovik::jobs;
namespace montage = trovik::montage;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What Python's zipfile, an independent reader, finds in a zip: "name size" lines after the
// result of its CRC test ("ok" or the first bad member).
std::string python_reads(const fs::path& zip) {
  auto r = trovik::core::Subprocess::run(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "bad = z.testzip()\n"
       "print('ok' if bad is None else 'bad ' + bad)\n"
       "for i in z.infolist(): print(i.filename, i.file_size, i.compress_type)\n",
       zip.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

struct FakeRender {
  struct Call {
    std::vector<montage::PlanClip> clips;
    montage::MontageSettings settings;
    std::string output;
  };
  std::vector<Call> calls;
  trovik::core::CancelEvent* cancel_at_second = nullptr;
  jobs::RenderClips fn() {
    return [this](const std::string&, const std::string& output, const std::vector<montage::PlanClip>& clips,
                  const trovik::core::ProgressCallback& progress, const trovik::core::CancelEvent&,
                  const montage::MontageSettings& settings) {
      calls.push_back({clips, settings, output});
      progress(0.5, "Rendering clip 1/1", std::nullopt);
      if (cancel_at_second && calls.size() == 2) {
        cancel_at_second->set();
        return montage::RenderedMontage{};  // a cancelled render leaves no file
      }
      write_text(output, "mp4 of " + std::to_string(clips.at(0).start) + "-" + std::to_string(clips.at(0).end));
      return montage::RenderedMontage{output, clips.at(0).end - clips.at(0).start, fs::file_size(output)};
    };
  }
};

}  // namespace

TEST(ClipExport, FileNamesSayThePlaceTheMomentAndItsTime) {
  struct Case {
    std::size_t index;
    montage::PlanClip clip;
    std::string name;
  } cases[] = {
      {0, montage::PlanClip(15.0, 21.0, {"event-003"}, {{19.6, "knock", std::nullopt}}), "01-event-003-0m19s.mp4"},
      // A merged clip is named by its first moment, wherever it lies.
      {1, montage::PlanClip(60.0, 80.0, {"event-009", "event-004"}, {{75.2, "elimination", "g1"}, {62.0, "knock", "g1"}}),
       "02-event-009-1m15s.mp4"},
      // Without moments: the clip's start; an id is made safe for a file name.
      {11, montage::PlanClip(3599.9, 3605.0, {"manual 1/../x"}), "12-manual_1____x-59m59s.mp4"},
      {99, montage::PlanClip(0.0, 3.0), "100-clip-0m00s.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::clip_file_name(c.index, c.clip), c.name);
}

TEST(ClipExport, EachMergedClipIsRenderedAloneWithoutTitleOrMusicAndZipped) {
  ScratchDir dir("trovik-clip-export");
  montage::MontageSettings settings;
  settings.title_text = "Raju_OP";
  settings.music_path = "/music/song.mp3";
  settings.preset = "status";
  settings.aspect = "9:16-stack";
  FakeRender fake;
  std::vector<std::pair<double, std::string>> seen;
  trovik::core::CancelEvent cancel;
  const fs::path zip = dir.path() / "Top-clips.zip";
  const std::vector<montage::PlanClip> clips = {
      montage::PlanClip(2.0, 6.0, {"event-001"}, {{4.0, "knock", std::nullopt}}),
      montage::PlanClip(30.0, 35.0, {"event-003"}, {{33.0, "knock", std::nullopt}}),
      // Overlaps the first: one fight, one file.
      montage::PlanClip(5.0, 9.0, {"event-002"}, {{7.0, "elimination", std::nullopt}}),
  };
  auto done = jobs::export_clips_zip(
      fake.fn(), "/src.mp4", zip.string(), clips,
      [&](double p, const std::string& phase, const std::optional<std::string>&) { seen.emplace_back(p, phase); },
      cancel, settings);

  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_DOUBLE_EQ(fake.calls[0].clips.at(0).start, 2.0);
  EXPECT_DOUBLE_EQ(fake.calls[0].clips.at(0).end, 9.0);
  EXPECT_EQ(fake.calls[0].clips.at(0).ids, (std::vector<std::string>{"event-001", "event-002"}));
  for (const auto& call : fake.calls) {
    EXPECT_EQ(call.clips.size(), 1u);
    EXPECT_TRUE(call.settings.title_text.empty());
    EXPECT_FALSE(call.settings.music_path);
    EXPECT_EQ(call.settings.preset, std::optional<std::string>("status"));
    EXPECT_EQ(call.settings.aspect, "9:16-stack");
  }
  EXPECT_EQ(done.path, zip);
  EXPECT_EQ(done.size_bytes, fs::file_size(zip));
  EXPECT_DOUBLE_EQ(done.length_seconds, 7.0 + 5.0);
  const std::string first = "mp4 of 2.000000-9.000000", second = "mp4 of 30.000000-35.000000";
  EXPECT_EQ(python_reads(zip), "ok\n01-event-001-0m04s.mp4 " + std::to_string(first.size()) + " 0\n02-event-003-0m33s.mp4 " +
                                   std::to_string(second.size()) + " 0\n");
  // The clips' files went into the zip; only the zip is left.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Top-clips.zip"});
  // Progress over both clips, rising, then the packing.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().second, "Rendering clip 1/2");
  EXPECT_LT(seen.front().first, 0.5);
  EXPECT_EQ(seen[1].second, "Rendering clip 2/2");
  EXPECT_GT(seen[1].first, 0.45);
  EXPECT_EQ(seen.back().second, "Packing the clips");
}

TEST(ClipExport, ACancelLeavesNoZipAndNoClip) {
  ScratchDir dir("trovik-clip-cancel");
  trovik::core::CancelEvent cancel;
  FakeRender fake;
  fake.cancel_at_second = &cancel;
  const fs::path zip = dir.path() / "x-clips.zip";
  auto done = jobs::export_clips_zip(fake.fn(), "/src.mp4", zip.string(),
                                     {montage::PlanClip(2.0, 6.0, {"a"}), montage::PlanClip(20.0, 26.0, {"b"}),
                                      montage::PlanClip(40.0, 46.0, {"c"})},
                                     nullptr, cancel, montage::MontageSettings{});
  EXPECT_EQ(fake.calls.size(), 2u);
  EXPECT_TRUE(done.path.empty());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ClipExport, TheZipStoresEachFileWholeWithItsChecksum) {
  ScratchDir dir("trovik-clip-zip");
  // The CRC-32 check value, a file past the copy buffer's 64 KiB with every byte value, and an empty one.
  write_text(dir.path() / "check.txt", "123456789");
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7) % 256);
  write_text(dir.path() / "big.bin", bytes);
  write_text(dir.path() / "empty.mp4", "");
  const fs::path zip = dir.path() / "out.zip";
  jobs::write_stored_zip(zip, {dir.path() / "check.txt", dir.path() / "big.bin", dir.path() / "empty.mp4"});

  const std::string raw = read_text(zip);
  ASSERT_GE(raw.size(), 30u);
  EXPECT_EQ(raw.substr(0, 4), std::string("PK\x03\x04", 4));
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 3])) << 24;
  };
  EXPECT_EQ(le32(14), 0xCBF43926u);  // the CRC-32 of "123456789"
  EXPECT_EQ(python_reads(zip), "ok\ncheck.txt 9 0\nbig.bin 70000 0\nempty.mp4 0 0\n");
  // The bytes come back as they went in.
  auto r = trovik::core::Subprocess::run(
      {"python3", "-c", "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read('big.bin'))",
       zip.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == bytes);
}

TEST(ClipExport, APresetsLongestLengthHoldsEachClipNotTheirSum) {
  trovik::bgmi::AnalysisResult result;
  result.duration = 200.0;
  result.fps = 30.0;
  montage::MontageSettings status;
  status.preset = "status";  // at most 60 s
  // Five clips of 15 s: 75 s as one montage, too long for the preset, and 15 s each on their own.
  std::vector<montage::PlanClip> apart;
  for (int i = 0; i < 5; ++i) apart.emplace_back(20.0 * i, 20.0 * i + 15.0, std::vector<std::string>{"e" + std::to_string(i)});
  EXPECT_THROW(jobs::check_preset_length(result, apart, status), trovik::core::Refusal);
  EXPECT_NO_THROW(jobs::check_each_clip_fits(result, apart, status));
  // Chained fights merge into one clip of 71 s, which is one file too long to post.
  std::vector<montage::PlanClip> chained;
  for (int i = 0; i < 5; ++i) chained.emplace_back(14.0 * i, 14.0 * i + 15.0, std::vector<std::string>{"c" + std::to_string(i)});
  try {
    jobs::check_each_clip_fits(result, chained, status);
    ADD_FAILURE() << "a 71 s clip passed a 60 s preset";
  } catch (const trovik::core::Refusal& e) {
    EXPECT_STREQ(e.what(), "The montage would last 71.0 s, longer than the 60 s that WhatsApp Status allows.");
  }
}
