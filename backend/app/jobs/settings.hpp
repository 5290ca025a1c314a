#pragma once
// The job service's settings, fixed once at process start.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace trovik::jobs {

inline constexpr std::size_t DEFAULT_MAX_UPLOADS = 4;

struct Settings {
  std::filesystem::path BACKEND_ROOT;
  std::filesystem::path REPO_ROOT;
  std::filesystem::path BUNDLE_ROOT;
  std::filesystem::path MODEL_PATH;
  // The kill-feed reader's model files (TROVIK_OCR_MODEL_DIR; default: beside the bundled
  // detector model).
  std::filesystem::path OCR_MODEL_DIR;
  std::filesystem::path WORK_ROOT;
  bool packaged = false;
  // How many analyses run at once (TROVIK_MAX_ANALYSES; default one per two cores, at least
  // one); the others wait in line.
  std::size_t MAX_ANALYSES = 1;
  // How many montage renders run at once (TROVIK_MAX_RENDERS; default default_max_renders());
  // the others wait "queued" until a slot frees.
  std::size_t MAX_RENDERS = 1;
  // How many uploads may arrive at once (TROVIK_MAX_UPLOADS; default 4); more are refused with
  // "try again" until one ends.
  std::size_t MAX_UPLOADS = DEFAULT_MAX_UPLOADS;
  // Preview frames from the service's own decoder (TROVIK_PREVIEW_DECODER=ffmpeg turns it off:
  // every picture then comes from an ffmpeg child).
  bool PREVIEW_IN_PROCESS = true;
};

// The default number of analyses at once: one per two cores, at least one.
std::size_t default_max_analyses();
// The default number of renders at once: one per two cores and one per RENDER_MEMORY_BYTES of
// physical memory, whichever is fewer, at least one.
inline constexpr std::uint64_t RENDER_MEMORY_BYTES = 1536ull * 1024 * 1024;
std::size_t default_max_renders();
std::size_t max_renders_for(unsigned cores, std::uint64_t memory_bytes);
// A value of TROVIK_MAX_ANALYSES, TROVIK_MAX_RENDERS or TROVIK_MAX_UPLOADS: a whole number from 1 to 1024 (white
// space around it is allowed); no value otherwise.
std::optional<std::size_t> parse_max_analyses(std::string_view text);

// The settings as the environment and the program's location give them; creates nothing.
Settings resolve_settings();
// The OCR model directory as resolve_settings() finds it, alone (for engines run outside the
// service: the command line).
std::filesystem::path resolve_ocr_model_dir();
// Why files cannot be written in the work root (the system's reason), or no value when a file
// can be made and removed there.
std::optional<std::string> work_root_problem(const std::filesystem::path& work_root);

}  // namespace trovik::jobs
