#pragma once
#include <string>

namespace trovik::core {

// A random version-4 UUID as 32 lowercase hexadecimal digits.
std::string new_job_id();

}  // namespace trovik::core
