#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/core/memory.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TROVIK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROVIK_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

[[maybe_unused]] long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// Buffers freed by a decoding thread stay resident in the allocator's arenas until they are handed
// back; a finished analysis hands them back.
TEST(ReleaseFreeMemory, FreedBuffersLeaveTheResidentSet) {
#if defined(TROVIK_ADDRESS_SANITIZER) || !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  constexpr std::size_t BUFFER = 100 * 1024;  // below the size the allocator maps on its own
  constexpr int BUFFERS = 1000;                // about 100 MB
  std::thread decoder([] {
    std::vector<char*> buffers;
    for (int i = 0; i < BUFFERS; ++i) {
      auto* buffer = static_cast<char*>(std::malloc(BUFFER));
      for (std::size_t at = 0; at < BUFFER; at += 4096) buffer[at] = 1;
      buffers.push_back(buffer);
    }
    // The last one stays in use at the top of the heap, so nothing is trimmed on free.
    for (int i = 0; i + 1 < BUFFERS; ++i) std::free(buffers[static_cast<std::size_t>(i)]);
    const long before = resident_kb();
    trovik::core::release_free_memory();
    const long after = resident_kb();
    std::free(buffers.back());
    EXPECT_GT(before - after, static_cast<long>(BUFFERS / 2 * BUFFER / 1024))
        << "resident before " << before << " KB, after " << after << " KB";
  });
  decoder.join();
#endif
}
