#pragma once
// The saved-document writer: two-space indentation, plain ASCII, key order kept.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/files.hpp"  // write_file_atomic, for the documents written here

namespace trovik::core {

using Json = nlohmann::ordered_json;

// Serialises a document: every member and element on its own line, "\uXXXX" escapes for
// everything outside printable ASCII (surrogate pairs above U+FFFF), shortest round-trip
// reals with ".0" on whole reals, no line break at the end. Invalid UTF-8 becomes U+FFFD.
std::string write_document(const Json& value);
// Compact JSON for HTTP bodies; never throws on invalid UTF-8.
std::string dump_compact(const Json& value);

}  // namespace trovik::core
