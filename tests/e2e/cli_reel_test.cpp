// trovik reel: from recordings to vertical reels in one run, with the analysis' documents beside
// them; a recording with nothing good enough gets no reel and fails the run.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;
namespace gp = trovik::gameplay;

namespace {

// Makes the parent folders first, so callers can name a path in a folder that does not exist yet,
// and returns the path for direct use. The picture is landscape, so a 9:16 reel has to reframe it.
fs::path make_clip(const fs::path& path, double duration, std::vector<gp::Event> events) {
  gp::Scenario scenario;
  scenario.events = std::move(events);
  gp::ClipOptions options;
  options.duration = duration;
  options.width = 640;
  options.height = 360;
  fs::create_directories(path.parent_path());
  gp::make_gameplay_clip(path, options, scenario);
  return path;
}

// The unnamed namespace keeps this helper local to its source file, so the same name in another
// test file does not clash at link time.
trovik::core::Subprocess::Result trovik_cli(std::vector<std::string> args) {
  args.insert(args.begin(), TROVIK_CLI_BINARY);
  return trovik::core::Subprocess::run(args);
}

}  // namespace

TEST(CliReel, AnalysesEachRecordingAndRendersItsReel) {
  ScratchDir work("trovik-cli-reel");
  fs::path kills = make_clip(work / "media/kills.mp4", 12.0, {{3.0, gp::Reason::knock}, {8.0, gp::Reason::elimination}});
  fs::path quiet = make_clip(work / "media/quiet.mp4", 6.0, {});
  fs::path out = work / "reels";
  auto r = trovik_cli({"reel", kills.string(), quiet.string(), "--out", out.string(), "--ign", "TrovikAce"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the quiet recording has no reel
  ASSERT_TRUE(fs::exists(out / "kills.mp4.json")) << r.err;
  ASSERT_TRUE(fs::exists(out / "kills.mp4.reel.mp4")) << r.err;
  EXPECT_TRUE(fs::exists(out / "quiet.mp4.json"));
  EXPECT_FALSE(fs::exists(out / "quiet.mp4.reel.mp4"));
  EXPECT_NE(r.err.find("No moment is kept, and none scores high enough for a reel."), std::string::npos) << r.err;

  // 9:16, and as long as its plan: the title card, then the clips (merged where they overlap)
  // joined by 0.3 s crossfades.
  OJson doc = OJson::parse(read_text(out / "kills.mp4.json"));
  std::vector<std::pair<double, double>> clips;
  for (const auto& c : doc["candidates"]) {
    if (c["score"].get<double>() < 0.5) continue;
    double t = c["time"].get<double>();
    clips.emplace_back(std::max(0.0, t - 4.0), std::min(12.0, t + 2.0));
  }
  ASSERT_FALSE(clips.empty()) << doc.dump();
  std::sort(clips.begin(), clips.end());
  std::vector<std::pair<double, double>> merged;
  for (auto c : clips) {
    if (!merged.empty() && c.first <= merged.back().second) merged.back().second = std::max(merged.back().second, c.second);
    else merged.push_back(c);
  }
  double planned = 2.0;
  for (auto [s, e] : merged) planned += e - s;
  planned -= 0.3 * static_cast<double>(merged.size());
  // Each kill plays 0.8 s of its clip at half speed, from 0.2 s before it: that time again.
  std::vector<std::pair<double, double>> slowed;
  for (const auto& c : doc["candidates"]) {
    if (c["score"].get<double>() < 0.5) continue;
    const double t = c["time"].get<double>();
    for (auto [s, e] : merged)
      if (t >= s && t <= e) slowed.emplace_back(std::max(s, t - 0.2), std::min(e, t + 0.6));
  }
  std::sort(slowed.begin(), slowed.end());
  double reach = -1.0;
  for (auto [s, e] : slowed) {
    planned += std::max(0.0, e - std::max(s, reach));
    reach = std::max(reach, e);
  }
  auto probe = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=width,height:format=duration", "-of", "json",
                                              (out / "kills.mp4.reel.mp4").string()});
  OJson info = OJson::parse(probe.out);
  EXPECT_EQ(info["streams"][0]["width"], 1080);
  EXPECT_EQ(info["streams"][0]["height"], 1920);
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), planned, 0.15);
  // Nothing but the documents and the reel is left.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) files += e.path().filename().string()[0] == '.' ? 100 : 1;
  EXPECT_EQ(files, 3u);
}

TEST(CliReel, UsageMistakesAreFoundBeforeAnyWork) {
  ScratchDir work("trovik-cli-reel-usage");
  write_text(work / "a.mp4", "x");
  for (std::vector<std::string> args : {std::vector<std::string>{"reel", (work / "a.mp4").string(), "--threshold", "2"},
                                        {"reel", (work / "a.mp4").string(), "--title", ""},
                                        {"reel", (work / "a.mp4").string(), "--music", "relative.mp3"},
                                        {"reel", (work / "a.mp4").string(), (work / "a.mp4").string()},
                                        {"reel", (work / "a.mp4").string(), "--length", "2"},
                                        {"reel", (work / "a.mp4").string(), "--length", "30s"},
                                        {"reel", (work / "a.mp4").string(), "--preset", "status", "--length", "90"}}) {
    auto r = trovik_cli(args);
    EXPECT_EQ(r.exit_code, 2) << args[2] << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(work / "a.mp4.json"));
}

// The same rule as the service's and the analyze command's, in the same words.
TEST(CliReel, AShortPlayerNameIsRefusedInTheServicesWords) {
  ScratchDir work("trovik-cli-reel-ign");
  write_text(work / "a.mp4", "x");
  auto r = trovik_cli({"reel", (work / "a.mp4").string(), "--ign", " ab "});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("argument --ign: Enter your BGMI player name so clips can be limited to your own events."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work / "a.mp4.json"));
}

// Without a name the run says, on one line, that other players' kills are taken too; music and
// the other files may be named relative to the working directory, for the reel and the montage.
TEST(CliReel, RelativePathsAndNoNameSaid) {
  ScratchDir work("trovik-cli-reel-relative");
  make_clip(work / "clip.mp4", 8.0, {{3.0, gp::Reason::knock}});
  auto tone = trovik::core::Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "sine=frequency=440:duration=10", "-y", (work / "beat.wav").string()});
  ASSERT_EQ(tone.exit_code, 0) << tone.err;
  trovik::core::Subprocess::Options here;
  here.working_directory = work.path().string();
  auto r = trovik::core::Subprocess::run({TROVIK_CLI_BINARY, "reel", "clip.mp4", "--music", "beat.wav", "--out", "reels"}, here);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string said = "No --ign given: other players' kills cannot be told apart from yours, so every kill in the feed goes into the reel.\n";
  const auto at = r.err.find(said);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said once: " << r.err;
  ASSERT_TRUE(fs::exists(work / "reels" / "clip.mp4.reel.mp4")) << r.err;

  auto m = trovik::core::Subprocess::run({TROVIK_CLI_BINARY, "montage", "reels/clip.mp4.json", "--source", "clip.mp4", "--auto",
                                          "--threshold", "0", "--music-path", "beat.wav", "--out", "montage.mp4"}, here);
  ASSERT_EQ(m.exit_code, 0) << m.err;
  for (const char* file : {"reels/clip.mp4.reel.mp4", "montage.mp4"}) {
    auto probe = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                "stream=codec_type", "-of", "csv=p=0", (work / file).string()});
    EXPECT_EQ(probe.out, "audio\n") << file << " carries the music";
  }
  // With a name nothing is said about others' kills.
  auto named = trovik::core::Subprocess::run({TROVIK_CLI_BINARY, "reel", "clip.mp4", "--ign", "TrovikAce", "--out", "named"}, here);
  EXPECT_EQ(named.err.find("No --ign given"), std::string::npos) << named.err;
}

// trovik reel --preset: the reel is made at the preset's size and frame rate; an unknown preset is
// a usage mistake found before any work.
TEST(CliReel, APresetGivesTheReelItsSizeAndRate) {
  ScratchDir work("trovik-cli-reel-preset");
  // At 60 frames a second, which Status caps at 30.
  gp::Scenario scenario;
  scenario.events = {{4.0, gp::Reason::knock}};
  gp::ClipOptions options;
  options.duration = 10.0;
  options.width = 640;
  options.height = 360;
  options.fps = 60.0;
  fs::path kills = work / "media/kills.mp4";
  fs::create_directories(kills.parent_path());
  gp::make_gameplay_clip(kills, options, scenario);
  fs::path out = work / "reels";
  auto unknown = trovik_cli({"reel", kills.string(), "--out", out.string(), "--preset", "tiktok"});
  EXPECT_EQ(unknown.exit_code, 2) << unknown.err;
  EXPECT_NE(unknown.err.find("argument --preset: choose one of {shorts,reels,status,youtube}"), std::string::npos)
      << unknown.err;
  EXPECT_FALSE(fs::exists(out / "kills.mp4.json"));
  auto r = trovik_cli({"reel", kills.string(), "--out", out.string(), "--preset", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto probe = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=width,height,avg_frame_rate", "-of", "json",
                                              (out / "kills.mp4.reel.mp4").string()});
  OJson info = OJson::parse(probe.out);
  EXPECT_EQ(info["streams"][0]["width"], 720);
  EXPECT_EQ(info["streams"][0]["height"], 1280);
  EXPECT_EQ(info["streams"][0]["avg_frame_rate"], "30/1");
}

// trovik reel --length: the reel fills the length with its best moments (a streak before a
// single kill), says what it took and why, and a length beyond the preset's is refused in the
// service's words before any work.
TEST(CliReel, ALengthTakesTheBestMomentsThatFit) {
  ScratchDir work("trovik-cli-reel-length");
  fs::path kills = make_clip(work / "media/kills.mp4", 40.0,
                             {{5.0, gp::Reason::elimination}, {8.0, gp::Reason::elimination}, {30.0, gp::Reason::elimination}});
  fs::path out = work / "reels";
  auto refused = trovik_cli({"reel", kills.string(), "--out", out.string(), "--preset", "status", "--length", "90"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("argument --length: The montage would last 90 s, longer than the 60 s that WhatsApp Status allows."),
            std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(out / "kills.mp4.json"));

  auto r = trovik_cli({"reel", kills.string(), "--out", out.string(), "--length", "14"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("double kill"), std::string::npos) << r.err;
  auto probe = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json",
                                              (out / "kills.mp4.reel.mp4").string()});
  const double length = std::stod(OJson::parse(probe.out)["format"]["duration"].get<std::string>());
  // The title card and the streak's clip, its two kills slowed (12.3 s); the single kill's 6 s
  // more would not fit.
  EXPECT_LE(length, 14.1) << r.err;
  EXPECT_GE(length, 8.0) << r.err;
}
