#pragma once
// Cached preview stills of the source video, and the file-name stem of a montage output.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::bgmi {

inline constexpr std::chrono::milliseconds PREVIEW_TIMEOUT{30000};

// Writes one JPEG frame of the source at time_value (negative times seek to 0) to output_path
// through a temporary file and an atomic rename, and returns output_path. A non-empty file
// already at output_path is returned as it is. Failures: core::EngineError with the user-facing
// message; std::filesystem::filesystem_error when the directory cannot be made or the rename
// fails; std::system_error when ffmpeg cannot be started.
std::filesystem::path extract_candidate_frame(const std::filesystem::path& source_path,
                                              double time_value,
                                              const std::filesystem::path& output_path);
// The same with the time limit given.
std::filesystem::path _extract_candidate_frame(const std::filesystem::path& source_path,
                                               double time_value,
                                               const std::filesystem::path& output_path,
                                               std::chrono::milliseconds time_limit);

// ".{output stem}-{thread id}.tmp.jpg" beside the output; the id keeps concurrent writers of
// the same frame apart.
std::filesystem::path _preview_temp_path(const std::filesystem::path& output_path,
                                         long thread_id);
std::vector<std::string> _preview_command(const std::filesystem::path& source_path,
                                          double time_value,
                                          const std::filesystem::path& temp_path);

// A non-empty stem of at most 80 characters made of ASCII letters, digits, "_" and "-".
std::string safe_output_name(std::string_view value);

}  // namespace trovik::bgmi
