// The file name of a montage output, from the title the user typed.
#include <gtest/gtest.h>

#include <string>

#include "app/services/montage/output_names.hpp"

using trovik::montage::output_file_name;
using trovik::montage::safe_output_name;

TEST(MontageOutputName, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"My Best Kills!!", "My-Best-Kills"},
      {"clutch \xE2\x80\x94 win", "clutch-win"},  // space, em dash, space
      {"a - b", "a---b"},
      {"under_score-ok", "under_score-ok"},
      {"!!!...", "bgmi-kill-montage"},
      {"   ", "bgmi-kill-montage"},
      {"", "bgmi-kill-montage"},
      {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", "bgmi-kill-montage"},
      {"Caf\xC3\xA9 night", "Caf-night"},
      {"--edge--", "edge"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_output_name(c.in), c.out) << c.in;
  // Cut to 80 characters, after the runs are joined.
  EXPECT_EQ(safe_output_name(std::string(100, 'k')), std::string(80, 'k'));
  std::string long_title(79, 'k');
  long_title += " z";
  EXPECT_EQ(safe_output_name(long_title), std::string(79, 'k').append("-"));
}

TEST(MontageOutputName, FileNameSaysDraft) {
  EXPECT_EQ(output_file_name("Top plays", false), "Top-plays.mp4");
  EXPECT_EQ(output_file_name("Top plays", true), "Top-plays-draft.mp4");
  EXPECT_EQ(output_file_name("", true), "bgmi-kill-montage-draft.mp4");
}
