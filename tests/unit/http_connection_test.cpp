// The request path below the socket, driven in-process: what a connection answers to bytes,
// whatever a handler, a sink or the client does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/source_file.hpp"
#include "app/http/refusals.hpp"
#include "app/http/url.hpp"
#include "tests/fixtures/in_process_http.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik;
using trovik::testing::serve_bytes;

namespace {

constexpr core::RefusalSpec TOO_LARGE{"too_large", core::RefusalKind::TooLarge, "too large", ""};

// What an upload sink saw, and how it misbehaves.
struct SinkLog {
  enum class Fault { none, write_throws_int, write_throws_invalid, finish_throws_std, finish_throws_int };
  Fault fault = Fault::none;
  size_t bytes = 0;
  bool finished = false;
  int aborts = 0;
};

class RecordingSink : public http::UploadSink {
 public:
  explicit RecordingSink(SinkLog& log) : log_(log) {}
  void write(std::string_view chunk) override {
    if (log_.fault == SinkLog::Fault::write_throws_int) throw 42;
    if (log_.fault == SinkLog::Fault::write_throws_invalid) throw core::Refusal(TOO_LARGE);
    log_.bytes += chunk.size();
  }
  http::Response finish() override {
    if (log_.fault == SinkLog::Fault::finish_throws_std) throw std::runtime_error("disk gone");
    if (log_.fault == SinkLog::Fault::finish_throws_int) throw 7;
    log_.finished = true;
    return http::Response::json(http::Json{{"bytes", log_.bytes}});
  }
  void abort() noexcept override { ++log_.aborts; }

 private:
  SinkLog& log_;
};

struct Fixture {
  SinkLog sink;
  bool start_throws = false;
  http::Router router;

  Fixture() {
    http::Route ok;
    ok.method = "GET";
    ok.path = "/ok";
    ok.name = "ok";
    ok.handler = [](http::Request&) { return http::Response::json(http::Json{{"ok", true}}); };
    router.add(ok);

    http::Route json;
    json.method = "POST";
    json.path = "/api/json";
    json.name = "json";
    json.body = http::BodyKind::Json;
    json.body_schema = http::Schema{"Body", {http::Field::number("x").require()}};
    json.handler = [](http::Request& r) { return http::Response::json(r.body); };
    router.add(json);

    http::Route upload;
    upload.method = "POST";
    upload.path = "/api/upload";
    upload.name = "upload";
    upload.body = http::BodyKind::Stream;
    upload.start_upload = [this](http::Request&) {
      if (start_throws) throw 3.5;
      http::UploadStart start;
      start.sink = std::make_unique<RecordingSink>(sink);
      return start;
    };
    router.add(upload);
  }

  std::string serve(const std::string& bytes) { return serve_bytes(router, bytes, 8765); }
};

std::string chunked_post(const std::string& path, const std::string& chunks) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string status_line(const std::string& out) { return out.substr(0, out.find("\r\n")); }

}  // namespace

TEST(HttpConnection, AnExceptionFromAnUploadIsAnswered500AndTheSinkAborted) {
  struct Case {
    SinkLog::Fault fault;
    bool start_throws;
    std::string status;
  } cases[] = {
      {SinkLog::Fault::write_throws_int, false, "HTTP/1.1 500 Internal Server Error"},
      {SinkLog::Fault::finish_throws_std, false, "HTTP/1.1 500 Internal Server Error"},
      {SinkLog::Fault::finish_throws_int, false, "HTTP/1.1 500 Internal Server Error"},
      {SinkLog::Fault::none, true, "HTTP/1.1 500 Internal Server Error"},
      {SinkLog::Fault::write_throws_invalid, false, "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sink.fault = c.fault;
    f.start_throws = c.start_throws;
    std::string out = f.serve(
        "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Length: 5\r\n\r\nhello"
        "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n");
    SCOPED_TRACE(static_cast<int>(c.fault));
    EXPECT_EQ(status_line(out), c.status) << out;
    if (c.status.find("500") != std::string::npos) {
      EXPECT_NE(out.find("\r\n\r\nInternal Server Error"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    EXPECT_FALSE(f.sink.finished);
    EXPECT_EQ(f.sink.aborts >= 1, !c.start_throws) << "the sink is aborted on every failed path";
    EXPECT_EQ(out.find("HTTP/1.1 200"), std::string::npos) << "the connection ends after a failed upload";
  }
}

TEST(HttpConnection, AFinishedUploadIsNeverAborted) {
  Fixture f;
  std::string out = f.serve("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK") << out;
  EXPECT_TRUE(f.sink.finished);
  EXPECT_EQ(f.sink.aborts, 0);
  EXPECT_EQ(f.sink.bytes, 5u);
}

TEST(HttpConnection, BadChunkSizesAreAnswered400) {
  for (std::string size : {"zz", "-1", "ffffffffffffffffff", ""}) {
    for (std::string path : {"/api/json", "/api/upload"}) {
      Fixture f;
      std::string out = f.serve(chunked_post(path, size + "\r\n{\"x\":1}\r\n0\r\n\r\n"));
      EXPECT_EQ(status_line(out).substr(0, 12), "HTTP/1.1 400") << path << " chunk size '" << size.substr(0, 20) << "'\n"
                                                              << out;
      EXPECT_FALSE(f.sink.finished);
      if (path == "/api/upload") {
        EXPECT_EQ(f.sink.aborts, 1);
      }
    }
  }
  Fixture f;
  std::string good = f.serve(chunked_post("/api/json", "7\r\n{\"x\":1}\r\n0\r\n\r\n"));
  EXPECT_EQ(status_line(good), "HTTP/1.1 200 OK") << good;
}

TEST(HttpConnection, JsonTheParserRefusesIsA422InTheValidationShape) {
  Fixture f;
  for (std::string body : {"{\"x\": 1e400}", "{\"x\": -1e999}", "[1e400]", "{\"x\": 1", "\"\xff\"", "{\"x\":1}garbage"}) {
    std::string out = f.serve("POST /api/json HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(status_line(out), "HTTP/1.1 422 Unprocessable Entity") << body << "\n" << out;
    auto json = nlohmann::ordered_json::parse(out.substr(out.find("\r\n\r\n") + 4));
    EXPECT_EQ(json["detail"][0]["type"], "json_invalid") << body;
    EXPECT_EQ(json["detail"][0]["loc"][0], "body") << body;
  }
}

TEST(HttpConnection, LayersApplyOutermostFirst) {
  setenv("TROVIK_LOCAL_API_TOKEN", "tok", 1);
  Fixture f;
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      // A foreign Host is refused before anything else looks at the request.
      {"OPTIONS /api/json HTTP/1.1\r\nHost: evil.example:8765\r\nOrigin: http://localhost:8765\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n", "403"},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n", "403"},
      {"GET /ok HTTP/1.0\r\n\r\n", "403"},
      // A pre-flight needs no token.
      {"OPTIONS /api/json HTTP/1.1\r\nHost: localhost:8765\r\nOrigin: http://localhost:8765\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n", "200"},
      // A foreign origin may not change state, token or not; it may still read what needs none.
      {"POST /api/json HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nOrigin: http://evil.example\r\nx-local-app-token: tok\r\n"
       "Content-Length: 7\r\n\r\n{\"x\":1}", "403"},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nOrigin: http://evil.example\r\n\r\n", "200"},
      // The page served on the same port passes the cross-origin layer; the guard still applies.
      {"POST /api/json HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8765\r\n"
       "Content-Length: 7\r\n\r\n{\"x\":1}", "401"},
      {"POST /api/json HTTP/1.1\r\nHost: [::1]:8765\r\nOrigin: http://127.0.0.1:8765\r\nx-local-app-token: tok\r\n"
       "Content-Length: 7\r\n\r\n{\"x\":1}", "200"},
  };
  for (const auto& c : cases) {
    std::string out = f.serve(c.request);
    EXPECT_EQ(status_line(out).substr(9, 3), c.status) << c.request << "\n" << out;
  }
  unsetenv("TROVIK_LOCAL_API_TOKEN");
}

TEST(HttpLayers, OriginsAndHosts) {
  struct OriginCase {
    std::string origin;
    bool allowed;
  } origins[] = {
      {"http://localhost", true},
      {"https://127.0.0.1:8443", true},
      {"http://localhost:" + std::string(100000, '7'), true},
      {"http://localhost:", false},
      {"http://localhost:" + std::string(100000, '7') + "x", false},
      {"http://LOCALHOST", false},
      {"http://localhost.evil.com", false},
      {"http://localhost:80/", false},
      {"http://[::1]:80", false},
      {"ftp://localhost", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : origins) EXPECT_EQ(http::origin_allowed(c.origin), c.allowed) << c.origin.substr(0, 40);

  struct HostCase {
    std::string host;
    bool allowed;
  } hosts[] = {
      {"127.0.0.1:8765", true}, {"LocalHost:8765", true},    {"[::1]:8765", true},
      {"127.0.0.1", false},     {"127.0.0.1:80", false},     {"127.0.0.1:08765", false},
      {"127.0.0.1:8765x", false}, {"evil.example:8765", false}, {"localhost.evil:8765", false},
      {"127.0.0.1:", false},    {"127.0.0.1:99999999999999999999", false}, {"", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(http::host_allowed(c.host, 8765), c.allowed) << c.host;
}

// A handler hands over the file it opened and checked: that inode is sent, whatever becomes of
// its path afterwards, at its size when it is sent, and the handler's descriptor stays open.
TEST(HttpFileResponses, AnOpenFileIsSentAsOpenedWhateverBecomesOfItsPath) {
  namespace fs = std::filesystem;
  trovik::testing::ScratchDir dir;
  const fs::path video = dir / "source.mp4";
  trovik::testing::write_text(video, "checked bytes");
  fs::create_hard_link(video, dir / "same-inode");
  trovik::testing::write_text(dir / "other", "swapped in after the check");
  std::shared_ptr<const core::SourceFile> kept;
  http::Router router;
  http::Route r;
  r.method = "GET";
  r.path = "/file";
  r.name = "file";
  r.handler = [&](http::Request&) {
    kept = std::make_shared<const core::SourceFile>(core::SourceFile::open(video.string()));
    fs::rename(dir / "other", video);
    std::ofstream(dir / "same-inode", std::ios::app) << ", grown";
    return http::Response::open_file_response(kept, "video/mp4");
  };
  router.add(r);
  std::string out = serve_bytes(router, "GET /file HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n");
  EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK") << out;
  EXPECT_NE(out.find("Content-Length: 20\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "checked bytes, grown");
  ASSERT_TRUE(kept);
  EXPECT_NE(::fcntl(kept->fd(), F_GETFD), -1) << "the response closed a descriptor it did not own";
}

namespace {

// The answers on one connection, split by their Content-Length; an answer to a HEAD has no body.
struct Answer {
  std::string head;  // status line and fields
  std::string body;
  std::string field(const std::string& name) const {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ": ";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find(key);
    if (at == std::string::npos) return "(none)";
    auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
  int status() const { return std::stoi(head.substr(9, 3)); }
};

// Splits what the server wrote into answers; fails the test on bytes that are not one.
std::vector<Answer> answers(const std::string& out, const std::vector<bool>& to_head) {
  std::vector<Answer> list;
  size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find("\r\n\r\n", pos);
    if (out.compare(pos, 7, "HTTP/1.") != 0 || end == std::string::npos) {
      ADD_FAILURE() << "stray bytes where an answer should start: " << out.substr(pos, 80);
      break;
    }
    Answer a;
    a.head = out.substr(pos, end - pos);
    pos = end + 4;
    bool head = list.size() < to_head.size() && to_head[list.size()];
    std::string length = a.field("Content-Length");
    if (!head && length != "(none)") {
      a.body = out.substr(pos, std::stoul(length));
      pos += a.body.size();
    }
    list.push_back(a);
  }
  return list;
}

std::string get(const std::string& target, const std::string& fields = "", const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + fields + "\r\n";
}

// Routes that answer with a file of 100 known bytes, opened by path or by the handler.
// A request through the connection's one path: each step answers in its turn.
TEST(HttpPipeline, EachStepAnswersInItsTurn) {
  static constexpr core::RefusalSpec BUSY{"busy", core::RefusalKind::Conflict, "Busy with {what}.", ""};
  Fixture f;
  http::Route refusing;
  refusing.method = "GET";
  refusing.path = "/api/busy/{what}";
  refusing.name = "busy";
  refusing.handler = [](http::Request& r) -> http::Response {
    throw core::Refusal(BUSY, {{"what", r.path_params["what"]}});
  };
  f.router.add(refusing);
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string detail;  // when the answer is {"detail": text}
  } cases[] = {
      {"GET", "/ok", {{"host", "evil.example:8765"}}, "", 403, ""},
      {"GET", "/nowhere", {}, "", 404, "Not Found"},
      {"DELETE", "/ok", {}, "", 405, "Method Not Allowed"},
      {"POST", "/api/json", {{"content-encoding", "gzip"}}, "{}", 415, "Compressed request bodies are not supported."},
      {"POST", "/api/json", {}, "{\"x\": \"a\"}", 422, ""},
      {"GET", "/api/busy/render", {}, "", 409, "Busy with render."},
      {"POST", "/api/json", {}, "{\"x\": 2}", 200, ""},
      {"POST", "/api/upload", {}, "12345", 200, ""},
  };
  for (const auto& c : cases) {
    std::string host = "127.0.0.1:8765";
    std::string fields;
    for (const auto& [name, value] : c.headers) {
      if (name == "host") host = value;
      else fields += name + ": " + value + "\r\n";
    }
    if (!c.body.empty()) fields += "content-length: " + std::to_string(c.body.size()) + "\r\n";
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nhost: " + host +
                          "\r\norigin: http://localhost:5173\r\n" + fields + "\r\n" + c.body;
    auto list = answers(f.serve(request), {});
    ASSERT_EQ(list.size(), 1u) << c.method << " " << c.target;
    const Answer& answer = list[0];
    EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.target << ": " << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(http::Json::parse(answer.body)["detail"], c.detail) << c.target;
    }
    EXPECT_NE(answer.field("Access-Control-Allow-Origin"), "(none)")
        << "every answer carries the allowed origin's headers: " << c.target;
  }
  EXPECT_EQ(f.sink.bytes, 5u);
  EXPECT_TRUE(f.sink.finished);
}

// A refusal that carries data (the current review of a stale save) is answered like any other,
// its data after the message.
TEST(HttpPipeline, ARefusalsDataIsAnsweredAfterItsMessage) {
  static constexpr core::RefusalSpec STALE{"stale", core::RefusalKind::Conflict, "Changed elsewhere.", ""};
  Fixture f;
  http::Route stale;
  stale.method = "GET";
  stale.path = "/api/stale";
  stale.name = "stale";
  stale.handler = [](http::Request&) -> http::Response {
    throw core::Refusal(STALE, http::Json{{"current", {{"revision", 3}}}});
  };
  f.router.add(stale);
  auto list = answers(f.serve(get("/api/stale")), {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status(), 409);
  EXPECT_EQ(list[0].body, R"({"detail":"Changed elsewhere.","current":{"revision":3}})");
}

struct FileFixture : Fixture {
  trovik::testing::ScratchDir dir;
  std::filesystem::path path = dir / "clip.mp4";
  std::string bytes;

  FileFixture() {
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    trovik::testing::write_text(path, bytes);
    http::Route by_path;
    by_path.method = "GET";
    by_path.path = "/file";
    by_path.name = "file";
    by_path.handler = [this](http::Request&) {
      http::Response r = http::Response::file_response(path, "video/mp4");
      r.ranges = true;
      r.set_header("Cache-Control", "private, no-cache");
      return r;
    };
    router.add(by_path);
    http::Route opened = by_path;
    opened.path = "/open";
    opened.name = "open";
    opened.handler = [this](http::Request&) {
      auto file = std::make_shared<const core::SourceFile>(core::SourceFile::open(path.string()));
      http::Response r = http::Response::open_file_response(file, "video/mp4");
      r.ranges = true;
      return r;
    };
    router.add(opened);
  }
};

}  // namespace

// HEAD is GET without the body: same status and fields, Content-Length included, and the next
// answer on the connection starts right after the header. A 405 names the path's methods.
TEST(HttpConnection, HeadIsAGetWithoutItsBody) {
  FileFixture f;
  std::string out = f.serve(get("/ok", "", "HEAD") + get("/file", "Range: bytes=0-9\r\n", "HEAD") +
                            get("/open", "", "HEAD") + get("/api/json", "", "HEAD") + get("/nowhere", "", "HEAD") +
                            get("/ok", "", "PUT") + get("/ok"));
  auto list = answers(out, {true, true, true, true, true, false, false});
  ASSERT_EQ(list.size(), 7u) << out;
  EXPECT_EQ(list[0].status(), 200);
  EXPECT_EQ(list[0].field("Content-Length"), std::to_string(list[6].body.size()));
  EXPECT_EQ(list[1].status(), 206);
  EXPECT_EQ(list[1].field("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(list[1].field("Content-Length"), "10");
  EXPECT_EQ(list[1].field("Accept-Ranges"), "bytes");
  EXPECT_EQ(list[2].status(), 200);
  EXPECT_EQ(list[2].field("Content-Length"), "100");
  EXPECT_EQ(list[3].status(), 405);
  EXPECT_EQ(list[3].field("Allow"), "POST");
  EXPECT_EQ(list[4].status(), 404);
  EXPECT_EQ(list[5].status(), 405);
  EXPECT_EQ(list[5].field("Allow"), "GET, HEAD");
  EXPECT_EQ(list[5].body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(list[6].status(), 200);
  EXPECT_EQ(list[6].body, R"({"ok":true})");
}

// One Host field, naming this service; an absolute-form target's host must be this service too
// (the target's path is then served), and its refusal is the Host check's.
TEST(HttpConnection, TheHostIsNamedOnceAndOnlyAsThisService) {
  Fixture f;
  const std::string foreign =
      core::Refusal::fill(http::refusals::FOREIGN_HOST.message, {{"port", "8765"}});
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nHost: 127.0.0.1:8765\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nHost: evil.example\r\n\r\n", 400},
      {"GET http://evil.example/ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", 403},
      {"GET https://evil.example:8765/ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", 403},
      {"GET http://127.0.0.1:8765@evil.example/ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", 403},
      {"GET http://127.0.0.1:9999/ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", 403},
      {"GET http://127.0.0.1:8765/ok HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET http://127.0.0.1:8765/ok HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", 200},
      {"GET HTTP://LocalHost:8765/ok?x=1 HTTP/1.1\r\nHost: localhost:8765\r\n\r\n", 200},
      {"GET http://[::1]:8765/ok HTTP/1.0\r\n\r\n", 200},
      {"GET http://127.0.0.1:8765 HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    std::string out = f.serve(c.request);
    auto list = answers(out, {});
    ASSERT_FALSE(list.empty()) << c.request;
    EXPECT_EQ(list[0].status(), c.status) << c.request << "\n" << out;
    if (c.status == 403) {
      EXPECT_EQ(http::Json::parse(list[0].body)["detail"], foreign) << c.request;
    }
    if (c.status == 200) {
      EXPECT_EQ(list[0].body, R"({"ok":true})") << c.request;
    }
  }
}

// "100 Continue" goes out before the body is read, and only to a request that passed every check
// made before its body; a refused one gets its final answer alone.
TEST(HttpConnection, ContinueComesOnlyAfterTheChecksBeforeTheBody) {
  setenv("TROVIK_LOCAL_API_TOKEN", "tok", 1);
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string token = "x-local-app-token: tok\r\n";
  auto post = [](const std::string& target, const std::string& fields, const std::string& body,
                 const std::string& version = "1.1") {
    return "POST " + target + " HTTP/" + version + "\r\nHost: 127.0.0.1:8765\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
    bool start_throws;
    bool continued;
    int status;
  } cases[] = {
      {"json", post("/api/json", expect + token, "{\"x\":1}"), false, true, 200},
      {"upload", post("/api/upload", expect + token, "hello"), false, true, 200},
      {"case and space", post("/api/json", "expect:  100-Continue \r\n" + token, "{\"x\":1}"), false, true, 200},
      {"no token", post("/api/json", expect, "{\"x\":1}"), false, false, 401},
      {"foreign host", "POST /api/json HTTP/1.1\r\nHost: evil.example\r\n" + expect + token +
                           "Content-Length: 7\r\n\r\n{\"x\":1}", false, false, 403},
      {"foreign origin", post("/api/json", expect + token + "Origin: http://evil.example\r\n", "{\"x\":1}"), false,
       false, 403},
      {"no route", post("/api/nowhere", expect + token, "{\"x\":1}"), false, false, 404},
      {"too long", post("/api/json", expect + token, std::string(2 * 1024 * 1024, ' ')), false, false, 413},
      {"upload refused", post("/api/upload", expect + token, "hello"), true, false, 500},
      {"HTTP/1.0", post("/api/json", expect + token, "{\"x\":1}", "1.0"), false, false, 200},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.start_throws = c.start_throws;
    std::string out = f.serve(c.request);
    bool continued = out.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0;
    EXPECT_EQ(continued, c.continued) << c.name << "\n" << out.substr(0, 300);
    std::string final_answer = continued ? out.substr(25) : out;
    EXPECT_EQ(final_answer.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_EQ(final_answer.substr(9, 3), std::to_string(c.status)) << c.name << "\n" << out.substr(0, 300);
  }
  // A request without a body has nothing to wait for.
  Fixture f;
  std::string out = f.serve(get("/ok", expect));
  EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK") << out;
  unsetenv("TROVIK_LOCAL_API_TOKEN");
}

// A single range whose numbers no file can reach is outside the file (416), never a reason to
// send it whole; several ranges still get the whole file.
TEST(HttpFileResponses, RangesOfEveryShape) {
  FileFixture f;
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // of a 206 or 416
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100"},
      {"BYTES=90-", 206, "bytes 90-99/100"},
      {"bytes=-5", 206, "bytes 95-99/100"},
      {"bytes=-500", 206, "bytes 0-99/100"},
      {"bytes=0-18446744073709551615", 206, "bytes 0-99/100"},
      {"bytes=0-99999999999999999999999", 416, "bytes */100"},
      {"bytes=18446744073709551616-", 416, "bytes */100"},
      {"bytes=99999999999999999999999-99999999999999999999999", 416, "bytes */100"},
      {"bytes=-99999999999999999999999", 416, "bytes */100"},
      {"bytes=18446744073709551615-", 416, "bytes */100"},
      {"bytes=100-", 416, "bytes */100"},
      {"bytes=-0", 416, "bytes */100"},
      {"bytes=5-2", 200, ""},
      {"bytes=0-1,5-6", 200, ""},
      {"bytes=0-1,0-99999999999999999999999", 200, ""},
      {"bytes=1x-2", 200, ""},
      {"bytes=-", 200, ""},
      {"items=0-1", 200, ""},
  };
  for (const char* target : {"/file", "/open"}) {
    for (const auto& c : cases) {
      std::string out = f.serve(get(target, "Range: " + c.range + "\r\n"));
      auto list = answers(out, {});
      ASSERT_EQ(list.size(), 1u) << c.range << "\n" << out;
      const Answer& a = list[0];
      EXPECT_EQ(a.status(), c.status) << target << " " << c.range;
      if (c.status == 206) {
        EXPECT_EQ(a.field("Content-Range"), c.content_range) << c.range;
        auto first = std::stoul(c.content_range.substr(6));
        EXPECT_EQ(a.body, f.bytes.substr(first, a.body.size())) << c.range;
      } else if (c.status == 416) {
        EXPECT_EQ(a.field("Content-Range"), c.content_range) << c.range;
        EXPECT_NE(a.body.find("outside the file"), std::string::npos) << c.range;
      } else {
        EXPECT_EQ(a.body, f.bytes) << c.range;
      }
    }
  }
}

// File answers carry validators of the file as it is sent; If-Range that holds them lets a range
// through (one that does not gets the whole file), and If-None-Match that holds the tag is 304.
TEST(HttpFileResponses, ValidatorsOfTheOpenFile) {
  FileFixture f;
  auto first = answers(f.serve(get("/file")), {});
  ASSERT_EQ(first.size(), 1u);
  const std::string tag = first[0].field("ETag");
  const std::string modified = first[0].field("Last-Modified");
  EXPECT_EQ(tag.front(), '"') << tag;
  EXPECT_EQ(tag.back(), '"') << tag;
  EXPECT_EQ(modified.size(), 29u) << modified;  // "Sun, 06 Nov 1994 08:49:37 GMT"
  EXPECT_EQ(modified.substr(25), " GMT") << modified;
  auto opened = answers(f.serve(get("/open")), {});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field("ETag"), tag) << "the same file, opened either way";

  struct Case {
    std::string fields;
    int status;
  } cases[] = {
      {"Range: bytes=0-9\r\nIf-Range: " + tag + "\r\n", 206},
      {"Range: bytes=0-9\r\nIf-Range: " + modified + "\r\n", 206},
      {"Range: bytes=0-9\r\nIf-Range: \"another\"\r\n", 200},
      {"Range: bytes=0-9\r\nIf-Range: W/" + tag + "\r\n", 200},
      {"Range: bytes=0-9\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
      {"Range: bytes=500-\r\nIf-Range: \"another\"\r\n", 200},
      {"If-None-Match: " + tag + "\r\n", 304},
      {"If-None-Match: \"x\", W/" + tag + "\r\n", 304},
      {"If-None-Match: *\r\nRange: bytes=0-9\r\n", 304},
      {"If-None-Match: \"x\"\r\n", 200},
  };
  for (const auto& c : cases) {
    std::string out = f.serve(get("/file", c.fields) + get("/ok"));
    auto list = answers(out, {});
    ASSERT_EQ(list.size(), 2u) << c.fields << "\n" << out;
    EXPECT_EQ(list[0].status(), c.status) << c.fields;
    EXPECT_EQ(list[0].field("ETag"), tag) << c.fields;
    if (c.status == 200) {
      EXPECT_EQ(list[0].body, f.bytes) << c.fields;
    }
    if (c.status == 304) {
      EXPECT_EQ(list[0].field("Content-Length"), "(none)") << c.fields;
      EXPECT_EQ(list[0].field("Cache-Control"), "private, no-cache") << c.fields;
    }
  }

  // Another version of the file has another tag, and the old tag no longer lets a range through.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0);
  auto changed = answers(f.serve(get("/file", "Range: bytes=0-9\r\nIf-Range: " + tag + "\r\n")), {});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].status(), 200);
  EXPECT_NE(changed[0].field("ETag"), tag);
  EXPECT_EQ(changed[0].field("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
}
