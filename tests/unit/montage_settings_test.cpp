/*
 * Checks how a montage's JSON settings become a MontageSettings value, and how that value plus the
 * source video's size and rate decide the output geometry. The parsing tests go through the parse
 * helper or call from_payload directly, while the geometry tests fill in the struct by hand, so a
 * parsing fault cannot disturb them. Most tests loop over a table and stream the input into the
 * failure message, since the line number alone would not tell which row failed. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/services/montage/settings.hpp"
#include "app/services/montage/settings_internal.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::core::Json;
using trovik::montage::Geometry;
using trovik::montage::InvalidSetting;
using trovik::montage::MontageSettings;
namespace fs = std::filesystem;

namespace {

// The Json value dies when this returns, so the settings handed back must not refer to it.
MontageSettings parse(const std::string& text) {
  Json payload = Json::parse(text);
  return MontageSettings::from_payload(&payload);
}

}  // namespace

// The literal expectations come first because the later comparisons are against a
// default-constructed object: without them, a changed default would alter both sides and go
// unnoticed.
TEST(MontageSettingsFromPayload, AbsentNullAndEmptyGiveTheDefaults) {
  MontageSettings defaults;
  EXPECT_EQ(defaults.aspect, "source");
  EXPECT_EQ(defaults.transition, "cut");
  EXPECT_EQ(defaults.transition_ms, 250);
  EXPECT_FALSE(defaults.fps.has_value());
  EXPECT_EQ(defaults.quality, "high");
  EXPECT_FALSE(defaults.music_path.has_value());
  EXPECT_EQ(defaults.music_gain_db, -12.0);
  EXPECT_TRUE(defaults.music_duck);
  EXPECT_EQ(defaults.title_text, "");
  EXPECT_EQ(defaults.title_seconds, 2.0);
  // A null pointer means no payload at all, which is a separate input from the JSON value null
  // tested in the loop.
  EXPECT_EQ(MontageSettings::from_payload(nullptr), defaults);
  // Empty strings, nulls and empty sub-objects count as not set, and an fps of "source" is the
  // same as leaving it out.
  for (const char* text : {"{}", "null",
                           R"({"aspect": "", "transition": null, "quality": "", "music": null, "title": {}})",
                           R"({"music": {}, "title": null, "fps": "source", "overlays": {}})", R"({"overlays": null})"})
    EXPECT_EQ(parse(text), defaults) << text;
}

// Absent and null are not always alike: a missing duck stays true, but a null duck reads as false.
// Fractions of transition_ms are cut off, not rounded, so 299.9 gives 299. An fps of 0 is stored
// as 0 rather than dropped, a title of 0 seconds falls back to 2.0, and an empty music path leaves
// the path unset yet still keeps the gain of 2.
TEST(MontageSettingsFromPayload, FieldRules) {
  struct Case {
    const char* payload;
    // The lambdas take auto&, which deduces to a const reference here, so a check cannot alter the
    // settings.
    std::function<bool(const MontageSettings&)> check;
  };
  const Case cases[] = {
      {R"({"aspect": "9:16", "transition": "dip-black", "quality": "small"})",
       [](auto& s) { return s.aspect == "9:16" && s.transition == "dip-black" && s.quality == "small"; }},
      {R"({"aspect": "9:16-stack", "normalize_loudness": true})",
       [](auto& s) { return s.aspect == "9:16-stack" && s.normalize_loudness; }},
      {R"({"normalize_loudness": false})", [](auto& s) { return !s.normalize_loudness; }},
      {R"({"draft": true, "aspect": "9:16"})", [](auto& s) { return s.draft && s.aspect == "9:16"; }},
      {R"({"draft": false})", [](auto& s) { return !s.draft; }},
      {R"({"transition_ms": null})", [](auto& s) { return s.transition_ms == 250; }},
      {R"({"transition_ms": 0})", [](auto& s) { return s.transition_ms == 0; }},
      {R"({"transition_ms": 1000})", [](auto& s) { return s.transition_ms == 1000; }},
      {R"({"transition_ms": 299.9})", [](auto& s) { return s.transition_ms == 299; }},
      {R"({"fps": ""})", [](auto& s) { return !s.fps.has_value(); }},
      {R"({"fps": null})", [](auto& s) { return !s.fps.has_value(); }},
      {R"({"fps": "30"})", [](auto& s) { return s.fps == 30; }},
      {R"({"fps": 60})", [](auto& s) { return s.fps == 60; }},
      {R"({"fps": 0})", [](auto& s) { return s.fps == 0; }},
      {R"({"music": {"path": "/m/a.mp3"}})",
       [](auto& s) { return s.music_path == fs::path("/m/a.mp3") && s.music_gain_db == -12.0 && s.music_duck; }},
      {R"({"music": {"path": "/m/a.mp3", "gain_db": 0, "duck": false}})",
       [](auto& s) { return s.music_gain_db == 0.0 && !s.music_duck; }},
      {R"({"music": {"path": "/m/a.mp3", "gain_db": -3.5, "duck": null}})",
       [](auto& s) { return s.music_gain_db == -3.5 && !s.music_duck; }},
      {R"({"music": {"path": "", "gain_db": 2}})",
       [](auto& s) { return !s.music_path && s.music_gain_db == 2.0; }},
      {R"({"title": {"text": "  Clutch  ", "seconds": 3.5}})",
       [](auto& s) { return s.title_text == "Clutch" && s.title_seconds == 3.5; }},
      {R"({"title": {"text": "   ", "seconds": 0}})",
       [](auto& s) { return s.title_text.empty() && s.title_seconds == 2.0; }},
      {R"({"title": {"text": "Go"}})", [](auto& s) { return s.title_seconds == 2.0; }},
      {R"({"overlays": {"kill_counter": true, "cover_frame": 1, "name_tag": "  राहुल "}})",
       [](auto& s) {
         // The number 1 counts as true, flags left out stay false, and trimming removes the outer
         // spaces without harming the multi-byte text.
         return s.kill_counter && s.cover_frame && !s.streak_captions && !s.title_backdrop && s.name_tag == "राहुल";
       }},
      {R"({"overlays": {"streak_captions": false, "title_backdrop": true, "name_tag": null}})",
       [](auto& s) { return !s.streak_captions && s.title_backdrop && s.name_tag.empty(); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(parse(c.payload))) << c.payload;
}

// A nested setting is reported by its bare name, gain_db and not music.gain_db, and a payload that
// is not an object is reported as "settings".
TEST(MontageSettingsFromPayload, UnconvertibleValuesNameTheirSetting) {
  const struct {
    const char* payload;
    const char* key;
  } cases[] = {
      {R"({"fps": "sixty"})", "fps"},
      {R"({"transition_ms": [1]})", "transition_ms"},
      {R"({"music": {"gain_db": null}})", "gain_db"},
      {R"({"music": "loud"})", "music"},
      {R"({"overlays": [true]})", "overlays"},
      {"[1]", "settings"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.payload);
      // This records a failure without throwing, so the remaining rows still run. An exception of
      // another type would escape the catch and fail the test.
      ADD_FAILURE() << "accepted " << c.payload;
    } catch (const InvalidSetting& e) {
      EXPECT_EQ(e.key(), c.key) << c.payload;
      EXPECT_EQ(std::string(e.what()), std::string("Invalid montage setting: ") + c.key) << c.payload;
    }
  }
}

TEST(MontageOutputGeometry, AspectSizesEvenSourceSizesAndRate) {
  struct Case {
    const char* aspect;
    // Both an empty value and 0 select the source rate; another number replaces it, as 60 does
    // over a 30 fps source.
    std::optional<int> fps;
    int sw, sh;
    double sfps;
    // Odd source sizes drop to the even number below, 1281x721 to 1280x720. The fixed aspects
    // ignore the source size, and 4:3 is sized like "source".
    Geometry expected;
  } cases[] = {
      {"source", std::nullopt, 1281, 721, 29.97, {1280, 720, 29.97}},
      {"source", 0, 640, 360, 25.0, {640, 360, 25.0}},
      {"9:16", std::nullopt, 321, 181, 30.0, {1080, 1920, 30.0}},
      {"9:16-feed", 60, 1920, 1080, 30.0, {1080, 1920, 60.0}},
      {"9:16-stack", std::nullopt, 1280, 720, 30.0, {1080, 1920, 30.0}},
      {"1:1", 30, 333, 333, 59.94, {1080, 1080, 30.0}},
      {"4:3", std::nullopt, 801, 601, 24.0, {800, 600, 24.0}},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.aspect = c.aspect;
    s.fps = c.fps;
    EXPECT_EQ(trovik::montage::_output_geometry(s, c.sw, c.sh, c.sfps), c.expected) << c.aspect;
  }
}

// The scale is 360 divided by the shorter side, so 1080x1920 shrinks by three to 360x640. Rounding
// goes to the nearest even number, not down: 853.3 gives 854, where rounding down would give 852.
TEST(MontageOutputGeometry, DraftIs360OnTheShorterSideAndEven) {
  struct Case {
    const char* aspect;
    int sw, sh;
    Geometry expected;
  } cases[] = {
      {"source", 1920, 1080, {640, 360, 30.0}},
      {"source", 1080, 1920, {360, 640, 30.0}},
      {"source", 1366, 768, {640, 360, 30.0}},  // 640.3 rounds to the even 640
      {"source", 2560, 1080, {854, 360, 30.0}},  // 853.3 to the nearest even width
      {"9:16", 1920, 1080, {360, 640, 30.0}},
      {"9:16-stack", 1280, 720, {360, 640, 30.0}},
      {"1:1", 1920, 1080, {360, 360, 30.0}},
      {"source", 320, 180, {640, 360, 30.0}},  // a small source is scaled up to the draft size
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.aspect = c.aspect;
    s.draft = true;
    EXPECT_EQ(trovik::montage::_output_geometry(s, c.sw, c.sh, 30.0), c.expected) << c.aspect << " " << c.sw;
  }
}

TEST(MontageOutputGeometry, VariableRateSourceKeepsItsNominalRate) {
  struct Case {
    double average;
    std::optional<double> nominal;
    double kept;
  } cases[] = {
      {42.0, 60.0, 60.0},                          // frames on a 60 fps grid, some missing
      {29.97002997, 30000.0 / 1001, 29.97002997},  // constant rate: as it was
      {30.0, std::nullopt, 30.0},
      {30.0, 90000.0, 30.0},  // a time base, not a frame rate
      {25.0, 1000.0, 25.0},
      {20.0, 120.0, 20.0},  // six times the average: not believed
  };
  // The comparison allows only a few units in the last place, tight enough to tell 29.97002997
  // from 30000/1001, so the constant-rate row proves that the average comes back untouched.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(trovik::montage::_kept_rate(c.average, c.nominal), c.kept) << c.average;
}
