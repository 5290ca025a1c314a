#pragma once
// The job service's settings, fixed once at process start.
#include <cstdint>
#include <filesystem>

namespace trovik::highlights {

inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 53687091200ull;  // 50 GiB

struct Settings {
  std::filesystem::path BACKEND_ROOT;
  std::filesystem::path REPO_ROOT;
  std::filesystem::path BUNDLE_ROOT;
  std::filesystem::path MODEL_PATH;
  std::filesystem::path WORK_ROOT;
  bool packaged = false;
};

// The settings as the environment and the program's location give them; creates nothing.
Settings resolve_settings();
// Resolves the settings and creates the work root with its parents. Throws when the work root
// cannot be created. Runs once; later calls return the same settings.
const Settings& setup_settings();
// The settings made by setup_settings().
const Settings& settings();

}  // namespace trovik::highlights
