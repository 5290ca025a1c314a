/*
 * Makes job ids from 16 random bytes, written as 32 lower-case hex digits without dashes.
 */
#include "app/core/ids.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace trovik::core {

std::string new_job_id() {
  thread_local std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    // Each draw supplies four bytes, lowest first.
    unsigned v = device();
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // Sets the version 4 and variant bits of a random UUID.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace trovik::core
