// The command line's own pieces: argument parsing, document names, the progress texts, and the
// file checks made before any work (which files are the same, which folders take new files).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/cli/arguments.hpp"
#include "app/cli/commands.hpp"
#include "app/cli/progress_display.hpp"
#include "app/core/files.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::cli::CommandSpec;
using trovik::cli::ProgressDisplay;
using trovik::cli::UsageError;

namespace {

// One option of each kind the parser knows, with one required positional. Both the parsing and the
// usage tests read it, so a change here moves the refusal messages and the wrapped usage text
// together.
CommandSpec sample_spec() {
  CommandSpec spec;
  spec.prog = "trovik sample";
  spec.description = "A sample.";
  spec.positional_usage = "FILE [FILE ...]";
  spec.min_positionals = 1;
  // An empty second field makes a flag that takes no value, and the fourth field set to true lets
  // one option take several values, printed as C [C ...].
  spec.options = {{"--out", "DIR", "where"}, {"--clips", "C", "clips", true}, {"--flag", "", "a flag"},
                  {"--gain", "N", "a number"}};
  return spec;
}

}  // namespace

TEST(CliArguments, ParsesOptionsPositionalsAndTheirForms) {
  auto spec = sample_spec();
  // --out takes exactly one value, so b.mp4 after it is a positional again, while --clips goes on
  // taking values until the next option. -10.5 starts with a dash and must still be read as the
  // value of --gain.
  auto a = spec.parse({"a.mp4", "--out", "dir", "b.mp4", "--clips", "x:1:4", "y:5:9", "--flag", "--gain", "-10.5"});
  EXPECT_EQ(a.positionals, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  EXPECT_EQ(a.value("--out"), "dir");
  EXPECT_EQ(a.all("--clips"), (std::vector<std::string>{"x:1:4", "y:5:9"}));
  EXPECT_TRUE(a.has("--flag"));
  EXPECT_EQ(a.value("--gain"), "-10.5");

  // A lone dash is a value like any other, and after -- even a word that starts with dashes is a
  // positional.
  auto b = spec.parse({"--out=-", "--", "--not-an-option.mp4"});
  EXPECT_EQ(b.value("--out"), "-");
  EXPECT_EQ(b.positionals, std::vector<std::string>{"--not-an-option.mp4"});
  // Help wins over the unknown option before it and over the missing FILE: parse returns instead
  // of throwing.
  EXPECT_TRUE(spec.parse({"--bogus", "-h"}).help);

  // Each list breaks one rule, and the message is compared whole. In the first, d is used up by
  // --out, so no positional is left; in the third, --flag ends the list of --clips before it has a
  // value.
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
      // Reached only when parse did not throw. ADD_FAILURE records the failure and goes on, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST(CliArguments, UsageAndHelpInTheServiceStyle) {
  auto spec = sample_spec();
  // The second line is indented by 21 columns, the length of "usage: trovik sample ", so the
  // positionals line up under the first option.
  EXPECT_EQ(spec.usage(),
            "usage: trovik sample [-h] [--out DIR] [--clips C [C ...]] [--flag] [--gain N]\n"
            "                     FILE [FILE ...]\n");
  std::string help = spec.help();
  // Help texts start in column 24, counted from 0: "  -h, --help" is 12 characters and 12 spaces
  // follow.
  EXPECT_NE(help.find("\noptions:\n  -h, --help            show this help message and exit\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --out DIR             where\n"), std::string::npos) << help;
  // The real specs of two commands go through the width check too, so an option text that is too
  // long for a help line fails here.
  for (const auto& command : {trovik::cli::analyze_spec(), trovik::cli::montage_spec()}) {
    // The lambda is called once, and the vector it returns lives until the loop over its lines
    // ends.
    for (const auto& line : [&] {
           std::vector<std::string> lines;
           std::string text = command.help();
           for (size_t at = 0, next; at < text.size(); at = next + 1) {
             next = text.find('\n', at);
             // A last line without a newline ends at the end of the text; next + 1 then lies past
             // the end and stops the loop.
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
  // The folder of the video is dropped and .json is added after the full name. Keeping .mp4 or
  // .mkv stops two videos with the same stem from sharing one document.
  EXPECT_EQ(trovik::cli::document_path("out", "/media/match 1.mp4"), std::filesystem::path("out/match 1.mp4.json"));
  EXPECT_NE(trovik::cli::document_path("out", "a/clip.mp4"), trovik::cli::document_path("out", "a/clip.mkv"));
}

TEST(CliProgress, TimesAndLines) {
  // Hours appear only from 3600 s on, and minutes get two digits then: 7322 = 2*3600 + 2*60 + 2
  // gives 2:02:02.
  struct Clock {
    double seconds;
    std::string text;
  } clocks[] = {{0, "0:00"}, {59.4, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {7322, "2:02:02"}};
  for (const auto& k : clocks) EXPECT_EQ(ProgressDisplay::clock_text(k.seconds), k.text) << k.seconds;

  // The service's estimate, worded: nothing while it cannot be told.
  EXPECT_EQ(ProgressDisplay::time_left(std::nullopt), "");
  EXPECT_EQ(ProgressDisplay::time_left(60.0), "1:00 left");
  // Zero is a known estimate and is worded, unlike nullopt.
  EXPECT_EQ(ProgressDisplay::time_left(0.0), "0:00 left");

  // The bar has 24 cells, so 0.5 fills 12 of them. At width 120 nothing has to be cut.
  EXPECT_EQ(ProgressDisplay::bar_line("[1/2] a.mp4", 0.5, "Scanning BGMI regions", 10, 120),
            "[1/2] a.mp4  [############------------]  50%  0:10 left  Scanning BGMI regions");
  // The percentage is cut, not rounded: 0.999 shows 99%, so 100% does not appear before the work
  // is done.
  EXPECT_EQ(ProgressDisplay::plain_line("a.mp4", 0.999, "Ranking", 0.0), "a.mp4: 99% Ranking (0:00 left)");
  EXPECT_EQ(ProgressDisplay::plain_line("a.mp4", 0.02, "Probing", std::nullopt), "a.mp4: 2% Probing");
  // A narrow terminal keeps the bar and cuts the label and then the phase.
  std::string narrow = ProgressDisplay::bar_line("[10/12] a very long recording name.mp4", 0.25, "Verifying temporal BGMI events", 4, 60);
  // One column less than the terminal's 60, because a line that fills the last column may wrap.
  EXPECT_EQ(narrow.size(), 59u) << narrow;
  // rfind from position 0 is a test for the start of the line. The label is cut to 18 characters
  // and a ~ marks the cut; 0.25 fills 6 of the 24 cells.
  EXPECT_EQ(narrow.rfind("[10/12] a very lon~  [######------------------]  25%", 0), 0u) << narrow;
}

namespace {

// What a display wrote, as one text.
std::string captured(bool terminal, const std::function<void(ProgressDisplay&)>& use) {
  char* data = nullptr;
  size_t size = 0;
  // The stream allocates its buffer itself and stores the address and size in data and size, which
  // can be relied on only after a flush or the close.
  std::FILE* out = open_memstream(&data, &size);
  {
    // The inner block ends the display before the stream is closed, so whatever its destructor may
    // still write has a valid stream to go to.
    ProgressDisplay display(out, terminal, 100);
    use(display);
  }
  std::fclose(out);
  // Copied with its size, so a zero byte would not cut the text, and before the buffer, which
  // belongs to the caller, is freed.
  std::string text(data, size);
  std::free(data);
  return text;
}

}  // namespace

TEST(CliProgress, ControlCharactersOfFileNamesAreShownEscaped) {
  // A newline, a carriage return, an escape sequence and a C1 control (CSI) in a file name.
  const std::string name = "a\nforged line\r\x1b[31mred\xc2\x9b" "2J.mp4";
  const std::string shown = "a\\x0aforged line\\x0d\\x1b[31mred\\u009b2J.mp4";
  for (bool terminal : {false, true}) {
    std::string text = captured(terminal, [&](ProgressDisplay& d) {
      // The name goes through each text the display takes: label, phase, note and message.
      d.start("[1/2] " + name);
      d.update(0.5, "Scanning " + name, std::string("opened ") + name);
      d.message(name + ": failed");
      d.finish();
    });
    // The bar's own "\r\x1b[K" (clear the line) is the only control the display may send.
    std::string rest = text;
    // Once these four-byte sequences are removed, a \r or \x1b that remains can only have come
    // from a name.
    for (size_t at; (at = rest.find("\r\x1b[K")) != std::string::npos;) rest.erase(at, 4);
    for (size_t i = 0; i < rest.size(); ++i) {
      // Where char is signed, bytes from 0x80 up would be negative and wrongly count as below
      // 0x20.
      unsigned char c = static_cast<unsigned char>(rest[i]);
      EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << terminal << ": byte " << int(c) << " in " << text;
      // UTF-8 writes U+0080 to U+009F as c2 followed by 80 to 9f; from a0 on the characters are
      // printable, so c2 alone is no fault.
      EXPECT_FALSE(c == 0xc2 && i + 1 < rest.size() && static_cast<unsigned char>(rest[i + 1]) < 0xa0)
          << terminal << ": C1 control in " << text;
    }
    EXPECT_NE(text.find("[1/2] " + shown + ": opened " + shown + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(shown + ": failed\n"), std::string::npos) << text;
    // One line per line written: the name added none.
    size_t lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(lines, terminal ? 2u : 3u) << text;
  }
}

TEST(CliFiles, TheSameFileIsFoundByIdentityNotByName) {
  trovik::testing::ScratchDir dir("trovik-cli-same");
  namespace fs = std::filesystem;
  trovik::testing::write_text(dir / "rec.mp4", "video");
  trovik::testing::write_text(dir / "other.mp4", "video");
  fs::create_hard_link(dir / "rec.mp4", dir / ".m.render.mp4");
  fs::create_symlink(dir / "rec.mp4", dir / "link.mp4");
  fs::create_directories(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  // Paths that exist are compared as files, others by resolved folder and exact name, which is why
  // new.mp4 and New.mp4 differ.
  struct Case {
    fs::path a, b;
    bool same;
  } cases[] = {
      {dir / "rec.mp4", dir / "rec.mp4", true},
      {dir / "rec.mp4", dir / ".m.render.mp4", true},  // a hard link
      {dir / "link.mp4", dir / "rec.mp4", true},       // a symlink
      {dir / "sub/../rec.mp4", dir / "rec.mp4", true},
      {dir / "rec.mp4", dir / "other.mp4", false},     // equal bytes, another file
      {dir / "sublink/new.mp4", dir / "sub/new.mp4", true},  // not there yet: resolved folder and name
      {dir / "sub/new.mp4", dir / "sub/New.mp4", false},
      {dir / "sub/new.mp4", dir / "rec.mp4", false},
  };
  for (const auto& k : cases) {
    // Asked in both orders, since a pair may have only one path that exists and the answer must
    // not depend on which comes first.
    EXPECT_EQ(trovik::core::same_file(k.a, k.b), k.same) << k.a << " / " << k.b;
    EXPECT_EQ(trovik::core::same_file(k.b, k.a), k.same) << k.b << " / " << k.a;
  }
}

TEST(CliFiles, AFolderIsTriedForWritingByMakingAFileThere) {
  trovik::testing::ScratchDir dir("trovik-cli-probe");
  namespace fs = std::filesystem;
  // The result is an error code, so false means that the folder takes new files.
  EXPECT_FALSE(trovik::core::probe_writable_directory(dir.path()));
  // Must come before the next write, which puts a file of the test's own into the folder.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe's file stays behind";
  trovik::testing::write_text(dir / "file", "x");
  EXPECT_EQ(trovik::core::probe_writable_directory(dir / "file"), std::errc::not_a_directory);
  EXPECT_EQ(trovik::core::probe_writable_directory(dir / "missing"), std::errc::no_such_file_or_directory);
  // Root ignores mode bits; sysfs refuses new files to everyone.
  if (::access("/sys", F_OK) != 0) GTEST_SKIP() << "no /sys here";
  EXPECT_EQ(trovik::core::probe_writable_directory("/sys"), std::errc::permission_denied);
}
