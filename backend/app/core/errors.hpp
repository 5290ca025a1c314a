#pragma once
// Errors shared by the engines, the renderer, the job service and its front ends.
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/json_writer.hpp"

namespace trovik::core {

// A failure of the analysis engine or the montage renderer; the message is shown to the user.
class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& message) : std::runtime_error(message) {}
};

// What kind of refusal a request meets, in the service's own terms; each front end says it its
// own way (the HTTP layer as a status, the command line as a message and an exit status).
enum class RefusalKind {
  BadRequest,           // the request itself is malformed
  Unauthorized,         // the caller did not show the shared token
  Forbidden,            // the caller may not ask this
  NotFound,             // what it names does not exist
  Conflict,             // not possible in the current state
  Gone,                 // it existed but its file is no longer there
  TooLarge,             // beyond a size limit
  Unsupported,          // a file type or encoding that is not taken
  RangeNotSatisfiable,  // a byte range outside the file
  Invalid,              // a value that breaks a rule
  Unavailable,          // the service cannot take it now
  Failed,               // the work was tried and failed
};

// One entry of a catalogue of refusals: a stable code, its kind, the message (which may hold
// "{name}" placeholders) and when it is given (for the API description).
struct RefusalSpec {
  std::string_view code;
  RefusalKind kind;
  std::string_view message;
  std::string_view when;
};

// A request refused with the message of a catalogue entry, and what the answer carries besides
// the message (the current review of a stale save, say).
class Refusal : public std::runtime_error {
 public:
  explicit Refusal(const RefusalSpec& spec) : std::runtime_error(std::string(spec.message)), spec_(&spec) {}
  // The message with each "{name}" replaced by its value.
  Refusal(const RefusalSpec& spec, std::initializer_list<std::pair<std::string_view, std::string>> values)
      : std::runtime_error(fill(spec.message, values)), spec_(&spec) {}
  // data: an object whose keys the answer carries after the message.
  Refusal(const RefusalSpec& spec, Json data)
      : std::runtime_error(std::string(spec.message)), spec_(&spec),
        data_(std::make_shared<const Json>(std::move(data))) {}
  const RefusalSpec& spec() const noexcept { return *spec_; }
  RefusalKind kind() const noexcept { return spec_->kind; }
  // Null when the refusal carries nothing but its message.
  const Json* data() const noexcept { return data_.get(); }

  static std::string fill(std::string_view text,
                          std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out(text);
    for (const auto& [name, value] : values) {
      const std::string key = "{" + std::string(name) + "}";
      for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
        out.replace(at, key.size(), value);
      }
    }
    return out;
  }

 private:
  const RefusalSpec* spec_;
  std::shared_ptr<const Json> data_;  // shared: copying an exception must not throw
};

}  // namespace trovik::core
