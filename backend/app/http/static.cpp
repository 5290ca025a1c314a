/*
 * Serves a small web page and its assets from one directory. register_page_routes() adds two
 * routes whose handlers both end in serve_asset(), one with a fixed name and one with the name
 * from the path. There the name is checked first, then the file's kind and size, and only then is
 * the file read and tagged. A refused name and a missing file get the same not_found() answer, so
 * a client cannot tell them apart.
 */
#include "app/http/static.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/http/layers.hpp"

namespace trovik::http {

namespace fs = std::filesystem;

namespace {

// Everything the page loads comes from this service; nothing inline, nothing third-party.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self'; "
    "connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// A file of exactly 4,194,304 bytes is still served; one byte more is answered as not found.
constexpr std::uint64_t MAX_ASSET_BYTES = 4 * 1024 * 1024;

// The tag depends on the bytes alone, so touching or copying a file leaves it the same. Two
// quotes, sixteen hex digits and the terminator take 19 of the 24 characters.
std::string entity_tag(const std::string& bytes) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return text;
}

// Weak and strong tags compare alike, as If-None-Match asks for. Given W/"ab", "cd" the items
// compared are "ab" and "cd", with their quotes, because tag carries its quotes too. Blank items
// between commas are skipped.
bool tag_matches(const std::string& if_none_match, const std::string& tag) {
  // A list of tags, possibly weak ("W/..."), or "*".
  size_t pos = 0;
  while (pos < if_none_match.size()) {
    size_t comma = if_none_match.find(',', pos);
    std::string item = if_none_match.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a != std::string::npos) {
      item = item.substr(a, b - a + 1);
      if (item.rfind("W/", 0) == 0) item = item.substr(2);
      if (item == "*" || item == tag) return true;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// no-cache lets a browser keep its copy but makes it ask again before using it, and the ETag turns
// that question into a short 304. X-Frame-Options repeats frame-ancestors for browsers that do not
// know the latter.
void add_page_headers(Response& response) {
  response.set_header("Content-Security-Policy", CONTENT_SECURITY_POLICY);
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("Cache-Control", "no-cache");
}

Response serve_asset(const fs::path& web_root, const std::string& name, const Request& request) {
  auto type = asset_content_type(name);
  // This has to stay ahead of the join below: operator/ drops web_root altogether when its right
  // side is an absolute path.
  if (!asset_name_allowed(name) || !type) return not_found();
  fs::path path = web_root / name;
  std::error_code ec;
  // symlink_status: a link inside the directory could point anywhere.
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return not_found();
  auto size = fs::file_size(path, ec);
  // Tested before the read because the whole file is held in memory.
  if (ec || size > MAX_ASSET_BYTES) return not_found();
  std::ifstream in(path, std::ios::binary);
  if (!in) return not_found();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The tag comes from the content, so the file is read in full even when the answer turns out to
  // be 304.
  std::string tag = entity_tag(bytes);
  Response response;
  if (auto inm = request.header("if-none-match"); inm && tag_matches(*inm, tag)) {
    response.status = 304;
    response.content_type = *type;
  } else {
    response.content_type = *type;
    response.body = std::move(bytes);
  }
  response.set_header("ETag", tag);
  add_page_headers(response);
  return response;
}

}  // namespace

// The comparison is case-sensitive, so "APP.JS" has no type. A name must be longer than its
// extension, which leaves a bare ".js" without one.
std::optional<std::string> asset_content_type(const std::string& name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".woff2", "font/woff2"},
      {".json", "application/json"},
  };
  for (const auto& [ext, type] : types) {
    std::string e = ext;
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return std::string(type);
  }
  return std::nullopt;
}

// Neither slash nor backslash is among the allowed characters, so an accepted name is a single
// path component. "app.min.js" passes, while "a..js" fails for its double dot and "notes.txt" for
// its extension.
bool asset_name_allowed(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == '.' || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return asset_content_type(name).has_value();
}

void register_page_routes(Router& router, fs::path web_root) {
  {
    Route r;
    r.method = "GET";
    r.path = "/";
    r.name = "review_page";
    r.summary = "The review page";
    r.tags = {"page"};
    r.description = "The review page (a single-page app). Outside /api/, so never guarded by the token: the page "
                    "takes the token from its address fragment (#token=...) and sends it in x-local-app-token.";
    // web_root is copied into the handler, which outlives this call. The file is read on each
    // request, so a replaced page shows without a restart.
    r.handler = [web_root](Request& request) { return serve_asset(web_root, "index.html", request); };
    r.responses = {ResponseDoc::file(200, "text/html", "The page, with a strict Content-Security-Policy.")
                       .header("ETag", "The content's tag; If-None-Match with it answers 304.")
                       .header("Content-Security-Policy", "Only this service's own scripts, styles and media."),
                   ResponseDoc::file(304, "text/html", "Unchanged since the tag in If-None-Match (no body)."),
                   ResponseDoc::error(404, "The page's files are missing from this installation: \"Not Found\"")};
    router.add(std::move(r));
  }
  {
    Route r;
    r.method = "GET";
    r.path = "/static/{name}";
    r.name = "page_asset";
    r.summary = "A file of the review page (script, style sheet, icon)";
    r.tags = {"page"};
    r.description = "A file of the page's directory by its plain name (no directories, no hidden files, only the "
                    "page's own types: .js, .css, .svg, .png, .woff2, .json, .html).";
    r.parameters = {Json{{"name", "name"}, {"in", "path"}, {"required", true},
                         {"description", "The file's name, for example app.js."}, {"schema", Json{{"type", "string"}}}}};
    r.handler = [web_root](Request& request) {
      // If the parameter were absent, operator[] would yield an empty name, which serve_asset()
      // refuses.
      return serve_asset(web_root, request.path_params["name"], request);
    };
    r.responses = {ResponseDoc::file(200, "text/javascript", "The file (its type by its extension).")
                       .header("ETag", "The content's tag; If-None-Match with it answers 304."),
                   ResponseDoc::file(304, "text/javascript", "Unchanged since the tag in If-None-Match (no body)."),
                   ResponseDoc::error(404, "No such file, or a name that is not served: \"Not Found\"")};
    router.add(std::move(r));
  }
}

}  // namespace trovik::http
