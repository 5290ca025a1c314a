#pragma once
// Small helpers shared by the job routes.
#include <chrono>
#include <string>

#include "app/core/json_writer.hpp"

namespace trovik::highlights {

// Python-style truth of a JSON value: null, false, 0, "", [] and {} are empty.
bool json_truthy(const core::Json& value);
// An id written as text: a string as is, an integer as its digits, anything else as JSON.
std::string id_text(const core::Json& value);
// The time since start for a log line: "12.3 s".
std::string elapsed_text(std::chrono::steady_clock::time_point start);
// A number read as a real; 0 when absent, not a number, or zero.
double number_or_zero(const core::Json& object, const char* key);

inline constexpr size_t MAX_RESTORED_CANDIDATES = 5000;
// The test of a saved result before it becomes a finished job: a positive duration and at most
// 5000 candidates, each an object with a non-empty id and a numeric time. Throws
// core::InvalidInput (422) with the refusal.
void check_saved_result(const core::Json& result);

}  // namespace trovik::highlights
