#include "app/cli/documents.hpp"

#include <cstring>
#include <stdexcept>

#include "app/core/json_body.hpp"
#include "app/core/source_file.hpp"
#include "app/jobs/saved_result.hpp"

namespace trovik::cli {

namespace {

constexpr size_t LIMIT = jobs::MAX_SAVED_RESULT_BYTES;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

core::Json read_json_document(const std::string& path, const std::string& what) {
  const std::string named = what + " " + path;
  std::string text;
  try {
    // Opened as a source is: looked at first, so a FIFO or a device never holds the command.
    text = core::read_all(core::SourceFile::open(path), LIMIT, named);
  } catch (const core::SourceFileError& e) {
    if (e.not_regular()) fail(named + " is not a regular file");
    fail("cannot read " + named + ": " + std::strerror(e.error()));
  } catch (const std::length_error&) {
    fail(named + " is larger than " + std::to_string(LIMIT / (1024 * 1024)) + " MiB");
  }
  try {
    return core::parse_json_body(text);
  } catch (const std::exception&) {
    fail(named + " is not JSON");
  }
}

}  // namespace trovik::cli
