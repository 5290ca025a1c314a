// "~/" in a path a player typed: the home of the user the service runs as.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "app/core/paths.hpp"

using trovik::core::expand_home;

// The tilde counts only as the first character, alone or before a slash. Joining must not double
// the slash: home "/" gives /x.mp4.
TEST(ExpandHome, OnlyALeadingTildeOfThisUser) {
  struct Case {
    const char* raw;
    const char* home;
    const char* want;
  } cases[] = {
      {"~/Music/track.mp3", "/home/me", "/home/me/Music/track.mp3"},
      {"~", "/home/me", "/home/me"},
      {"~/", "/home/me/", "/home/me/"},
      {"~/x.mp4", "/", "/x.mp4"},
      {"~other/x.mp4", "/home/me", "~other/x.mp4"},
      {"/srv/~/x.mp4", "/home/me", "/srv/~/x.mp4"},
      {"x/~/y", "/home/me", "x/~/y"},
      {"", "/home/me", ""},
      {"~/x.mp4", "", "~/x.mp4"},  // no home known: left for the caller to refuse
  };
  for (const auto& k : cases) EXPECT_EQ(expand_home(k.raw, k.home), k.want) << k.raw << " with home " << k.home;
}

TEST(ExpandHome, TheHomeIsThePasswordEntrysNotHOME) {
  // The effective user decides, not the one who started the process.
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  // Copied because setenv may invalidate the pointer, and checked because getenv returns null for
  // an unset variable.
  const std::string saved = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", "/nowhere", 1);
  // HOME points elsewhere at this moment, so a result taken from the environment would differ.
  EXPECT_EQ(trovik::core::home_directory(), me->pw_dir);
  EXPECT_EQ(expand_home("~/a.mp3"), std::string(me->pw_dir) + (std::string(me->pw_dir) == "/" ? "a.mp3" : "/a.mp3"));
  ::setenv("HOME", saved.c_str(), 1);
}
