/*
 * Builds responses and looks up headers for the handlers. The factories fill in only what differs
 * from the defaults of Response, so json() keeps its content type and the file variants keep
 * status 200.
 */
#include "app/http/types.hpp"

#include <stdexcept>

#include "app/core/text.hpp"

namespace trovik::http {

// Only the wanted name is lowered, so a header stored with capitals would not be found. Of
// repeated headers the first one wins.
std::optional<std::string> Request::header(std::string_view name) const {
  std::string lower = core::to_lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return std::nullopt;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = core::dump_compact(value);
  return r;
}

Response Response::detail(int status, const std::string& message) {
  Json body = Json::object();
  body["detail"] = message;
  return json(body, status);
}

Response Response::text(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = text;
  return r;
}

// Only records the path; a file that does not exist goes unnoticed here.
Response Response::file_response(const std::filesystem::path& path, const std::string& content_type) {
  Response r;
  r.content_type = content_type;
  r.file = path;
  return r;
}

Response Response::open_file_response(std::shared_ptr<const core::SourceFile> file, const std::string& content_type) {
  // With a null pointer is_file() would be false and the answer would go out as an empty body.
  if (!file) throw std::invalid_argument("a file response without a file");
  Response r;
  r.content_type = content_type;
  r.open_file = std::move(file);
  return r;
}

// Replaces the first header of that name in any case, keeping its old spelling and place, so a
// second call adds no duplicate.
void Response::set_header(const std::string& name, const std::string& value) {
  std::string lower = core::to_lower_ascii(name);
  for (auto& [k, v] : headers) {
    if (core::to_lower_ascii(k) == lower) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace trovik::http
