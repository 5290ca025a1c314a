#pragma once
// Where a command writes, checked before any work: no file it writes, nor a temporary file its
// writer makes beside it, may be a file the command reads; and the directory must take new files.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trovik::cli {

// A file a command must leave alone, and what it is to the user ("the recording").
struct KeptFile {
  std::filesystem::path path;
  std::string what;
};

// When writing target, through hidden temporary files beside it whose names start with
// temp_prefix, would replace a kept file: "writing T would replace the recording R", or
// "writing T (through its temporary file X) would replace the recording R". Files are compared
// as files (core::same_file): a hard link or a symlink is the file it leads to.
std::optional<std::string> replaced_by_writing(const std::filesystem::path& target, const std::string& temp_prefix,
                                               const std::vector<KeptFile>& kept);

// Creates the directory when it is missing, then tries making a file in it. When it cannot take
// files: "cannot create the directory D: reason" or "cannot write to the directory D: reason".
std::optional<std::string> unwritable_directory(const std::filesystem::path& dir);

}  // namespace trovik::cli
