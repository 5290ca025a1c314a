// A recogniser's reading of a kill-feed line (its text comes from the video): any bytes as the
// text, with per-character confidences drawn from the input, through the parser, including the
// cutting of run-together words. The names' confidences stay one per character of the name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/bgmi_highlights/kill_feed_text.hpp"

using namespace trovik;

namespace {

size_t characters(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bgmi::TextReading reading;
  reading.text.assign(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < size; ++i) reading.confidences.push_back(data[i] / 255.0);
  for (const auto& line : {bgmi::parse_feed_line(reading), bgmi::parse_feed_line(std::string_view(reading.text))}) {
    if (!line) continue;
    if (!(line->confidence >= 0.0 && line->confidence <= 1.0)) std::abort();
    if (line->killer.empty() || line->victim.empty() || line->action.empty()) std::abort();
    if (line->killer_confidences.size() != characters(line->killer)) std::abort();
    if (line->victim_confidences.size() != characters(line->victim)) std::abort();
  }
  return 0;
}
