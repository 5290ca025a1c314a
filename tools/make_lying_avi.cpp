// Writes a small AVI without audio whose headers claim CLAIMED_FRAMES frames (default 2e9).
#include <cstdio>
#include <exception>
#include <string>

#include "tools/gameplay/lying_container.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: make_lying_avi OUTPUT.avi [CLAIMED_FRAMES]\n", stderr);
    return 2;
  }
  try {
    const unsigned long claimed = argc == 3 ? std::stoul(argv[2]) : 2000000000UL;
    trovik::gameplay::make_lying_avi(argv[1], static_cast<std::uint32_t>(claimed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_lying_avi: %s\n", e.what());
    return 1;
  }
  return 0;
}
