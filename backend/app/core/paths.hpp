#pragma once
// Paths as a user types them: "~/Music/track.mp3" means the home of the user this process runs
// as, the way a shell would read it (the service runs without one).
#include <string>

namespace trovik::core {

// "~" or "~/..." with the home directory in place of the "~"; anything else as it is ("~user/"
// too: only this process's own user is known). Without a known home, the text as it is.
std::string expand_home(const std::string& raw);
// The same against a given home (an empty home changes nothing).
std::string expand_home(const std::string& raw, const std::string& home);

// The home directory of the user this process runs as (its password entry, not $HOME, which a
// parent may have set to anything); empty when there is none.
std::string home_directory();

}  // namespace trovik::core
