/*
 * Works out where the service finds its models and scratch space and how many jobs run at once,
 * from the environment, the location of the running program and the machine's cores and memory.
 * resolve_settings() first tells an installed tree from a checkout, because the default paths hang
 * on that answer, then lets environment variables override the defaults. resolve_ocr_model_dir()
 * repeats only the part it needs, and both go through the same helper so that their answers agree.
 */
#include "app/jobs/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <system_error>

#include "app/core/log.hpp"

namespace trovik::jobs {
namespace fs = std::filesystem;

namespace {

// An installed tree is <prefix>/bin/desktop_server beside <prefix>/<datadir>/installed, which
// `cmake --install` writes; its resource directory is <prefix>/<datadir>. Anything else runs
// from a checkout, whose service base directory is the checkout's backend/.
fs::path installed_resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path resources = exe.parent_path().parent_path() / TROVIK_INSTALL_DATADIR_REL;
  // The marker decides, not the directory alone. A missing marker or a failed lookup gives an
  // empty path, which the callers read as a checkout.
  if (fs::is_regular_file(resources / "installed", ec)) return fs::canonical(resources, ec);
  return {};
}

// The reader's models lie beside the detector model of the tree the service runs from.
fs::path ocr_model_dir_in(const Settings& s) {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("TROVIK_OCR_MODEL_DIR"); dir && *dir) return dir;
  return s.packaged ? s.BUNDLE_ROOT / "models" : s.REPO_ROOT / "public" / "models";
}

}  // namespace

fs::path resolve_ocr_model_dir() {
  // Only the fields ocr_model_dir_in() reads are filled: packaged, and the one root that goes with
  // it.
  Settings s;
  fs::path bundle = installed_resource_dir();
  s.packaged = !bundle.empty();
  if (s.packaged) {
    s.BUNDLE_ROOT = bundle;
  } else {
    std::error_code ec;
    fs::path backend = fs::weakly_canonical(fs::path(TROVIK_SOURCE_BACKEND_DIR), ec);
    if (ec) backend = fs::absolute(TROVIK_SOURCE_BACKEND_DIR);
    s.REPO_ROOT = backend.parent_path();
  }
  return ocr_model_dir_in(s);
}

Settings resolve_settings() {
  Settings s;
  fs::path bundle = installed_resource_dir();
  s.packaged = !bundle.empty();
  if (s.packaged) {
    s.BACKEND_ROOT = bundle;
  } else {
    std::error_code ec;
    // Links and ".." are resolved first because REPO_ROOT is taken with parent_path(), which works
    // on the text: the parent of "a/b/.." would be "a/b".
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
  s.OCR_MODEL_DIR = ocr_model_dir_in(s);
  if (const char* work = std::getenv("TROVIK_WORK_ROOT")) {
    s.WORK_ROOT = work;
  } else {
    s.WORK_ROOT = s.BACKEND_ROOT / "tmp" / "highlights";
  }
  // Overwrites value only with a limit that parses, so the default must already be in it when this
  // is called. Unset or empty text keeps the default silently; "0" or "many" keeps it with a
  // warning.
  auto limit_from = [](const char* name, std::size_t& value) {
    const char* text = std::getenv(name);
    if (!text || !*text) return;
    if (auto parsed = parse_max_analyses(text)) {
      value = *parsed;
    } else {
      core::log::warning(std::string(name) + " must be a whole number from 1 to 1024; using " + std::to_string(value) +
                         ".");
    }
  };
  s.MAX_ANALYSES = default_max_analyses();
  limit_from("TROVIK_MAX_ANALYSES", s.MAX_ANALYSES);
  s.MAX_RENDERS = default_max_renders();
  limit_from("TROVIK_MAX_RENDERS", s.MAX_RENDERS);
  limit_from("TROVIK_MAX_UPLOADS", s.MAX_UPLOADS);
  const char* decoder = std::getenv("TROVIK_PREVIEW_DECODER");
  // Only the exact text "ffmpeg" turns the in-process decoder off; unset or any other text leaves
  // it on.
  s.PREVIEW_IN_PROCESS = !(decoder && std::string_view(decoder) == "ffmpeg");
  return s;
}

// hardware_concurrency() may return 0 when the count is unknown, and one core halves to 0; max()
// lifts both to 1.
std::size_t default_max_analyses() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

// With 8 cores and 4 GiB, cores allow 4 and memory allows 2 (4 / 1.5 rounded down), so the result
// is 2. A memory size of 0 means unknown and leaves the cores to decide.
std::size_t max_renders_for(unsigned cores, std::uint64_t memory_bytes) {
  std::size_t by_cores = cores / 2;
  // A render's ffmpeg peaks at some half a gigabyte, and more with long clips at 1080p.
  std::size_t by_memory = memory_bytes > 0 ? static_cast<std::size_t>(memory_bytes / RENDER_MEMORY_BYTES) : by_cores;
  return std::max<std::size_t>(1, std::min(by_cores, by_memory));
}

std::size_t default_max_renders() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf() gives -1 when it cannot tell; that becomes 0 rather than wrapping to a huge unsigned
  // size.
  std::uint64_t memory = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  return max_renders_for(std::thread::hardware_concurrency(), memory);
}

std::optional<std::size_t> parse_max_analyses(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // At most four digits reach stoul(), so it can neither throw nor overflow. Signs are refused,
  // and leading zeros count towards the length: "0008" is 8, "00008" is refused.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::size_t value = std::stoul(std::string(text));
  if (value < 1 || value > 1024) return {};
  return value;
}

std::optional<std::string> work_root_problem(const fs::path& work_root) {
  const fs::path probe = work_root / (".write-check-" + std::to_string(::getpid()));
  // Really creating a file also catches what permission bits do not show, such as a read-only file
  // system. The work root must already exist, as open() makes no directories.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

}  // namespace trovik::jobs
