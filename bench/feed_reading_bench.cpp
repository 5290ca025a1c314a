// How the kill feed is read across the generator's looks, and what that does to whose kills an
// analysis keeps. For each frame size, crf and feed style it makes 30-second clips (the player's
// knocks and eliminations, one victim knocked and finished, a teammate one letter away killing
// while the player lives, then spectated), analyses them with the name the player typed (with
// or without the clan tag, by seed) and prints one row per size x crf x style:
//   exact   the kills' feed lines read exactly (a candidate's feed text against the line drawn)
//   cer     character error rate over those lines (an unread line counts as all wrong)
//   placed  candidates in the right list (the player's in candidates, the teammate's in others)
//   recall  the player's own kills found among the candidates
//   moved   the player's own kills put in others (the goal is none)
//   groups  the player's knock-and-finish fights found as one group
// Only the analysis is called, so the bench runs with whatever reader the engine has.
//
//   feed_reading_bench [--dir DIR] [--seeds N] [--sizes 1080p,720p,480p,20:9,portrait]
//                      [--crfs 23,35] [--styles hershey,plate,bare,outline,shadow] [--verbose]
//
// Clips already in DIR (from an earlier run with the same arguments) are reused.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/text.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

namespace fs = std::filesystem;
using namespace trovik;
using namespace trovik::gameplay;

namespace {

struct Size {
  std::string name;
  int width, height;
};
const Size SIZES[] = {{"1080p", 1920, 1080}, {"720p", 1280, 720}, {"480p", 854, 480},
                      {"20:9", 2400, 1080},  {"portrait", 720, 1600}};

struct Style {
  std::string name;
  std::string font;
  FeedBackdrop backdrop;
};
const Style STYLES[] = {{"hershey", "hershey", FeedBackdrop::plate},
                        {"plate", "truetype", FeedBackdrop::plate},
                        {"bare", "truetype", FeedBackdrop::bare},
                        {"outline", "truetype", FeedBackdrop::outline},
                        {"shadow", "truetype", FeedBackdrop::shadow}};

// Who plays: the name the feed shows, the names the player types, and a teammate one letter
// away. The Hershey faces draw ASCII only.
struct Cast {
  std::string shown, typed_with_tag, typed_without_tag, teammate;
};
const Cast ASCII_CAST[] = {{"[OGX]Kartik_07", "[OGX]Kartik_07", "Kartik_07", "[OGX]Kartik_08"},
                           {"OGXxBhaskar", "OGXxBhaskar", "Bhaskar", "OGXxBhaskor"}};
const Cast TRUETYPE_CAST[] = {{"OGX丶Kartik_07", "OGX丶Kartik_07", "Kartik_07", "OGX丶Kartik_08"},
                              {"乂Shivom乂", "乂Shivom乂", "Shivom", "乂Shiv0m乂"},
                              {"ʙʜᴀꜱᴋᴀʀツ", "ʙʜᴀꜱᴋᴀʀツ", "Bhaskar", "ʙʜᴀꜱᴋᴏʀツ"}};

Scenario scenario(const Cast& cast, const Style& style, unsigned seed) {
  Scenario s;
  s.player_name = cast.shown;
  s.feed.font = style.font;
  s.feed.backdrop = style.backdrop;
  s.feed.every_action = true;
  s.feed.varied_names = style.font != "hershey";
  s.feed.you = style.font != "hershey" && seed % 3 == 0;
  s.events = {{2.0, Reason::knock, "Falcon82"},
              {6.5, Reason::elimination, "Falcon82"},
              {11.0, Reason::elimination},
              {15.5, Reason::knock},
              {21.0, Reason::knock, "Raven_11"},
              {25.5, Reason::elimination, "Raven_11"}};
  s.others = {{4.2, cast.teammate}, {8.8, cast.teammate}, {13.2, cast.teammate}, {17.8, "ZeroCool"}};
  s.spectating = {{19.5, 30.0, cast.teammate}};
  return s;
}

std::vector<std::string> list_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

struct Tally {
  int lines = 0, exact = 0;
  double errors = 0.0, characters = 0.0;
  int candidates = 0, placed = 0;
  int own = 0, own_found = 0, own_moved = 0;
  int groups = 0, groups_found = 0;
  std::vector<std::string> misses;
};

const core::Json* candidate_near(const core::Json& doc, const char* list, double t) {
  for (const auto& c : doc[list])
    if (std::abs(c["time"].get<double>() - t) <= 1.0) return &c;
  return nullptr;
}

void score(const core::Json& doc, const core::Json& truth, Tally& tally) {
  const auto& lines = truth["feed_lines"];
  // Kills (lines with the centre icon): their lines read, and whose list they land in.
  for (const auto& line : lines) {
    if (line["source"] != "event") continue;
    const double t = line["from"].get<double>();
    const bool own = line["own"].get<bool>();
    const core::Json* in_own = candidate_near(doc, "candidates", t);
    const core::Json* in_others = candidate_near(doc, "others", t);
    const core::Json* found = in_own ? in_own : in_others;
    const std::string want = line["text"].get<std::string>();
    const std::string read =
        found && (*found)["feed"].is_object() ? (*found)["feed"]["text"].get<std::string>() : std::string();
    ++tally.lines;
    tally.exact += read == want;
    const auto w = trovik::core::code_points(want);
    tally.errors += static_cast<double>(std::min(trovik::core::edit_distance(w, trovik::core::code_points(read)), w.size()));
    tally.characters += static_cast<double>(w.size());
    if (own) {
      ++tally.own;
      tally.own_found += in_own != nullptr;
      tally.own_moved += in_own == nullptr && in_others != nullptr;
    }
    if (read != want || (own ? !in_own : !in_others)) {
      tally.misses.push_back("  " + std::string(own ? "own" : "spectated") + " \"" + want + "\" at " +
                             core::Json(t).dump() + ": " +
                             (found ? std::string(in_own ? "candidates" : "others") + ", read \"" + read + "\"" +
                                          (found ? " player_name " + (*found)["signals"]["player_name"].dump() : "")
                                    : std::string("not found")));
    }
  }
  // Every candidate against the line on screen at its moment.
  for (const char* list : {"candidates", "others"}) {
    for (const auto& c : doc[list]) {
      const double t = c["time"].get<double>();
      const core::Json* on = nullptr;
      for (const auto& line : lines)
        if (line["from"].get<double>() <= t + 0.3 && t < line["until"].get<double>()) on = &line;
      if (!on) continue;
      ++tally.candidates;
      tally.placed += (*on)["own"].get<bool>() == (std::string(list) == "candidates");
    }
  }
  // The player's fights: a knock and a finish of one victim, both the player's.
  std::map<std::string, std::vector<double>> fights;
  for (const auto& line : lines) {
    if (line["source"] != "event" || !line["own"].get<bool>()) continue;
    fights[line["victim"].get<std::string>()].push_back(line["from"].get<double>());
  }
  for (const auto& [victim, times] : fights) {
    if (times.size() != 2) continue;
    ++tally.groups;
    const core::Json* a = candidate_near(doc, "candidates", times[0]);
    const core::Json* b = candidate_near(doc, "candidates", times[1]);
    const bool found = a && b && (*a)["group"].is_string() && (*a)["group"] == (*b)["group"];
    tally.groups_found += found;
    if (!found) tally.misses.push_back("  fight with " + victim + " not grouped");
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "trovik-feed-reading";
  int seeds = 2;
  std::vector<std::string> sizes = {"1080p", "720p", "480p", "20:9", "portrait"}, crfs = {"23", "35"},
                           styles = {"hershey", "plate", "bare", "outline", "shadow"};
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--dir") {
      dir = next();
    } else if (a == "--seeds") {
      seeds = std::stoi(next());
    } else if (a == "--sizes") {
      sizes = list_of(next());
    } else if (a == "--crfs") {
      crfs = list_of(next());
    } else if (a == "--styles") {
      styles = list_of(next());
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::cerr << "usage: feed_reading_bench [--dir DIR] [--seeds N] [--sizes 1080p,720p,480p,20:9,portrait] "
                   "[--crfs 23,35] [--styles hershey,plate,bare,outline,shadow] [--verbose]\n";
      return 2;
    }
  }
  fs::create_directories(dir);
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  const std::string model = (root / "public/models/bgmi-killfeed.onnx").string();

  std::printf("%-9s %-4s %-8s %15s %6s %15s %15s %6s %11s\n", "size", "crf", "style", "exact", "cer", "placed",
              "recall", "moved", "groups");
  Tally all;
  for (const auto& size_name : sizes) {
    const auto size = std::find_if(std::begin(SIZES), std::end(SIZES), [&](const Size& s) { return s.name == size_name; });
    if (size == std::end(SIZES)) {
      std::cerr << "unknown size " << size_name << "\n";
      return 2;
    }
    for (const auto& crf : crfs) {
      for (const auto& style_name : styles) {
        const auto style =
            std::find_if(std::begin(STYLES), std::end(STYLES), [&](const Style& s) { return s.name == style_name; });
        if (style == std::end(STYLES)) {
          std::cerr << "unknown style " << style_name << "\n";
          return 2;
        }
        Tally tally;
        for (int seed = 1; seed <= seeds; ++seed) {
          const bool ascii = style->font == "hershey";
          const size_t casts = ascii ? std::size(ASCII_CAST) : std::size(TRUETYPE_CAST);
          const Cast& cast = (ascii ? ASCII_CAST : TRUETYPE_CAST)[static_cast<size_t>(seed - 1) % casts];
          const std::string typed = seed % 2 ? cast.typed_with_tag : cast.typed_without_tag;
          ClipOptions o;
          o.width = size->width;
          o.height = size->height;
          o.duration = 30.0;
          o.crf = std::stoi(crf);
          o.seed = static_cast<unsigned>(seed);
          std::string stem = size->name;
          std::replace(stem.begin(), stem.end(), ':', 'x');
          const fs::path clip = dir / (stem + "-crf" + crf + "-" + style->name + "-s" + std::to_string(seed) + ".mp4");
          const Scenario s = scenario(cast, *style, o.seed);
          if (!fs::exists(clip) || !fs::exists(truth_path_for(clip))) make_gameplay_clip(clip, o, s);
          const core::Json truth = core::Json::parse(std::ifstream(truth_path_for(clip)));
          core::CancelEvent cancel;
          services::EngineEnvironment environment;
          const core::Json doc = bgmi::analyze_bgmi_video(clip.string(), model, {}, cancel, environment, typed);
          if (verbose) tally.misses.push_back(" " + clip.filename().string() + ", typed \"" + typed + "\":");
          score(doc, truth, tally);
        }
        auto cell = [](int part, int whole) {
          char text[32];
          std::snprintf(text, sizeof text, "%5.1f%% %3d/%-3d", whole ? 100.0 * part / whole : 0.0, part, whole);
          return std::string(text);
        };
        std::printf("%-9s %-4s %-8s %15s %6.3f %15s %15s %6d %11s\n", size->name.c_str(), crf.c_str(),
                    style->name.c_str(), cell(tally.exact, tally.lines).c_str(),
                    tally.characters > 0 ? tally.errors / tally.characters : 0.0,
                    cell(tally.placed, tally.candidates).c_str(), cell(tally.own_found, tally.own).c_str(),
                    tally.own_moved, (std::to_string(tally.groups_found) + "/" + std::to_string(tally.groups)).c_str());
        if (verbose)
          for (const auto& m : tally.misses) std::printf("%s\n", m.c_str());
        std::fflush(stdout);
        all.own_moved += tally.own_moved;
        all.own += tally.own;
      }
    }
  }
  std::printf("own kills moved to others: %d of %d\n", all.own_moved, all.own);
  return 0;
}
