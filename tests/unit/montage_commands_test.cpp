// The montage's plan, filter graph, command lines and title script, built without running them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/parts_internal.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "app/services/montage/title_card_internal.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tests/unit/montage_fake_ffmpeg.hpp"

using trovik::montage::ClipWindow;
using trovik::montage::Geometry;
using trovik::montage::MontageCommands;
using trovik::montage::MontagePlan;
using trovik::montage::MontageSettings;
using trovik::montage::RenderPlan;
using trovik::montage::SourceFacts;
using Args = std::vector<std::string>;
using trovik::testing::has_arg;
namespace fs = std::filesystem;
namespace montage = trovik::montage;

namespace {

// Lives at namespace scope, so it outlasts the MontageRenderer that is handed it in the setup
// test. Tests share it, so setting it in one would carry over to the others in the same process.
trovik::core::CancelEvent never_cancelled;
trovik::services::EngineEnvironment environment;

// A montage's plan from the source's facts alone, and the commands that render it.
struct Planned {
  // Kept next to the commands because tests read sizes, parts and batches from it and pass its
  // parts back into the command builders.
  MontagePlan plan;
  MontageCommands commands;
};

// The defaults describe a 1280x720 source at 30 fps with a single four-second clip. A missing
// video_seconds means the source's length is unknown, so no clip is shortened to fit it. Settings
// are taken by value, so a test may change its own copy afterwards and build a second plan without
// disturbing the first.
Planned renderer(MontageSettings settings, bool has_audio, Geometry source = {1280, 720, 30.0},
                 std::vector<ClipWindow> clips = {{0.0, 4.0}}, std::optional<double> video_seconds = std::nullopt) {
  // Planning needs no media file, just these facts. It can throw EngineError, which passes through
  // this helper; the test for a clip after the end of the video relies on that.
  MontagePlan plan = montage::plan_montage(clips, settings,
                                           SourceFacts{source.width, source.height, source.fps, video_seconds, has_audio});
  return {plan, MontageCommands(plan, "/videos/match.mp4")};
}

// Returns the argument that follows the first -filter_complex, or an empty string when the option
// is absent or stands last. A search in the result then fails as an ordinary expectation instead
// of reading past the end.
std::string graph_of_command(const Args& command) {
  auto it = std::find(command.begin(), command.end(), "-filter_complex");
  return it == command.end() || it + 1 == command.end() ? "" : *(it + 1);
}

// The first list is a copy, so shared constants such as START stay unchanged and calls can be
// nested to append several pieces in order.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Six arguments, which is why tests that look at a command's inputs start at begin() + 6. The
// measuring command is spelled out separately because its log level is info, not error.
const Args START = {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
// Ends the output arguments of an encode: the file's index is moved to the front, and progress
// goes to standard output as key=value lines in place of the usual status line.
const Args PROGRESS_TAIL = {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats"};
// Title silence, clip sound and music are brought to this one format before they are joined or
// mixed. The 48000 rate is also the base of the sample counts in the expected graphs: 3 s is
// 144000 samples.
const std::string AUDIO_FORMAT = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";

// Input and part are numbered separately because a title is a part without an input: after a
// title, the first clip is input 0 but part 1. The tpad step repeats the last frame and the trim
// then cuts to the exact count, so a clip that decodes short still fills its place. Resetting the
// timestamps lets the next join start from zero.
std::string clip_video(int input, const std::string& chain, const std::string& length, int frames, int part) {
  return "[" + std::to_string(input) + ":v]" + chain + ",tpad=stop_mode=clone:stop_duration=" + length +
         ",trim=end_frame=" + std::to_string(frames) + ",setpts=PTS-STARTPTS[v" + std::to_string(part) + "]";
}

// The inputs of one clip's pictures: one frame longer than the part, video only.
Args video_input(const std::string& start, const std::string& seconds) {
  // For a 2 s clip at 30 fps the tests pass 2.033, which is 2 + 1/30 in milliseconds. The -ss and
  // -t options come before -i, so they limit what is read from this input and not the output.
  return {"-threads", "1", "-ss", start, "-t", seconds, "-an", "-i", "/videos/match.mp4"};
}

}  // namespace

// An encoder name the table doesn't know, even an empty one, falls back to the mpeg4 arguments at
// the requested quality: "av1-magic" with "high" gives -q:v 2.
TEST(MontageEncoderArgs, TableOfRungsAndQualities) {
  struct Case {
    const char* encoder;
    const char* quality;
    // Compared as a whole list, so the order of the arguments counts as well as their values.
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
    EXPECT_EQ(montage::_encoder_args(c.encoder, c.quality), c.expected) << c.encoder << " " << c.quality;
  // Quality has no fallback, unlike the encoder: a name outside the known set throws even when the
  // encoder is valid.
  EXPECT_THROW(montage::_encoder_args("libx264", "ultra"), trovik::core::EngineError);
}

// The list is ordered by preference: a new renderer reports "nvenc", its first entry.
// _encoder_args still knows mediafoundation and videotoolbox, although this ladder does not list
// them.
TEST(MontageEncoderArgs, LinuxLadderHasNoMediaFoundation) {
  EXPECT_EQ(montage::ENCODERS, (Args{"nvenc", "libx264", "mpeg4"}));
}

// Sound can come from the source or from a music file, and either one is enough to add AUDIO_ARGS.
// With neither, the audio arguments are left out altogether, while the pixel format and the
// progress tail stay.
TEST(MontageOutputArgs, AudioArgsWhenTheMontageHasSound) {
  MontageSettings s;
  s.quality = "balanced";
  auto with_audio = renderer(s, true);
  EXPECT_EQ(with_audio.commands._output_args(true, "libx264"),
            concat(concat({"-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p"}, montage::AUDIO_ARGS),
                   PROGRESS_TAIL));
  auto silent = renderer(s, false);
  EXPECT_EQ(silent.commands._output_args(true, "mpeg4"), concat({"-c:v", "mpeg4", "-q:v", "4", "-pix_fmt", "yuv420p"}, PROGRESS_TAIL));
  // The source is still silent here, so the audio arguments expected below can come from the music
  // alone.
  s.music_path = "/music/bed.mp3";
  auto music_only = renderer(s, false);
  EXPECT_EQ(music_only.commands._output_args(true, "mpeg4"),
            concat(concat({"-c:v", "mpeg4", "-q:v", "4", "-pix_fmt", "yuv420p"}, montage::AUDIO_ARGS), PROGRESS_TAIL));
}

// Worked numbers for 1920x1080 at 9:16: the feed's right edge, 0.82, is 0.32 from the centre, so
// the crop spans 0.64 of the width, from 0.18. That is 1228.8 x 1080 pixels, which scaled to 1080
// wide is 949.2 high, made 950 to stay even, and padding fills the rest. The feed variant takes
// just 0.23 to 0.82, giving 0.59 of the width and a height of 1030.
TEST(MontageFraming, ChainsByAspectSizeAndRate) {
  struct Case {
    const char* aspect;
    // Without a value the source's own rate is kept, rounded in the chain to 29.97 for an NTSC
    // recording. With a value the rate is converted, as from 25 to 30 in the 4:3 case.
    std::optional<int> fps;
    Geometry source;
    std::string chain;
  } cases[] = {
      // A landscape frame's 9:16 crop would cut the kill feed (0.23..0.82 of the width): it widens
      // to hold it around the frame's centre (or the feed's), between black bars.
      {"9:16", 60, {1920, 1080, 30.0},
       "crop=iw*0.64:ih*1:iw*0.18:ih*0,scale=1080:950,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,fps=60,format=yuv420p,setsar=1"},
      {"9:16-feed", std::nullopt, {1920, 1080, 30.0},
       "crop=iw*0.59:ih*1:iw*0.23:ih*0,scale=1080:1030,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,fps=30,format=yuv420p,"
       "setsar=1"},
      // A portrait one's crop holds it at full size: centred, or down on the feed's side.
      {"9:16", std::nullopt, {1080, 2400, 30.0}, "crop=iw*1:ih*0.8:iw*0:ih*0.1,scale=1080:1920,fps=30,format=yuv420p,setsar=1"},
      {"9:16-feed", std::nullopt, {1080, 2400, 30.0},
       "crop=iw*1:ih*0.8:iw*0:ih*0.2,scale=1080:1920,fps=30,format=yuv420p,setsar=1"},
      {"1:1", std::nullopt, {1280, 720, 29.97002997},
       "crop=w=min(iw\\,ih):h=min(iw\\,ih):x=(iw-ow)/2:y=(ih-oh)/2,scale=1080:1080,fps=29.97,format=yuv420p,setsar=1"},
      // An odd source is scaled to the even size of the montage.
      {"source", std::nullopt, {641, 361, 30.0}, "scale=640:360,fps=30,format=yuv420p,setsar=1"},
      {"4:3", 30, {800, 600, 25.0}, "scale=800:600,fps=30,format=yuv420p,setsar=1"},
      // The action below the band is cropped from the rows above it (y < 0.5), where the kill
      // message never shows.
      {"9:16-stack", std::nullopt, {1920, 1080, 30.0},
       "split=2[stack_band2][stack_action2];[stack_band2]crop=iw*0.65:ih*0.34:iw*0.2:ih*0.5,scale=1080:318"
       "[stack_top2];[stack_action2]crop=w=min(iw\\,ih*0.5*0.674157):h=min(ih*0.5\\,iw/0.674157):x=(iw-ow)/2:"
       "y=ih*0.5-oh,scale=1080:1602[stack_bottom2];[stack_top2][stack_bottom2]vstack=inputs=2,fps=30,format=yuv420p,"
       "setsar=1"},
      // A portrait band is held to its height limit: scaled whole and centred between black sides.
      {"9:16-stack", std::nullopt, {1080, 1920, 30.0},
       "split=2[stack_band2][stack_action2];[stack_band2]crop=iw*0.65:ih*0.34:iw*0.2:ih*0.5,scale=826:768,"
       "pad=1080:768:(ow-iw)/2:0[stack_top2];[stack_action2]crop=w=min(iw\\,ih*0.5*0.9375):h=min(ih*0.5\\,"
       "iw/0.9375):x=(iw-ow)/2:y=ih*0.5-oh,scale=1080:1152[stack_bottom2];[stack_top2][stack_bottom2]vstack=inputs=2,"
       "fps=30,format=yuv420p,setsar=1"},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.aspect = c.aspect;
    s.fps = c.fps;
    auto r = renderer(s, false, c.source);
    // Width, height and rate come from the plan, as they do in a real render. The last argument
    // becomes the suffix of the stack's pad labels, such as stack_band2, which keeps the labels of
    // several clips apart within one graph.
    EXPECT_EQ(montage::_frame_chain(s, r.plan.output.width, r.plan.output.height, r.plan.output.fps, c.source.width, c.source.height, "2"), c.chain)
        << c.aspect;
  }
}

// The band is 0.65 of the source's width by 0.34 of its height, scaled to 1080 wide. For 1920x1080
// that is 1248 x 367.2, so 317.8 high, made 318. For 1080x1920 it would be about 1004 high, above
// the limit of 768, so the height stays at 768 and the width drops to 826. Sizes are brought to
// even numbers.
TEST(MontageFraming, KillBandKeepsItsShapeWithinALimit) {
  struct Case {
    // The last two are the expected height and width of the band inside a 1080x1920 montage.
    int source_width, source_height, band, band_width;
  } cases[] = {{1920, 1080, 318, 1080}, {640, 360, 318, 1080}, {1280, 960, 424, 1080},
               {1080, 1920, 768, 826},   {540, 1200, 768, 660},  {1080, 1080, 564, 1080}};
  for (const auto& c : cases) {
    EXPECT_EQ(montage::_stack_band_height(1080, 1920, c.source_width, c.source_height), c.band)
        << c.source_width << "x" << c.source_height;
    // Less than 1080 only where the height limit applies. The stack's chain then pads the sides:
    // for 826, that is 127 black pixels on the left and on the right.
    EXPECT_EQ(montage::_stack_band_width(1080, 1920, c.source_width, c.source_height), c.band_width)
        << c.source_width << "x" << c.source_height;
  }
}

// Every plain 9:16 crop, of any recording's shape, lies inside the frame, holds the whole
// kill-feed region and becomes an undistorted picture: the whole frame, or between bars.
TEST(MontageFraming, PlainCropsHoldTheKillFeedUndistorted) {
  // The shapes lie on both sides of 9:16 and one matches it exactly, so crops limited by width,
  // crops limited by height and whole-frame crops are all tried.
  const Geometry shapes[] = {{1920, 1080, 30.0}, {1280, 720, 30.0}, {2400, 1080, 30.0}, {3840, 1080, 30.0},
                             {1080, 1080, 30.0}, {1080, 2400, 30.0}, {1080, 1920, 30.0}, {600, 2400, 30.0}};
  // The full size and the draft size. Both have the same shape, but rounding to even numbers
  // weighs more in the small one.
  const std::pair<int, int> frames[] = {{1080, 1920}, {360, 640}};
  for (const char* aspect : {"9:16", "9:16-feed"}) {
    for (const Geometry& g : shapes) {
      for (auto [width, height] : frames) {
        const std::string name = std::string(aspect) + " " + std::to_string(g.width) + "x" + std::to_string(g.height) +
                                 " at " + std::to_string(width) + "x" + std::to_string(height);
        // The crop is given in source pixels, so the feed's fractions are multiplied by the
        // source's size below. The picture size is in montage pixels.
        const montage::FramingCrop c = montage::_framing_crop(aspect, g.width, g.height, width, height);
        // Some crops touch the feed's edge or the frame's edge exactly, and floating-point
        // arithmetic may land a hair beyond it. A millionth of a pixel absorbs that without hiding
        // a real miss.
        const double eps = 1e-6;
        EXPECT_TRUE(c.x >= -eps && c.y >= -eps && c.x + c.w <= g.width + eps && c.y + c.h <= g.height + eps) << name;
        EXPECT_LE(c.x, montage::KILL_FEED_X0 * g.width + eps) << name;
        EXPECT_GE(c.x + c.w, montage::KILL_FEED_X1 * g.width - eps) << name;
        EXPECT_LE(c.y, montage::KILL_FEED_Y0 * g.height + eps) << name;
        EXPECT_GE(c.y + c.h, montage::KILL_FEED_Y1 * g.height - eps) << name;
        EXPECT_TRUE(c.picture_width <= width && c.picture_height <= height) << name;
        // Each remainder is 0 or 1, so a sum of zero means both sizes are even, as the yuv420p
        // format needs.
        EXPECT_EQ(c.picture_width % 2 + c.picture_height % 2, 0) << name;
        // Within the rounding to even sizes, the picture has the crop's shape.
        EXPECT_NEAR(c.picture_width / (c.w / c.h), c.picture_height, 2.5) << name;
        // Checked in both directions: the flag must be set when the picture covers the frame and
        // clear as soon as bars are needed.
        EXPECT_EQ(c.fills, c.picture_width == width && c.picture_height == height) << name;
        // The crop grows past the frame's shape only on one axis: the bars are on two sides.
        EXPECT_TRUE(c.picture_width == width || c.picture_height == height) << name;
      }
    }
  }
  // The action below a stack's band comes from rows above the kill feed.
  for (const Geometry& g : shapes) {
    // Both values are in source pixels: the first row the action may use and how many rows follow.
    auto [y, rows] = montage::_stack_action_rows(1080, 1920, g.width, g.height);
    EXPECT_GE(y, 0.0) << g.width << "x" << g.height;
    // If these rows reached into the feed, the kill message would show twice, once in the band and
    // again in the action below it.
    EXPECT_LE(y + rows, montage::KILL_FEED_Y0 * g.height) << g.width << "x" << g.height;
    // Guards against meeting the limits above with a sliver: on a 1080-row source more than 270
    // rows must remain for the action.
    EXPECT_GT(rows, 0.25 * g.height) << g.width << "x" << g.height;
  }
}

// "auto" resolves by the recording's shape, in the plan: a plain 9:16 where its crop holds the
// kill feed at full size (portrait recordings), else the stack; the settings keep "auto".
TEST(MontagePlan, AutoFramingFollowsTheRecordingsShape) {
  // The dividing line follows from the centred crop, which must span 0.64 of the width to hold the
  // feed. For 1080x1350 a 9:16 crop is 759 pixels wide, 0.70 of the width, so the plain framing
  // works. For 1000x1080 it is 607.5 pixels, 0.61 of the width, so the stack is chosen.
  struct Case {
    Geometry source;
    const char* framing;
  } cases[] = {
      {{1920, 1080, 30.0}, "9:16-stack"}, {{1280, 720, 30.0}, "9:16-stack"}, {{2400, 1080, 30.0}, "9:16-stack"},
      {{1080, 1080, 30.0}, "9:16-stack"},
      // Barely portrait: its 9:16 crop would have to widen for the feed.
      {{1000, 1080, 30.0}, "9:16-stack"},
      {{1080, 2400, 30.0}, "9:16"}, {{1080, 1920, 30.0}, "9:16"}, {{720, 1280, 30.0}, "9:16"}, {{1080, 1350, 30.0}, "9:16"},
  };
  for (const auto& c : cases) {
    // A draft has its own size but the same 9:16 shape, so the choice of framing must come out the
    // same.
    for (bool draft : {false, true}) {
      const std::string name = std::to_string(c.source.width) + "x" + std::to_string(c.source.height) +
                               (draft ? " draft" : "");
      MontageSettings s;
      s.aspect = "auto";
      s.draft = draft;
      Planned r = renderer(s, true, c.source);
      EXPECT_EQ(r.plan.framing, c.framing) << name;
      EXPECT_EQ(r.plan.settings.aspect, "auto") << name;
      EXPECT_EQ(r.plan.output.width, draft ? 360 : 1080) << name;
      EXPECT_EQ(r.plan.output.height, draft ? 640 : 1920) << name;
      // The clips are framed as the plan says.
      MontageSettings resolved = s;
      // Changes just the aspect, so any difference between the two chains below would come from
      // how "auto" is resolved. It guards against _frame_chain choosing another framing than the
      // one the plan records.
      resolved.aspect = c.framing;
      EXPECT_EQ(montage::_frame_chain(s, r.plan.output.width, r.plan.output.height, 30.0, c.source.width, c.source.height),
                montage::_frame_chain(resolved, r.plan.output.width, r.plan.output.height, 30.0, c.source.width,
                                      c.source.height))
          << name;
      // Calling rfind with position 0 tests whether the chain starts with this text. Of the two
      // framings expected here, only the stack begins by splitting the picture, so this tells
      // which was really built.
      EXPECT_EQ(montage::_frame_chain(s, r.plan.output.width, r.plan.output.height, 30.0, c.source.width, c.source.height)
                        .rfind("split=2", 0) == 0,
                std::string(c.framing) == "9:16-stack")
          << name;
    }
  }
  // A framing asked for by name is kept, whatever the recording's shape.
  for (const char* aspect : {"source", "9:16", "9:16-feed", "9:16-stack", "1:1"}) {
    MontageSettings s;
    s.aspect = aspect;
    // One portrait and one landscape source, for which "auto" would choose differently. A named
    // framing must survive both.
    EXPECT_EQ(renderer(s, true, {1080, 2400, 30.0}).plan.framing, aspect);
    EXPECT_EQ(renderer(s, true, {1920, 1080, 30.0}).plan.framing, aspect);
  }
}

// Lengths and blends are counted in whole frames of the output rate. A blend may take up at most
// half of a part it touches: half of a 0.5 s title is 7.5 frames, so a one-second crossfade
// shrinks to 7. The "cuts" case shows that a plain cut ignores transition_ms.
TEST(MontagePlan, RealLengthsWholeFramesAndBlendsHeldToHalfAPart) {
  struct Part {
    bool title;
    // All in seconds. The fade is the blend with the part before, so the first part has none. The
    // offset is where the part starts in the montage: the previous offset plus the previous
    // length, minus this fade. In the first case the last part starts at (0.5 - 7/30) + 3 - 1 =
    // 2.5 - 7/30.
    double length, fade, offset;
  };
  struct Case {
    const char* name;
    std::string transition;
    int transition_ms;
    double title_seconds;  // 0: no title
    std::vector<ClipWindow> clips;
    // When known, it shortens a clip that runs past the end: 16.9 to 20.1 in a 20 s video becomes
    // 3.1 s, or 93 frames.
    std::optional<double> video_seconds;
    double fps;
    std::vector<Part> parts;
    double total;
  } cases[] = {
      // The fade at the title is held to half of its 0.5 s: 7 frames.
      {"short title, long fade", "crossfade", 1000, 0.5, {{10.0, 13.0}, {20.0, 23.0}}, std::nullopt, 30.0,
       {{true, 0.5, 0.0, 0.0}, {false, 3.0, 7 / 30.0, 0.5 - 7 / 30.0}, {false, 3.0, 1.0, 2.5 - 7 / 30.0}},
       5.5 - 7 / 30.0},
      // The first clip asks for 3.2 s but the video ends at 20 s; a 20 ms fade is one frame.
      {"clip past the end", "crossfade", 20, 0.0, {{16.9, 20.1}, {1.0, 4.0}}, 20.0, 30.0,
       {{false, 3.1, 0.0, 0.0}, {false, 3.0, 1 / 30.0, 3.1 - 1 / 30.0}}, 6.1 - 1 / 30.0},
      {"cuts", "cut", 500, 2.0, {{0.0, 3.0}, {5.0, 9.0}}, 60.0, 30.0,
       {{true, 2.0, 0.0, 0.0}, {false, 3.0, 0.0, 2.0}, {false, 4.0, 0.0, 5.0}}, 9.0},
      {"no transition length", "dip-black", 0, 0.0, {{0.0, 3.0}, {5.0, 9.0}}, std::nullopt, 30.0,
       {{false, 3.0, 0.0, 0.0}, {false, 4.0, 0.0, 3.0}}, 7.0},
      // Lengths are whole frames of the rate the filters use (29.97): 3 s is 90 frames.
      {"NTSC rate", "cut", 250, 0.0, {{0.0, 3.0}}, std::nullopt, 29.97002997, {{false, 90 / 29.97, 0.0, 0.0}},
       90 / 29.97},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.transition = c.transition;
    s.transition_ms = c.transition_ms;
    // Without a title text the plan has no title part, so the clips start at part 0.
    if (c.title_seconds > 0) {
      s.title_text = "GG";
      s.title_seconds = c.title_seconds;
    }
    // Taken by value because renderer returns a temporary, and the reference on the next line
    // points into this copy.
    MontagePlan montage = renderer(s, true, {1280, 720, c.fps}, c.clips, c.video_seconds).plan;
    const RenderPlan& plan = montage.parts;
    // Stops the test when the counts differ, since the loop would otherwise index past the end of
    // the plan's parts.
    ASSERT_EQ(plan.parts.size(), c.parts.size()) << c.name;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(plan.parts[i].title, c.parts[i].title) << c.name << " part " << i;
      // Thirtieths of a second have no exact binary form, so a tiny difference is allowed. It is
      // far smaller than a frame, so a length that is one frame off still fails.
      EXPECT_NEAR(plan.parts[i].length, c.parts[i].length, 1e-9) << c.name << " part " << i;
      EXPECT_NEAR(plan.parts[i].fade, c.parts[i].fade, 1e-9) << c.name << " part " << i;
      EXPECT_NEAR(plan.parts[i].offset, c.parts[i].offset, 1e-9) << c.name << " part " << i;
    }
    EXPECT_NEAR(plan.total, c.total, 1e-9) << c.name;
    // The montage's length is held in two places, and both must count the blends as shared time.
    EXPECT_NEAR(montage.planned_seconds, c.total, 1e-9) << c.name;
  }
}

// Clips that overlap or touch in the source become one clip covering them all, in the place of
// the first; a clip can bridge two that did not touch each other. The plan is made of the merged
// clips, and its length counts the footage once.
TEST(MontagePlan, OverlappingClipsAreMergedInPlaceOfTheFirst) {
  using trovik::montage::PlanClip;
  // Merged ids keep the order of the list, not of time: in "later first", b is listed before a and
  // stays first although a starts earlier. In "bridge", the clip from 4 to 11 overlaps both
  // others, so a merge of neighbours in a single pass would not be enough.
  struct Case {
    std::string name;
    std::vector<PlanClip> clips;
    std::vector<PlanClip> merged;
  } cases[] = {
      {"apart", {{0, 5, {"a"}}, {10, 15, {"b"}}}, {{0, 5, {"a"}}, {10, 15, {"b"}}}},
      {"overlap", {{18, 24, {"a"}}, {21.5, 27.5, {"b"}}}, {{18, 27.5, {"a", "b"}}}},
      {"touch", {{0, 5, {"a"}}, {5, 9, {"b"}}}, {{0, 9, {"a", "b"}}}},
      {"later first", {{30, 35, {"c"}}, {21.5, 27.5, {"b"}}, {18, 24, {"a"}}}, {{30, 35, {"c"}}, {18, 27.5, {"b", "a"}}}},
      {"bridge", {{0, 5, {"a"}}, {10, 15, {"b"}}, {4, 11, {"c"}}}, {{0, 15, {"a", "b", "c"}}}},
      {"inside", {{0, 15, {"a"}}, {3, 6, {"b"}}, {20, 25, {"c"}}}, {{0, 15, {"a", "b"}}, {20, 25, {"c"}}}},
  };
  for (const auto& k : cases) {
    // The 60 s source is longer than any clip here, so nothing is shortened. With these settings
    // the plan has neither title nor blends, which lets its length be compared with the plain sum
    // of the clips.
    const MontagePlan plan = trovik::montage::plan_montage(k.clips, MontageSettings{}, SourceFacts{1280, 720, 30.0, 60.0, true});
    ASSERT_EQ(plan.merged.size(), k.merged.size()) << k.name;
    ASSERT_EQ(plan.clips.size(), k.merged.size()) << k.name;
    ASSERT_EQ(plan.parts.parts.size(), k.merged.size()) << k.name;
    double footage = 0.0;
    for (std::size_t i = 0; i < k.merged.size(); ++i) {
      EXPECT_EQ(plan.merged[i].start, k.merged[i].start) << k.name;
      EXPECT_EQ(plan.merged[i].end, k.merged[i].end) << k.name;
      EXPECT_EQ(plan.merged[i].ids, k.merged[i].ids) << k.name;
      // The plan holds the merged clips twice, with their ids and as bare windows for rendering.
      // The two lists must match entry by entry.
      EXPECT_EQ(plan.clips[i], ClipWindow(k.merged[i].start, k.merged[i].end)) << k.name;
      footage += k.merged[i].end - k.merged[i].start;
    }
    EXPECT_NEAR(plan.planned_seconds, footage, 1e-9) << k.name;
    // Merging what is merged changes nothing: the job layer's record and the render agree.
    const auto again = trovik::montage::merge_overlapping(plan.merged);
    ASSERT_EQ(again.size(), plan.merged.size()) << k.name;
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].ids, plan.merged[i].ids) << k.name;
  }
  // The moments a clip shows follow their ids through a merge.
  using trovik::montage::ClipMoment;
  // Three clips in the order c, b, a, where b and a overlap, so their moments must end up together
  // in the second entry.
  const auto merged = trovik::montage::merge_overlapping(
      {{30, 35, {"c"}, {ClipMoment{32, "knock", std::nullopt}}},
       {21.5, 27.5, {"b"}, {ClipMoment{25, "elimination", std::string("fight-001")}}},
       {18, 24, {"a"}, {ClipMoment{20, "knock", std::string("fight-001")}}}});
  ASSERT_EQ(merged.size(), 2u);
  ASSERT_EQ(merged[1].moments.size(), 2u);
  EXPECT_EQ(merged[1].ids, (std::vector<std::string>{"b", "a"}));
  // Moments are appended clip by clip, like the ids, and are not sorted by time: b's moment at 25
  // comes before a's at 20.
  EXPECT_EQ(merged[1].moments[0].time, 25);
  EXPECT_EQ(merged[1].moments[1].reason, "knock");
}

// A clip that merely ends too late is shortened, but one that starts past the end has no footage
// left, so planning fails instead of dropping it silently.
TEST(MontagePlan, ClipStartingAfterTheVideoEndsIsRefused) {
  try {
    // The second clip starts at 20.0, just 0.01 s after the end of the video.
    renderer(MontageSettings{}, true, {1280, 720, 30.0}, {{1.0, 4.0}, {20.0, 23.0}}, 19.99);
    FAIL() << "planned a clip past the end";
  } catch (const trovik::core::EngineError& e) {
    // Clips are numbered from 1 in the message, in the order they were given.
    EXPECT_STREQ(e.what(), "Clip 2 starts after the end of the source video.");
  }
}

// A part becomes the current one when its blend begins, not when the blend ends: the title lasts 1
// s, yet the first clip is reported from 0.5 s. The title is left out of the clip numbers.
TEST(MontagePlan, PhaseFollowsThePartBeingEncoded) {
  MontageSettings s;
  s.title_text = "GG";
  s.title_seconds = 1.0;
  s.transition = "crossfade";
  s.transition_ms = 500;
  auto r = renderer(s, true, {1280, 720, 30.0}, {{0.0, 3.0}, {5.0, 8.0}});
  const RenderPlan& plan = r.plan.parts;  // parts start at 0, 0.5 and 3.0
  struct Case {
    double seconds;
    const char* phase;
  } cases[] = {{0.0, "Rendering title"},        {0.49, "Rendering title"},     {0.5, "Rendering clip 1/2"},
               {2.99, "Rendering clip 1/2"},    {3.0, "Rendering clip 2/2"},   {99.0, "Rendering clip 2/2"}};
  // A time beyond the end, such as 99 s, stays on the last clip, so progress that overshoots still
  // has a valid phase.
  for (const auto& c : cases) EXPECT_EQ(montage::phase_at(r.plan, plan, c.seconds), c.phase) << c.seconds;
}

// Offsets for clips of 2, 4 and 3 s with 0.5 s blends: the first blend starts at 2 - 0.5 = 1.5,
// the second at 1.5 + 4 - 0.5 = 5.0, and the total is 5.0 + 3 = 8.0.
TEST(MontageGraph, CrossfadedClipsWithoutAudio) {
  MontageSettings s;
  s.transition = "crossfade";
  s.transition_ms = 500;
  // Differs from the 25 fps source, so the expected counts of 60, 120 and 90 frames show that
  // frames are counted at the output's rate.
  s.fps = 30;
  auto r = renderer(s, false, {1280, 720, 25.0}, {{0.0, 2.0}, {10.0, 14.0}, {20.0, 23.0}});
  const RenderPlan& plan = r.plan.parts;
  const std::string chain = "scale=1280:720,fps=30,format=yuv420p,setsar=1";
  std::string graph = clip_video(0, chain, "2.000", 60, 0) + ";" + clip_video(1, chain, "4.000", 120, 1) + ";" +
                      clip_video(2, chain, "3.000", 90, 2) +
                      ";[v0][v1]xfade=transition=fade:duration=0.500000:offset=1.500000[vx1]"
                      ";[vx1][v2]xfade=transition=fade:duration=0.500000:offset=5.000000[vout]";
  // Without sound there is no audio graph at all, so the command below maps just [vout] and has no
  // audio inputs.
  EXPECT_EQ(r.commands._audio_graph(plan, ""), "");
  EXPECT_EQ(r.commands._render_command(plan, "libx264", std::nullopt, ""),
            concat(concat(concat(concat(START, video_input("0.000", "2.033")), video_input("10.000", "4.033")),
                          video_input("20.000", "3.033")),
                   {"-filter_complex", graph, "-map", "[vout]", "-t", "8.000000"}));
  // Hardware decoding belongs to the nvenc attempt alone.
  Args nvenc = r.commands._render_command(plan, "nvenc", std::nullopt, "");
  // One per clip: it is an input option and has to be repeated for each -i.
  EXPECT_EQ(std::count(nvenc.begin(), nvenc.end(), "-hwaccel"), 3);
  // The option and its single value stand directly before -an, and so ahead of the -i they must
  // apply to.
  EXPECT_EQ(*(std::find(nvenc.begin(), nvenc.end(), "-hwaccel") + 2), "-an");
}

TEST(MontageGraph, TitleCardCutsAndDippedBlends) {
  MontageSettings s;
  s.title_text = "GG";
  s.title_seconds = 1.0;
  auto r = renderer(s, true, {1280, 720, 30.0}, {{0.0, 3.0}});
  const RenderPlan& plan = r.plan.parts;
  // The apostrophe in the folder's name has to survive the escaping of filter paths, which the
  // expected graph shows in full. The file need not exist, as the graph is only text.
  std::string video = r.commands._video_graph(plan, fs::path("/jobs/it's/.m.title.ass"));
  // The title's picture is generated by the color source and takes no input. The clip is therefore
  // part 1 but still reads from input 0.
  EXPECT_EQ(video,
            "color=c=black:s=1280x720:r=30:d=1.000,ass=filename=/jobs/it\\\\\\'s/.m.title.ass,fps=30,"
            "format=yuv420p,setsar=1,tpad=stop_mode=clone:stop_duration=1.000,trim=end_frame=30,setpts=PTS-STARTPTS[v0];" +
                clip_video(0, "scale=1280:720,fps=30,format=yuv420p,setsar=1", "3.000", 90, 1) +
                ";[v0][v1]concat=n=2:v=1:a=0[vout]");
  // On its own the audio graph counts its inputs from 0. Lengths are exact sample counts, 48000
  // for the 1 s title and 144000 for the 3 s clip. Padding before trimming makes a short audio
  // track fill its place, so sound and picture stay in step at the joins.
  EXPECT_EQ(r.commands._audio_graph(plan, ""),
            "anullsrc=r=48000:cl=stereo,atrim=end_sample=48000," + AUDIO_FORMAT +
                "[a0];[0:a]aresample=48000:async=1:first_pts=0," + AUDIO_FORMAT +
                ",apad=whole_len=144000,atrim=end_sample=144000,asetpts=PTS-STARTPTS[a1];"
                "[a0][a1]concat=n=2:v=0:a=1[game];[game]anull[aout]");
  // In the render the audio inputs follow the pictures' inputs.
  Args command = r.commands._render_command(plan, "libx264", std::nullopt, "");
  // Skips the six arguments of START and takes the next sixteen: nine for the picture input and
  // seven for the sound input. The sound is read for exactly 3.000 s, without the extra frame the
  // pictures get.
  EXPECT_EQ(Args(command.begin() + 6, command.begin() + 22),
            concat(video_input("0.000", "3.033"), {"-ss", "0.000", "-t", "3.000", "-vn", "-i", "/videos/match.mp4"}));
  // The clip's picture is input 0, so its sound has moved to input 1. If the graph kept the
  // numbering from 0, it would ask for audio from an input opened with -an.
  EXPECT_NE(graph_of_command(command).find("[1:a]aresample"), std::string::npos);

  // A blend lasts whole frames (7 at 30 fps for 250 ms), and the audio's blend exactly as many
  // samples: 7 / 30 s is 11200 samples at 48 kHz.
  s.transition = "dip-black";
  // At 30 fps this is 7.5 frames, which becomes 7, or 0.233333 s. The blend starts at 1 - 0.233333
  // = 0.766667.
  s.transition_ms = 250;
  auto dipped = renderer(s, true, {1280, 720, 30.0}, {{0.0, 3.0}});
  const RenderPlan& blended = dipped.plan.parts;
  video = dipped.commands._video_graph(blended, fs::path("/t/x.ass"));
  EXPECT_NE(video.find("[v0][v1]xfade=transition=fadeblack:duration=0.233333:offset=0.766667[vout]"), std::string::npos)
      << video;
  EXPECT_NE(dipped.commands._audio_graph(blended, "").find("[a0][a1]acrossfade=ns=11200[game]"), std::string::npos);
}

// Ducking needs the game's sound as the key that lowers the music. In the silent case it is
// switched on but has no effect, and the music goes straight to the loudness step.
TEST(MontageGraph, MusicByAudioAndDuckingAndTheLoudnessStepLast) {
  struct Case {
    bool has_audio;
    bool duck;
    // Written into the graph with one decimal, so -3.25 appears as -3.2.
    double gain;
    std::string tail;
  } cases[] = {
      {true, true, -12.0,
       "[1:a]volume=-12.0dB," + AUDIO_FORMAT +
           ",atrim=end_sample=144000[music];[game]asplit=2[game_mix][game_key];"
           "[music][game_key]sidechaincompress=threshold=0.03:ratio=6:attack=30:release=500[ducked];"
           "[game_mix][ducked]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[mixed];[mixed]LOUD[aout]"},
      {true, false, 0.0,
       "[1:a]volume=0.0dB," + AUDIO_FORMAT +
           ",atrim=end_sample=144000[music];"
           "[game][music]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[mixed];[mixed]LOUD[aout]"},
      {false, true, -3.25, "[1:a]volume=-3.2dB," + AUDIO_FORMAT + ",atrim=end_sample=144000[music];[music]LOUD[aout]"},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.music_path = "/music/bed.mp3";
    s.music_duck = c.duck;
    s.music_gain_db = c.gain;
    auto r = renderer(s, c.has_audio, {1280, 720, 30.0}, {{0.0, 3.0}});
    const RenderPlan& plan = r.plan.parts;
    // "LOUD" stands for the loudness filter's text, which the graph inserts as it is. It comes
    // after the mix, so it works on the combined sound and not on a single source.
    std::string graph = r.commands._audio_graph(plan, "LOUD");
    // The subtraction on the next line is unsigned and would wrap around if the graph were shorter
    // than the expected tail.
    ASSERT_GE(graph.size(), c.tail.size());
    EXPECT_EQ(graph.substr(graph.size() - c.tail.size()), c.tail) << c.has_audio << c.duck;
    Args command = r.commands._render_command(plan, "libx264", std::nullopt, "LOUD");
    auto loop = std::find(command.begin(), command.end(), "-stream_loop");
    ASSERT_NE(loop, command.end());
    // Looping is an input option and must come before the music's -i. With -1 the file repeats
    // without end, so the atrim in the graph is what stops the bed at the montage's length.
    EXPECT_EQ(Args(loop, loop + 4), (Args{"-stream_loop", "-1", "-i", "/music/bed.mp3"}));
    EXPECT_EQ(Args(command.end() - 6, command.end()), (Args{"-map", "[vout]", "-map", "[aout]", "-t", "3.000000"}));
  }
}

// The measuring pass reads sound alone and throws its output away. It runs at log level info
// because ebur128 reports its summary there, while framelog=verbose keeps the per-frame lines out
// of that log.
TEST(MontageLoudness, MeasureCommand) {
  MontageSettings s;
  auto r = renderer(s, true, {1280, 720, 30.0}, {{2.0, 5.0}});
  Args measure = r.commands._measure_command(r.plan.parts, "STEP");
  EXPECT_EQ(Args(measure.begin(), measure.begin() + 14),
            (Args{"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "info", "-ss", "2.000", "-t", "3.000", "-vn",
                  "-i", "/videos/match.mp4", "-filter_complex"}));
  // The meter comes after the given step, so it measures the sound as that step leaves it.
  EXPECT_NE(measure[14].find("[game]STEP,ebur128=framelog=verbose[aout]"), std::string::npos) << measure[14];
  EXPECT_EQ(Args(measure.begin() + 15, measure.end()),
            (Args{"-map", "[aout]", "-t", "3.000", "-f", "null", "-progress", "pipe:1", "-nostats", "-"}));

}

TEST(MontageTitleText, UnitsEscapingAndFilterPaths) {
  struct UnitCase {
    std::string text;
    // The flag says whether a space stood before the unit. A run of blanks, tabs or line breaks
    // counts as one space, and the first unit has none. Latin and Devanagari words stay whole,
    // while Chinese and Japanese characters become separate units where a line may break.
    std::vector<std::pair<std::string, bool>> units;
  } unit_cases[] = {
      {"Clutch  1v4\tGG", {{"Clutch", false}, {"1v4", true}, {"GG", true}}},
      {"最强小队", {{"最", false}, {"强", false}, {"小", false}, {"队", false}}},
      {"GG最强 win", {{"GG", false}, {"最", false}, {"强", false}, {"win", true}}},
      {"ナイス キル!", {{"ナ", false}, {"イ", false}, {"ス", false}, {"キ", true}, {"ル", false}, {"!", false}}},
      {"क्षत्रिय की", {{"क्षत्रिय", false}, {"की", true}}},
      {"A\x01" "B\n\nC", {{"AB", false}, {"C", true}}},
  };
  // The control character in the last case is dropped, joining A and B. Its literal is written in
  // two pieces because B is a hex digit and would otherwise be read as part of the escape.
  for (const auto& c : unit_cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& u : montage::_title_units(c.text)) got.emplace_back(u.text, u.space_before);
    EXPECT_EQ(got, c.units) << c.text;
  }

  // Braces open an override block in ASS, so a title containing them would lose text unless they
  // are escaped.
  EXPECT_EQ(montage::_ass_text("GG {ez}"), R"(GG \{ez\})");
  // Bytes are inserted between the backslash and the N, because ASS would read the plain pair as a
  // line break.
  EXPECT_EQ(montage::_ass_text(R"(a\Nb)"), "a\\\xE2\x81\xA0Nb");

  struct PathCase {
    // ffmpeg unescapes a filter argument twice, first as part of the graph and then as an option's
    // value. A comma matters only to the graph and gets one backslash. A colon matters only to the
    // option, whose backslash is escaped again, giving two. A quote matters to both and gets
    // three, and a backslash becomes four.
    std::string path, escaped;
  } path_cases[] = {
      {"/work/a.ass", "/work/a.ass"},
      {"/work/it's/a.ass", R"(/work/it\\\'s/a.ass)"},
      {"/work/a:b/a.ass", R"(/work/a\\:b/a.ass)"},
      {"/work/a,b;c[d]/a.ass", R"(/work/a\,b\;c\[d\]/a.ass)"},
      {R"(C:\dir\a.ass)", R"(C\\:\\\\dir\\\\a.ass)"},
  };
  for (const auto& c : path_cases) EXPECT_EQ(montage::_filter_path(c.path), c.escaped) << c.path;
}

TEST(MontageTitleText, LayoutWrapsThenShrinks) {
  // Builds n units named w0, w1 and so on. Their widths are passed to the layout as a parallel
  // list, so both must have the same length.
  auto units = [](size_t n, bool spaces) {
    std::vector<montage::TitleUnit> out;
    for (size_t i = 0; i < n; ++i) out.push_back({"w" + std::to_string(i), spaces && i > 0});
    return out;
  };
  // Ten 2-em words in a portrait frame: the full size (7 % of 1920) in four balanced lines.
  auto wrapped = montage::_layout_title(units(10, true), std::vector<double>(10, 2.0), 1080, 1920);
  // 7 % of 1920 is 134.4. At 134 a word takes 268 of the 972 usable pixels, so at most three fit
  // on a line and ten words need four lines.
  EXPECT_EQ(wrapped.font_size, 134);
  ASSERT_EQ(wrapped.lines.size(), 4u);
  EXPECT_EQ(wrapped.lines, (std::vector<std::string>{"w0 w1", "w2 w3", "w4 w5 w6", "w7 w8 w9"}));
  // One 30-em word in 1280x720 cannot wrap: it shrinks until it fits 90 % of the width.
  auto shrunk = montage::_layout_title(units(1, false), {30.0}, 1280, 720);
  // At 36 the word takes 30 x 36 = 1080 pixels, within the 1152 that are 90 % of the width.
  EXPECT_EQ(shrunk.font_size, 36);
  EXPECT_EQ(shrunk.lines, (std::vector<std::string>{"w0"}));
  // Characters without spaces break anywhere and join without spaces.
  auto cjk = montage::_layout_title(units(30, false), std::vector<double>(30, 1.0), 1080, 1920);
  ASSERT_GE(cjk.lines.size(), 2u);
  // The units carry no space flag, so joining them must not add one.
  EXPECT_EQ(cjk.lines[0].find(' '), std::string::npos);
  for (const auto* layout : {&wrapped, &shrunk, &cjk}) EXPECT_GE(layout->font_size, 8);
  std::string script = montage::_title_script(wrapped, 1080, 1920, 2.0);
  // The script's coordinates equal the montage's pixels, so font size and position need no
  // conversion. WrapStyle 2 turns off automatic wrapping, which leaves the layout's own breaks as
  // the only ones.
  EXPECT_NE(script.find("PlayResX: 1080\nPlayResY: 1920\nWrapStyle: 2"), std::string::npos);
  EXPECT_NE(script.find("Style: Title,Noto Sans,134,"), std::string::npos);
  // The text is placed at the frame's centre, with the lines joined by \N in a single event. The
  // event lasts a second longer than the 2 s title, so the text does not vanish before the part
  // ends; the graph trims the picture to length.
  EXPECT_NE(script.find("Dialogue: 0,0:00:00.00,0:00:03.00,Title,,0,0,0,,{\\pos(540,960)}w0 w1\\Nw2 w3\\Nw4 w5 w6\\Nw7 w8 w9\n"),
            std::string::npos)
      << script;
}

TEST(MontageRendererSetup, WindowsSummaryAndTemporaryNames) {
  MontageSettings s;
  s.aspect = "9:16";
  s.transition = "crossfade";
  s.music_path = "/music/bed.mp3";
  auto r = renderer(s, true, {1280, 720, 30.0}, {{5.0, 5.02}, {-1.0, 2.0}, {3.0, 9.0}});
  // Bare windows are tidied but not merged: 5.0 to 5.1 stays separate although it lies inside 3.0
  // to 9.0, and the order is kept. A clip that is too short is stretched to 0.1 s, and a negative
  // start is moved to 0.
  EXPECT_EQ(r.plan.clips, (std::vector<ClipWindow>{{5.0, 5.1}, {0.0, 2.0}, {3.0, 9.0}}));
  montage::MontageRenderer fresh(r.plan, "/videos/match.mp4", "/jobs/j1/bgmi-kill-montage.mp4", nullptr, nullptr,
                                 never_cancelled, environment);
  // Before any encode has been tried, the renderer names the first entry of the ladder.
  EXPECT_EQ(fresh.encoder(), "nvenc");
  EXPECT_EQ(montage::plan_summary(r.plan), "Rendered 3 clips at 1080x1920 with original audio, crossfade transitions, music.");
  // The temporary file lies beside the output as a hidden file. The output's extension is dropped
  // and the given suffix put in its place.
  EXPECT_EQ(montage::_temp_path("/jobs/j1/bgmi-kill-montage.mp4", "render.mp4"),
            fs::path("/jobs/j1/.bgmi-kill-montage.render.mp4"));

  MontageSettings plain;
  plain.transition = "crossfade";
  // A crossfade of zero length is the same as a cut, so the summary below does not mention it.
  plain.transition_ms = 0;
  EXPECT_EQ(montage::plan_summary(renderer(plain, false, {641, 361, 30.0}).plan),
            "Rendered 1 clips at 640x360 with no audio track.");
}

TEST(MontageRendererSetup, EmptyClipListFailsBeforeAnyProbe) {
  trovik::testing::FakeFfmpeg no_programs(false);
  no_programs.only_fake_on_path();  // a probe would fail to start ffprobe instead
  trovik::core::CancelEvent cancel;
  try {
    // Neither the video nor a working probe exists, so getting the message about clips shows that
    // the empty list is checked first.
    montage::render_montage("/no/such/video.mp4", "/tmp/out.mp4", std::vector<ClipWindow>{}, nullptr, cancel, environment);
    FAIL() << "rendered without clips";
  } catch (const trovik::core::EngineError& e) {
    EXPECT_STREQ(e.what(), "At least one clip is required for montage export.");
  }
}

TEST(MontageDraft, SmallFramingFastestEncoderAndItsName) {
  struct Case {
    const char* aspect;
    // Just the end of the chain, because the stack's beginning is the same as at full size apart
    // from its labels.
    std::string chain_end;  // the framing's tail and the rate step
  } cases[] = {
      {"source", "scale=640:360,fps=30,format=yuv420p,setsar=1"},
      // The crop's own scale to 1080x1920 gives way to the draft's size.
      {"9:16", "crop=iw*0.64:ih*1:iw*0.18:ih*0,scale=360:316,pad=360:640:(ow-iw)/2:(oh-ih)/2,fps=30,format=yuv420p,setsar=1"},
      // The stack is built at the draft's size, not at 1080x1920 and scaled again.
      {"9:16-stack", "scale=360:106[stack_top0];[stack_action0]crop=w=min(iw\\,ih*0.5*0.674157):h=min(ih*0.5\\,"
                     "iw/0.674157):x=(iw-ow)/2:y=ih*0.5-oh,scale=360:534[stack_bottom0];[stack_top0][stack_bottom0]"
                     "vstack=inputs=2,fps=30,format=yuv420p,setsar=1"},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.aspect = c.aspect;
    s.draft = true;
    auto r = renderer(s, true, {1920, 1080, 30.0});
    std::string chain =
        montage::_frame_chain(s, r.plan.output.width, r.plan.output.height, r.plan.output.fps, 1920, 1080, "0");
    ASSERT_GE(chain.size(), c.chain_end.size()) << c.aspect;
    EXPECT_EQ(chain.substr(chain.size() - c.chain_end.size()), c.chain_end) << c.aspect;
    // A matching tail could still hide a scaling to full size earlier in the chain, which would
    // cost the time a draft is meant to save.
    EXPECT_EQ(chain.find("scale=1080:"), std::string::npos) << c.aspect << ": " << chain;
    Args args = r.commands._output_args(true, "libx264");
    // Draft mode overrides the preset and the quality setting: the same encoder otherwise uses the
    // medium preset.
    EXPECT_EQ(Args(args.begin(), args.begin() + 6), (Args{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30"}));
    EXPECT_NE(montage::plan_summary(r.plan).find("Rendered a draft of 1 clips at "), std::string::npos)
        << montage::plan_summary(r.plan);
    // The draft decoder skips the loop filter: a draft's pictures are small anyway.
    EXPECT_TRUE(has_arg(r.commands._render_command(r.plan.parts, "libx264", std::nullopt, ""), "-skip_loop_filter"));
  }
  // The counterpart to the draft: a full render must keep the loop filter, as skipping it lowers
  // the picture quality.
  auto full = renderer(MontageSettings{}, true);
  EXPECT_FALSE(has_arg(full.commands._render_command(full.plan.parts, "libx264", std::nullopt, ""), "-skip_loop_filter"));
}

// A long montage is encoded in batches that are joined afterwards without encoding again, so a
// frame missed or encoded twice at a seam would stay in the result. Neighbouring batches share the
// part they meet in, which lets the seam lie inside a clip and away from the blends at its ends.
TEST(MontageBatches, MeetOutsideEveryBlendAndCoverEachFrameOnce) {
  struct Case {
    const char* name;
    std::string transition;
    int clips;
    bool title;
    bool draft = false;
  } cases[] = {
      {"crossfades", "crossfade", 20, true},
      {"cuts", "cut", 17, false},
      {"one batch", "crossfade", static_cast<int>(montage::BATCH_PARTS) - 1, true},
      {"hundred", "dip-black", 100, false},
      // A draft's halves are encoded side by side.
      {"draft halves", "crossfade", 6, true, true},
      {"draft halves of cuts", "cut", 2, false, true},
      {"draft of one clip", "crossfade", 1, true, true},
      {"long draft", "crossfade", 20, true, true},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.draft = c.draft;
    s.transition = c.transition;
    s.transition_ms = 400;
    if (c.title) s.title_text = "GG";
    std::vector<ClipWindow> clips;
    // Windows start 3 s apart and last 1.5 to 1.8 s, so none touch. The varying lengths keep the
    // seams from falling at regular distances.
    for (int k = 0; k < c.clips; ++k) clips.emplace_back(k * 3.0, k * 3.0 + 1.5 + 0.1 * (k % 4));
    auto r = renderer(s, true, {1920, 1080, 30.0}, clips);
    const RenderPlan& plan = r.plan.parts;
    const auto& batches = r.plan.batches;
    const long long total = std::llround(plan.total * 30.0);
    // As the meeting part belongs to two batches, each further batch adds BATCH_PARTS - 1 new
    // parts. If the limit were 5, nine parts would give 1 + 7 / 4 = 2 batches: parts 1 to 5 and 5
    // to 9. The "one batch" case has exactly BATCH_PARTS parts, title included, and must not be
    // split. A short draft is halved only with two clips or more.
    size_t expected = plan.parts.size() <= montage::BATCH_PARTS
                          ? (c.draft && c.clips >= 2 ? 2 : 1)
                          : 1 + (plan.parts.size() - 2) / (montage::BATCH_PARTS - 1);
    EXPECT_EQ(batches.size(), expected) << c.name;
    if (c.draft && batches.size() == 2) {
      // Both halves decode about as much: the first decodes half of the clip they meet in, the
      // second all of it (up to the cut, only to drop it).
      auto decoded = [](const montage::RenderBatch& b, bool ends_in_middle) {
        double seconds = 0.0;
        // The title is left out of the sum because it is generated, not decoded.
        for (size_t i = 0; i < b.plan.parts.size(); ++i)
          if (!b.plan.parts[i].title)
            seconds += b.plan.parts[i].length * (ends_in_middle && i + 1 == b.plan.parts.size() ? 0.5 : 1.0);
        return seconds;
      };
      EXPECT_LE(std::abs(decoded(batches[0], true) - decoded(batches[1], false)), 1.0) << c.name;
    }
    // The frame at which the next batch has to start. Following it from 0 to the total shows that
    // the batches cover the montage without gaps or repeats.
    long long next = 0;
    for (const auto& b : batches) {
      // The start is a time in the whole montage, while first_frame and end_frame count within the
      // batch's own plan. Rounding to frames makes the comparison exact.
      long long from = std::llround(b.start * 30.0);
      EXPECT_EQ(from, next) << c.name << ": a gap or an overlap between batches";
      ASSERT_FALSE(b.plan.parts.empty());
      EXPECT_LE(b.plan.parts.size(), montage::BATCH_PARTS) << c.name;
      // The part it would blend with is not in this batch, so a fade here would have nothing to
      // fade from.
      EXPECT_EQ(b.plan.parts.front().fade, 0.0) << c.name;
      EXPECT_GT(b.end_frame, b.first_frame) << c.name;
      // The batch's plan may be longer than what is kept of it, but it must supply every frame up
      // to end_frame.
      EXPECT_LE(b.end_frame, std::llround(b.plan.total * 30.0)) << c.name;
      // No blend of the montage is cut by where the batch starts.
      for (const auto& part : plan.parts) {
        // The comparison below is strict, so a batch may start on the first frame of a blend or
        // right after its last. With plain cuts the range is empty and cannot fail.
        long long blend_from = std::llround(part.offset * 30.0), blend_to = std::llround((part.offset + part.fade) * 30.0);
        EXPECT_FALSE(from > blend_from && from < blend_to) << c.name << ": batch starts inside a blend at " << from;
      }
      next = from + (b.end_frame - b.first_frame);
    }
    // Together with the check at each start, this catches a last batch that stops short of the
    // montage's end or runs past it.
    EXPECT_EQ(next, total) << c.name;
  }
}

TEST(MontageBatches, CommandsOfTheBatchedRender) {
  MontageSettings s;
  s.transition = "crossfade";
  s.music_path = "/music/bed.mp3";
  auto r = renderer(s, true, {1280, 720, 30.0}, {{0.0, 2.0}, {5.0, 7.0}});
  const RenderPlan& plan = r.plan.parts;
  // Frames 10 up to but not including 50, so 40 frames. A segment carries pictures only: sound is
  // encoded once for the whole montage by the audio command.
  Args segment = r.commands._segment_command(plan, "libx264", std::nullopt, 10, 50);
  EXPECT_FALSE(has_arg(segment, "-vn"));
  EXPECT_FALSE(has_arg(segment, "/music/bed.mp3"));
  // The clips are joined under the label vjoin first, so the trim counts frames of the joined
  // picture and not of a single clip.
  EXPECT_NE(graph_of_command(segment).find("[vjoin];[vjoin]trim=start_frame=10:end_frame=50,setpts=PTS-STARTPTS[vout]"),
            std::string::npos)
      << graph_of_command(segment);
  // Nothing follows the map, not even a -t with the montage's length: the trim already sets where
  // the segment ends.
  EXPECT_EQ(Args(segment.end() - 2, segment.end()), (Args{"-map", "[vout]"}));

  Args audio = r.commands._audio_command(plan, "", "/jobs/j1/.m.audio.m4a");
  // -an marks the picture inputs, so its absence shows that the audio command opens none.
  EXPECT_FALSE(has_arg(audio, "-an"));
  EXPECT_TRUE(has_arg(audio, "/music/bed.mp3"));
  // The two clips' sounds are inputs 0 and 1, so the music is input 2.
  EXPECT_NE(graph_of_command(audio).find("[2:a]volume="), std::string::npos) << graph_of_command(audio);
  EXPECT_EQ(audio.back(), "/jobs/j1/.m.audio.m4a");

  // Streams are copied, so joining costs no quality. The pictures come from the list and the sound
  // from the second input. Without -safe 0 ffmpeg's concat demuxer refuses file names that begin
  // with a dot, as the batch files' names do.
  EXPECT_EQ(montage::_join_command("/a/list.txt", fs::path("/a/audio.m4a"), "/a/out.mp4"),
            concat(START, {"-f", "concat", "-safe", "0", "-i", "/a/list.txt", "-i", "/a/audio.m4a", "-map", "0:v",
                           "-map", "1:a", "-c", "copy", "-movflags", "+faststart", "/a/out.mp4"}));
}

// The concat list names its parts by file name alone (they lie beside it), so the folder's path,
// whatever it holds, never reaches the demuxer's line-by-line parser; each name is quoted.
TEST(MontageCommands, ConcatListNamesItsPartsQuoted) {
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {".m.video-0.mp4", "'.m.video-0.mp4'"},
      {"it's.mp4", R"('it'\''s.mp4')"},
      {"''", R"(''\'''\''')"},
      {"a b\t#c\\d\"e$f", "'a b\t#c\\d\"e$f'"},
  };
  // Inside single quotes just the quote itself is special: it is written by closing the quotes,
  // adding an escaped quote and opening them again. Backslashes, dollar signs, tabs and hashes
  // pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(montage::_concat_quoted(c.name), c.quoted) << c.name;
  // Quoting cannot help with a line break, as the list is read line by line, so such a name is
  // refused with an error.
  for (const char* name : {"a\nb.mp4", "a\rb.mp4"}) EXPECT_THROW(montage::_concat_quoted(name), trovik::core::EngineError);

  // The folder here contains a quote and a line break. Quoting the full path would throw, so
  // getting a list at all shows that only the file name is used.
  EXPECT_EQ(montage::_concat_list({"/work root/it's\nhere/.m.video-0.mp4", "/work root/it's\nhere/.m.video-1.mp4"}),
            "ffconcat version 1.0\nfile '.m.video-0.mp4'\nfile '.m.video-1.mp4'\n");
}
