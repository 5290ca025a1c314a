/*
 * Places kill moments on the montage's timeline and writes them, with the name tag, as an ASS
 * subtitle script. plan_overlays walks the planned parts and their clips' moments, so offsets,
 * lengths and effects must be settled before it runs. _overlay_script works nothing out again: it
 * formats what plan.overlays holds, so that result has to be stored in the plan first, and made
 * anew whenever the parts move.
 */
#include "app/services/montage/overlays.hpp"

#include <algorithm>
#include <cmath>

#include "app/services/montage/parts_internal.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/title_card_internal.hpp"

namespace trovik::montage {
namespace {

constexpr double MOMENT_SLACK_SECONDS = 0.15;

bool is_kill(const ClipMoment& moment) { return moment.reason == "elimination" || moment.reason == "manual"; }

struct Shown {
  double time;        // montage
  double part_end;    // montage
  double source_time;
  std::optional<std::string> group;
};

// Margins are 0 because each event sets its own position; the alignment picks which point of the
// text sits there (9 top right, 8 top centre, 1 bottom left). Colours are in ASS order,
// alpha-blue-green-red, so &H0000FFFF is yellow.
std::string style(const std::string& name, int size, const std::string& colour, int outline, int alignment) {
  return "Style: " + name + "," + TITLE_FONT + "," + std::to_string(size) + "," + colour + "," + colour +
         ",&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1," + std::to_string(outline) + ",0," +
         std::to_string(alignment) + ",0,0,0,1\n";
}

std::string event(double from, double to, const std::string& style_name, int x, int y, const std::string& text) {
  return "Dialogue: 0," + _ass_time(from) + "," + _ass_time(to) + "," + style_name + ",,0,0,0,,{\\pos(" +
         std::to_string(x) + "," + std::to_string(y) + ")}" + _ass_text(text) + "\n";
}

}  // namespace

// Every place from 4 up gives the same caption. The empty string for a first kill is what makes
// _overlay_script skip its caption event.
std::string streak_caption(int place) {
  if (place <= 1) return "";
  if (place == 2) return "DOUBLE KILL";
  if (place == 3) return "TRIPLE KILL";
  return "SQUAD WIPE";
}

OverlayPlan plan_overlays(const MontagePlan& plan) {
  OverlayPlan out;
  std::vector<Shown> shown;
  std::optional<double> first_moment;
  const double rate = _frames_rate(plan.output.fps);
  for (const PlanPart& part : plan.parts.parts) {
    if (part.title || part.clip < 0 || static_cast<size_t>(part.clip) >= plan.merged.size()) continue;
    // A copy, so sorting leaves the plan alone. Merged clips keep their moments in the order of
    // their ids, which need not be the order of time.
    std::vector<ClipMoment> moments = plan.merged[static_cast<size_t>(part.clip)].moments;
    std::stable_sort(moments.begin(), moments.end(),
                     [](const ClipMoment& a, const ClipMoment& b) { return a.time < b.time; });
    for (const ClipMoment& moment : moments) {
      // A moment a little outside its clip (as a request may place it) shows at the clip's edge.
      // Slowed spans before the moment push it later in the part (the effects' own mapping).
      const double source_into = moment.time - part.source_start;
      // With source_start 10 and source_length 5, a moment at 9.9 is kept and shown at the part's
      // start, while one at 9.8 is skipped.
      if (source_into < -MOMENT_SLACK_SECONDS || source_into > part.source_length + MOMENT_SLACK_SECONDS) continue;
      // _shown_at counts in frames, hence the conversion to frames and back to seconds.
      const double shown_into = _shown_at(part.effects, std::max(0.0, source_into) * rate) / rate;
      // Held a millisecond short of the part's end, so the kill still begins within its own part.
      const double into = std::min(shown_into, part.length - 1e-3);
      // Taken before the kill test, so a knock can supply the fallback for best_time.
      if (!first_moment) first_moment = moment.time;
      if (is_kill(moment))
        shown.push_back({part.offset + std::max(0.0, into), part.offset + part.length, moment.time, moment.group});
    }
  }
  const int total = static_cast<int>(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    KillEvent kill;
    kill.time = shown[i].time;
    kill.source_time = shown[i].source_time;
    kill.until = std::min(shown[i].part_end, kill.time + COUNTER_SECONDS);
    // A kill at 3.0 followed by one at 4.2 gives way at 4.2, not 5.0, so two counters never
    // overlap.
    if (i + 1 < shown.size()) kill.until = std::min(kill.until, shown[i + 1].time);
    kill.kill = static_cast<int>(i) + 1;
    kill.kills = total;
    if (i > 0) {
      const Shown& before = shown[i - 1];
      const bool same_group = shown[i].group && before.group && *shown[i].group == *before.group;
      const double gap = shown[i].source_time - before.source_time;
      // The gap runs from the previous kill, not the streak's first: source times 10, 18, 27 and
      // 40 get places 1, 2, 3 and 1. Clips may play out of source order; a negative gap then
      // starts a new streak unless the group matches.
      if (same_group || (gap >= 0.0 && gap <= STREAK_GAP_SECONDS)) kill.streak = out.kills.back().streak + 1;
    }
    kill.counter = std::to_string(kill.kill) + "/" + std::to_string(total);
    kill.caption = streak_caption(kill.streak);
    out.kills.push_back(kill);
  }
  // Each kill knows the size of its streak: the largest place reached before the next streak.
  for (size_t i = out.kills.size(); i-- > 0;) {
    // Going backwards lets each kill copy the size from its successor: places 1, 2, 3, 1 become
    // sizes 3, 3, 3, 1.
    const bool last = i + 1 == out.kills.size() || out.kills[i + 1].streak == 1;
    out.kills[i].streak_size = last ? out.kills[i].streak : out.kills[i + 1].streak_size;
  }
  const KillEvent* best = nullptr;
  // The strict comparison keeps the earliest of equally long streaks.
  for (const KillEvent& kill : out.kills)
    if (!best || kill.streak > best->streak) best = &kill;
  out.best_time = best ? std::optional<double>(best->source_time) : first_moment;
  const MontageSettings& s = plan.settings;
  out.track = (s.kill_counter || s.streak_captions) && !out.kills.empty();
  out.track = out.track || !s.name_tag.empty();
  return out;
}

std::string _overlay_script(const MontagePlan& plan) {
  const int width = plan.output.width;
  const int height = plan.output.height;
  // Sizes follow the shorter side, so portrait and landscape match: 1080 gives margin 43, counter
  // 76, caption 97, tag 49 and outline 3.
  const int side = std::min(width, height);
  const int margin = std::max(8, static_cast<int>(std::lround(side * 0.04)));
  const int counter_size = std::max(16, static_cast<int>(std::lround(side * 0.07)));
  const int caption_size = std::max(18, static_cast<int>(std::lround(side * 0.09)));
  const int tag_size = std::max(12, static_cast<int>(std::lround(side * 0.045)));
  const int outline = std::max(1, side / 360);
  std::string script = "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(width) + "\nPlayResY: " +
                       std::to_string(height) +
                       "\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
                       "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
                       "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                       "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
  // White counter top right, yellow caption in the upper middle, white name tag bottom left.
  script += style("Counter", counter_size, "&H00FFFFFF", outline, 9);
  script += style("Caption", caption_size, "&H0000FFFF", outline, 8);
  script += style("Tag", tag_size, "&H00FFFFFF", outline, 1);
  script += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  const MontageSettings& s = plan.settings;
  const OverlayPlan& overlays = plan.overlays;
  if (!s.name_tag.empty()) {
    // The tag starts at the first clip's offset, which already includes any blend from the title.
    auto first_clip = std::find_if(plan.parts.parts.begin(), plan.parts.parts.end(),
                                   [](const PlanPart& p) { return !p.title; });
    if (first_clip != plan.parts.parts.end())
      script += event(first_clip->offset, plan.parts.total, "Tag", margin, height - margin, s.name_tag);
  }
  for (size_t i = 0; i < overlays.kills.size(); ++i) {
    const KillEvent& kill = overlays.kills[i];
    if (s.kill_counter) script += event(kill.time, kill.until, "Counter", width - margin, margin, kill.counter);
    if (s.streak_captions && !kill.caption.empty()) {
      // The caption leaves before its counter when there is time: a kill at 3.0 with until 5.0 has
      // its caption end at 4.5.
      double until = std::min(kill.until, kill.time + CAPTION_SECONDS);
      script += event(kill.time, until, "Caption", width / 2, static_cast<int>(height * 0.2), kill.caption);
    }
  }
  return script;
}

}  // namespace trovik::montage
