#pragma once
// The review page: its files served from one directory (content types, ETag and 304, a strict
// Content-Security-Policy, no directory listing, nothing outside the directory).
#include <filesystem>
#include <optional>
#include <string>

#include "app/http/router.hpp"

namespace trovik::http {

// GET / (the page) and GET /static/{name} (its assets).
void register_page_routes(Router& router, std::filesystem::path web_root);

// The content type of a page asset by its extension; no value for types the page never serves.
std::optional<std::string> asset_content_type(const std::string& name);
// True for a plain asset name: no directory part, no leading dot, a known extension.
bool asset_name_allowed(const std::string& name);

}  // namespace trovik::http
