#pragma once
// The one channel through which the engines report to the job service.
#include <functional>
#include <optional>
#include <string>

namespace trovik::core {

// (fraction 0..1, phase text, optional log line)
using ProgressCallback =
    std::function<void(double, const std::string&, const std::optional<std::string>&)>;

inline void report(const ProgressCallback& cb, double fraction, const std::string& phase,
                   const std::optional<std::string>& line = std::nullopt) {
  if (cb) cb(fraction, phase, line);
}

}  // namespace trovik::core
