/*
 * Finds reasons a command should not start writing and returns each as a sentence for the user, or
 * nothing when it may go on. One function compares a target and its possible temporary files with
 * the files to keep; the other prepares the output directory.
 */
#include "app/cli/output_checks.hpp"

#include <algorithm>
#include <system_error>

#include "app/core/files.hpp"

namespace trovik::cli {

namespace fs = std::filesystem;

std::optional<std::string> replaced_by_writing(const fs::path& target, const std::string& temp_prefix,
                                               const std::vector<KeptFile>& kept) {
  for (const auto& k : kept) {
    if (core::same_file(target, k.path)) {
      return "writing " + target.string() + " would replace " + k.what + " " + k.path.string();
    }
  }
  // The temporary names are the writer's own; any file that could be one is looked at.
  std::vector<fs::path> temporaries;
  std::error_code ec;
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // A directory that cannot be opened, such as one not created yet, sets ec and yields no
  // temporaries.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(temp_prefix, 0) == 0) temporaries.push_back(it->path());
  }
  // Sorted so that the file named in the message does not depend on directory order.
  std::sort(temporaries.begin(), temporaries.end());
  for (const auto& temporary : temporaries) {
    for (const auto& k : kept) {
      if (core::same_file(temporary, k.path)) {
        return "writing " + target.string() + " (through its temporary file " + temporary.string() +
               ") would replace " + k.what + " " + k.path.string();
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> unwritable_directory(const fs::path& dir) {
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  std::error_code ec;
  if (!fs::exists(where, ec)) {
    fs::create_directories(where, ec);
    if (ec) return "cannot create the directory " + where.string() + ": " + ec.message();
  }
  // A path that exists but is no directory passes the test above and is caught here.
  if (std::error_code probe = core::probe_writable_directory(where)) {
    return "cannot write to the directory " + where.string() + ": " + probe.message();
  }
  return std::nullopt;
}

}  // namespace trovik::cli
