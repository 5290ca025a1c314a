#include "app/routes/highlights/settings.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace trovik::highlights {
namespace fs = std::filesystem;

namespace {

Settings g_settings;
std::once_flag g_once;

// An installed tree is <prefix>/bin/desktop_server beside <prefix>/<datadir>/installed, which
// `cmake --install` writes; its resource directory is <prefix>/<datadir>. Anything else runs
// from a checkout, whose service base directory is the checkout's backend/.
fs::path installed_resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path resources = exe.parent_path().parent_path() / TROVIK_INSTALL_DATADIR_REL;
  if (fs::is_regular_file(resources / "installed", ec)) return fs::canonical(resources, ec);
  return {};
}

}  // namespace

Settings resolve_settings() {
  Settings s;
  fs::path bundle = installed_resource_dir();
  s.packaged = !bundle.empty();
  if (s.packaged) {
    s.BACKEND_ROOT = bundle;
  } else {
    std::error_code ec;
    s.BACKEND_ROOT = fs::weakly_canonical(fs::path(TROVIK_SOURCE_BACKEND_DIR), ec);
    if (ec) s.BACKEND_ROOT = fs::absolute(TROVIK_SOURCE_BACKEND_DIR);
  }
  s.REPO_ROOT = s.BACKEND_ROOT.parent_path();
  s.BUNDLE_ROOT = s.packaged ? bundle : s.REPO_ROOT;
  if (const char* model = std::getenv("TROVIK_MODEL_PATH")) {
    s.MODEL_PATH = model;
  } else if (s.packaged) {
    s.MODEL_PATH = s.BUNDLE_ROOT / "models" / "bgmi-killfeed.onnx";
  } else {
    s.MODEL_PATH = s.REPO_ROOT / "public" / "models" / "bgmi-killfeed.onnx";
  }
  if (const char* work = std::getenv("TROVIK_WORK_ROOT")) {
    s.WORK_ROOT = work;
  } else {
    s.WORK_ROOT = s.BACKEND_ROOT / "tmp" / "highlights";
  }
  return s;
}

const Settings& setup_settings() {
  std::call_once(g_once, [] {
    Settings s = resolve_settings();
    // An empty value names the working directory itself, which exists.
    if (!s.WORK_ROOT.empty()) fs::create_directories(s.WORK_ROOT);
    g_settings = std::move(s);
  });
  return g_settings;
}

const Settings& settings() { return setup_settings(); }

}  // namespace trovik::highlights
