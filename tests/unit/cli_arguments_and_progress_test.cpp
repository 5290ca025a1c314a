// The command line's own pieces: argument parsing, document names, the progress texts.
#include <gtest/gtest.h>

#include "app/cli/arguments.hpp"
#include "app/cli/commands.hpp"
#include "app/cli/progress_display.hpp"

using trovik::cli::CommandSpec;
using trovik::cli::ProgressDisplay;
using trovik::cli::UsageError;

namespace {

CommandSpec sample_spec() {
  CommandSpec spec;
  spec.prog = "trovik sample";
  spec.description = "A sample.";
  spec.positional_usage = "FILE [FILE ...]";
  spec.min_positionals = 1;
  spec.options = {{"--out", "DIR", "where"}, {"--clips", "C", "clips", true}, {"--flag", "", "a flag"},
                  {"--gain", "N", "a number"}};
  return spec;
}

}  // namespace

TEST(CliArguments, ParsesOptionsPositionalsAndTheirForms) {
  auto spec = sample_spec();
  auto a = spec.parse({"a.mp4", "--out", "dir", "b.mp4", "--clips", "x:1:4", "y:5:9", "--flag", "--gain", "-10.5"});
  EXPECT_EQ(a.positionals, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  EXPECT_EQ(a.value("--out"), "dir");
  EXPECT_EQ(a.all("--clips"), (std::vector<std::string>{"x:1:4", "y:5:9"}));
  EXPECT_TRUE(a.has("--flag"));
  EXPECT_EQ(a.value("--gain"), "-10.5");

  auto b = spec.parse({"--out=-", "--", "--not-an-option.mp4"});
  EXPECT_EQ(b.value("--out"), "-");
  EXPECT_EQ(b.positionals, std::vector<std::string>{"--not-an-option.mp4"});
  EXPECT_TRUE(spec.parse({"--bogus", "-h"}).help);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--out", "d"}, "the following arguments are required: FILE [FILE ...]"},
      {{"a", "--out"}, "argument --out: expected one argument"},
      {{"a", "--clips", "--flag"}, "argument --clips: expected at least one argument"},
      {{"a", "--out", "x", "--out", "y"}, "argument --out: given more than once"},
      {{"a", "--flag=1"}, "argument --flag: ignored explicit argument '1'"},
      {{"a", "--bogus"}, "unrecognized arguments: --bogus"},
  };
  for (const auto& k : refused) {
    try {
      spec.parse(k.args);
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST(CliArguments, UsageAndHelpInTheServiceStyle) {
  auto spec = sample_spec();
  EXPECT_EQ(spec.usage(),
            "usage: trovik sample [-h] [--out DIR] [--clips C [C ...]] [--flag] [--gain N]\n"
            "                     FILE [FILE ...]\n");
  std::string help = spec.help();
  EXPECT_NE(help.find("\noptions:\n  -h, --help            show this help message and exit\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --out DIR             where\n"), std::string::npos) << help;
  for (const auto& command : {trovik::cli::analyze_spec(), trovik::cli::montage_spec()}) {
    for (const auto& line : [&] {
           std::vector<std::string> lines;
           std::string text = command.help();
           for (size_t at = 0, next; at < text.size(); at = next + 1) {
             next = text.find('\n', at);
             if (next == std::string::npos) next = text.size();
             lines.push_back(text.substr(at, next - at));
           }
           return lines;
         }()) {
      EXPECT_LE(line.size(), 79u) << command.prog << ": " << line;
    }
  }
}

TEST(CliDocuments, OneDocumentPerFileNamedWithItsExtension) {
  EXPECT_EQ(trovik::cli::document_path("out", "/media/match 1.mp4"), std::filesystem::path("out/match 1.mp4.json"));
  EXPECT_NE(trovik::cli::document_path("out", "a/clip.mp4"), trovik::cli::document_path("out", "a/clip.mkv"));
}

TEST(CliProgress, TimesAndLines) {
  struct Clock {
    double seconds;
    std::string text;
  } clocks[] = {{0, "0:00"}, {59.4, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {7322, "2:02:02"}};
  for (const auto& k : clocks) EXPECT_EQ(ProgressDisplay::clock_text(k.seconds), k.text) << k.seconds;

  // Nothing is promised before 2 % of the way or the first second; then elapsed × (1 − f) / f.
  EXPECT_EQ(ProgressDisplay::time_left(0.01, 30), "");
  EXPECT_EQ(ProgressDisplay::time_left(0.5, 0.5), "");
  EXPECT_EQ(ProgressDisplay::time_left(0.25, 20), "1:00 left");
  EXPECT_EQ(ProgressDisplay::time_left(1.0, 20), "");

  EXPECT_EQ(ProgressDisplay::bar_line("[1/2] a.mp4", 0.5, "Scanning BGMI regions", 10, 120),
            "[1/2] a.mp4  [############------------]  50%  0:10 left  Scanning BGMI regions");
  EXPECT_EQ(ProgressDisplay::plain_line("a.mp4", 0.999, "Ranking", 10), "a.mp4: 99% Ranking (0:00 left)");
  // A narrow terminal keeps the bar and cuts the label and then the phase.
  std::string narrow = ProgressDisplay::bar_line("[10/12] a very long recording name.mp4", 0.25, "Verifying temporal BGMI events", 4, 60);
  EXPECT_EQ(narrow.size(), 59u) << narrow;
  EXPECT_EQ(narrow.rfind("[10/12] a very lon~  [######------------------]  25%", 0), 0u) << narrow;
}
