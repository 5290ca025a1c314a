/*
 * Turns the arguments of a clip-making command into a ClipCommand: the output path, the encoding
 * options and the scenario to draw. One pass over the arguments fills these in place, with split
 * cutting colon-separated values into fields and number and whole converting them strictly.
 * Malformed input ends parsing with std::invalid_argument, whose message names the offending text.
 * Demo content is added after the pass, because it depends on options that may stand anywhere on
 * the line. Ranges, such as an even frame size, are not checked in this code.
 */
#include "tools/gameplay/command_line.hpp"

#include <optional>
#include <stdexcept>

namespace trovik::gameplay {

// The parser never reads this text, so options and defaults are stated here by hand. A new option
// or a changed default has to be edited here as well as in the code that applies it.
const char* const CLIP_USAGE =
    "usage: make_gameplay_clip OUTPUT.{mp4,mkv,webm,mov,avi} [options]\n"
    "  --size WxH            frame size, even (default 640x360; portrait works too); the\n"
    "                        kill feed is legible from 1280x720 up\n"
    "  --fps N               frame rate (default 30)\n"
    "  --duration S          seconds (default 10)\n"
    "  --codec C             h264 | hevc | vp9 | mpeg4 (default h264)\n"
    "  --no-audio            no audio stream at all\n"
    "  --event T:REASON[:VICTIM]  a kill at T seconds; REASON knock | elimination; VICTIM\n"
    "                        names the victim (default: a name from the seed), so a knock\n"
    "                        and a later elimination of one victim reads \"finished\"\n"
    "  --other T:KILLER[:ACTION[:VICTIM]]  another player's kill (a teammate's while the\n"
    "                        player is alive): white feed line, no mark, no icon; ACTION\n"
    "                        knock | elimination | finish | killed | finally_killed\n"
    "                        (default: from the seed)\n"
    "  --spectate A:B:NAME   the player is dead from A to B and watches teammate NAME: kill\n"
    "                        events then are NAME's, in the own style with the icon\n"
    "  --distractor T:KIND[:S]  lobby | feed_without_icon | damage_without_feed, S seconds\n"
    "  --scope A:B           scoped view from A to B seconds (repeatable)\n"
    "  --demo                a busy scenario over the whole duration (events every ~9 s,\n"
    "                        distractors, scoped periods); adds to the ones given\n"
    "  --player NAME         name in the kill messages (default TrovikAce); names are 3 to 16\n"
    "                        letters, digits, _ . - | ~ * or [ ] ( ) of a clan tag, or any\n"
    "                        character outside ASCII\n"
    "  --seed N              background, names, numbers and noise (default 1)\n"
    "  --pix-fmt F           yuv420p | yuv444p (default yuv420p)\n"
    "  --gop S               keyframe interval in seconds (default 1)\n"
    "  --kbps N              video bit rate; default: fixed quality\n"
    "  --crf N               fixed quality for h264, hevc, vp9 (default 23, 28, 33)\n"
    "  --preset P            x264/x265 preset (default veryfast)\n"
    "  --feed-font F         hershey (default: four Hershey faces from the seed) | dejavu |\n"
    "                        dejavu-bold | dejavu-condensed | dejavu-condensed-bold | noto |\n"
    "                        noto-bold | noto-cjk | noto-cjk-bold | truetype (each line's\n"
    "                        face from the seed among those); names outside ASCII (CJK,\n"
    "                        decorative letters) need a TrueType face\n"
    "  --feed-height H       the text's height as a share of the feed box, 0 to 1 (default:\n"
    "                        0.7, 0.78 or 0.86 from the seed)\n"
    "  --feed-backdrop B     plate (default: dark banner, cyan plate behind the own lines) |\n"
    "                        bare | outline | shadow (letters straight on the scene)\n"
    "  --you                 the player's own lines name the killer \"You\"\n"
    "  --every-action        eliminations also read \"killed\" and \"finally killed\"\n"
    "  --varied-names        seeded names also carry clan tags, CJK and decorative letters\n";

namespace {

// Keeps empty fields, since callers tell forms apart by the number of parts: "5:A::B" gives "5",
// "A", "" and "B", a trailing separator adds an empty last part, and empty text gives one empty
// part. The result therefore has at least one element, and p[0] can be read without a check.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    // On the last field pos is npos, and npos - start is still a huge count, which substr cuts off
    // at the end of the text.
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// Accepts text only if std::stod consumes it to the last character, so "30" passes and "30fps"
// fails with used at 2 of 5. The parameter what names the value in the message.
double number(const std::string& text, const std::string& what) {
  size_t used = 0;
  double v = 0.0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    // Text that is no number and a number out of double's range throw different exceptions; both
    // end in the same message below.
    used = 0;
  }
  // The test for zero is needed for empty text, where used and size() are both 0 and would
  // otherwise agree.
  if (used == 0 || used != text.size()) throw std::invalid_argument("bad " + what + ": " + text);
  return v;
}

int whole(const std::string& text, const std::string& what) {
  double v = number(text, what);
  // The comparison is on the value, not the spelling: "30.0" and "3e1" both give 30, while "29.5"
  // is refused because the cast makes it 29.
  if (v != static_cast<int>(v)) throw std::invalid_argument("bad " + what + ": " + text);
  return static_cast<int>(v);
}

}  // namespace

ClipCommand parse_clip_command(const std::vector<std::string>& args) {
  ClipCommand command;
  std::string& output = command.output;
  ClipOptions& options = command.options;
  Scenario& scenario = command.scenario;
  bool demo = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i on to the value, so the loop does not meet it again as an argument, and from then on
    // args[i] in the error messages is the value while a still names the option. A value may
    // itself begin with a dash, as in a negative number.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--size") {
      auto wh = split(value(), 'x');
      if (wh.size() != 2) throw std::invalid_argument("bad size: " + args[i]);
      options.width = whole(wh[0], "width");
      options.height = whole(wh[1], "height");
    } else if (a == "--fps") {
      options.fps = number(value(), "frame rate");
    } else if (a == "--duration") {
      options.duration = number(value(), "duration");
    } else if (a == "--codec") {
      options.codec = value();
    } else if (a == "--no-audio") {
      options.audio = false;
    } else if (a == "--event") {
      auto p = split(value(), ':');
      // A name containing a colon would yield extra parts and be refused here. An empty third
      // field has the same effect as leaving the victim out.
      if (p.size() != 2 && p.size() != 3) throw std::invalid_argument("bad event: " + args[i]);
      scenario.events.push_back(
          {number(p[0], "event time"), parse_reason(p[1]), p.size() == 3 ? p[2] : ""});
    } else if (a == "--other") {
      auto p = split(value(), ':');
      if (p.size() < 2 || p.size() > 4) throw std::invalid_argument("bad kill: " + args[i]);
      OtherKill kill{number(p[0], "kill time"), p[1], std::nullopt, ""};
      // An empty action leaves the field unset, so a victim can be given without one:
      // "5:ShadowAce::Falcon82".
      if (p.size() >= 3 && !p[2].empty()) kill.action = parse_action(p[2]);
      if (p.size() == 4) kill.victim = p[3];
      scenario.others.push_back(kill);
    } else if (a == "--spectate") {
      auto p = split(value(), ':');
      if (p.size() != 3) throw std::invalid_argument("bad spectating period: " + args[i]);
      scenario.spectating.push_back(
          {number(p[0], "spectating start"), number(p[1], "spectating end"), p[2]});
    } else if (a == "--distractor") {
      auto p = split(value(), ':');
      if (p.size() != 2 && p.size() != 3) throw std::invalid_argument("bad distractor: " + args[i]);
      scenario.distractors.push_back({number(p[0], "distractor time"), parse_distractor(p[1]),
                                      p.size() == 3 ? number(p[2], "distractor length") : 0.0});
    } else if (a == "--scope") {
      auto p = split(value(), ':');
      if (p.size() != 2) throw std::invalid_argument("bad scope: " + args[i]);
      scenario.scoped.push_back({number(p[0], "scope start"), number(p[1], "scope end")});
    } else if (a == "--demo") {
      // Only noted here, as --duration and --seed may still follow; repeating the flag adds the
      // demo once.
      demo = true;
    } else if (a == "--player") {
      scenario.player_name = value();
    } else if (a == "--seed") {
      options.seed = static_cast<unsigned>(whole(value(), "seed"));
    } else if (a == "--pix-fmt") {
      options.pixel_format = value();
    } else if (a == "--gop") {
      options.gop_seconds = number(value(), "keyframe interval");
    } else if (a == "--kbps") {
      options.video_kbps = whole(value(), "bit rate");
    } else if (a == "--crf") {
      options.crf = whole(value(), "crf");
    } else if (a == "--preset") {
      options.preset = value();
    } else if (a == "--feed-font") {
      scenario.feed.font = value();
      if (!valid_feed_font(scenario.feed.font)) throw std::invalid_argument("unknown feed font: " + args[i]);
    } else if (a == "--feed-height") {
      scenario.feed.text_height = number(value(), "feed text height");
    } else if (a == "--feed-backdrop") {
      scenario.feed.backdrop = parse_backdrop(value());
    } else if (a == "--you") {
      scenario.feed.you = true;
    } else if (a == "--every-action") {
      scenario.feed.every_action = true;
    } else if (a == "--varied-names") {
      scenario.feed.varied_names = true;
    } else if (!a.empty() && a[0] == '-') {
      // Comes after the known options, so whatever still starts with a dash is refused rather than
      // taken as the output; such a file name can be written as "./-clip.mp4".
      throw std::invalid_argument("unknown option " + a);
    } else if (output.empty()) {
      output = a;
    } else {
      throw std::invalid_argument("more than one output: " + a);
    }
  }
  if (output.empty()) throw std::invalid_argument("no output file given");
  if (demo) {
    // Only events, distractors and scoped periods are taken over; the player name and feed
    // settings stay as given on the command line. The additions go behind the user's entries
    // without sorting, so these lists need not be in time order.
    Scenario extra = demo_scenario(options.duration, options.seed);
    scenario.events.insert(scenario.events.end(), extra.events.begin(), extra.events.end());
    scenario.distractors.insert(scenario.distractors.end(), extra.distractors.begin(),
                                extra.distractors.end());
    scenario.scoped.insert(scenario.scoped.end(), extra.scoped.begin(), extra.scoped.end());
  }
  return command;
}

}  // namespace trovik::gameplay
