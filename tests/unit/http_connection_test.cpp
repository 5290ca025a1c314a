// The request path below the socket, driven in-process: what a connection answers to bytes,
// whatever a handler, a sink or the client does.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "app/core/errors.hpp"
#include "app/core/source_file.hpp"
#include "app/http/pipeline.hpp"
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

// The request pipeline on whole requests, without a connection: each step answers in its turn.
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
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    http::split_target(c.target, request.path, request.raw_query);
    request.headers = {{"host", "127.0.0.1:8765"}, {"origin", "http://localhost:5173"}};
    for (const auto& [name, value] : c.headers) {
      if (name == "host") request.headers[0].second = value;
      else request.headers.emplace_back(name, value);
    }
    http::Response answer = http::serve(f.router, request, 8765, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << ": " << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(http::Json::parse(answer.body)["detail"], c.detail) << c.target;
    }
    bool cors = false;
    for (const auto& [name, value] : answer.headers) cors |= name == "Access-Control-Allow-Origin";
    EXPECT_TRUE(cors) << "every answer carries the allowed origin's headers: " << c.target;
  }
  EXPECT_EQ(f.sink.bytes, 5u);
  EXPECT_TRUE(f.sink.finished);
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
