// Generated gameplay clips, encoded by ffmpeg and decoded again the way the analysis samples
// them: the container says what was asked, the display measurements find every element where
// the ground truth puts it, and the sound track is loud exactly at the truth's bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "app/core/errors.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/hud_features.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::gameplay;
using trovik::core::Subprocess;
using trovik::testing::ScratchDir;
using Json = nlohmann::json;

namespace {

// Counting packets makes ffprobe demux the whole file, so nb_read_packets comes from the stream
// itself and not from a header. ffprobe writes that count and the duration as JSON strings, so
// callers convert them with stoi and stod.
Json probe(const std::filesystem::path& clip) {
  auto r = Subprocess::run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                            "stream=codec_type,codec_name,width,height,nb_read_packets:format="
                            "format_name,duration",
                            "-of", "json", clip.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Json::parse(r.out);
}

Json read_truth(const std::filesystem::path& clip) {
  return Json::parse(trovik::testing::read_text(truth_path_for(clip)));
}

// Frames at 4 per second, scaled like the analysis' CPU sampling.
std::vector<cv::Mat> sample_frames(const std::filesystem::path& clip, int width, int height) {
  // The fps filter stands before scale, so only the frames that are kept get resized. Raw video
  // has no headers between frames: the reader can split the pipe only because the filter forces
  // the exact width, height and three bytes a pixel it expects.
  Subprocess child({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", clip.string(),
                    "-an", "-vf",
                    "fps=4,scale=" + std::to_string(width) + ":" + std::to_string(height) +
                        ":flags=fast_bilinear,format=bgr24",
                    "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
  std::vector<cv::Mat> frames;
  // For 640x360 this is 691200 bytes a frame.
  const size_t bytes = static_cast<size_t>(width) * height * 3;
  for (;;) {
    // The matrix must be created inside the loop. Copying a cv::Mat shares its pixels, so one
    // matrix declared outside would leave every entry of the vector showing the last frame. A
    // freshly allocated matrix is also continuous, which lets one read fill it.
    cv::Mat frame(height, width, CV_8UC3);
    // A short read means the stream has ended, and an incomplete last frame is dropped. An early
    // death of ffmpeg looks the same here, so the exit code below tells the two apart.
    if (child.read_exact(frame.data, bytes) != bytes) break;
    frames.push_back(frame);
  }
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  return frames;
}

// RMS of the 0.1 s windows of the sound track, decoded as the analysis decodes it.
std::vector<double> audio_rms(const std::filesystem::path& clip) {
  auto r = Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", clip.string(),
                            "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<double> out;
  // 1600 samples at 16000 Hz last 0.1 s and take two bytes each, so a window is 3200 bytes. The
  // loop drops a last window that is not full.
  const size_t window = 1600 * 2;
  for (size_t start = 0; start + window <= r.out.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; i += 2) {
      // Samples are little endian. Going through uint8_t keeps a negative char from sign-extending
      // over the high byte: bytes 0x80 and 0xFF join to 0xFF80, which is -128.
      auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(r.out[i]) |
                                         (static_cast<std::uint8_t>(r.out[i + 1]) << 8));
      sum += double(v) * v;
    }
    // Dividing by 32768 puts the result on a scale of 0 to 1, whatever the loudness: a steady
    // sample value of 3277 gives about 0.1.
    out.push_back(std::sqrt(sum / 1600.0) / 32768.0);
  }
  return out;
}

struct FormatCase {
  int width;
  int height;
  double fps;
  const char* codec;
  // Also used as the clip's file extension and as part of the test's name.
  const char* container;
  bool audio;
  const char* format_name;  // what ffprobe calls the container
};

class GameplayClipFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GameplayClipFormats, ClipHasTheAskedSizeRateCodecContainerAndDuration) {
  const auto c = GetParam();
  ScratchDir dir("gameplay-format");
  auto clip = dir / (std::string("clip.") + c.container);
  ClipOptions o;
  o.width = c.width;
  o.height = c.height;
  o.fps = c.fps;
  o.duration = 2.4;
  o.codec = c.codec;
  o.audio = c.audio;
  if (o.codec == "hevc") o.preset = "ultrafast";  // x265 is slow; the format is what counts here
  Scenario s;
  s.events = {{1.0, Reason::elimination}};
  auto result = make_gameplay_clip(clip, o, s);
  // The length is rounded to whole frames: 2.4 s gives 72 frames at 30 fps, while at 24 fps 57.6
  // becomes 58. Those 58 frames last about 2.417 s, which the duration check below allows for.
  EXPECT_EQ(result.frames, static_cast<int>(std::lround(2.4 * c.fps)));

  Json info = probe(clip);
  // Points into info, so info has to stay alive and unchanged while video is in use.
  const Json* video = nullptr;
  int audio_streams = 0;
  for (const auto& st : info["streams"]) {
    if (st["codec_type"] == "video") video = &st;
    if (st["codec_type"] == "audio") ++audio_streams;
  }
  // An ASSERT, because the checks after it dereference the pointer.
  ASSERT_NE(video, nullptr);
  EXPECT_EQ((*video)["codec_name"], c.codec);
  EXPECT_EQ((*video)["width"], c.width);
  EXPECT_EQ((*video)["height"], c.height);
  // Compares what the encoder was reported to have written with what the file holds, so a frame
  // lost or doubled on the way shows up here.
  EXPECT_EQ(std::stoi((*video)["nb_read_packets"].get<std::string>()), result.frames);
  EXPECT_EQ(audio_streams, c.audio ? 1 : 0);
  EXPECT_EQ(info["format"]["format_name"], c.format_name);
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.4, 0.1);

  Json truth = read_truth(clip);
  EXPECT_EQ(truth["clip"]["file"], clip.filename().string());
  EXPECT_EQ(truth["clip"]["codec"], c.codec);
  EXPECT_EQ(truth["clip"]["frames"], result.frames);
  EXPECT_EQ(truth["events"][0]["reason"], "elimination");
  // Nothing but the clip and its truth is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

// mp4 and mov share one ffprobe format name, as do mkv and webm, because one demuxer reads each
// pair. The avi case is the one without sound and expects no audio stream.
INSTANTIATE_TEST_SUITE_P(
    Formats, GameplayClipFormats,
    ::testing::Values(FormatCase{640, 360, 30, "h264", "mp4", true, "mov,mp4,m4a,3gp,3g2,mj2"},
                      FormatCase{360, 640, 30, "hevc", "mkv", true, "matroska,webm"},
                      FormatCase{320, 180, 25, "vp9", "webm", true, "matroska,webm"},
                      FormatCase{640, 360, 24, "mpeg4", "avi", false, "avi"},
                      FormatCase{854, 480, 60, "h264", "mov", true, "mov,mp4,m4a,3gp,3g2,mj2"}),
    [](const auto& info) {
      // Test names must be unique and hold no punctuation. h264 occurs twice, so the container is
      // needed to separate h264_mp4 from h264_mov.
      return std::string(info.param.codec) + "_" + info.param.container;
    });

// What the truth says is on screen at time t. Sample n of an fps=4 filter may show any frame
// within about an eighth of a second of n / 4 (ffmpeg 5.1 takes the last frame rounding to n,
// up to 0.125 s later), so a sample that close to any switch is left unchecked.
struct Expected {
  // Set when the sample is too near a switch, or when both icons would be up; the caller then
  // skips all checks for it.
  bool unsure = false;
  bool lobby = false, feed = false, damage = false, scope = false;
  std::string icon;  // "", "knock" or "elimination"
};

// Folds the truth's spans into one set of flags. Flags are set and never cleared, so an event and
// a distractor may both switch on the same element without undoing each other.
Expected expected_at(const Json& truth, double t) {
  Expected e;
  auto on = [&](double from, double until, bool& flag) {
    // Samples are 0.25 s apart, so each switch costs one or two of them. A switch at 1.5 s drops
    // only the sample at 1.5 s; one at 1.625 s lies 0.125 s from both neighbours and drops 1.5 s
    // and 1.75 s.
    if (std::abs(t - from) < 0.13 || std::abs(t - until) < 0.13) e.unsure = true;
    // The span is half open: the element counts as shown at its start and as gone at its end.
    if (t >= from && t < until) flag = true;
  };
  bool knock = false, elimination = false;
  for (const auto& ev : truth["events"]) {
    double at = ev["time"];
    on(at, ev["feed_until"], e.feed);
    // The conditional picks which of the two flags is passed by reference. Keeping them apart is
    // what lets an overlap of both icons be noticed below.
    on(at, ev["icon_until"], ev["reason"] == "knock" ? knock : elimination);
    on(ev["damage_from"], ev["damage_until"], e.damage);
  }
  for (const auto& d : truth["distractors"]) {
    if (d["kind"] == "lobby") on(d["from"], d["until"], e.lobby);
    if (d["kind"] == "feed_without_icon") on(d["from"], d["until"], e.feed);
    if (d["kind"] == "damage_without_feed") on(d["from"], d["until"], e.damage);
  }
  for (const auto& sp : truth["scoped"]) on(sp["start"], sp["end"], e.scope);
  e.icon = knock ? "knock" : elimination ? "elimination" : "";
  if (knock && elimination) e.unsure = true;
  return e;
}

struct AnalysisCase {
  int width;
  int height;
  const char* codec;
  const char* container;
  double min_knock;  // landscape frames fit an orange figure above the cyan 0.78
};

class GameplayClipMeasured : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(GameplayClipMeasured, SampledFramesShowWhatTheTruthSaysAndBurstsAreWhereItSays) {
  const auto c = GetParam();
  ScratchDir dir("gameplay-measured");
  auto clip = dir / (std::string("clip.") + c.container);
  ClipOptions o;
  o.width = c.width;
  o.height = c.height;
  // 12 s gives about 48 samples and 120 sound windows. The size checks below ask for 47 and 119,
  // leaving room for one lost at the end.
  o.duration = 12.0;
  o.fps = 15.0;  // plenty for 4 fps sampling, and half the encoding work
  o.codec = c.codec;
  o.seed = 9;
  Scenario s;
  s.events = {{1.5, Reason::knock}, {5.6, Reason::elimination}};
  s.distractors = {{4.2, DistractorKind::damage_without_feed},
                   {8.5, DistractorKind::feed_without_icon, 1.2},
                   {10.0, DistractorKind::lobby, 1.5}};
  s.scoped = {{6.5, 7.5}};
  make_gameplay_clip(clip, o, s);
  Json truth = read_truth(clip);

  auto frames = sample_frames(clip, c.width, c.height);
  ASSERT_GE(frames.size(), 47u);
  // Empty for the first frame, then the thumbnail returned for the frame before.
  cv::Mat thumb;
  int checked = 0;
  for (size_t n = 0; n < frames.size(); ++n) {
    double t = n * 0.25;
    // Runs for each sample, even one that is skipped below, and in order. Moving the skip above
    // this call would hand the next frame a thumbnail from further back than one sample.
    auto [f, next_thumb] = trovik::bgmi::visual_features(frames[n], thumb);
    thumb = next_thumb;
    Expected e = expected_at(truth, t);
    if (e.unsure) continue;
    ++checked;
    auto where = ::testing::Message() << c.codec << " " << c.width << "x" << c.height << " at "
                                      << t << " s: " << f.to_json().dump();
    if (e.lobby) {
      EXPECT_GE(f.non_gameplay, 0.55) << where;
    } else {
      EXPECT_LE(f.non_gameplay, 0.05) << where;
    }
    if (e.feed) {
      EXPECT_GE(f.own_feed, 0.7) << where;
    } else {
      EXPECT_LE(f.own_feed, 0.1) << where;
    }
    if (e.icon == "knock") {
      EXPECT_GE(f.knock_icon, c.min_knock) << where;
      // A knock must also beat the elimination score by 15 percent, so a frame that matches both
      // icons about equally fails.
      EXPECT_GT(f.knock_icon, 1.15 * f.elimination_icon) << where;
    } else if (e.icon == "elimination") {
      EXPECT_GE(f.elimination_icon, 0.8) << where;
      // The knock score may rise somewhat on an elimination icon, so the limit here is looser than
      // the 0.1 asked when no icon is shown.
      EXPECT_LT(f.knock_icon, 0.48) << where;
    } else {
      EXPECT_LE(std::max(f.knock_icon, f.elimination_icon), 0.1) << where;
    }
    if (e.damage) {
      EXPECT_GE(f.damage, 0.3) << where;
    } else {
      EXPECT_LE(f.damage, 0.05) << where;
    }
    if (e.scope) {
      EXPECT_GE(f.scope, 0.9) << where;
    } else {
      EXPECT_LE(f.scope, 0.05) << where;
    }
    // The truth has no tracer field in these checks: the score has to stay low in every checked
    // sample, with damage or a scope on screen too.
    EXPECT_LE(f.tracer, 0.05) << where;
  }
  // Guards against passing with nothing tested, should the truth mark nearly every sample as
  // unsure.
  EXPECT_GE(checked, 20);

  // Bursts: the window holding each burst is loud, every window well away from all bursts quiet.
  auto rms = audio_rms(clip);
  ASSERT_GE(rms.size(), 119u);
  std::vector<double> bursts = truth["bursts"];
  ASSERT_EQ(bursts.size(), 3u);
  // The small addition keeps a time just under a window's edge in the right window: 1.4999999999 s
  // gives 14.999999999, which would floor to 14, but becomes 15 with it.
  auto window_of = [](double t) { return static_cast<size_t>(std::floor(t * 10.0 + 1e-6)); };
  for (size_t w = 0; w < rms.size(); ++w) {
    double start = w * 0.1;
    bool holds = std::any_of(bursts.begin(), bursts.end(),
                             [&](double b) { return window_of(b) == w; });
    // Windows close to a burst are held to neither limit unless they hold it. For a burst at 1.5
    // s, the window at 1.5 s must be loud, those at 1.4, 1.6 and 1.7 s are left alone, and from
    // 1.8 s on quiet is required.
    bool near = std::any_of(bursts.begin(), bursts.end(),
                            [&](double b) { return start + 0.1 > b - 0.1 && start < b + 0.25; });
    if (holds) {
      EXPECT_GT(rms[w], 0.1) << "burst window at " << start << " s";
    } else if (!near) {
      EXPECT_LT(rms[w], 0.03) << "quiet window at " << start << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, GameplayClipMeasured,
                         ::testing::Values(AnalysisCase{640, 360, "h264", "mp4", 0.8},
                                           AnalysisCase{360, 640, "hevc", "mkv", 0.7},
                                           AnalysisCase{854, 480, "vp9", "webm", 0.8}),
                         [](const auto& info) {
                           return std::string(info.param.codec) + "_" +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

struct FeedCase {
  int width;
  int height;
  // A higher crf compresses harder, so 35 is a rougher test of the feed's colours than 23.
  int crf;
};

class GameplayClipFeedLines : public ::testing::TestWithParam<FeedCase> {};

// Own kills and a spectated teammate's carry the own-feed signature after encoding; another
// player's line, even a teammate's, does not. The truth names each line's parts and owner.
TEST_P(GameplayClipFeedLines, OwnAndSpectatedLinesScoreOthersDoNot) {
  const auto c = GetParam();
  ScratchDir dir("gameplay-feed");
  auto clip = dir / "feed.mp4";
  ClipOptions o;
  o.width = c.width;
  o.height = c.height;
  o.duration = 11.0;
  o.fps = 10.0;
  o.crf = c.crf;
  o.audio = false;
  o.seed = 5;
  Scenario s;
  s.player_name = "xX_Tr0vik_Xx";
  // The last event falls inside the spectating span that starts at 8.0 s, so its line is expected
  // to name Mate.07 as the killer and not the player.
  s.events = {{0.5, Reason::knock, "Falcon82"},
              {3.0, Reason::elimination, "Falcon82"},
              {8.5, Reason::knock, "~NightOwl~"}};
  s.others = {{5.5, "Mate.07", FeedAction::eliminated, "ACE.mk2"}};
  s.spectating = {{8.0, 11.0, "Mate.07"}};
  make_gameplay_clip(clip, o, s);
  Json truth = read_truth(clip);
  EXPECT_EQ(truth["clip"]["crf"], c.crf);

  const Json& lines = truth["feed_lines"];
  // Three events and one other player's kill make four lines, in time order. The line at 5.5 s is
  // therefore lines[2], and the spectated one is lines[3].
  ASSERT_EQ(lines.size(), 4u) << lines.dump();
  // rfind from position 0 tests only how the text begins; whatever follows the victim's name is
  // left open.
  EXPECT_EQ(lines[0]["text"].get<std::string>().rfind("xX_Tr0vik_Xx knocked out Falcon82", 0), 0u)
      << lines[0].dump();
  EXPECT_EQ(lines[1]["action"], "finished");
  EXPECT_EQ(lines[2]["style"], "others");
  EXPECT_EQ(lines[2]["killer"], "Mate.07");
  EXPECT_EQ(lines[3]["killer"], "Mate.07");
  EXPECT_EQ(lines[3]["style"], "own");
  // Style and ownership are separate: the spectated line looks like an own line although the kill
  // is not the player's.
  EXPECT_EQ(lines[3]["own"], false);

  auto frames = sample_frames(clip, c.width, c.height);
  ASSERT_GE(frames.size(), 43u);
  int own_seen = 0, others_seen = 0;
  for (size_t n = 0; n < frames.size(); ++n) {
    double t = n * 0.25;
    const Json* shown = nullptr;
    bool unsure = false;
    for (const auto& l : lines) {
      double from = l["from"], until = l["until"];
      if (std::abs(t - from) < 0.13 || std::abs(t - until) < 0.13) unsure = true;
      if (t >= from && t < until) shown = &l;
    }
    if (unsure) continue;
    // No thumbnail is passed, so each frame is measured by itself and skipping samples above is
    // harmless to later ones.
    auto f = trovik::bgmi::visual_features(frames[n]).first;
    auto where = ::testing::Message() << c.width << "x" << c.height << " crf " << c.crf << " at "
                                      << t << " s: " << (shown ? (*shown)["text"].dump() : "-")
                                      << " " << f.to_json().dump();
    if (shown && (*shown)["style"] == "own") {
      ++own_seen;
      EXPECT_GE(f.own_feed, 0.9) << where;
    } else {
      // Adds 1 only when another player's line is up. A sample with an empty feed must score low
      // as well, but does not count towards the minimum below.
      others_seen += shown != nullptr;
      EXPECT_LE(f.own_feed, 0.05) << where;
    }
    EXPECT_LE(f.tracer, 0.05) << where;
  }
  EXPECT_GE(own_seen, 20);
  EXPECT_GE(others_seen, 6);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GameplayClipFeedLines,
                         ::testing::Values(FeedCase{1280, 720, 35}, FeedCase{854, 480, 23}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height) + "_crf" +
                                  std::to_string(info.param.crf);
                         });

TEST(GameplayClip, EncoderFailureIsReportedAndLeavesNothingBehind) {
  ScratchDir dir("gameplay-fail");
  ClipOptions o;
  o.duration = 1.0;
  o.preset = "no-such-preset";
  try {
    make_gameplay_clip(dir / "clip.mp4", o, {});
    FAIL() << "a broken encoder setting made a clip";
  } catch (const trovik::core::EngineError& e) {
    // The prefix is 43 characters long, so the size check after it demands at least three more
    // characters of detail from ffmpeg.
    EXPECT_NE(std::string(e.what()).find("ffmpeg could not encode the gameplay clip: "),
              std::string::npos)
        << e.what();
    EXPECT_GT(std::string(e.what()).size(), 45u) << "no detail from ffmpeg: " << e.what();
  }
  // Covers a partly written clip as well as a truth file or any temporary beside it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The feed's looks survive the encoder: at each size and crf, an own line drawn straight on the
// scene (bare, outlined or shadowed) keeps its cyan letters and leaves the banner as the scene
// was, while the plate look darkens it; the truth names the look and each line's face.
TEST(GameplayClip, FeedLooksKeepTheirLettersAndBackdropThroughTheEncoder) {
  struct Case {
    int width, height, crf;
    const char* font;
    FeedBackdrop backdrop;
  };
  const Case cases[] = {{854, 480, 35, "noto-cjk", FeedBackdrop::bare},
                        {1280, 720, 23, "dejavu-condensed-bold", FeedBackdrop::outline},
                        {2400, 1080, 35, "noto-bold", FeedBackdrop::shadow},
                        {720, 1600, 23, "dejavu", FeedBackdrop::plate}};
  // The cases run one after another and write the same look.mp4, so each clip must be measured
  // before the next case replaces it.
  ScratchDir dir("trovik-gameplay-looks");
  for (const auto& c : cases) {
    Scenario s;
    s.player_name = "OGX丶Kartik_07";
    s.feed.font = c.font;
    s.feed.backdrop = c.backdrop;
    s.feed.every_action = true;
    s.distractors = {{0.5, DistractorKind::feed_without_icon, 2.0}};  // the own line, no icon
    ClipOptions o;
    o.width = c.width;
    o.height = c.height;
    o.duration = 3.0;
    o.crf = c.crf;
    o.audio = false;
    const auto where = ::testing::Message() << c.width << "x" << c.height << " crf " << c.crf << " " << c.font << " "
                                            << backdrop_name(c.backdrop);
    const auto clip = make_gameplay_clip(dir.path() / "look.mp4", o, s).clip;
    const Json truth = read_truth(clip);
    EXPECT_EQ(truth["feed_look"]["font"], c.font) << where;
    EXPECT_EQ(truth["feed_look"]["backdrop"], std::string(backdrop_name(c.backdrop))) << where;
    ASSERT_EQ(truth["feed_lines"].size(), 1u) << where;
    EXPECT_EQ(truth["feed_lines"][0]["font"], c.font) << where;
    EXPECT_EQ(truth["feed_lines"][0]["killer"], "OGX丶Kartik_07") << where;

    const auto frames = sample_frames(clip, c.width, c.height);
    // Exactly 3 s at 4 frames per second; the fixed indexes 0 and 6 below rely on this count.
    ASSERT_EQ(frames.size(), 12u) << where;
    const Layout layout = make_layout(c.width, c.height);
    const cv::Rect box = layout.feed_text;
    // A strip of banner under the letters, 4 pixels clear of the text and of the banner's lower
    // edge. With the text ending at row 100 and the banner at 120, it covers rows 104 to 115. The
    // banner must reach more than 8 pixels below the text, or the strip has no height.
    const cv::Rect below(box.x, box.br().y + 4, box.width, layout.feed_banner.br().y - box.br().y - 8);
    auto measure = [&](const cv::Mat& frame) {
      // The own letters: light cyan, far bluer than the warm grey scene (blue - red about 125 when
      // drawn, less where the encoder smears thin strokes).
      std::vector<cv::Mat> bgr;
      cv::split(frame(box), bgr);
      // Subtracting 8-bit matrices stops at 0, so a pixel with more red than blue counts as 0 and
      // cannot wrap round to a large value.
      cv::Mat bluer = bgr[0] - bgr[2], cyan = bluer > 30, grey;
      cv::cvtColor(frame(below), grey, cv::COLOR_BGR2GRAY);
      return std::pair{cv::countNonZero(cyan), cv::mean(grey)[0]};
    };
    const auto [cyan_before, banner_before] = measure(frames[0]);  // 0 s: no line yet
    const auto [cyan_on, banner_on] = measure(frames[6]);         // 1.5 s: the line shows
    // The two limits leave a gap: in a box of 20000 pixels, fewer than 100 may look cyan before
    // the line appears and more than 200 must do so once it shows.
    EXPECT_LT(cyan_before, box.area() / 200) << where;
    EXPECT_GT(cyan_on, box.area() / 100) << where << ": the letters' colour survives crf " << c.crf;
    if (c.backdrop == FeedBackdrop::plate) {
      // Both means come from the same strip of the same clip, so the scene's own brightness
      // cancels out: a plate must at least halve it, while the other looks may shift it by no more
      // than 6 grey levels.
      EXPECT_LT(banner_on, 0.5 * banner_before) << where;
    } else {
      EXPECT_NEAR(banner_on, banner_before, 6.0) << where << ": no banner behind bare letters";
    }
  }
}

}  // namespace

