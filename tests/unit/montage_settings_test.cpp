#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/core/errors.hpp"
#include "app/services/montage/output_names.hpp"
#include "app/services/montage/settings.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::core::Json;
using trovik::montage::Geometry;
using trovik::montage::MontageSettings;
namespace fs = std::filesystem;

namespace {

MontageSettings parse(const std::string& text) {
  Json payload = Json::parse(text);
  return MontageSettings::from_payload(&payload);
}

}  // namespace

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
  EXPECT_EQ(MontageSettings::from_payload(nullptr), defaults);
  for (const char* text : {"{}", "null",
                           R"({"aspect": "", "transition": null, "quality": "", "music": null, "title": {}})",
                           R"({"music": {}, "title": null, "fps": "source"})"})
    EXPECT_EQ(parse(text), defaults) << text;
}

TEST(MontageSettingsFromPayload, FieldRules) {
  struct Case {
    const char* payload;
    std::function<bool(const MontageSettings&)> check;
  };
  const Case cases[] = {
      {R"({"aspect": "9:16", "transition": "dip-black", "quality": "small"})",
       [](auto& s) { return s.aspect == "9:16" && s.transition == "dip-black" && s.quality == "small"; }},
      {R"({"aspect": "9:16-stack", "normalize_loudness": true})",
       [](auto& s) { return s.aspect == "9:16-stack" && s.normalize_loudness; }},
      {R"({"normalize_loudness": false})", [](auto& s) { return !s.normalize_loudness; }},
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
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(parse(c.payload))) << c.payload;
}

TEST(MontageSettingsFromPayload, UnconvertibleValuesAreRefusedByName) {
  for (const char* text : {R"({"fps": "sixty"})", R"({"transition_ms": [1]})",
                           R"({"music": {"gain_db": null}})", R"({"music": "loud"})", "[1]"}) {
    try {
      parse(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const trovik::montage::InvalidSetting& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid montage setting: "), std::string::npos) << text;
    }
  }
}

TEST(MontageOutputGeometry, AspectSizesEvenSourceSizesAndRate) {
  struct Case {
    const char* aspect;
    std::optional<int> fps;
    int sw, sh;
    double sfps;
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

TEST(MontageOutputName, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"My Best Kills!!", "My-Best-Kills"},
      {"clutch \xE2\x80\x94 win", "clutch-win"},  // space, em dash, space
      {"a - b", "a---b"},
      {"under_score-ok", "under_score-ok"},
      {"!!!...", "bgmi-kill-montage"},
      {"   ", "bgmi-kill-montage"},
      {"", "bgmi-kill-montage"},
      {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", "bgmi-kill-montage"},
      {"Caf\xC3\xA9 night", "Caf-night"},
      {"--edge--", "edge"},
      {std::string(100, 'k'), std::string(80, 'k')},
      {std::string(79, 'k') + " z", std::string(79, 'k') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(trovik::montage::safe_output_name(c.in), c.out) << c.in;
}
