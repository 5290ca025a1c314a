// How well the kill-feed line is read on generated clips, and what that does to whose kills an
// analysis keeps. For each frame size and crf it makes clips with the player's knocks and
// eliminations (one victim knocked and later finished), a teammate's kills while the player is
// alive and a spell of spectating that teammate, then prints per size x crf:
//   lines   feed lines read exactly (the reading of the frames at the line's start, as the
//           analysis picks them, against the manifest's feed_lines text)
//   placed  kill events put in the right list (own in candidates, spectated in others)
//   recall  own kills found in candidates
//
//   kill_feed_accuracy [--dir DIR] [--seeds N] [--sizes 1080,720,480] [--crfs 23,35] [--lines-only]
//
// Clips already in DIR (from an earlier run with the same arguments) are reused.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"
#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

namespace fs = std::filesystem;
using namespace trovik;
using namespace trovik::gameplay;

namespace {

const char* const PLAYER = "TrovikAce";
const char* const TEAMMATE = "NightOwl_7";

// 30 seconds: four own kills (a knock of Falcon82 and its finish among them), teammate kills
// between them while the player lives, then the player spectates the teammate's two kills.
Scenario scenario() {
  Scenario s;
  s.player_name = PLAYER;
  s.events = {{2.0, Reason::knock, "Falcon82"},
              {6.5, Reason::elimination, "Falcon82"},
              {11.0, Reason::elimination},
              {15.5, Reason::knock},
              {21.0, Reason::knock},
              {25.5, Reason::elimination}};
  s.others = {{4.2, TEAMMATE}, {8.8, TEAMMATE}, {13.2, TEAMMATE}, {17.8, "ZeroCool"}, {23.3, "ZeroCool"}};
  s.spectating = {{19.5, 30.0, TEAMMATE}};
  return s;
}

std::vector<int> int_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

struct Tally {
  int lines = 0, lines_exact = 0;
  int events = 0, placed = 0;
  int own = 0, own_found = 0;
  std::vector<std::string> misses;
};

double share(int part, int whole) { return whole ? 100.0 * part / whole : 0.0; }

// Reads every feed line of the clip from the frames the analysis would use: 4 per second from
// the line's start, nearest first, up to three.
void read_lines(const fs::path& clip, const core::Json& truth, int width, int height, Tally& tally,
                services::EngineEnvironment& environment) {
  const auto [w, h] = bgmi::_analysis_geometry(width, height);
  bgmi::FeedReader reader(&environment);
  core::CancelEvent cancel;
  for (const auto& line : truth["feed_lines"]) {
    const double from = line["from"].get<double>();
    auto frames = bgmi::_decode_frame_window(clip.string(), from, 0.75, 4.0, 3, w, h, cancel, environment);
    std::vector<bgmi::TimedFrame> timed;
    for (size_t i = 0; i < frames.size(); ++i) timed.push_back({from + 0.25 * static_cast<double>(i), &frames[i]});
    const auto read = bgmi::read_feed_around(reader, timed, from);
    const std::string want = line["text"].get<std::string>();
    ++tally.lines;
    if (read && read->text == want) {
      ++tally.lines_exact;
    } else {
      tally.misses.push_back("  line " + want + " (" + line["style"].get<std::string>() + ", " +
                             line["font"].get<std::string>() + ") read as " +
                             (read ? "\"" + read->text + "\" " + std::to_string(read->confidence) : "nothing"));
    }
  }
}

void place_events(const core::Json& doc, const core::Json& truth, Tally& tally) {
  for (const auto& line : truth["feed_lines"]) {
    if (line["source"] != "event") continue;
    const double t = line["from"].get<double>();
    const bool own = line["own"].get<bool>();
    const char* found_in = nullptr;
    const core::Json* found = nullptr;
    for (const char* list : {"candidates", "others"}) {
      for (const auto& c : doc[list]) {
        if (std::abs(c["time"].get<double>() - t) <= 1.0 && !found) {
          found_in = list;
          found = &c;
        }
      }
    }
    ++tally.events;
    if (own) ++tally.own;
    const bool right = found_in && std::string(found_in) == (own ? "candidates" : "others");
    if (right) ++tally.placed;
    if (own && right) ++tally.own_found;
    if (!right) {
      tally.misses.push_back("  kill at " + std::to_string(t) + " (" + (own ? "own" : "spectated") + ") " +
                             (found ? std::string("in ") + found_in + ", feed " + (*found)["feed"].dump()
                                    : std::string("not found")));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "trovik-kill-feed-accuracy";
  int seeds = 2;
  std::vector<int> sizes = {1080, 720, 480}, crfs = {23, 35};
  bool lines_only = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--dir") dir = next();
    else if (a == "--seeds") seeds = std::stoi(next());
    else if (a == "--sizes") sizes = int_list(next());
    else if (a == "--crfs") crfs = int_list(next());
    else if (a == "--lines-only") lines_only = true;
    else if (a == "--verbose") verbose = true;
    else {
      std::cerr << "usage: kill_feed_accuracy [--dir DIR] [--seeds N] [--sizes 1080,720,480] [--crfs 23,35] "
                   "[--lines-only] [--verbose]\n";
      return 2;
    }
  }
  fs::create_directories(dir);
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  const std::string model = (root / "public/models/bgmi-killfeed.onnx").string();

  std::printf("%-6s %-4s %14s %14s %14s %10s\n", "size", "crf", "lines exact", "placed", "own recall",
              "ocr ms/read");
  for (const int size : sizes) {
    for (const int crf : crfs) {
      Tally tally;
      services::EngineEnvironment environment;  // counts the cell's readings
      for (int seed = 1; seed <= seeds; ++seed) {
        ClipOptions o;
        o.height = size;
        o.width = (size * 16 / 9) / 2 * 2;
        o.duration = 30.0;
        o.crf = crf;
        o.seed = static_cast<unsigned>(seed);
        const fs::path clip = dir / ("p" + std::to_string(size) + "-crf" + std::to_string(crf) + "-s" +
                                     std::to_string(seed) + ".mp4");
        if (!fs::exists(clip) || !fs::exists(truth_path_for(clip))) make_gameplay_clip(clip, o, scenario());
        core::Json truth = core::Json::parse(std::ifstream(truth_path_for(clip)));
        read_lines(clip, truth, o.width, o.height, tally, environment);
        if (lines_only) continue;
        core::CancelEvent cancel;
        const core::Json doc = bgmi::analyze_bgmi_video(
            clip.string(), model, {}, cancel, environment, PLAYER);
        place_events(doc, truth, tally);
      }
      const auto totals = environment.feed_read_totals();
      const size_t reads = totals.reads;
      const double ms = reads ? 1000.0 * totals.seconds / static_cast<double>(reads) : 0.0;
      auto cell = [](int part, int whole) {
        char text[32];
        std::snprintf(text, sizeof text, "%5.1f%% %3d/%-3d", share(part, whole), part, whole);
        return std::string(text);
      };
      std::printf("%-6s %-4d %14s %14s %14s %10.1f\n", (std::to_string(size) + "p").c_str(), crf,
                  cell(tally.lines_exact, tally.lines).c_str(),
                  lines_only ? "-" : cell(tally.placed, tally.events).c_str(),
                  lines_only ? "-" : cell(tally.own_found, tally.own).c_str(), ms);
      if (verbose)
        for (const auto& m : tally.misses) std::printf("%s\n", m.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
