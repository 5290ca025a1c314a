// The service shell over real HTTP: command line, routing, errors, token guard, cross-origin.
#include <gtest/gtest.h>

#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;

namespace {

class Shell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new ScratchDir("trovik-api");
    server_ = new ServerProcess({{"TROVIK_WORK_ROOT", work_->path().string()}}, {"TROVIK_LOCAL_API_TOKEN"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
  }
  static ScratchDir* work_;
  static ServerProcess* server_;
};
ScratchDir* Shell::work_ = nullptr;
ServerProcess* Shell::server_ = nullptr;

}  // namespace

TEST(CommandLine, PortIsRequiredAndMustBeAnInteger) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{}, 2}, {{"--port"}, 2}, {{"--port", "eighty"}, 2}, {{"--port", "12.5"}, 2}, {{"--bogus"}, 2}};
  for (const auto& c : cases) {
    auto [status, out] = run_server_binary(c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find("usage:"), std::string::npos) << out;
  }
  auto [status, out] = run_server_binary({"--help"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("Trovik local detector"), std::string::npos);
}

TEST(CommandLine, AnUnusableWorkRootStopsTheProcessBeforeServing) {
  ScratchDir dir;
  write_text(dir / "file", "x");
  auto [status, out] = run_server_binary({"--port", "1"}, {{"TROVIK_WORK_ROOT", (dir / "file" / "sub").string()}});
  EXPECT_NE(status, 0);
  EXPECT_NE(status, 2) << "the work root is made before the command line is read";
}

TEST(CommandLine, DefaultWorkRootIsUnderTheBackendDirectory) {
  ServerProcess server({}, {"TROVIK_WORK_ROOT", "TROVIK_LOCAL_API_TOKEN"});
  EXPECT_TRUE(std::filesystem::is_directory(repo_root() / "backend" / "tmp" / "highlights"));
}

TEST_F(Shell, HealthRoutingAndErrorShapes) {
  HttpClient c(server_->port());
  auto health = c.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), OJson::parse(R"({"status":"ok"})"));

  struct Case {
    std::string method, target;
    int status;
    std::string detail;
  } cases[] = {
      {"GET", "/nowhere", 404, "Not Found"},
      {"GET", "/api/highlight", 404, "Not Found"},
      {"PUT", "/api/highlights/abc", 405, "Method Not Allowed"},
      {"POST", "/health", 405, "Method Not Allowed"},
      {"GET", "/api/highlights/analyze", 404, "Highlight job not found."},
      {"GET", "/api/highlights/restore", 404, "Highlight job not found."},
      {"GET", "/api/highlights/..", 404, "Highlight job not found."},
      {"GET", "/api/highlights/a%2Fb", 404, "Not Found"},
      {"GET", "/api/highlights/%2e%2e%2f%2e%2e", 404, "Not Found"},
      {"GET", "/api/highlights/%00%ff", 404, "Highlight job not found."},
      {"DELETE", "/api/highlights/missing", 404, "Highlight job not found."},
  };
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.json()["detail"], k.detail) << k.method << " " << k.target;
  }
}

TEST_F(Shell, ValidationAnswersNameEveryFailure) {
  HttpClient c(server_->port());
  auto r = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", 5}});
  ASSERT_EQ(r.status, 422);
  auto detail = r.json()["detail"];
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["loc"], OJson::parse(R"(["body","source_path"])"));
  EXPECT_EQ(detail[0]["type"], "string_type");
  EXPECT_EQ(detail[1]["loc"], OJson::parse(R"(["body","ign"])"));
  EXPECT_EQ(detail[1]["type"], "missing");
  for (const auto& e : detail) EXPECT_TRUE(e["msg"].is_string());

  struct Case {
    std::string body;
    std::string type;
  } bodies[] = {
      {"", "missing"},
      {"{not json", "json_invalid"},
      {"[1,2]", "model_attributes_type"},
      {"{\"source_path\":\"/x\xff\",\"ign\":\"abc\"}", "json_invalid"},
      {std::string(5000, '[') + std::string(5000, ']'), "json_invalid"},
  };
  for (const auto& b : bodies) {
    auto res = c.request("POST", "/api/highlights/analyze-path", b.body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(res.status, 422) << b.body.substr(0, 40);
    EXPECT_EQ(res.json()["detail"][0]["type"], b.type) << b.body.substr(0, 40);
  }
  auto offset = c.get("/api/highlights/x/frame/y?offset=4.01");
  ASSERT_EQ(offset.status, 422);
  EXPECT_EQ(offset.json()["detail"][0]["loc"], OJson::parse(R"(["query","offset"])"));
  EXPECT_EQ(c.get("/api/highlights/x/frame/y?offset=abc").status, 422);
  EXPECT_EQ(c.get("/api/highlights/x/frame/y?offset=-10.5").status, 422);
  EXPECT_EQ(c.get("/api/highlights/x/frame/y?offset=4.0").status, 404);
}

TEST_F(Shell, BodiesAreBoundedAndNeverInflated) {
  HttpClient c(server_->port());
  // Chunked bodies are accepted like any other.
  std::string body = R"({"source_path":"relative/path.mp4","ign":"abc"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  std::string chunked = "POST /api/highlights/analyze-path HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                        std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  auto raw = c.raw(chunked);
  EXPECT_NE(raw.find("HTTP/1.1 422"), std::string::npos) << raw;
  EXPECT_NE(raw.find("The gameplay path must be absolute."), std::string::npos) << raw;

  auto compressed = c.request("POST", "/api/highlights/analyze-path", "\x1f\x8b garbage",
                              {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(compressed.status, 415);

  // A declared length over the limit is refused before the body is read; so is a chunked body
  // that grows past it.
  auto declared = c.raw("POST /api/highlights/restore HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 999999999999\r\n\r\n{\"source_path\":");
  EXPECT_NE(declared.find("HTTP/1.1 413"), std::string::npos) << declared;
  std::string big_chunk(1 << 20, ' ');
  std::string growing = "POST /api/highlights/restore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 70; ++i) growing += "100000\r\n" + big_chunk + "\r\n";
  auto chunked_large = c.raw(growing);
  EXPECT_NE(chunked_large.find("HTTP/1.1 413"), std::string::npos) << chunked_large.substr(0, 200);

  auto headers = c.raw("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n");
  EXPECT_NE(headers.find("HTTP/1.1 431"), std::string::npos) << headers.substr(0, 100);

  // The service still answers on a kept-alive connection afterwards.
  EXPECT_EQ(c.get("/health").status, 200);
  EXPECT_EQ(c.get("/health").status, 200);
}

TEST_F(Shell, ApiDescription) {
  HttpClient c(server_->port());
  auto r = c.get("/openapi.json");
  ASSERT_EQ(r.status, 200);
  auto doc = r.json();
  EXPECT_EQ(doc["info"]["title"], "Trovik API");
  EXPECT_EQ(doc["info"]["version"], "0.1.0");
  EXPECT_EQ(doc["paths"]["/api/highlights/{job_id}"]["get"]["tags"], OJson::parse(R"(["highlights"])"));
  EXPECT_TRUE(doc["paths"].contains("/api/highlights/{job_id}/montage/download"));
}

TEST(TokenGuard, ChecksTheHeaderOnApiPathsOnly) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_LOCAL_API_TOKEN", "  s3cret \t"}});
  HttpClient c(server.port());
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/highlights/x", {}, 401},
      {"GET", "/api/highlights/x", {{"x-local-app-token", "wrong"}}, 401},
      {"GET", "/api/highlights/x", {{"X-Local-App-Token", "s3cret"}}, 404},
      {"GET", "/api/nothing-here", {}, 401},
      {"POST", "/api/highlights/analyze-path", {}, 401},
      {"GET", "/health", {}, 200},
      {"GET", "/nothing-here", {}, 404},
  };
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.target, k.method == "POST" ? "{bad json" : "", k.headers);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    if (k.status == 401) {
      EXPECT_EQ(r.json()["detail"], "Invalid local application token.");
    }
  }
}

TEST(TokenGuard, BlankTokenMeansNoGuard) {
  for (std::string value : {"", "   "}) {
    ScratchDir work;
    ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_LOCAL_API_TOKEN", value}});
    HttpClient c(server.port());
    EXPECT_EQ(c.get("/api/highlights/x").status, 404) << "token '" << value << "'";
  }
}

TEST(CrossOrigin, PreflightAndEchoedOrigins) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_LOCAL_API_TOKEN", "tok"}});
  HttpClient c(server.port());
  const Headers preflight = {{"Origin", "http://localhost:5173"},
                             {"Access-Control-Request-Method", "DELETE"},
                             {"Access-Control-Request-Headers", "x-local-app-token, content-type"}};
  auto pre = c.request("OPTIONS", "/api/highlights/abc", "", preflight);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_NE(pre.header("access-control-allow-methods").find("DELETE"), std::string::npos);
  EXPECT_EQ(pre.header("access-control-allow-headers"), "x-local-app-token, content-type");

  // The request that follows still needs the token; its 401 carries the origin.
  auto denied = c.get("/api/highlights/abc", {{"Origin", "http://127.0.0.1:3000"}});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.header("access-control-allow-origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(denied.header("access-control-allow-credentials"), "true");

  for (std::string origin : {"http://localhost.evil.com", "http://localhost:80/path", "https://example.com",
                             "http://127.0.0.1:", "ftp://localhost", "null"}) {
    auto refused = c.request("OPTIONS", "/api/highlights/abc", "",
                             {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_GE(refused.status, 400) << origin;
    EXPECT_FALSE(refused.has_header("access-control-allow-origin")) << origin;
    auto plain = c.get("/health", {{"Origin", origin}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.has_header("access-control-allow-origin")) << origin;
  }
  for (std::string origin : {"https://localhost", "http://127.0.0.1", "https://127.0.0.1:8443"}) {
    auto ok = c.get("/health", {{"Origin", origin}});
    EXPECT_EQ(ok.header("access-control-allow-origin"), origin);
  }
  auto no_origin = c.get("/health");
  EXPECT_FALSE(no_origin.has_header("access-control-allow-origin"));
}

TEST(Lifecycle, SigtermStopsTheServer) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}});
  int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
