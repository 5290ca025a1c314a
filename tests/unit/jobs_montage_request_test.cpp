// The montage request's checks that the route and the command line share: the music file, the
// merging of clips that overlap and the length a preset allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/preset_length.hpp"
#include "app/jobs/reel.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/montage/plan.hpp"
#include "app/jobs/refusals.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::jobs::check_music_path;
namespace fs = std::filesystem;

namespace {

// googletest builds a new fixture object for each test, so the files a test makes live in the
// scratch directory of its own fixture.
class MontageMusicPath : public ::testing::Test {
 protected:
  trovik::testing::ScratchDir dir{"music-path"};

  // Writes size bytes of 'x' under the scratch directory and returns the path. The stream is a
  // temporary, so it is flushed and closed at the end of its statement, before the path is handed
  // on. No file here holds real audio, so the acceptances below rest on path, suffix and size
  // alone.
  fs::path file(const std::string& name, size_t size = 16) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  // Turns the outcome of the check into one string that a table can compare. "accepted" matches
  // none of the expected messages, so a path wrongly let through shows up as a mismatch. An
  // exception that is not a Refusal is not caught and fails the test.
  static std::string refusal(const std::string& raw) {
    try {
      check_music_path(raw);
    } catch (const trovik::core::Refusal& e) {
      // Checked here so that each case expecting a message also pins the kind of refusal.
      EXPECT_EQ(e.kind(), trovik::core::RefusalKind::Invalid);
      return e.what();
    }
    return "accepted";
  }
};

}  // namespace

// Each case passes the checks before the one it names. "song.mp3" exists from the working
// directory and has a good suffix, yet is refused for being relative; "song.mp3/inner.mp3" goes
// through a regular file and must read as missing, not as a file system error; "folder.mp3" has a
// good suffix but is a directory, and gets the same message as a wrong suffix.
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
  // The working directory belongs to the whole process, so it is put back before other tests run.
  // EXPECT lets the loop go on after a mismatch and reach that step.
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());  // the relative path would exist from here
  for (const auto& c : cases) EXPECT_EQ(refusal(c.raw), c.message) << c.raw;
  fs::current_path(old_cwd);
}

TEST_F(MontageMusicPath, AcceptsEverySuffixInAnyCaseAndResolvesLinks) {
  for (const char* name : {"a.aac", "b.m4a", "c.MP3", "d.ogg", "e.wav", "f.flac", "g.Opus"}) {
    fs::path p = file(name);
    // Compared with the canonical path because the scratch directory may itself lie behind a link,
    // in which case p as written would differ from the result.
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

// A file of exactly MAX_MUSIC_BYTES is accepted and one byte more is refused. The files start
// empty and are grown with resize_file, so the test never has to build that much content in
// memory.
TEST_F(MontageMusicPath, SizeLimitIsInclusive) {
  fs::path exact = file("exact.mp3", 0);
  fs::resize_file(exact, trovik::montage::MAX_MUSIC_BYTES);
  EXPECT_EQ(check_music_path(exact.string()), fs::canonical(exact));
  fs::path over = file("over.mp3", 0);
  fs::resize_file(over, trovik::montage::MAX_MUSIC_BYTES + 1);
  EXPECT_EQ(refusal(over.string()), "The music file is larger than 200 MB.");
}

// The reel takes the kept moments, or (none kept) those at or above the threshold that were not
// rejected, in time order, each with its saved trim when that is a valid one.
TEST(Reel, ChoosesMomentsAndTrims) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(Json::parse(R"({"duration": 60.0, "candidates": [
      {"id": "late", "time": 50.0, "score": 0.9}, {"id": "early", "time": 1.0, "score": 0.8},
      {"id": "weak", "time": 20.0, "score": 0.2}, {"id": "end", "time": 59.5, "score": 0.7},
      {"id": "gone", "time": 30.0, "score": 0.95}]})"));
  struct Case {
    std::string name;
    std::string review;
    std::string clips;
  } cases[] = {
      {"nothing decided", "{}",
       R"([{"id":"early","start":0.0,"end":3.0},{"id":"gone","start":26.0,"end":32.0},
           {"id":"late","start":46.0,"end":52.0},{"id":"end","start":55.5,"end":60.0}])"},
      {"rejected left out", R"({"decisions": {"gone": "reject", "end": "reject"}})",
       R"([{"id":"early","start":0.0,"end":3.0},{"id":"late","start":46.0,"end":52.0}])"},
      {"kept only, saved trims", R"({"decisions": {"weak": "keep", "late": "keep"},
                                      "trims": {"weak": [15.5, 24.0], "late": [49.0, 70.0]}})",
       R"([{"id":"weak","start":15.5,"end":24.0},{"id":"late","start":46.0,"end":52.0}])"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(trovik::jobs::reel_clips(result, Json::parse(k.review), 0.5), Json::parse(k.clips)) << k.name;
  }
  EXPECT_EQ(trovik::jobs::reel_clips(result, Json::object(), 0.99), Json::array());
}

// A reel takes the entries with an id and a numeric time (an id 7 is the clip "7", which the
// montage plan finds again); a moment without a score never reaches the threshold, but can be kept.
TEST(Reel, TakesTheEntriesWithAnIdAndATime) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(Json::parse(R"({"duration": 30.0, "candidates": [
      null, {"id": 7, "time": 10.0, "score": 0.9}, {"id": "no-time", "time": "12", "score": 0.9},
      {"id": "no-score", "time": 20.0}, {"time": 25.0, "score": 0.9}]})"));
  const Json clips = trovik::jobs::reel_clips(result, Json::object(), 0.5);
  EXPECT_EQ(clips, Json::parse(R"([{"id": "7", "start": 6.0, "end": 12.0}])"));
  const auto plan = trovik::jobs::montage_plan(result, clips);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].ids, std::vector<std::string>{"7"});
  EXPECT_EQ(trovik::jobs::reel_clips(result, Json::parse(R"({"decisions": {"no-score": "keep", "no-time": "keep"}})"), 0.5),
            Json::parse(R"([{"id": "no-score", "start": 16.0, "end": 22.0}])"));
}

TEST(Reel, RequestIsAVerticalMontageWithATitleCard) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(
      Json::parse(R"({"duration": 20.0, "candidates": [{"id": "a", "time": 5.0, "score": 0.9}]})"));
  trovik::jobs::MontageRequest request = trovik::jobs::reel_request(result, Json::object(), "TrovikAce", "16 Dec 2026", {});
  EXPECT_EQ(request.clips.size(), 1u);
  // Framed by the recording's shape: a plain 9:16 for a portrait one, the stack for a landscape one.
  EXPECT_EQ(request.settings_record["aspect"], "auto");
  EXPECT_EQ(request.settings_record["transition"], "crossfade");
  // Slow motion at each kill, as a reel of highlights has it.
  EXPECT_EQ(request.settings_record["slow_motion"], Json::parse(R"({"speed": 0.5, "seconds": 0.8})"));
  EXPECT_EQ(request.settings_record["normalize_loudness"], true);
  // The date's spaces are no-break ones: the card draws name and date on one line.
  EXPECT_EQ(request.settings_record["title"]["text"], "TrovikAce · 16\u00A0Dec\u00A02026");
  EXPECT_EQ(request.settings_record["music"], nullptr);
  // Every overlay is on in a reel, the player's name as its tag.
  EXPECT_EQ(request.settings_record["overlays"],
            Json::parse(R"({"kill_counter": true, "streak_captions": true, "name_tag": "TrovikAce",
                            "title_backdrop": true, "cover_frame": true})"));
  trovik::jobs::ReelOptions options;
  options.title = "Chicken dinner";
  options.music_path = "/music/song.mp3";
  request = trovik::jobs::reel_request(result, Json::object(), "TrovikAce", "16 Dec 2026", options);
  EXPECT_EQ(request.settings_record["title"]["text"], "Chicken dinner");
  EXPECT_EQ(request.settings_record["music"]["path"], "/music/song.mp3");
  // The record a reel keeps is the one the montage route keeps for the same settings, and its
  // typed settings are the ones the route's body parses to.
  Json body{{"title", request.title},
            {"clips", Json::array({Json{{"id", "a"}, {"start", 1.0}, {"end", 7.0}}})},
            {"settings", Json{{"aspect", "auto"}, {"transition", "crossfade"}, {"transition_ms", 300},
                              {"normalize_loudness", true}, {"title", Json{{"text", "Chicken dinner"}, {"seconds", 2.0}}},
                              {"music", Json{{"path", "/music/song.mp3"}}}, {"slow_motion", Json::object()},
                              {"overlays", Json{{"kill_counter", true}, {"streak_captions", true}, {"name_tag", "TrovikAce"},
                                                {"title_backdrop", true}, {"cover_frame", true}}}}}};
  Json errors = Json::array();
  const Json valid = trovik::core::validate_object(body, trovik::jobs::montage_request_schema(), Json::array(), errors);
  ASSERT_EQ(errors, Json::array());
  const trovik::jobs::MontageRequest routed = trovik::jobs::parse_montage_request(valid);
  EXPECT_EQ(trovik::core::dump_compact(request.settings_record), trovik::core::dump_compact(routed.settings_record));
  EXPECT_EQ(request.settings, routed.settings);
  try {
    trovik::jobs::reel_request(result, Json::parse(R"({"decisions": {"a": "reject"}})"), "P", "d", {});
    ADD_FAILURE() << "a reel of nothing was made";
  } catch (const trovik::core::Refusal& e) {
    EXPECT_EQ(std::string(e.what()), "No moment is kept, and none scores high enough for a reel.");
  }
}

// The card says "name · date", or whichever there is, with no separator left hanging.
TEST(Reel, TitleCardHasNoDanglingSeparator) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(
      Json::parse(R"({"duration": 20.0, "candidates": [{"id": "a", "time": 5.0, "score": 0.9}]})"));
  struct Case {
    const char* player;
    const char* date;
    const char* card;
  } cases[] = {{"Raju_OP", "", "Raju_OP"},
               {"  ", "5 Jan 2027", "5\u00A0Jan\u00A02027"},
               {"Raju OP ", " 5 Jan", "Raju\u00A0OP · 5\u00A0Jan"},
               {"", "", "BGMI highlights"}};
  for (const Case& c : cases) {
    const auto request = trovik::jobs::reel_request(result, Json::object(), c.player, c.date, {});
    EXPECT_EQ(request.settings.title_text, c.card) << c.player << "|" << c.date;
  }
}

// Overlays are a setting of their own: absent, none is drawn and the record has no key for them.
TEST(MontageRequest, OverlaysAreAdditiveSettings) {
  using trovik::core::Json;
  auto parsed = [](const Json& settings) {
    Json body{{"clips", Json::array({Json{{"id", "a"}, {"start", 1.0}, {"end", 7.0}}})}, {"settings", settings}};
    Json errors = Json::array();
    const Json valid = trovik::core::validate_object(body, trovik::jobs::montage_request_schema(), Json::array(), errors);
    EXPECT_EQ(errors, Json::array());
    return trovik::jobs::parse_montage_request(valid);
  };
  for (const Json& none : {Json::object(), Json{{"overlays", nullptr}}}) {
    const auto request = parsed(none);
    EXPECT_FALSE(request.settings_record.contains("overlays"));
    EXPECT_FALSE(trovik::jobs::settings_record(request.settings).contains("overlays"));
    EXPECT_EQ(request.settings, trovik::montage::MontageSettings{});
  }
  const auto asked = parsed(Json{{"overlays", Json{{"streak_captions", true}, {"name_tag", " राहुल "}}}});
  EXPECT_FALSE(asked.settings.kill_counter);
  EXPECT_TRUE(asked.settings.streak_captions);
  EXPECT_EQ(asked.settings.name_tag, "राहुल");
  EXPECT_EQ(trovik::jobs::settings_record(asked.settings)["overlays"],
            Json::parse(R"({"kill_counter": false, "streak_captions": true, "name_tag": "राहुल",
                            "title_backdrop": false, "cover_frame": false})"));
}

// The reel's music is the form's: its level and ducking go into the render, not the defaults.
TEST(Reel, MusicTakesTheLevelAndDuckingAsked) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(Json::parse(R"({"duration": 20.0, "candidates": [{"id": "a", "time": 5.0, "score": 0.9}]})"));
  const auto schema_of_body = [](const Json& body) { return trovik::jobs::parse_reel_request(body); };
  trovik::jobs::ReelRequest asked = schema_of_body(
      Json{{"threshold", 0.5}, {"music_path", "/music/song.mp3"}, {"music_gain_db", -10.0}, {"music_duck", false}});
  trovik::jobs::MontageRequest request = trovik::jobs::reel_request(result, Json::object(), "TrovikAce", "16 Dec 2026", asked);
  EXPECT_EQ(request.settings.music_gain_db, -10.0);
  EXPECT_FALSE(request.settings.music_duck);
  EXPECT_EQ(request.settings_record["music"], Json::parse(R"({"path": "/music/song.mp3", "gain_db": -10.0, "duck": false})"));
  // Nothing asked: the montage's defaults.
  request = trovik::jobs::reel_request(result, Json::object(), "TrovikAce", "16 Dec 2026",
                                       schema_of_body(Json{{"threshold", 0.5}, {"music_path", "/music/song.mp3"}}));
  EXPECT_EQ(request.settings.music_gain_db, -12.0);
  EXPECT_TRUE(request.settings.music_duck);
}

// The reel's file keeps the letters of every script; spaces, punctuation, symbols and emoji
// between words become one "-".
TEST(Reel, FileNameKeepsEveryScript) {
  struct Case {
    const char* card;
    const char* file;
  } cases[] = {
      {"TrovikAce · 16 Dec 2026", "reel-TrovikAce-16-Dec-2026.mp4"},
      {"राहुल का चिकन डिनर", "reel-राहुल-का-चिकन-डिनर.mp4"},
      {"தமிழ் வீரன் · 5 Jan 2027", "reel-தமிழ்-வீரன்-5-Jan-2027.mp4"},
      {"Café — night!!", "reel-Café-night.mp4"},
      {"\u0915\u094D\u0937\u200D\u093F", "reel-\u0915\u094D\u0937\u200D\u093F.mp4"},  // a joiner inside a word stays
      {"🔥🔥 clutch 🔥", "reel-clutch.mp4"},
      {"「日本語」タイトル", "reel-日本語-タイトル.mp4"},
      {"a/b\\c:d", "reel-a-b-c-d.mp4"},
      {"   ", "reel.mp4"},
      {"\xff\xfe", "reel.mp4"},  // not UTF-8: replaced, then a separator
  };
  for (const auto& k : cases) EXPECT_EQ(trovik::jobs::reel_file_name(k.card), k.file) << k.card;
  // At most 80 characters, and bytes that a file name can hold: cut at a character's edge.
  std::string long_card;
  for (int i = 0; i < 100; ++i) long_card += "क";
  const std::string hindi = trovik::jobs::reel_file_name(long_card);
  EXPECT_TRUE(trovik::core::is_valid_utf8(hindi)) << hindi;
  EXPECT_LE(hindi.size(), 160u + 4u);
  EXPECT_EQ(trovik::jobs::reel_file_name(std::string(100, 'x')), "reel-" + std::string(75, 'x') + ".mp4");
  // The reel's request carries it; the montage route's titles are named as they always were.
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(Json::parse(R"({"duration": 20.0, "candidates": [{"id": "a", "time": 5.0, "score": 0.9}]})"));
  trovik::jobs::ReelRequest options;
  options.title = "राहुल";
  EXPECT_EQ(trovik::jobs::reel_request(result, Json::object(), "P", "d", options).file_name, "reel-राहुल.mp4");
  EXPECT_EQ(trovik::jobs::parse_montage_request(Json::parse(R"({"title": "राहुल", "clips": []})")).file_name, "");
}

// A preset in the request: its key in the record where the schema has it, no key without one.
TEST(MontagePreset, SettingAndRecord) {
  using trovik::core::Json;
  auto parsed = [](const Json& settings) {
    Json body{{"clips", Json::array({Json{{"id", "a"}, {"start", 1.0}, {"end", 7.0}}})}};
    if (!settings.is_null()) body["settings"] = settings;
    Json errors = Json::array();
    const Json valid = trovik::core::validate_object(body, trovik::jobs::montage_request_schema(), Json::array(), errors);
    EXPECT_EQ(errors, Json::array()) << settings;
    return trovik::jobs::parse_montage_request(valid);
  };
  const std::string without =
      R"({"aspect":"source","transition":"cut","transition_ms":250,"fps":"source","quality":"high",)"
      R"("normalize_loudness":false,"draft":false,"music":null,"title":null})";
  for (const Json& none : {Json(nullptr), Json::object(), Json{{"preset", nullptr}}}) {
    const auto request = parsed(none);
    EXPECT_EQ(trovik::core::dump_compact(request.settings_record), without) << none;
    EXPECT_FALSE(request.settings.preset.has_value()) << none;
  }
  const auto status = parsed(Json{{"preset", "status"}});
  EXPECT_EQ(status.settings.preset, "status");
  EXPECT_EQ(trovik::core::dump_compact(status.settings_record),
            R"({"aspect":"source","transition":"cut","transition_ms":250,"fps":"source","quality":"high",)"
            R"("normalize_loudness":false,"draft":false,"preset":"status","music":null,"title":null})");
  // A reel's record, made in code, is the route's for the same settings.
  EXPECT_EQ(trovik::core::dump_compact(trovik::jobs::settings_record(status.settings)),
            trovik::core::dump_compact(status.settings_record));
  EXPECT_EQ(trovik::core::dump_compact(trovik::jobs::settings_record(parsed(Json::object()).settings)), without);

  Json errors = Json::array();
  trovik::core::validate_object(Json{{"clips", Json::array({Json{{"id", "a"}, {"start", 1.0}, {"end", 7.0}}})},
                                     {"settings", Json{{"preset", "tiktok"}}}},
                                trovik::jobs::montage_request_schema(), Json::array(), errors);
  EXPECT_EQ(errors.size(), 1u) << errors;
}

// The length a preset allows, held from the analysis's facts: the title card, blends and merged
// clips count; a clip past the end of the video counts as long as it plays.
TEST(MontagePreset, TooLongRequestsAreRefusedWithBothLengths) {
  using trovik::core::Json;
  using trovik::montage::PlanClip;
  const Json result = Json::parse(R"({"duration": 100.0, "fps": 60.0, "width": 1920, "height": 1080})");
  const std::vector<PlanClip> four = {{0, 15, {"a"}}, {20, 35, {"b"}}, {40, 55, {"c"}}, {60, 75, {"d"}}};
  struct Case {
    const char* name;
    Json result;
    std::vector<PlanClip> clips;
    std::string preset;  // "" none
    std::string title;
    std::string refusal;  // "" passes
  } cases[] = {
      {"60 s in 60 s", result, four, "status", "", ""},
      {"a title card over", result, four, "status", "GG",
       "The montage would last 62.0 s, longer than the 60 s that WhatsApp Status allows."},
      {"no preset", result, four, "", "GG", ""},
      {"shorts takes it", result, four, "shorts", "GG", ""},
      // A restored result without a rate: 30 frames a second.
      {"no fps", Json::parse(R"({"duration": 100.0})"), {{0, 15, {"a"}}, {20, 35, {"b"}}, {40, 55, {"c"}}, {60, 75.02, {"d"}}},
       "status", "", "The montage would last 60.1 s, longer than the 60 s that WhatsApp Status allows."},
      // The video ends at 72 s: the last clip plays 12 s.
      {"cut by the end", Json::parse(R"({"duration": 72.0, "fps": 30.0})"),
       {{0, 15, {"a"}}, {20, 35, {"b"}}, {40, 55, {"c"}}, {60, 75, {"d"}}}, "status", "GG", ""},
  };
  for (const auto& k : cases) {
    trovik::montage::MontageSettings settings;
    if (!k.preset.empty()) settings.preset = k.preset;
    settings.title_text = k.title;
    std::string refusal;
    try {
      trovik::jobs::check_preset_length(trovik::bgmi::AnalysisResult::read(k.result), k.clips, settings);
    } catch (const trovik::core::Refusal& e) {
      EXPECT_EQ(&e.spec(), &trovik::jobs::refusals::MONTAGE_TOO_LONG) << k.name;
      refusal = e.what();
    }
    EXPECT_EQ(refusal, k.refusal) << k.name;
  }
}

// The reel under a preset keeps the moments worth most, a fight whole, in their order.
TEST(MontagePreset, ReelIsCutToItsPresetByScore) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(Json::parse(R"({"duration": 120.0, "fps": 30.0, "candidates": [
      {"id": "a", "time": 10.0, "score": 0.9}, {"id": "b", "time": 30.0, "score": 0.2},
      {"id": "knock", "time": 50.0, "score": 0.4}, {"id": "finish", "time": 55.0, "score": 0.4},
      {"id": "c", "time": 80.0, "score": 0.6}, {"id": "d", "time": 100.0, "score": 0.7}]})"));
  trovik::jobs::MontageRequest request;
  request.clips = {{"a", 3, 18}, {"b", 23, 38}, {"knock", 45, 57}, {"finish", 52, 60}, {"c", 70, 85}, {"d", 90, 105}};
  auto ids = [](const trovik::jobs::MontageRequest& r) {
    std::vector<std::string> out;
    for (const auto& clip : r.clips) out.push_back(clip.id);
    return out;
  };
  const auto asked = ids(request);
  trovik::jobs::fit_to_preset(request, result);
  EXPECT_EQ(ids(request), asked) << "cut without a preset";
  // 15 + 15 + 15 (the fight, worth 0.8) + 15 + 15 = 75 s: b goes, then it fits.
  request.settings.preset = "status";
  trovik::jobs::fit_to_preset(request, result);
  EXPECT_EQ(ids(request), (std::vector<std::string>{"a", "knock", "finish", "c", "d"}));
  trovik::jobs::check_preset_length(result, trovik::jobs::montage_plan(result, request.clips), request.settings);
}

// The effects in a request: off and no key when absent or null (a record as before them), on with
// their defaults for an empty block, held to their ranges; a record made in code is the route's.
TEST(MontageEffects, SettingAndRecord) {
  using trovik::core::Json;
  auto validated = [](const Json& settings, Json& errors) {
    Json body{{"clips", Json::array({Json{{"id", "a"}, {"start", 1.0}, {"end", 7.0}}})}, {"settings", settings}};
    return trovik::core::validate_object(body, trovik::jobs::montage_request_schema(), Json::array(), errors);
  };
  const std::string without =
      R"({"aspect":"source","transition":"cut","transition_ms":250,"fps":"source","quality":"high",)"
      R"("normalize_loudness":false,"draft":false,"music":null,"title":null})";
  for (const Json& off : {Json::object(), Json{{"slow_motion", nullptr}, {"punch_in", nullptr}}}) {
    Json errors = Json::array();
    const auto request = trovik::jobs::parse_montage_request(validated(off, errors));
    EXPECT_EQ(errors, Json::array()) << off;
    EXPECT_EQ(trovik::core::dump_compact(request.settings_record), without) << off;
    EXPECT_FALSE(request.settings.slow_motion || request.settings.punch_in) << off;
  }
  Json errors = Json::array();
  const auto on = trovik::jobs::parse_montage_request(
      validated(Json{{"slow_motion", Json::object()}, {"punch_in", Json{{"zoom", 1.5}}}}, errors));
  EXPECT_EQ(errors, Json::array());
  EXPECT_EQ(on.settings.slow_motion, (trovik::montage::SlowMotion{0.5, 0.8}));
  EXPECT_EQ(on.settings.punch_in, (trovik::montage::PunchIn{1.5, 0.6}));
  EXPECT_EQ(trovik::core::dump_compact(on.settings_record),
            without.substr(0, without.size() - 1) +
                R"(,"slow_motion":{"speed":0.5,"seconds":0.8},"punch_in":{"zoom":1.5,"seconds":0.6}})");
  EXPECT_EQ(trovik::core::dump_compact(trovik::jobs::settings_record(on.settings)),
            trovik::core::dump_compact(on.settings_record));
  for (const Json& bad : {Json{{"slow_motion", Json{{"speed", 1.0}}}}, Json{{"slow_motion", Json{{"seconds", 0.0}}}},
                          Json{{"punch_in", Json{{"zoom", 3.0}}}}, Json{{"punch_in", "yes"}}}) {
    Json refused = Json::array();
    validated(bad, refused);
    EXPECT_EQ(refused.size(), 1u) << bad;
  }
}

// A 2-minute match with a known truth: single kills (one with a headshot, one loud, one plain), a
// fight (a knock and its finish), a triple-kill streak and a weak moment. The reel fills its
// length with the multi-kills and the fight before single kills, takes a fight or streak whole or
// not at all, always takes kept moments and plays in time order.
namespace {

const char* const KNOWN_MATCH = R"({"duration": 120.0, "fps": 30.0, "width": 1920, "height": 1080, "candidates": [
    {"id": "plain", "time": 10.0, "score": 0.99, "signals": {"audio": 0.1}},
    {"id": "knock", "time": 30.0, "score": 0.6, "group": "fight-001",
     "feed": {"action": "knocked out", "victim": "Rex", "headshot": false}},
    {"id": "finish", "time": 33.0, "score": 0.6, "group": "fight-001",
     "feed": {"action": "finished", "victim": "Rex", "headshot": false}},
    {"id": "headshot", "time": 48.0, "score": 0.6, "feed": {"action": "eliminated", "victim": "Ann", "headshot": true}},
    {"id": "t1", "time": 70.0, "score": 0.7},
    {"id": "t2", "time": 75.0, "score": 0.7, "feed": {"action": "eliminated", "victim": "Bo", "headshot": true}},
    {"id": "t3", "time": 81.0, "score": 0.7},
    {"id": "loud", "time": 98.0, "score": 0.6, "signals": {"audio": 0.9}},
    {"id": "weak", "time": 112.0, "score": 0.3}]})";

std::vector<std::string> picked_ids(const trovik::jobs::ReelPlan& plan) {
  std::vector<std::string> ids;
  for (const auto& c : plan.clips) ids.push_back(c.id);
  return ids;
}

}  // namespace

TEST(ReelPicker, FillsTheLengthWithTheBestMomentsWhole) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(Json::parse(KNOWN_MATCH));
  struct Case {
    std::string name;
    std::string review;
    std::optional<double> length;
    std::vector<std::string> ids;
    std::vector<std::string> reasons;
  } cases[] = {
      // 2 s card + the streak (66-83) + the fight (26-35), blends taken off: 27.4 s; a single kill's 6 s more is too long.
      {"default 30 s", "{}", std::nullopt, {"knock", "finish", "t1", "t2", "t3"},
       {"kill · knock and finish", "triple kill · headshot"}},
      // Then the single kills by value: the headshot, the loud one, the plain one last.
      {"40 s", "{}", 40.0, {"knock", "finish", "headshot", "t1", "t2", "t3", "loud"},
       {"kill · knock and finish", "kill · headshot", "triple kill · headshot", "kill"}},
      {"room for everything", "{}", 120.0, {"plain", "knock", "finish", "headshot", "t1", "t2", "t3", "loud"},
       {"kill", "kill · knock and finish", "kill · headshot", "triple kill · headshot", "kill"}},
      // Too short for the streak: the next best that fits.
      {"15 s", "{}", 15.0, {"knock", "finish"}, {"kill · knock and finish"}},
      // Too short for anything: the best one alone, rather than no reel.
      {"5 s", "{}", 5.0, {"t1", "t2", "t3"}, {"triple kill · headshot"}},
      // Kept moments always, even the weak one, and the knock brings its whole fight; the 16.4 s
      // they make leave room for two single kills, not for the 17 s streak.
      {"kept", R"({"decisions": {"weak": "keep", "knock": "keep"}})", std::nullopt,
       {"knock", "finish", "headshot", "loud", "weak"},
       {"kept · kill · knock and finish", "kill · headshot", "kill", "kept · kill"}},
      // A rejected moment stays out, and its streak shrinks to a double (11 s), leaving room for the headshot.
      {"rejected", R"({"decisions": {"t3": "reject"}})", 30.0, {"knock", "finish", "headshot", "t1", "t2"},
       {"kill · knock and finish", "kill · headshot", "double kill · headshot"}},
  };
  for (const auto& k : cases) {
    trovik::jobs::ReelRequest options;
    options.length_seconds = k.length;
    const trovik::jobs::MontageRequest request =
        trovik::jobs::reel_request(result, Json::parse(k.review), "P", "d", options);
    // The table's lengths are the clips' own: without the reel's slow motion.
    trovik::montage::MontageSettings unslowed = request.settings;
    unslowed.slow_motion.reset();
    trovik::jobs::ReelPlan plan = trovik::jobs::plan_reel(result, Json::parse(k.review), options, unslowed);
    EXPECT_EQ(picked_ids(plan), k.ids) << k.name;
    std::vector<std::string> reasons;
    for (const auto& p : plan.picks) reasons.push_back(p.reason);
    EXPECT_EQ(reasons, k.reasons) << k.name;
    // What the montage plan makes of the picks is what the reel planned, within its length; and
    // the reel itself, its slowed spans counted, fits its length too.
    const auto facts = trovik::jobs::analysed_source(result);
    const auto measured = trovik::montage::plan_montage(trovik::jobs::montage_plan(result, plan.clips), unslowed, facts);
    EXPECT_NEAR(measured.planned_seconds, plan.planned_seconds, 1e-3) << k.name;
    const auto reel = trovik::montage::plan_montage(trovik::jobs::montage_plan(result, request.clips), request.settings, facts);
    if (k.review == "{}" && k.name != "5 s") {
      EXPECT_LE(plan.planned_seconds, trovik::jobs::reel_length(options) + 1e-6) << k.name;
      EXPECT_LE(reel.planned_seconds, trovik::jobs::reel_length(options) + 1e-6) << k.name;
    }
    for (std::size_t i = 1; i < plan.clips.size(); ++i) EXPECT_LE(plan.clips[i - 1].start, plan.clips[i].start) << k.name;
  }
}

// The highlight value never saturates: each kill, finish and headshot adds, loudness and score
// only order what is otherwise equal. The preset caps the length; the fit to a preset drops by it.
TEST(ReelPicker, HighlightValueAndPresetLength) {
  using trovik::core::Json;
  const auto result = trovik::bgmi::AnalysisResult::read(Json::parse(KNOWN_MATCH));
  const auto values = trovik::jobs::highlight_values(result);
  EXPECT_EQ(values.at("t1"), values.at("t3"));  // a streak's moments share its value
  EXPECT_GT(values.at("t1"), 300.0);
  EXPECT_GT(values.at("knock"), values.at("headshot"));
  EXPECT_GT(values.at("headshot"), values.at("loud"));
  EXPECT_GT(values.at("loud"), values.at("plain"));  // loudness before the detection score

  trovik::jobs::ReelRequest options;
  options.preset = "status";
  EXPECT_EQ(trovik::jobs::reel_length(options), 30.0);
  options.length_seconds = 60.0;
  EXPECT_EQ(trovik::jobs::reel_length(options), 60.0);
  options.length_seconds = 90.0;
  try {
    trovik::jobs::reel_length(options);
    ADD_FAILURE() << "a 90 s Status reel was planned";
  } catch (const trovik::core::Refusal& e) {
    EXPECT_EQ(std::string(e.what()), "The montage would last 90 s, longer than the 60 s that WhatsApp Status allows.");
  }
  // The montage's fit to a preset (77 s of clips for Status' 60 s) drops the plain and the loud
  // single kills, not the fight or the streak (which a sum of scores would have dropped first).
  trovik::jobs::MontageRequest request;
  request.settings.preset = "status";
  request.settings.title_seconds = 0.0;
  for (const char* id : {"plain", "knock", "finish", "headshot", "t1", "t2", "t3", "loud"}) {
    for (const auto& c : result.candidates) {
      if (c.id == id) request.clips.push_back({id, std::max(0.0, c.time - 12.0), c.time + 1.0});
    }
  }
  trovik::jobs::fit_to_preset(request, result);
  std::vector<std::string> kept;
  for (const auto& c : request.clips) kept.push_back(c.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"knock", "finish", "headshot", "t1", "t2", "t3"}));
}

// More moments than a montage takes: a kept one late in the match is still in the reel.
TEST(ReelPicker, AKeptMomentAfterTheFirstHundredStays) {
  using trovik::core::Json;
  Json doc{{"duration", 1200.0}, {"candidates", Json::array()}};
  for (int i = 0; i < 105; ++i) doc["candidates"].push_back(Json{{"id", "m" + std::to_string(i)}, {"time", 5.0 + 11.0 * i}, {"score", 0.9}});
  const auto result = trovik::bgmi::AnalysisResult::read(doc);
  const auto request = trovik::jobs::reel_request(result, Json::parse(R"({"decisions": {"m104": "keep"}})"), "P", "d", {});
  ASSERT_FALSE(request.clips.empty());
  EXPECT_EQ(request.clips.back().id, "m104");
}
