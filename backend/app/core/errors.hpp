#pragma once
// Errors shared by the engines, the renderer and the routes.
#include <stdexcept>
#include <string>

namespace trovik::core {

// A failure of the analysis engine or the montage renderer; the message is shown to the user.
class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& message) : std::runtime_error(message) {}
};

// Input that a route must refuse with an HTTP status and {"detail": message}.
class InvalidInput : public std::runtime_error {
 public:
  InvalidInput(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace trovik::core
