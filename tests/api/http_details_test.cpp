// HTTP details over a real socket to the real service: HEAD, Expect: 100-continue, ranges no
// file can satisfy, the validators of a job's source, and answers given before a body is read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

class HttpDetails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new ScratchDir("trovik-http-details");
    video_ = work_->path() / "match.mp4";
    auto r = trovik::core::Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc=size=160x90:rate=10:duration=4", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-y", video_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    server_ = new ServerProcess({{"TROVIK_WORK_ROOT", (work_->path() / "jobs").string()}}, {"TROVIK_LOCAL_API_TOKEN"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
  }
  static std::string restore_body() {
    OJson result{{"duration", 4.0}, {"candidates", OJson::array({OJson{{"time", 2.0}, {"score", 0.9}, {"id", "event-001"}}})}};
    return OJson{{"source_path", video_.string()}, {"ign", "Player1"}, {"result", result}}.dump();
  }
  static std::string source_target() {
    static std::string id;
    if (id.empty()) {
      HttpClient c(server_->port());
      auto r = c.post_json("/api/highlights/restore", OJson::parse(restore_body()));
      EXPECT_EQ(r.status, 200) << r.body;
      id = r.json().value("job_id", "");
    }
    return "/api/highlights/" + id + "/source";
  }
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }

  static ScratchDir* work_;
  static fs::path video_;
  static ServerProcess* server_;
};
ScratchDir* HttpDetails::work_ = nullptr;
fs::path HttpDetails::video_;
ServerProcess* HttpDetails::server_ = nullptr;

// One client socket that reads what has arrived, with a bound on the wait.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot connect";
  }
  ~Socket() { ::close(fd_); }
  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Reads until the text seen so far contains `until`, the peer closes, or nothing arrives for
  // the time limit (a bound on a hang, not a measure of speed).
  std::string read_until(const std::string& until, int limit_ms = 10000) {
    char buf[65536];
    while (seen_.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, limit_ms) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }
  std::string read_all() { return read_until(std::string(1, '\0'), 3000); }

 private:
  int fd_;
  std::string seen_;
};

// A client that sends its whole request before it reads anything (as Python's http.client and
// many libraries do), over a blocking socket; the waits are bounded so a fault cannot hang.
class BlockingClient {
 public:
  explicit BlockingClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot connect";
  }
  ~BlockingClient() { ::close(fd_); }
  // Sends every byte; false (and the reason in error()) when the connection failed first.
  bool send_all(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : 0;
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything until the server closes.
  std::string read_to_end() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) error_ = errno;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

std::string field(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

// A HEAD on a kept-alive connection leaves no body where the next answer starts: the health
// check, a range of the source (206 headers) and a method the path does not take.
TEST_F(HttpDetails, HeadAnswersLikeGetWithoutTheBody) {
  const std::string source = source_target();
  const auto size = fs::file_size(video_);
  Socket s(server_->port());
  s.send("HEAD /health HTTP/1.1\r\n" + host() + "\r\n" + "HEAD " + source + " HTTP/1.1\r\n" + host() +
         "Range: bytes=0-99\r\n\r\n" + "HEAD /api/highlights/0123/moments HTTP/1.1\r\n" + host() + "\r\n" +
         "GET /health HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
  std::string out = s.read_all();
  std::vector<std::string> heads;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = out.find("\r\n\r\n", pos);
    ASSERT_NE(end, std::string::npos) << out;
    heads.push_back(out.substr(pos, end - pos));
    pos = end + 4;
  }
  EXPECT_EQ(heads[0].substr(0, 15), "HTTP/1.1 200 OK") << heads[0];
  EXPECT_EQ(field(heads[0], "Content-Length"), "15");  // {"status":"ok"}
  EXPECT_EQ(heads[1].substr(0, 12), "HTTP/1.1 206") << heads[1];
  EXPECT_EQ(field(heads[1], "Content-Range"), "bytes 0-99/" + std::to_string(size));
  EXPECT_EQ(field(heads[1], "Content-Length"), "100");
  EXPECT_EQ(field(heads[1], "Accept-Ranges"), "bytes");
  EXPECT_EQ(heads[2].substr(0, 12), "HTTP/1.1 405") << heads[2];
  EXPECT_EQ(field(heads[2], "Allow"), "POST");
  ASSERT_EQ(out.compare(pos, 15, "HTTP/1.1 200 OK"), 0) << "the next answer follows the headers: " << out.substr(pos);
  EXPECT_EQ(out.substr(out.size() - 15), R"({"status":"ok"})");
}

// With Expect: 100-continue the client hears "100 Continue" before it sends the body, and only
// when the request passed the checks made before a body; otherwise it hears the final answer.
TEST_F(HttpDetails, ContinueBeforeTheBodyOnlyForARequestThatMayGoOn) {
  const std::string body = restore_body();
  {
    Socket s(server_->port());
    s.send("POST /api/highlights/restore HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n"
           "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    std::string interim = s.read_until("\r\n\r\n");
    ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n") << "the body is not sent until this arrives";
    s.send(body);
    std::string out = s.read_until("}");
    EXPECT_EQ(out.substr(interim.size(), 15), "HTTP/1.1 200 OK") << out;
  }
  struct Case {
    std::string head;
    int status;
  } refused[] = {
      // The upload names no player: refused before its body.
      {"POST /api/highlights/analyze?filename=m.mp4 HTTP/1.1\r\n" + host() + "Content-Length: 1000\r\n", 422},
      // Longer than a restore document may be.
      {"POST /api/highlights/restore HTTP/1.1\r\n" + host() + "Content-Length: 999999999\r\n", 413},
      {"POST /api/highlights/restore HTTP/1.1\r\n" + host() + "Origin: http://evil.example\r\nContent-Length: 10\r\n",
       403},
  };
  for (const auto& c : refused) {
    Socket s(server_->port());
    s.send(c.head + "Expect: 100-continue\r\n\r\n");
    std::string out = s.read_until("\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.head << "\n" << out;
  }
}

// The source's answers carry its validators; a range no file can reach is 416, and a range of
// another version of the file gets the whole file.
TEST_F(HttpDetails, SourceRangesAndValidators) {
  const std::string source = source_target();
  const auto size = fs::file_size(video_);
  const std::string bytes = read_text(video_);
  HttpClient c(server_->port());
  auto whole = c.get(source);
  ASSERT_EQ(whole.status, 200);
  const std::string tag = whole.header("etag");
  const std::string modified = whole.header("last-modified");
  EXPECT_FALSE(tag.empty());
  EXPECT_FALSE(modified.empty());
  for (std::string range : {"bytes=0-99999999999999999999999", "bytes=18446744073709551616-"}) {
    auto r = c.get(source, {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size)) << range;
  }
  auto same = c.get(source, {{"Range", "bytes=10-19"}, {"If-Range", tag}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, bytes.substr(10, 10));
  auto by_date = c.get(source, {{"Range", "bytes=10-19"}, {"If-Range", modified}});
  EXPECT_EQ(by_date.status, 206);
  auto other = c.get(source, {{"Range", "bytes=10-19"}, {"If-Range", "\"another-version\""}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, bytes);
  auto unchanged = c.get(source, {{"If-None-Match", tag}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(unchanged.header("etag"), tag);
}

// An answer given before the body is read reaches a client that sends its whole body first: the
// server reads and drops the rest instead of closing under it (which would reset the connection
// and lose the answer).
TEST(EarlyAnswers, ReachAClientThatSendsItsWholeBodyFirst) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_LOCAL_API_TOKEN", "s3cret"}});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string token = "x-local-app-token: s3cret\r\n";
  const size_t MiB = 1024 * 1024;
  struct Case {
    std::string head;
    size_t body_bytes;
    std::string answer;  // the status line's start and the message
    std::string message;
  } cases[] = {
      {"POST /api/highlights/restore HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n", 20 * MiB,
       "HTTP/1.1 413", "The request body is too large."},
      {"POST /api/highlights/restore HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n", 6 * MiB,
       "HTTP/1.1 401", "Invalid local application token."},
      {"POST /api/highlights/restore HTTP/1.1\r\n" + host + token + "Content-Encoding: gzip\r\n", 6 * MiB,
       "HTTP/1.1 415", "Compressed request bodies are not supported."},
      // The upload route refuses a declared length over its limit before it takes a slot.
      {"POST /api/highlights/analyze?ign=Player&filename=m.mp4 HTTP/1.1\r\n" + host + token, 6 * MiB,
       "HTTP/1.1 413", "The gameplay video exceeds the 50 GB local upload limit."},
  };
  for (const auto& c : cases) {
    const bool declared_huge = c.head.find("/analyze?") != std::string::npos;
    const std::string length = std::to_string(declared_huge ? 60ull * 1024 * MiB : c.body_bytes);
    BlockingClient client(server.port());
    ASSERT_TRUE(client.send_all(c.head + "Content-Length: " + length + "\r\n\r\n"));
    EXPECT_TRUE(client.send_all(std::string(c.body_bytes, ' ')))
        << c.answer << ": the body could not be sent whole: " << std::strerror(client.error());
    std::string answer = client.read_to_end();
    EXPECT_EQ(answer.substr(0, 12), c.answer) << answer.substr(0, 300) << std::strerror(client.error());
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer.substr(0, 300);
  }
  // Still serving.
  EXPECT_EQ(HttpClient(server.port()).get("/health").status, 200);
}

// The drain is bounded: a client that never stops sending is cut off.
TEST(EarlyAnswers, AClientThatNeverStopsSendingIsCutOff) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_LOCAL_API_TOKEN", "s3cret"}});
  BlockingClient client(server.port());
  ASSERT_TRUE(client.send_all("POST /api/highlights/restore HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) + "\r\nContent-Length: 99999999999\r\n\r\n"));
  const std::string chunk(1024 * 1024, ' ');
  size_t sent = 0;
  // Far past any bound the server keeps; a send that waits 30 s for room fails too.
  while (sent < 4096 && client.send_all(chunk)) ++sent;
  EXPECT_LT(sent, 4096u) << "the server kept reading 4 GiB";
  EXPECT_TRUE(client.error() == EPIPE || client.error() == ECONNRESET) << std::strerror(client.error());
}

// The upload cap's refusal reaches a client that sends its whole body first, and an upload that
// failed mid-body gives its slot back at once, while its connection still drains.
TEST(EarlyAnswers, TheUploadCapsRefusalArrivesAndADrainingUploadHoldsNoSlot) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_MAX_UPLOADS", "1"}},
                       {"TROVIK_LOCAL_API_TOKEN"});
  const std::string head = "POST /api/highlights/analyze?ign=Player&filename=m.mp4 HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\n";
  Socket holding(server.port());
  holding.send(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  ASSERT_TRUE(eventually([&] { return !fs::is_empty(work.path()); }));

  const size_t body = 6 * 1024 * 1024;
  BlockingClient busy(server.port());
  ASSERT_TRUE(busy.send_all(head + "Content-Length: " + std::to_string(body) + "\r\n\r\n"));
  EXPECT_TRUE(busy.send_all(std::string(body, ' '))) << std::strerror(busy.error());
  std::string refused = busy.read_to_end();
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused.substr(0, 300);
  EXPECT_NE(refused.find("Too many uploads are arriving at once; try again in a moment."), std::string::npos);

  // A chunk size that is no number ends the first upload; its client keeps the connection open.
  holding.send("zz\r\n");
  EXPECT_EQ(holding.read_until("\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  HttpClient next(server.port());
  EXPECT_EQ(next.request("POST", "/api/highlights/analyze?ign=Player&filename=n.mp4", "video bytes").status, 200);
}
