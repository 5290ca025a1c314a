/*
 * Builds a file name from a title in one pass over its bytes, then a trim and a cut; suffixes come
 * last, so the cut can't remove them.
 */
#include "app/services/montage/output_names.hpp"

namespace trovik::montage {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string safe_output_name(std::string_view value) {
  std::string out;
  bool in_run = false;
  for (char c : value) {
    // A typed dash is kept and ends the run, so "a -b" gives "a--b".
    if (name_char(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "bgmi-kill-montage";
  size_t last = out.find_last_not_of('-');
  out = out.substr(first, last - first + 1);
  return out.substr(0, 80);
}

std::string output_file_name(std::string_view title, bool draft) {
  // At most 80 + 6 + 4 = 90 characters.
  return safe_output_name(title) + (draft ? "-draft" : "") + ".mp4";
}

}  // namespace trovik::montage
