/*
 * Looks up rows of the constant PRESETS table and applies them to montage settings. Both
 * with_preset and loudness_target resolve the row through preset_of, so an id the table lacks acts
 * just like no preset. Only the framing and the loudness flag are rewritten; size, rate and length
 * limits stay in the row.
 */
#include "app/services/montage/presets.hpp"

#include "app/services/montage/settings.hpp"

namespace trovik::montage {

const Preset* find_preset(std::string_view id) {
  for (const Preset& preset : PRESETS) {
    // Points into the static table: valid for the whole run, never to be freed.
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

const Preset* preset_of(const MontageSettings& settings) {
  return settings.preset ? find_preset(*settings.preset) : nullptr;
}

bool framing_fits(const Preset& preset, std::string_view aspect) {
  // substr clamps, so an aspect shorter than four characters simply fails to match.
  if (preset.aspect == "9:16") return aspect.substr(0, 4) == "9:16" || aspect == "auto";
  return aspect == "source";
}

MontageSettings with_preset(MontageSettings settings) {
  const Preset* preset = preset_of(settings);
  if (!preset) return settings;
  // Under "youtube", "auto" becomes "source"; under "shorts" it stays "auto". Each row's own
  // framing passes framing_fits, so a second application changes nothing.
  if (!framing_fits(*preset, settings.aspect)) settings.aspect = std::string(preset->framing);
  // A platform plays every upload at its own level: a preset's mix is always brought to it.
  settings.normalize_loudness = true;
  return settings;
}

double loudness_target(const MontageSettings& settings) {
  const Preset* preset = preset_of(settings);
  return preset ? preset->loudness_lufs : LOUDNESS_TARGET_LUFS;
}

core::Json presets_json() {
  core::Json table = core::Json::array();
  for (const Preset& p : PRESETS) {
    table.push_back(core::Json{{"id", p.id},
                               {"name", p.name},
                               {"width", p.width},
                               {"height", p.height},
                               {"aspect", p.aspect},
                               {"framing", p.framing},
                               {"max_fps", p.max_fps},
                               {"max_seconds", p.max_seconds},
                               {"video_kbps", p.video_kbps},
                               {"max_bytes", p.max_bytes},
                               {"loudness_lufs", p.loudness_lufs}});
  }
  return table;
}

}  // namespace trovik::montage
