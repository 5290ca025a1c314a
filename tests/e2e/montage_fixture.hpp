#pragma once
// The fixture of the renderer's end-to-end tests: a scratch directory, generated clips, and a
// render through render_montage that checks no temporary file is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/montage/renderer.hpp"
#include "tests/e2e/montage_media.hpp"
#include "tests/fixtures/test_support.hpp"

namespace trovik::testing {

class MontageE2E : public ::testing::Test {
 protected:
  ScratchDir dir{"montage-e2e"};
  core::CancelEvent cancel;
  services::EngineEnvironment environment;  // what this case's renders learn about the machine
  std::vector<std::string> log_lines;

  virtual std::filesystem::path output() const { return dir / "bgmi-kill-montage.mp4"; }

  std::filesystem::path clip(const std::string& name, const std::string& video, int tone_hz = 0) {
    std::filesystem::path p = dir / name;
    media::make_clip(p, video, tone_hz);
    return p;
  }

  // Red for 2 s, then blue for 2 s, with a 600 Hz tone throughout.
  std::filesystem::path red_then_blue(const std::string& size) {
    std::filesystem::path red = clip("red.mp4", "color=c=red:s=" + size + ":r=30:d=2", 600);
    std::filesystem::path blue = clip("blue.mp4", "color=c=blue:s=" + size + ":r=30:d=2", 600);
    std::filesystem::path source = dir / "red-blue.mp4";
    media::run_ffmpeg({"-i", red.string(), "-i", blue.string(), "-filter_complex",
                       "[0:v][0:a][1:v][1:a]concat=n=2:v=1:a=1[v][a]", "-map", "[v]", "-map", "[a]", "-c:v",
                       "libx264", "-preset", "ultrafast", "-c:a", "aac", source.string()});
    return source;
  }

  // Renders and probes the output; a render error fails the test.
  media::Summary render(const std::filesystem::path& source, std::vector<std::pair<double, double>> clips,
                        std::optional<montage::MontageSettings> settings) {
    std::string error = try_render(source, std::move(clips), std::move(settings));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(std::filesystem::exists(output()));
    return std::filesystem::exists(output()) ? media::probe(output()) : media::Summary{};
  }

  // The render error's message, or "" when the render completed.
  std::string try_render(const std::filesystem::path& source, std::vector<std::pair<double, double>> clips,
                         std::optional<montage::MontageSettings> settings) {
    log_lines.clear();
    std::string error;
    try {
      montage::render_montage(source, output(), clips,
                              [this](double, const std::string&, const std::optional<std::string>& line) {
                                if (line) log_lines.push_back(*line);
                              },
                              cancel, environment, std::move(settings));
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "(an error without a message)";
    }
    std::string prefix = "." + output().stem().string() + ".";
    for (const auto& e : std::filesystem::directory_iterator(output().parent_path()))
      EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << "temporary file left: " << e.path();
    return error;
  }
};

}  // namespace trovik::testing
