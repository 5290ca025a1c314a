#pragma once
// The toolkit's own request and response types; handlers never see Beast.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json_writer.hpp"

namespace trovik::core {
class SourceFile;
}

namespace trovik::http {

using core::Json;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, the path that selects the route
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::map<std::string, std::string> path_params;
  Json query = Json::object();  // validated query parameters, defaults filled in
  Json body;                    // validated JSON body (null for routes without one)

  // Value of a header (name compared case-insensitively); no value when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;  // when set, the file's bytes are streamed as the body
  // When set, this already-open file is streamed as the body (its path is never opened again).
  std::shared_ptr<const core::SourceFile> open_file;
  bool ranges = false;  // a file response that answers a single-range Range request (206/416)

  static Response json(const Json& value, int status = 200);
  static Response detail(int status, const std::string& message);
  static Response text(int status, const std::string& text);
  // A file opened by path when the answer is sent.
  static Response file_response(const std::filesystem::path& path, const std::string& content_type);
  // A file the handler opened and checked itself: exactly that inode is sent, its size read from
  // the descriptor when the answer is sent. The file stays open as long as the answer needs it.
  static Response open_file_response(std::shared_ptr<const core::SourceFile> file, const std::string& content_type);
  bool is_file() const { return file.has_value() || open_file != nullptr; }
  void set_header(const std::string& name, const std::string& value);
};

// Receives a streamed request body chunk by chunk (on the event loop).
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // Called for every non-empty chunk. Throwing ends the request: a core::Refusal becomes its
  // answer, anything else a 500; abort() is called in both cases.
  virtual void write(std::string_view chunk) = 0;
  // The body ended normally. Throwing is answered as for write(), and abort() follows.
  virtual Response finish() = 0;
  // Called on every path but a finish() that returned (the request failed, the client went
  // away). Must not throw; may follow an abort() of the sink's own.
  virtual void abort() noexcept = 0;
};

// What an upload route decides once the headers are in: refuse at once, or take the body.
struct UploadStart {
  std::optional<Response> refusal;
  std::unique_ptr<UploadSink> sink;
};

}  // namespace trovik::http
