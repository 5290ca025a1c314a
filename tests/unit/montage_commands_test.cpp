// The ffmpeg command lines and filter graphs of the montage passes, built without running them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/services/montage/renderer.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tests/unit/montage_fake_ffmpeg.hpp"

using trovik::montage::ClipWindow;
using trovik::montage::Geometry;
using trovik::montage::MontageRenderer;
using trovik::montage::MontageSettings;
using trovik::montage::Part;
using trovik::montage::SourceProbe;
using Args = std::vector<std::string>;
using trovik::testing::has_arg;
namespace fs = std::filesystem;

namespace {

trovik::core::CancelEvent never_cancelled;

MontageRenderer renderer(MontageSettings settings, bool has_audio, Geometry source = {1280, 720, 30.0},
                         std::vector<ClipWindow> clips = {{0.0, 4.0}}) {
  return MontageRenderer("/videos/match.mp4", "/jobs/j1/bgmi-kill-montage.mp4", clips, std::move(settings),
                         nullptr, never_cancelled, SourceProbe{has_audio, source});
}

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Args START = {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
const Args PROGRESS_TAIL = {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats"};

}  // namespace

TEST(MontageEncoderArgs, TableOfRungsAndQualities) {
  struct Case {
    const char* encoder;
    const char* quality;
    Args expected;
  } cases[] = {
      {"nvenc", "balanced",
       {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0", "-maxrate", "40M",
        "-bufsize", "80M"}},
      {"nvenc", "small",
       {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "28", "-b:v", "0", "-maxrate", "40M",
        "-bufsize", "80M"}},
      {"mediafoundation", "small",
       {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "70", "-scenario", "archive"}},
      {"mediafoundation", "high",
       {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "92", "-scenario", "archive"}},
      {"libx264", "high", {"-c:v", "libx264", "-preset", "medium", "-crf", "18"}},
      {"libx264", "small", {"-c:v", "libx264", "-preset", "medium", "-crf", "28"}},
      {"videotoolbox", "balanced", {"-c:v", "h264_videotoolbox", "-b:v", "12M", "-allow_sw", "1"}},
      {"mpeg4", "balanced", {"-c:v", "mpeg4", "-q:v", "4"}},
      {"av1-magic", "high", {"-c:v", "mpeg4", "-q:v", "2"}},
      {"", "small", {"-c:v", "mpeg4", "-q:v", "7"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trovik::montage::_encoder_args(c.encoder, c.quality), c.expected) << c.encoder << " " << c.quality;
  EXPECT_THROW(trovik::montage::_encoder_args("libx264", "ultra"), trovik::core::EngineError);
}

TEST(MontageEncoderArgs, LinuxLadderHasNoMediaFoundation) {
  EXPECT_EQ(trovik::montage::ENCODERS, (Args{"nvenc", "libx264", "mpeg4"}));
}

TEST(MontageSegmentOutputArgs, AudioArgsOnlyWithSourceAudio) {
  MontageSettings s;
  s.quality = "balanced";
  auto with_audio = renderer(s, true);
  with_audio.encoder = "libx264";
  EXPECT_EQ(with_audio._segment_output_args(),
            concat(concat({"-c:v", "libx264", "-preset", "medium", "-crf", "23"}, trovik::montage::AUDIO_ARGS),
                   PROGRESS_TAIL));
  auto silent = renderer(s, false);
  silent.encoder = "mpeg4";
  EXPECT_EQ(silent._segment_output_args(), concat({"-c:v", "mpeg4", "-q:v", "4"}, PROGRESS_TAIL));
}

TEST(MontageVideoFilter, ChainsByAspectAndRate) {
  struct Case {
    const char* aspect;
    std::optional<int> fps;
    double output_fps;
    const char* chain;
  } cases[] = {
      {"9:16", 60, 60.0, "crop=ih*9/16:ih:(iw-ih*9/16)/2:0,scale=1080:1920,fps=60,format=yuv420p"},
      {"9:16-feed", std::nullopt, 30.0, "crop=ih*9/16:ih:0:0,scale=1080:1920,format=yuv420p"},
      {"1:1", std::nullopt, 30.0, "crop=ih:ih:(iw-ih)/2:0,scale=1080:1080,format=yuv420p"},
      {"source", std::nullopt, 30.0, "format=yuv420p"},
      {"source", 0, 30.0, "format=yuv420p"},
      {"16:9", 30, 29.97002997, "fps=29.97,format=yuv420p"},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.aspect = c.aspect;
    s.fps = c.fps;
    EXPECT_EQ(trovik::montage::_video_filter(s, c.output_fps), (Args{"-vf", c.chain})) << c.aspect;
  }
}

TEST(MontageSegmentHead, TimesMapsAndHardwareDecodingOnlyForNvenc) {
  MontageSettings s;
  auto r = renderer(s, true);
  Args nvenc = concat(START, {"-ss", "12.346", "-hwaccel", "cuda", "-i", "/videos/match.mp4", "-t", "2.654",
                              "-map", "0:v:0", "-map", "0:a:0", "-vf", "format=yuv420p"});
  EXPECT_EQ(r._segment_head(12.3456, 15.0, "nvenc"), nvenc);
  for (const char* rung : {"libx264", "mediafoundation", "mpeg4"})
    EXPECT_FALSE(has_arg(r._segment_head(12.3456, 15.0, rung), "-hwaccel")) << rung;

  s.aspect = "1:1";
  auto silent = renderer(s, false);
  EXPECT_EQ(silent._segment_head(0.0, 3.0, "libx264"),
            concat(START, {"-ss", "0.000", "-i", "/videos/match.mp4", "-t", "3.000", "-map", "0:v:0", "-vf",
                           "crop=ih:ih:(iw-ih)/2:0,scale=1080:1080,format=yuv420p"}));
}

TEST(MontageTitleHead, SilentTrackFontSizeAndEscapedPaths) {
  MontageSettings s;
  s.aspect = "9:16";
  auto r = renderer(s, true, {1280, 720, 29.97002997});
  Args expected = concat(
      START, {"-f", "lavfi", "-i", "color=c=black:s=1080x1920:r=29.97:d=6.00", "-f", "lavfi", "-i",
              "anullsrc=r=48000:cl=stereo", "-map", "0:v", "-map", "1:a", "-t", "6.00", "-vf",
              "drawtext=fontfile='C\\:/Windows/Fonts/segoeui.ttf':textfile='/jobs/j1/.bgmi-kill-montage.title.txt':"
              "expansion=none:fontcolor=white:fontsize=134:x=(w-text_w)/2:y=(h-text_h)/2,format=yuv420p"});
  EXPECT_EQ(r._title_head("C:/Windows/Fonts/segoeui.ttf", "/jobs/j1/.bgmi-kill-montage.title.txt", 6.0), expected);

  struct Case {
    Geometry source;
    const char* aspect;
    const char* size;
  } sizes[] = {{{1920, 1080, 30}, "source", "fontsize=75:"},
               {{400, 300, 30}, "source", "fontsize=24:"},
               {{1280, 720, 30}, "1:1", "fontsize=75:"}};
  for (const auto& c : sizes) {
    MontageSettings t;
    t.aspect = c.aspect;
    auto silent = renderer(t, false, c.source);
    Args head = silent._title_head("/f/a.ttf", "C:\\tmp\\t.txt", 0.5);
    EXPECT_FALSE(has_arg(head, "anullsrc=r=48000:cl=stereo"));
    EXPECT_FALSE(has_arg(head, "-map"));
    EXPECT_NE(head.back().find(c.size), std::string::npos) << head.back();
    EXPECT_NE(head.back().find("textfile='C\\:/tmp/t.txt'"), std::string::npos) << head.back();
    EXPECT_TRUE(has_arg(head, "0.50"));
  }
}

TEST(MontageBlendHead, WorkedExampleWithoutAudio) {
  MontageSettings s;
  s.transition = "crossfade";
  s.transition_ms = 500;
  s.fps = 30;
  auto r = renderer(s, false, {1280, 720, 25.0});
  std::vector<Part> parts = {{"/t/a.mp4", 2.0}, {"/t/b.mp4", 4.0}, {"/t/c.mp4", 3.0}};
  Args expected = concat(
      START,
      {"-i", "/t/a.mp4", "-i", "/t/b.mp4", "-i", "/t/c.mp4", "-filter_complex",
       "[0:v]trim=0:2.000,setpts=PTS-STARTPTS,fps=30[pv0];[1:v]trim=0:4.000,setpts=PTS-STARTPTS,fps=30[pv1];"
       "[2:v]trim=0:3.000,setpts=PTS-STARTPTS,fps=30[pv2];"
       "[pv0][pv1]xfade=transition=fade:duration=0.500:offset=1.500[v1];"
       "[v1][pv2]xfade=transition=fade:duration=0.500:offset=5.000[v2]",
       "-map", "[v2]", "-t", "8.000"});
  EXPECT_EQ(r._blend_head(parts, 0.5), expected);
}

TEST(MontageBlendHead, NegativeOffsetsAreWrittenAsZeroAndAudioIsCrossfaded) {
  MontageSettings s;
  s.transition = "dip-black";
  s.transition_ms = 1000;
  auto r = renderer(s, true, {1280, 720, 60.0});
  Args head = r._blend_head({{"/t/title.mp4", 0.5}, {"/t/a.mp4", 3.0}, {"/t/b.mp4", 3.0}}, 1.0);
  auto graph_at = std::find(head.begin(), head.end(), "-filter_complex");
  ASSERT_NE(graph_at, head.end());
  const std::string& graph = *(graph_at + 1);
  EXPECT_NE(graph.find("[pv0][pv1]xfade=transition=fadeblack:duration=1.000:offset=0.000[v1]"), std::string::npos);
  EXPECT_NE(graph.find("[v1][pv2]xfade=transition=fadeblack:duration=1.000:offset=1.500[v2]"), std::string::npos);
  EXPECT_NE(graph.find(";[1:a]aresample=async=1:first_pts=0,atrim=0:3.000,apad=whole_dur=3.000,"
                       "asetpts=PTS-STARTPTS[pa1];"),
            std::string::npos);
  EXPECT_NE(graph.find("[pa0][pa1]acrossfade=d=1.000[a1];[a1][pa2]acrossfade=d=1.000[a2]"), std::string::npos);
  // Every video entry comes before the first audio entry.
  EXPECT_LT(graph.find("[v2]"), graph.find("[0:a]"));
  EXPECT_EQ(Args(graph_at + 2, head.end()), (Args{"-map", "[v2]", "-map", "[a2]", "-t", "4.500"}));
}

TEST(MontageConcatList, AbsoluteResolvedQuotedPaths) {
  trovik::testing::ScratchDir dir("concat-list");
  fs::create_directory(dir / "it's here");
  for (const char* name : {"a.mp4", "b.mp4"}) trovik::testing::write_text(dir / "it's here" / name, "x");
  fs::create_symlink(dir / "it's here", dir / "link");
  auto r = renderer(MontageSettings{}, false);
  std::string resolved = fs::canonical(dir / "it's here").string();
  std::string quoted;
  for (char c : resolved) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  EXPECT_EQ(r._concat_list({{dir / "link" / "a.mp4", 2.0}, {dir / "it's here" / "b.mp4", 3.0}}),
            "file '" + quoted + "/a.mp4'\nfile '" + quoted + "/b.mp4'");
  EXPECT_EQ(r._concat_command("/t/.m.concat.txt", "/t/.m.joined.mp4"),
            concat(START, {"-f", "concat", "-safe", "0", "-i", "/t/.m.concat.txt", "-c", "copy", "-movflags",
                           "+faststart", "/t/.m.joined.mp4"}));
}

TEST(MontageMusic, GraphsByAudioAndDucking) {
  struct Case {
    bool has_audio;
    bool duck;
    double gain;
    const char* graph;
  } cases[] = {
      {true, true, -12.0,
       "[1:a]volume=-12.0dB,aformat=sample_rates=48000:channel_layouts=stereo[m];"
       "[m][0:a]sidechaincompress=threshold=0.03:ratio=6:attack=30:release=500[duck];"
       "[0:a][duck]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[a]"},
      {true, false, 0.0,
       "[1:a]volume=0.0dB,aformat=sample_rates=48000:channel_layouts=stereo[m];"
       "[0:a][m]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[a]"},
      {false, true, -3.25, "[1:a]volume=-3.2dB,aformat=sample_rates=48000:channel_layouts=stereo[a]"},
      {false, false, 6.0, "[1:a]volume=6.0dB,aformat=sample_rates=48000:channel_layouts=stereo[a]"},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.music_path = "/music/bed.mp3";
    s.music_duck = c.duck;
    s.music_gain_db = c.gain;
    EXPECT_EQ(renderer(s, c.has_audio)._music_graph(), c.graph) << c.has_audio << c.duck;
  }
}

TEST(MontageMusic, CommandCopiesVideoAndLoopsTheMusic) {
  MontageSettings s;
  s.music_path = "/music/bed.mp3";
  auto r = renderer(s, false);
  EXPECT_EQ(r._music_command("/t/.m.joined.mp4", 5.5, "/t/.m.music.mp4"),
            concat(concat(concat(START, {"-i", "/t/.m.joined.mp4", "-stream_loop", "-1", "-i", "/music/bed.mp3",
                                         "-filter_complex", r._music_graph(), "-map", "0:v", "-map", "[a]", "-t",
                                         "5.500", "-c:v", "copy"}),
                          trovik::montage::AUDIO_ARGS),
                   concat(PROGRESS_TAIL, {"/t/.m.music.mp4"})));
}

TEST(MontageRendererSetup, WindowsSummaryAndTemporaryNames) {
  MontageSettings s;
  s.aspect = "9:16";
  s.transition = "crossfade";
  s.music_path = "/music/bed.mp3";
  auto r = renderer(s, true, {1280, 720, 30.0}, {{5.0, 5.02}, {-1.0, 2.0}, {3.0, 9.0}});
  EXPECT_EQ(r.windows, (std::vector<ClipWindow>{{5.0, 5.1}, {0.0, 2.0}, {3.0, 9.0}}));
  EXPECT_EQ(r.encoder, "nvenc");
  EXPECT_EQ(r._summary(), "Rendered 3 clips at 1080x1920 with original audio, crossfade transitions, music.");
  EXPECT_EQ(r._temp("joined.mp4"), fs::path("/jobs/j1/.bgmi-kill-montage.joined.mp4"));
  EXPECT_EQ(r.temp_paths, (std::vector<fs::path>{"/jobs/j1/.bgmi-kill-montage.joined.mp4"}));

  MontageSettings plain;
  plain.transition = "crossfade";
  plain.transition_ms = 0;
  EXPECT_EQ(renderer(plain, false, {641, 361, 30.0})._summary(), "Rendered 1 clips at 640x360 with no audio track.");
}

TEST(MontageRendererSetup, EmptyClipListFailsBeforeAnyProbe) {
  trovik::testing::FakeFfmpeg no_programs(false);
  no_programs.only_fake_on_path();  // a probe would fail to start ffprobe instead
  trovik::core::CancelEvent cancel;
  try {
    trovik::montage::render_montage("/no/such/video.mp4", "/tmp/out.mp4", {}, nullptr, cancel);
    FAIL() << "rendered without clips";
  } catch (const trovik::core::EngineError& e) {
    EXPECT_STREQ(e.what(), "At least one clip is required for montage export.");
  }
}
