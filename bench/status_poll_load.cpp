// Polls one URL from many concurrent keep-alive clients and prints latency percentiles.
// usage: status_load PORT PATH [CLIENTS] [REQUESTS_PER_CLIENT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures how one URL holds up under steady polling: main starts a thread per client, and each
// thread keeps one loopback connection open, sends the same prebuilt GET and times it until the
// whole response has been read. Bytes received beyond one response stay in that client's buffer
// for its next read_response call. Each thread fills its own latency vector, so only the error
// counter has to be atomic, and main merges the vectors after the joins. The exit code is 0 only
// when no error was counted.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  // Turns off Nagle's algorithm, which could hold a small request back while earlier data is
  // unacknowledged and so add to the measured latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response; returns its status, or -1 when the connection ended.
int read_response(int fd, std::string& buffer) {
  char chunk[65536];
  for (;;) {
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end);
      size_t length = 0;
      auto cl = head.find("Content-Length: ");
      if (cl == std::string::npos) cl = head.find("content-length: ");
      // Both spellings are 16 characters long with the colon and space, so + 16 lands on the first
      // digit. With neither present the length stays 0 and the response ends at its blank line.
      if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      while (buffer.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return -1;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      // The status code starts at offset 9, after "HTTP/1.1 ".
      int status = std::atoi(head.c_str() + 9);
      // Removes this response only: for a 100-byte head and a 20-byte body, 124 bytes go and the
      // rest is kept.
      buffer.erase(0, end + 4 + length);
      return status;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PATH [CLIENTS] [REQUESTS_PER_CLIENT]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string path = argv[2];
  int clients = argc > 3 ? std::atoi(argv[3]) : 50;
  int per_client = argc > 4 ? std::atoi(argv[4]) : 400;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> errors{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      std::string buffer;
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(static_cast<size_t>(per_client));
      for (int i = 0; i < per_client; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the
        // whole process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
          ++errors;
          break;
        }
        int status = read_response(fd, buffer);
        auto t1 = std::chrono::steady_clock::now();
        if (status != 200) ++errors;
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // A polling client waits a moment between polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // With 1000 samples, q = 0.5 picks index 500 of the sorted list; the min keeps q = 1 inside it.
  auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))]; };
  std::printf("clients=%d requests=%zu errors=%d throughput=%.0f req/s\n", clients, all.size(), errors.load(),
              static_cast<double>(all.size()) / seconds);
  std::printf("latency_ms median=%.3f p90=%.3f p99=%.3f max=%.3f\n", pct(0.5), pct(0.9), pct(0.99),
              all.empty() ? 0.0 : all.back());
  return errors.load() == 0 ? 0 : 1;
}
