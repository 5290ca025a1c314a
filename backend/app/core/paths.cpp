/*
 * Puts the home directory from the password database in place of a leading "~".
 */
#include "app/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace trovik::core {

std::string home_directory() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no figure to suggest; 16384 bytes are used then.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return {};
  }
  // pw_dir points into the local buffer, so the text is copied into the returned string before the
  // buffer goes.
  return found->pw_dir;
}

std::string expand_home(const std::string& raw, const std::string& home) {
  if (home.empty() || raw.empty() || raw[0] != '~' || (raw.size() > 1 && raw[1] != '/')) return raw;
  std::string base = home;
  // "/" as the home gives "/x" for "~/x", not "//x".
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (raw.size() == 1) return base;
  return (base == "/" ? std::string() : base) + raw.substr(1);
}

std::string expand_home(const std::string& raw) {
  // Text without a leading "~" skips the password lookup.
  if (raw.empty() || raw[0] != '~') return raw;
  return expand_home(raw, home_directory());
}

}  // namespace trovik::core
