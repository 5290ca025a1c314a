#include "app/core/files.hpp"

#include "app/core/text.hpp"

namespace trovik::core {

void remove_quietly(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string video_extension(const std::string& name) {
  auto slash = name.find_last_of('/');
  std::string component = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = component.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == component.size()) return {};
  return to_lower_ascii(component.substr(dot));
}

}  // namespace trovik::core
