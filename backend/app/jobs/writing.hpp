#pragma once
// Writes into the work root, and how a failure of the system is said to the user.
#include <filesystem>
#include <string>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::jobs {

// What the system said when a file could not be written, as the user reads it.
[[noreturn]] inline void cannot_write(const std::string& what, const std::error_code& code) {
  throw refusals::cannot_write(what, code);
}

// Runs a step that writes into the work root; a failure of the system becomes a refusal that
// says what could not be written and why.
template <class Step>
auto writing(const std::string& what, Step&& step) {
  try {
    return step();
  } catch (const std::filesystem::filesystem_error& e) {
    cannot_write(what, e.code());
  } catch (const std::system_error& e) {
    cannot_write(what, e.code());
  }
}

}  // namespace trovik::jobs
