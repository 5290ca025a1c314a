#pragma once
// Reading a JSON document named on the command line (a result document, a montage request): the
// bounds of the service's restore route, so that no file the route would refuse can take the
// command's memory (/dev/zero, a FIFO that never ends, a file of gigabytes).
#include <string>

#include "app/core/json_writer.hpp"

namespace trovik::cli {

// The document in the file at path; `what` names it in the messages ("the result document").
// Throws std::runtime_error with a one-line message when the file cannot be opened, is not a
// regular file, holds more than MAX_SAVED_RESULT_BYTES or is not JSON. Opening never blocks.
core::Json read_json_document(const std::string& path, const std::string& what);

}  // namespace trovik::cli
