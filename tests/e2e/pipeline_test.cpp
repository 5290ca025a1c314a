// The whole analysis on generated gameplay clips with real ffmpeg and the default detector model:
// events found where the ground truth puts them, distractors left out, the document's shape and
// counters, the progress plan, failures in their order, and cancellation at every stage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "app/services/bgmi_highlights/pipeline_internal.hpp"
#include "tests/fixtures/fake_ffmpeg.hpp"
#include "tests/fixtures/progress_recorder.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"
#include "tools/gameplay/lying_container.hpp"

using namespace trovik::gameplay;
using trovik::bgmi::analyze_bgmi_video;
using trovik::core::CancelEvent;
using trovik::core::EngineError;
using trovik::core::Json;
using trovik::testing::child_processes;
using trovik::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

// A reported time is a verification frame's time: 0.25 s apart, and ffmpeg's rate filter puts
// a frame on the nearest tick, so the event may show one tick later or half a tick earlier.
constexpr double TIME_TOLERANCE = 0.3;

using Report = trovik::testing::ProgressReport;
using Recorder = trovik::testing::ProgressRecorder;

// The default detector model. The tests for a missing model pass a path of their own instead.
std::string model_path() { return (trovik::testing::repo_root() / "public/models/bgmi-killfeed.onnx").string(); }

// Returns only the clip's path. The ground truth is written along with it, and truth_of finds it
// again from that path, so the clip has to be made here first.
fs::path make_clip(const ScratchDir& dir, const std::string& name, ClipOptions options, const Scenario& scenario) {
  return make_gameplay_clip(dir / name, options, scenario).clip;
}

Json truth_of(const fs::path& clip) {
  return Json::parse(trovik::testing::read_text(truth_path_for(clip)));
}

// The names come in the object's own order, so comparing them with a list checks the order as well
// as the set. The expected "duration", "fps", "width" is not alphabetical: the document has to
// keep its keys as they were inserted.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Turns the outcome into text that a test can compare. A call that throws nothing gives "(no
// error)", which differs from any expected message, and an exception of another type passes
// through and fails the test.
std::string engine_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no error)";
}

// The events the analysis should report: every truth event, except one that follows an
// event of the same reason by less than 3 s (the two sightings merge into one candidate).
std::vector<std::pair<double, std::string>> expected_events(const Json& truth) {
  std::vector<std::pair<double, std::string>> out;
  for (const auto& e : truth["events"]) {
    const double t = e["time"].get<double>();
    const std::string reason = e["reason"].get<std::string>();
    // An event is measured against the kept ones only, not against those already merged. Knocks at
    // 1.6 and 3.7 are 2.1 s apart, so the second is dropped; a knock at 5.0 would still be kept,
    // being 3.4 s from 1.6. A different reason does not merge, however close.
    const bool merged = std::any_of(out.begin(), out.end(), [&](const auto& kept) {
      return kept.second == reason && std::abs(kept.first - t) < 3.0;
    });
    if (!merged) out.emplace_back(t, reason);
  }
  return out;
}

// Each expected event is reported once with its reason, and nothing else is reported.
void expect_events(const Json& doc, const Json& truth) {
  const auto expected = expected_events(truth);
  const Json& candidates = doc["candidates"];
  // The loop below indexes both lists with the same i, so the sizes must agree first. A failed
  // ASSERT leaves only this helper, not the test that called it, which therefore has to guard its
  // own indexing.
  ASSERT_EQ(candidates.size(), expected.size()) << doc["candidates"].dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event at " + std::to_string(expected[i].first));
    // Candidates are paired with events by position, so the truth has to list its events in time
    // order, as the candidates are.
    EXPECT_NEAR(candidates[i]["time"].get<double>(), expected[i].first, TIME_TOLERANCE);
    EXPECT_EQ(candidates[i]["reason"], expected[i].second);
    EXPECT_GE(candidates[i]["score"].get<double>(), 0.6);
  }
}

// Fits the full document only. An analysis cancelled in the audio stage or the coarse scan returns
// just duration, candidates and audio_peaks, and would fail at the first check.
void expect_document_shape(const Json& doc) {
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"duration", "fps", "width", "height", "candidates", "others",
                                                 "audio_peaks", "stats", "non_gameplay"}));
  ASSERT_TRUE(doc["non_gameplay"].is_array());
  for (const auto& stretch : doc["non_gameplay"]) {
    EXPECT_EQ(keys(stretch), (std::vector<std::string>{"start", "end"}));
    // The comparison is strict, so a stretch of no length fails.
    EXPECT_LT(stretch["start"].get<double>(), stretch["end"].get<double>());
  }
  EXPECT_TRUE(doc["duration"].is_number_float());
  EXPECT_TRUE(doc["fps"].is_number_float());
  EXPECT_TRUE(doc["width"].is_number_integer());
  EXPECT_TRUE(doc["height"].is_number_integer());
  EXPECT_EQ(keys(doc["stats"]), (std::vector<std::string>{"coarse_windows", "model_candidates",
                                                          "verified_candidates", "strong_candidates", "others"}));
  for (const auto& [name, value] : doc["stats"].items()) EXPECT_TRUE(value.is_number_integer()) << name;

  const Json& candidates = doc["candidates"];
  size_t strong = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Json& c = candidates[i];
    EXPECT_EQ(keys(c), (std::vector<std::string>{"time", "score", "reason", "evidence_count", "signals", "model",
                                                 "id", "feed", "group", "preview_time", "owner"}));
    EXPECT_EQ(c["owner"], "player");
    // A candidate may have no preview picture, and then the value is null. When there is one it
    // lies at least 0.2 s after the event; the 1e-9 only absorbs the rounding of the sum.
    if (!c["preview_time"].is_null()) {
      EXPECT_GE(c["preview_time"].get<double>(), c["time"].get<double>() + 0.2 - 1e-9) << c.dump();
    }
    char id[32];
    // Ids count from one in list order, padded to three digits: i = 0 gives event-001. They must
    // be given out after sorting, or they would not follow the times.
    std::snprintf(id, sizeof id, "event-%03zu", i + 1);
    EXPECT_EQ(c["id"], id);
    EXPECT_TRUE(c["time"].is_number_float());
    EXPECT_TRUE(c["evidence_count"].is_number_integer());
    EXPECT_EQ(c["signals"].size(), 13u);
    // The overall signal and the score are the same number, compared without tolerance.
    EXPECT_EQ(c["signals"]["overall"], c["score"]);
    EXPECT_EQ(c["signals"]["player_name"], 0.0);
    EXPECT_EQ(keys(c["model"]), (std::vector<std::string>{"killfeed_row", "headshot_banner", "knock_icon",
                                                          "mvp_screen", "damage_number"}));
    if (i > 0) {
      // Times may be equal but may not go back.
      EXPECT_GE(c["time"].get<double>(), candidates[i - 1]["time"].get<double>());
    }
    // A reported time stays 0.05 s short of the end, with 0.005 s of slack: in a 24 s clip the
    // latest that passes is 23.955.
    EXPECT_LE(c["time"].get<double>(), doc["duration"].get<double>() - 0.05 + 0.005);
    // The same threshold as the "at or above 80%" in the closing progress line. The count made
    // here is compared with the document's own below.
    if (c["score"].get<double>() >= 0.8) ++strong;
  }
  EXPECT_EQ(doc["stats"]["verified_candidates"], candidates.size());
  EXPECT_EQ(doc["stats"]["strong_candidates"], strong);
}

// The number in "... kept {n} moments for event verification."
size_t kept_moments(const Recorder& rec) {
  // The number is taken from the progress text so that it can be compared with the document's
  // counter, which reaches the caller by another way.
  const auto done = rec.of("Candidate scan complete");
  // 9999 stands for a report that is absent, repeated or worded differently. No clip here keeps
  // that many moments, so the caller's comparison fails with a visible number instead of an
  // exception.
  if (done.size() != 1 || !done[0].line) return 9999;
  std::smatch m;
  static const std::regex pattern("Checked (\\d+) BGMI windows and kept (\\d+) moments for event verification\\.");
  // The whole line has to match, and the match keeps iterators into that string, so the reports in
  // done must live until the number is read. "Checked 96 ... kept 4" yields 4.
  if (!std::regex_match(*done[0].line, m, pattern)) return 9999;
  return std::stoul(m[2].str());
}

// Called after the analysis has returned or thrown: by then each ffmpeg child must be gone,
// whether it finished or was stopped.
void expect_no_children() { EXPECT_TRUE(child_processes().empty()); }

// Two events 4 s apart on a short clip, used by the format variants and the cancellations.
Scenario two_events() {
  // The reasons differ and the times are 4.25 s apart, so the two cannot merge. The tests rely on
  // getting two seeds from this scenario, with the knock first.
  Scenario s;
  s.events = {{1.1, Reason::knock}, {5.35, Reason::elimination}};
  return s;
}

}  // namespace

// One clip is followed through the whole result and the whole progress plan. Four events are shown
// but three are expected, at 1.6, 11.1 and 20.6, so the counters for seeds and for candidates must
// differ.
TEST(AnalysisPipeline, FindsTheEventsOfAGameplayClip) {
  ScratchDir dir("pipeline");
  ClipOptions options;
  options.duration = 24.0;
  Scenario s;
  // The knock at 3.7 follows the one at 1.6 too closely: its sighting merges into the first.
  s.events = {{1.6, Reason::knock}, {3.7, Reason::knock}, {11.1, Reason::elimination}, {20.6, Reason::knock}};
  // Each distractor starts more than 3 s after the event before it: 7.0 after 3.7, and 15.0 and
  // 16.5 after 11.1. A candidate inside one is thus not a real event reported a little late.
  s.distractors = {{7.0, DistractorKind::feed_without_icon},
                   {15.0, DistractorKind::damage_without_feed},
                   {16.5, DistractorKind::lobby}};
  const fs::path clip = make_clip(dir, "match.mp4", options, s);
  const Json truth = truth_of(clip);

  Recorder rec;
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  const Json doc = analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment);
  // Checked straight after the call, before an ASSERT further down can end the test.
  expect_no_children();

  expect_document_shape(doc);
  EXPECT_EQ(doc["duration"], 24.0);
  EXPECT_EQ(doc["fps"], 30.0);
  EXPECT_EQ(doc["width"], 640);
  EXPECT_EQ(doc["height"], 360);
  expect_events(doc, truth);
  // Each card's picture: the preview shows the kill message, a frame or more after it came up
  // and before it goes.
  const auto expected = expected_events(truth);
  // Both bounds are needed: when expect_events finds the wrong number of candidates it returns to
  // this test, which goes on.
  for (size_t i = 0; i < expected.size() && i < doc["candidates"].size(); ++i) {
    const Json& c = doc["candidates"][i];
    // The exact comparison of doubles is sound here, because the expected time was read from this
    // same truth document. For the same reason the search finds an entry and the result can be
    // dereferenced.
    const Json& shown = *std::find_if(truth["events"].begin(), truth["events"].end(),
                                      [&](const Json& e) { return e["time"].get<double>() == expected[i].first; });
    ASSERT_TRUE(c["preview_time"].is_number()) << c.dump();
    // One thirtieth of a second is one frame of this clip. The picture has to be more than a frame
    // inside the message's time at both ends.
    EXPECT_GT(c["preview_time"].get<double>(), shown["time"].get<double>() + 1.0 / 30.0) << c.dump();
    EXPECT_LT(c["preview_time"].get<double>(), shown["feed_until"].get<double>() - 1.0 / 30.0) << c.dump();
  }
  // The lobby screen is a non-gameplay stretch of the result.
  for (const auto& d : truth["distractors"]) {
    if (d["kind"] != "lobby") continue;
    const double from = d["from"].get<double>(), until = d["until"].get<double>();
    // A stretch may be longer than the lobby but has to cover it, give or take 0.3 s at each end:
    // a lobby that begins at 16.5 needs a stretch that starts by 16.8.
    EXPECT_TRUE(std::any_of(doc["non_gameplay"].begin(), doc["non_gameplay"].end(), [&](const Json& s) {
      return s["start"].get<double>() <= from + 0.3 && s["end"].get<double>() >= until - 0.3;
    })) << "lobby " << from << ".." << until << ": " << doc["non_gameplay"].dump();
  }
  for (const auto& d : truth["distractors"]) {
    for (const auto& c : doc["candidates"]) {
      const double t = c["time"].get<double>();
      // The forbidden span opens half a second before the distractor does and closes with it, so
      // for one from 7.0 a time just after 6.5 already fails.
      EXPECT_FALSE(t > d["from"].get<double>() - 0.5 && t < d["until"].get<double>())
          << d["kind"] << " reported at " << t;
    }
  }
  // One window per 0.25 s: 24.0 / 0.25 = 96.
  EXPECT_EQ(doc["stats"]["coarse_windows"], 96);
  EXPECT_EQ(doc["stats"]["model_candidates"], 4);  // one seed per shown event
  // The counter in the document and the number in the progress line must tell the same story.
  EXPECT_EQ(doc["stats"]["model_candidates"], kept_moments(rec));
  ASSERT_FALSE(doc["audio_peaks"].empty());
  EXPECT_EQ(keys(doc["audio_peaks"][0]), (std::vector<std::string>{"time", "score"}));

  // The progress plan.
  rec.expect_never_down();
  // Scanning and verifying each report several times, yet each phase stands here once: the list
  // shows the order of the phases and not the number of reports.
  EXPECT_EQ(rec.phases(),
            (std::vector<std::string>{"Preparing video", "Extracting audio", "Audio ready", "Scanning BGMI regions",
                                      "Candidate scan complete", "Event model ready",
                                      "Verifying temporal BGMI events", "Ranking visual event candidates"}));
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_EQ(rec.reports[0].fraction, 0.01);
  EXPECT_EQ(rec.reports[0].line, "Video ready: 24.0s, 640x360, 30.0 FPS.");

  const auto scanning = rec.of("Scanning BGMI regions");
  ASSERT_EQ(scanning.size(), 3u);  // the opening, then after 40 and 80 of the 96 samples
  EXPECT_EQ(scanning[0].fraction, 0.2);
  ASSERT_TRUE(scanning[0].line);
  // The decoder depends on the machine, so either word is accepted while the rest of the line is
  // fixed.
  EXPECT_TRUE(std::regex_match(*scanning[0].line,
                               std::regex("Using (CPU|GPU) video sampling at 4 FPS and 640x360\\.")))
      << *scanning[0].line;
  // The scan moves the bar from 0.2 towards 0.52 by the time of the sample reached. The 40th
  // sample has index 39 and lies at 39 * 0.25 = 9.75 s, which gives 0.2 + 0.32 * 0.40625 = 0.33;
  // the 80th lies at 19.75 s and gives about 0.463.
  EXPECT_DOUBLE_EQ(scanning[1].fraction, 0.2 + 0.32 * (9.75 / 24.0));
  EXPECT_DOUBLE_EQ(scanning[2].fraction, 0.2 + 0.32 * (19.75 / 24.0));
  // Only the opening report of the scan carries a line of text; this later one only moves the bar.
  EXPECT_FALSE(scanning[1].line);

  const auto done = rec.of("Candidate scan complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fraction, 0.54);
  EXPECT_EQ(done[0].line, "Checked 96 BGMI windows and kept 4 moments for event verification.");

  const auto ready = rec.of("Event model ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].fraction, 0.57);
  ASSERT_TRUE(ready[0].line);
  EXPECT_TRUE(std::regex_match(*ready[0].line,
                               std::regex("ONNX detector loaded with (CUDA|CPU)ExecutionProvider\\.")));

  const auto verifying = rec.of("Verifying temporal BGMI events");
  // One report for each seed, not for each event: the knock at 3.7 is verified too, though it ends
  // up merged.
  ASSERT_EQ(verifying.size(), 4u);
  for (size_t k = 0; k < verifying.size(); ++k) {
    // Verification takes the bar from 0.58 to 0.96 in equal steps. With four seeds the first
    // report is 0.58 + 0.38 / 4 = 0.675 and the last is 0.96, still below the 0.98 of the ranking.
    EXPECT_DOUBLE_EQ(verifying[k].fraction, 0.58 + 0.38 * static_cast<double>(k + 1) / 4.0);
    EXPECT_FALSE(verifying[k].line);
  }

  const Report& last = rec.reports.back();
  EXPECT_EQ(last.fraction, 0.98);
  EXPECT_EQ(last.phase, "Ranking visual event candidates");
  size_t read = 0;
  // A null feed means that the message's text was not read. Such a candidate is still reported,
  // but not counted in the line below.
  for (const auto& c : doc["candidates"]) read += c["feed"].is_null() ? 0 : 1;
  // The line is rebuilt from the document, so the test does not depend on how many messages the
  // text reader manages or how many scores reach 0.8.
  EXPECT_EQ(last.line, "Found " + std::to_string(doc["candidates"].size()) +
                           " unique visual knock/elimination candidates; kill-feed text read on " +
                           std::to_string(read) + "; 0 other players' kills kept apart; " +
                           std::to_string(doc["stats"]["strong_candidates"].get<size_t>()) +
                           " of the rest are at or above 80%.");
}

// One clip format. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores; GoogleTest rejects others.
struct Variant {
  const char* name;
  int width;
  int height;
  const char* file;
  const char* codec;
  bool audio;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Variant. Without it a failure would print the struct as raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class AnalysisVariants : public ::testing::TestWithParam<Variant> {};

// The same two events must be found whatever the container, codec, shape or sound. What differs is
// read from the parameter or from the document, so a new variant needs only a new entry in the
// list below.
TEST_P(AnalysisVariants, FindsBothEvents) {
  const Variant& v = GetParam();
  ScratchDir dir("pipeline");
  ClipOptions options;
  options.width = v.width;
  options.height = v.height;
  options.codec = v.codec;
  options.audio = v.audio;
  options.duration = 9.0;
  const fs::path clip = make_clip(dir, v.file, options, two_events());

  Recorder rec;
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  const Json doc = analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment);
  expect_no_children();
  expect_document_shape(doc);
  expect_events(doc, truth_of(clip));
  rec.expect_never_down();

  EXPECT_EQ(doc["width"], v.width);
  EXPECT_EQ(doc["height"], v.height);
  EXPECT_EQ(doc["fps"], 30.0);
  // Matroska and WebM frame counts are estimated from the duration; MP4's are exact.
  EXPECT_NEAR(doc["duration"].get<double>(), 9.0, 0.05);
  // Worked out from the reported duration and not from 9.0, since that may be an estimate. A part
  // window counts as a whole one: 9.0 s gives 36, while 9.02 s gives 36.08 and so 37.
  EXPECT_EQ(doc["stats"]["coarse_windows"], static_cast<int>(std::ceil(doc["duration"].get<double>() / 0.25)));
  EXPECT_EQ(doc["stats"]["model_candidates"], 2);

  const auto scanning = rec.of("Scanning BGMI regions");
  ASSERT_FALSE(scanning.empty());
  ASSERT_TRUE(scanning[0].line);
  // The size is searched with the words and the full stop around it, so it has to match whole and
  // in the order width, height.
  EXPECT_NE(scanning[0].line->find(" and " + std::to_string(v.width) + "x" + std::to_string(v.height) + "."),
            std::string::npos)
      << *scanning[0].line;
  EXPECT_EQ(scanning.size(), 1u);  // under 40 samples: no report between 0.2 and 0.54

  if (!v.audio) {
    const auto audio = rec.of("Audio unavailable");
    ASSERT_EQ(audio.size(), 1u);
    // The scan opens at this same 0.2, so two reports in a row may carry equal fractions; the rule
    // is only that they do not fall.
    EXPECT_EQ(audio[0].fraction, 0.2);
    EXPECT_EQ(audio[0].line, "No audio track found; visual kill evidence will be required.");
    EXPECT_TRUE(rec.of("Audio ready").empty());
    EXPECT_TRUE(doc["audio_peaks"].empty());
    // Without a sound track the audio signal is exactly zero, and the candidates above were found
    // from the picture alone.
    for (const auto& c : doc["candidates"]) EXPECT_EQ(c["signals"]["audio"], 0.0);
  } else {
    EXPECT_EQ(rec.of("Audio ready").size(), 1u);
  }
}

// Each entry departs from the 640x360 H.264 MP4 with sound of the test above: no sound, an upright
// frame, another container, and another container together with another codec.
INSTANTIATE_TEST_SUITE_P(Clips, AnalysisVariants,
                         ::testing::Values(Variant{"no_audio", 640, 360, "silent.mp4", "h264", false},
                                           Variant{"portrait", 360, 640, "portrait.mp4", "h264", true},
                                           Variant{"matroska", 640, 360, "clip.mkv", "h264", true},
                                           Variant{"webm", 640, 360, "clip.webm", "vp9", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The clip is analysed twice, first with a model path that does not exist and then with the real
// one. Both runs share one cancel flag, which is possible because nothing here sets it.
TEST(AnalysisPipeline, VideoWithoutSeedMoments) {
  ScratchDir dir("pipeline");
  ClipOptions options;
  options.duration = 4.0;
  Scenario s;
  s.distractors = {{1.0, DistractorKind::feed_without_icon}};  // kill message, but no icon
  const fs::path clip = make_clip(dir, "quiet.mp4", options, s);

  // A missing model is found only after the scan, even when there is nothing to verify.
  Recorder missing;
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  // Neither the file nor the models directory is created. The full path has to come back in the
  // message.
  const std::string nowhere = (dir / "models" / "bgmi-killfeed.onnx").string();
  EXPECT_EQ(engine_error([&] { analyze_bgmi_video(clip.string(), nowhere, missing.callback(), cancel, environment); }),
            "BGMI model is missing: " + nowhere);
  ASSERT_FALSE(missing.reports.empty());
  EXPECT_EQ(missing.reports.back().fraction, 0.54);
  EXPECT_EQ(missing.reports.back().line, "Checked 16 BGMI windows and kept 0 moments for event verification.");
  expect_no_children();

  Recorder rec;
  const Json doc = analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment);
  expect_document_shape(doc);
  EXPECT_TRUE(doc["candidates"].empty());
  // Compared as a whole object, so an extra or missing counter fails as well. The 16 windows are
  // 4.0 / 0.25.
  EXPECT_EQ(doc["stats"], Json::parse(R"({"coarse_windows":16,"model_candidates":0,"verified_candidates":0,
                                          "strong_candidates":0,"others":0})"));
  // The size is unsigned: with fewer than three reports, n - 3 would wrap round to a huge index.
  ASSERT_GE(rec.reports.size(), 3u);
  const auto n = rec.reports.size();
  // With no seeds there is nothing between 0.57 and 0.98: the model is loaded, no verification is
  // reported and the ranking follows at once.
  EXPECT_EQ(rec.reports[n - 3].fraction, 0.54);
  EXPECT_EQ(rec.reports[n - 2].fraction, 0.57);
  EXPECT_EQ(rec.reports[n - 1].fraction, 0.98);
  EXPECT_EQ(rec.reports[n - 1].line,
            "Found 0 unique visual knock/elimination candidates; kill-feed text read on 0; 0 other players' kills "
            "kept apart; 0 of the rest are at or above 80%.");
  EXPECT_TRUE(rec.of("Verifying temporal BGMI events").empty());
}

// Here the scan does keep one moment, unlike the quiet clip above, and the error still comes after
// the scan's closing report and not before it.
TEST(AnalysisPipeline, MissingModelFailsOnlyAfterTheScan) {
  ScratchDir dir("pipeline");
  ClipOptions options;
  options.duration = 4.0;
  Scenario s;
  s.events = {{1.0, Reason::knock}};
  const fs::path clip = make_clip(dir, "one.mp4", options, s);
  Recorder rec;
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  const std::string nowhere = (dir / "bgmi-killfeed.onnx").string();
  EXPECT_EQ(engine_error([&] { analyze_bgmi_video(clip.string(), nowhere, rec.callback(), cancel, environment); }),
            "BGMI model is missing: " + nowhere);
  ASSERT_FALSE(rec.reports.empty());
  EXPECT_EQ(rec.reports.back().phase, "Candidate scan complete");
  EXPECT_EQ(rec.reports.back().line, "Checked 16 BGMI windows and kept 1 moments for event verification.");
  expect_no_children();
}

// Three ways to fail at the container probe, each with its message for the analysis and for an
// upload. The empty list of reports shows that the probe comes before "Preparing video".
TEST(AnalysisPipeline, UnreadableSourcesFailBeforeAnyProgress) {
  ScratchDir dir("pipeline");
  // A raw H.264 stream has no container duration; a text file is no video at all.
  const fs::path raw = dir / "stream.h264";
  auto made = trovik::core::Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "testsrc=size=320x180:rate=30", "-t", "1", "-c:v", "libx264",
                                             "-f", "h264", raw.string()});
  // Without the stream on disk the first case would meet the message for a file that cannot be
  // opened, and the fault would seem to lie in the analysis.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path text = dir / "notes.mp4";
  trovik::testing::write_text(text, "not a video\n");

  // A source that cannot be read has an error type of its own, which names the gameplay video and
  // knows the upload route's words for the same failure.
  const struct {
    fs::path path;
    std::string message;
    std::string upload_message;
  } cases[] = {
      {raw, "The gameplay video has no readable duration.", "The uploaded video has no readable duration."},
      {text, "The gameplay video could not be opened.", "The uploaded video could not be opened."},
      {dir / "missing.mp4", "The gameplay video could not be opened.", "The uploaded video could not be opened."},
  };
  for (const auto& c : cases) {
    Recorder rec;
    CancelEvent cancel;
    trovik::services::EngineEnvironment environment;
    ::testing::internal::CaptureStderr();
    try {
      analyze_bgmi_video(c.path.string(), model_path(), rec.callback(), cancel, environment);
      // Reached only if the source was analysed after all. An exception of a type other than
      // SourceUnreadable is not caught below and fails the test too.
      ADD_FAILURE() << "analysed " << c.path;
    } catch (const trovik::bgmi::SourceUnreadable& e) {
      EXPECT_EQ(e.what(), c.message) << c.path;
      EXPECT_EQ(e.upload_message(), c.upload_message) << c.path;
    }
    // OpenCV tries no other capture backend after FFmpeg (GStreamer used to warn here).
    const std::string console = ::testing::internal::GetCapturedStderr();
    // The search minds upper and lower case, so both spellings are looked for.
    EXPECT_EQ(console.find("GStreamer"), std::string::npos) << console;
    EXPECT_EQ(console.find("gstreamer"), std::string::npos) << console;
    EXPECT_TRUE(rec.reports.empty()) << c.path;
    expect_no_children();
  }
}

// Each block cancels at another phase and checks how much of the document is left: the short form
// with three keys up to the coarse scan, the full form once the scan is complete.
TEST(AnalysisPipeline, CancellationAtEveryStage) {
  ScratchDir dir("pipeline");
  ClipOptions options;
  options.duration = 8.0;
  const fs::path clip = make_clip(dir, "cancel.mp4", options, two_events());

  // Runs the analysis, setting the cancel flag at the first report that `when` picks.
  auto run = [&](const std::function<bool(const Report&)>& when, Recorder& rec) {
    // The flag is new for each run; one left set by an earlier run would stop the next analysis
    // before its own stage.
    CancelEvent cancel;
    trovik::services::EngineEnvironment environment;
    std::optional<size_t> cancelled_at;
    // The callback refers to the locals of this lambda and stays in rec after they are gone. Each
    // block therefore uses its own Recorder for a single run.
    rec.on_report = [&](const Report& r) {
      if (!cancelled_at && when(r)) {
        cancelled_at = rec.reports.size();
        cancel.set();
      }
    };
    Json doc = analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment);
    // If no report matched, say because a phase was renamed, the analysis would run to its end
    // uncancelled. This check tells that apart from a real cancellation.
    EXPECT_TRUE(cancelled_at.has_value());
    expect_no_children();
    rec.expect_never_down();
    return doc;
  };
  auto phase_is = [](const char* phase) { return [phase](const Report& r) { return r.phase == phase; }; };

  {
    SCOPED_TRACE("during the audio stage");
    Recorder rec;
    const Json doc = run(phase_is("Extracting audio"), rec);
    // The text of the whole document is compared, which fixes the keys, their order and 8.0 as a
    // floating-point number. The peaks are empty because the audio stage itself was stopped.
    EXPECT_EQ(doc.dump(), R"({"duration":8.0,"candidates":[],"audio_peaks":[]})");
    EXPECT_EQ(rec.phases(), (std::vector<std::string>{"Preparing video", "Extracting audio"}));
  }
  // Lives outside its block because the coarse-scan block compares its audio peaks with these, so
  // the verification block has to run first.
  Json verified_doc;
  {
    SCOPED_TRACE("during verification: the loop leaves at the next seed");
    Recorder rec;
    verified_doc = run(phase_is("Verifying temporal BGMI events"), rec);
    expect_document_shape(verified_doc);
    EXPECT_EQ(verified_doc["stats"]["model_candidates"], 2);
    // The scan had found both seeds, but the flag went up in the report of the first one. That
    // seed's event, the knock at 1.1, is kept, and the elimination at 5.35 is not reached.
    ASSERT_EQ(verified_doc["candidates"].size(), 1u);
    EXPECT_EQ(verified_doc["candidates"][0]["reason"], "knock");
    EXPECT_NEAR(verified_doc["candidates"][0]["time"].get<double>(), 1.1, TIME_TOLERANCE);
    EXPECT_EQ(rec.of("Verifying temporal BGMI events").size(), 1u);
    // Cancelling here does not skip the ranking: the closing report still comes, and counts what
    // was verified by then.
    EXPECT_EQ(rec.reports.back().fraction, 0.98);
    EXPECT_EQ(rec.reports.back().line,
              "Found 1 unique visual knock/elimination candidates; kill-feed text read on " +
                  std::to_string(verified_doc["candidates"][0]["feed"].is_null() ? 0 : 1) +
                  "; 0 other players' kills kept apart; " +
                  std::to_string(verified_doc["stats"]["strong_candidates"].get<int>()) +
                  " of the rest are at or above 80%.");
  }
  {
    SCOPED_TRACE("during the coarse scan");
    Recorder rec;
    const Json doc = run(phase_is("Scanning BGMI regions"), rec);
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"duration", "candidates", "audio_peaks"}));
    EXPECT_EQ(doc["duration"], 8.0);
    EXPECT_TRUE(doc["candidates"].empty());
    EXPECT_FALSE(doc["audio_peaks"].empty());
    // The audio stage had finished before the flag was set, so its peaks are complete and equal
    // those of the run that got further.
    EXPECT_EQ(doc["audio_peaks"], verified_doc["audio_peaks"]);
    EXPECT_TRUE(rec.of("Candidate scan complete").empty());
    EXPECT_EQ(rec.reports.back().phase, "Scanning BGMI regions");
  }
  {
    SCOPED_TRACE("once the detector is ready, before the first seed");
    Recorder rec;
    const Json doc = run(phase_is("Event model ready"), rec);
    EXPECT_TRUE(doc["candidates"].empty());
    // The scan's counters survive although no seed was verified, which sets this result apart from
    // the short form.
    EXPECT_EQ(doc["stats"]["model_candidates"], 2);
    EXPECT_TRUE(rec.of("Verifying temporal BGMI events").empty());
  }
  {
    SCOPED_TRACE("while the first window decodes");
    // Windows decoded by ffmpeg, not taken from the scan's frames, so there is a decoder to stop.
    Recorder rec;
    CancelEvent cancel;
    trovik::services::EngineEnvironment environment;
    environment.set_window_reuse(false);
    // Declared outside the callback so that it can be joined after the analysis. The callback may
    // start it once only: assigning to a thread that is still joinable ends the program.
    std::thread setter;
    rec.on_report = [&](const Report& r) {
      if (r.phase == "Event model ready") {
        // A thread of its own sets the flag, so the callback returns at once and the analysis goes
        // on to decode during the 40 ms. Sleeping in the callback would hold the analysis up and
        // cancel before the first window.
        setter = std::thread([&cancel] {
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          cancel.set();
        });
      }
    };
    const Json doc = analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment);
    // The thread refers to cancel, so it has to end before that goes out of scope. If the phase
    // was not reported there is no thread to join, and the check of the flag below fails.
    if (setter.joinable()) setter.join();
    EXPECT_TRUE(cancel.is_set());
    // Where the flag lands depends on the machine's speed; it normally stops the first window's
    // decoder mid-read. Whatever it meets, no decoder outlives the call.
    EXPECT_LE(doc["candidates"].size(), 1u);
    EXPECT_LE(rec.of("Verifying temporal BGMI events").size(), 1u);
    expect_no_children();
  }
}

// A 64x64 AVI of ten real frames whose headers claim two billion: the analysis goes through on
// what is really there, and memory follows the media decoded, not the claimed 18,518 hours.
TEST(AnalysisPipeline, ContainerThatLiesAboutItsLength) {
  ScratchDir dir("pipeline");
  const fs::path avi = dir / "lying.avi";
  make_lying_avi(avi, 2000000000u);
  // Shows that the claimed length is not backed by data: whatever the analysis allocates for it
  // would come from the headers alone.
  ASSERT_LT(fs::file_size(avi), 40000u);

  Recorder rec;
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  const Json doc = analyze_bgmi_video(avi.string(), model_path(), rec.callback(), cancel, environment);
  ASSERT_FALSE(rec.reports.empty());
  // The claim itself is reported as it stands: 2,000,000,000 frames / 30 = 66,666,666.7 s.
  EXPECT_EQ(rec.reports[0].line, "Video ready: 66666666.7s, 64x64, 30.0 FPS.");
  EXPECT_EQ(rec.of("Audio unavailable").size(), 1u);
  // The window count follows the frames that were really decoded; the claimed length would make it
  // about 266 million. at(0) throws if the report is absent, which fails the test without reading
  // past the end.
  EXPECT_EQ(rec.of("Candidate scan complete").at(0).line,
            "Checked 1 BGMI windows and kept 0 moments for event verification.");
  EXPECT_TRUE(doc["candidates"].empty());
  // The claimed length again, here to three decimals.
  EXPECT_EQ(doc["duration"], 66666666.667);
  expect_no_children();

  // A generous ceiling, far from any timing: one value per 0.1 s of the claimed length alone
  // would take 2.7 GB.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives the peak in kB, so the limit is 1 GiB. The peak is that of the whole process and
  // does not fall again, so tests run earlier in the same process count towards it.
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024L) << "peak RSS in kB";
}

// A source swapped for a FIFO after the container probe is refused at its next use instead of
// leaving an ffmpeg child waiting for ever for a writer.
TEST(AnalysisPipeline, SourceSwappedForAFifoIsRefusedAtItsNextUse) {
  ScratchDir dir("pipeline");
  ClipOptions options;
  options.duration = 4.0;
  // The scenario is empty because the analysis should stop before it looks at a picture.
  const fs::path clip = make_clip(dir, "swap.mp4", options, Scenario{});
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  Recorder rec;
  rec.on_report = [&](const Report& r) {
    // Both names are in the same directory, so the rename replaces the clip in one step and its
    // path exists throughout. The first report comes after the container probe, which has thus
    // still read the real video.
    if (r.phase == "Preparing video") fs::rename(fifo, clip);
  };
  // Should a reader ever open the FIFO, a writer comes by after a while and lets it go, so the
  // test fails with the reader's own error instead of hanging.
  std::atomic<bool> finished{false};
  // Waits up to 300 * 100 ms = 30 s, looking at the flag between the steps, so a normal run ends
  // this thread within about a tenth of a second.
  std::thread release([&] {
    for (int i = 0; i < 300 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (finished.load()) return;
    // With O_NONBLOCK the open fails at once when nobody is reading, instead of blocking this
    // thread as well. When there is a reader, the open and the close that follows give it an end
    // of file.
    const int fd = ::open(clip.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  const std::string error =
      engine_error([&] { analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment); });
  // Set before the join; otherwise the join would sit out the whole 30 s.
  finished.store(true);
  release.join();
  EXPECT_EQ(error, "The video source is not a regular file.");
  // The refusal came before "Extracting audio" was reported, so the swapped file was checked
  // before that stage announced itself.
  EXPECT_EQ(rec.phases(), (std::vector<std::string>{"Preparing video"}));
  expect_no_children();
}
