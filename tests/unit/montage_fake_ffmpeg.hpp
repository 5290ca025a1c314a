#pragma once
// Puts the fake_montage_ffmpeg fixture program first on PATH as "ffmpeg" for the lifetime of the
// object, and reads back the argument vectors it was called with.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/test_support.hpp"

namespace trovik::testing {

class FakeFfmpeg {
 public:
  // With install = false the directory on PATH stays empty: no ffmpeg can be found there
  // (used together with a PATH that holds nothing else).
  explicit FakeFfmpeg(bool install = true) : dir_("fake-ffmpeg") {
    if (install)
      std::filesystem::create_symlink(fixture_program("fake_montage_ffmpeg"), dir_ / "ffmpeg");
    const char* old = ::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    set("TROVIK_FAKE_MONTAGE_LOG", log_path().string());
  }
  ~FakeFfmpeg() {
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* name : {"TROVIK_FAKE_MONTAGE_LOG", "TROVIK_FAKE_MONTAGE_EXEC",
                             "TROVIK_FAKE_MONTAGE_FAIL", "TROVIK_FAKE_MONTAGE_NO_OUTPUT",
                             "TROVIK_FAKE_MONTAGE_HANG", "TROVIK_FAKE_MONTAGE_LINES",
                             "TROVIK_FAKE_MONTAGE_SLEEP_MS", "TROVIK_FAKE_MONTAGE_KILL",
                             "TROVIK_FAKE_MONTAGE_STDERR"})
      ::unsetenv(name);
  }
  FakeFfmpeg(const FakeFfmpeg&) = delete;
  FakeFfmpeg& operator=(const FakeFfmpeg&) = delete;

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  // PATH holds only the fake's directory (no real ffmpeg or ffprobe behind it).
  void only_fake_on_path() { ::setenv("PATH", dir_.path().c_str(), 1); }
  std::filesystem::path log_path() const { return dir_ / "calls.log"; }

  // One argument vector (without the program) per call, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream log(log_path());
    for (std::string line; std::getline(log, line);) {
      std::vector<std::string> args;
      std::stringstream fields(line);
      for (std::string a; std::getline(fields, a, '\t');) args.push_back(a);
      out.push_back(args);
    }
    return out;
  }

 private:
  ScratchDir dir_;
  std::string old_path_;
};

inline bool has_arg(const std::vector<std::string>& args, const std::string& value) {
  for (const auto& a : args)
    if (a == value) return true;
  return false;
}

// Names of the entries of a directory, sorted.
inline std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trovik::testing
