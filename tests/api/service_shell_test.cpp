// The service shell over real HTTP: command line, routing, errors, token guard, cross-origin.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <sstream>
#include <thread>

#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;

namespace {

// Runs the server binary as a child process and checks it from outside: exit status and output,
// HTTP answers, console log, resource limits and /proc entries. Tests on this fixture share one
// server and one work root, so a test here must leave no job behind, because one of them expects
// the root to be empty. Tests that give a server its own scratch work root declare the ScratchDir
// before the ServerProcess, so that C++ destroys the server first and the directory after it.
// Requests that a normal client would not form are sent as raw bytes.
class Shell : public ::testing::Test {
 protected:
  // Runs once before the first Shell test. The requests in these tests carry no token and still
  // expect 404 or 422 rather than 401, so the token variable named in the second list must not
  // reach the server from the caller's environment.
  static void SetUpTestSuite() {
    work_ = new ScratchDir("trovik-api");
    server_ = new ServerProcess({{"TROVIK_WORK_ROOT", work_->path().string()}}, {"TROVIK_LOCAL_API_TOKEN"});
  }
  // The server goes first, because it works inside the directory that the second delete gives up.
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
  // A usage mistake exits with 2. 65536 is one past the largest 16-bit port, and 99999999999 does
  // not fit a 32-bit integer either, so both the parse and the range are covered. In the last case
  // port 1 is acceptable and the log level is what gets refused.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{}, 2},
               {{"--port"}, 2},
               {{"--port", "eighty"}, 2},
               {{"--port", "12.5"}, 2},
               {{"--bogus"}, 2},
               {{"--port", "99999999999"}, 2},
               {{"--port", "65536"}, 2},
               {{"--port", "-1"}, 2},
               {{"--port", "1", "--log-level", "loud"}, 2}};
  for (const auto& c : cases) {
    auto [status, out] = run_server_binary(c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find("usage:"), std::string::npos) << out;
    EXPECT_NE(out.find("desktop_server: error: "), std::string::npos) << out;
  }
  auto [status, out] = run_server_binary({"--help"});
  EXPECT_EQ(status, 0);
  for (std::string word : {"Trovik local detector", "--port PORT", "--log-level LEVEL", "TROVIK_LOCAL_API_TOKEN",
                           "TROVIK_MODEL_PATH", "TROVIK_WORK_ROOT", "TROVIK_MAX_ANALYSES", "TROVIK_MAX_RENDERS"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word << "\n" << out;
  }
}

TEST(CommandLine, APortThatCannotBeBoundIsOneClearLine) {
  ScratchDir work;
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. This constructor also binds and listens, and the
  // acceptor lives to the end of the test, so the port is still taken when the server tries it.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  auto [status, out] = run_server_binary({"--port", port}, {{"TROVIK_WORK_ROOT", work.path().string()}});
  EXPECT_EQ(status, 1) << out;
  // The whole output is compared, not searched, so an extra log line or a second message would
  // fail here.
  EXPECT_EQ(out, "desktop_server: error: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
}

TEST(CommandLine, AnUnusableWorkRootStopsTheProcessBeforeServing) {
  ScratchDir dir;
  write_text(dir / "file", "x");
  // The work root lies below a regular file, so no directory can be made there. The message
  // checked below ties the failure to the work root and not to port 1, which an ordinary user may
  // be unable to bind.
  auto [status, out] = run_server_binary({"--port", "1"}, {{"TROVIK_WORK_ROOT", (dir / "file" / "sub").string()}});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("cannot set up the job service"), std::string::npos) << out;
}

// --help and usage mistakes are answered before anything is set up: the work root is neither
// made nor swept.
TEST(CommandLine, HelpAndUsageMistakesLeaveTheWorkRootAlone) {
  ScratchDir dir;
  const auto root = dir.path() / "jobs";
  const auto unfinished = root / std::string(32, 'a');
  // The root does not exist yet, so this round shows that nothing creates it. Status 1 is what a
  // failed set-up returns in the tests above; here the answer has to be 0 or 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--port", "nope"}, {}, {"--bogus"}}) {
    auto [status, out] = run_server_binary(args, {{"TROVIK_WORK_ROOT", root.string()}});
    EXPECT_NE(status, 1) << out;
    EXPECT_FALSE(std::filesystem::exists(root)) << "made by " << (args.empty() ? "no arguments" : args[0]);
  }
  // The second round starts with a job directory that holds an upload and no analysis. A sweep at
  // start could take it for a leftover, so the file's survival shows that no sweep ran.
  std::filesystem::create_directories(unfinished);
  write_text(unfinished / "source.mp4", "an upload still arriving");
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--port", "nope"}}) {
    run_server_binary(args, {{"TROVIK_WORK_ROOT", root.string()}});
    EXPECT_TRUE(std::filesystem::exists(unfinished / "source.mp4")) << "removed by " << args[0];
  }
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

  // The two 404 texts tell which step refused the request. "a%2Fb" decodes to "a/b", which is two
  // path segments and matches no route, hence "Not Found". "%00%ff" stays one segment, so it
  // reaches the job lookup and gets "Highlight job not found.". "analyze" and "restore" are
  // likewise read as job ids under GET.
  struct Case {
    std::string method, target;
    int status;
    std::string detail;
    std::string allow;  // of a 405
  } cases[] = {
      {"GET", "/nowhere", 404, "Not Found", ""},
      {"GET", "/api/highlight", 404, "Not Found", ""},
      {"PUT", "/api/highlights/abc", 405, "Method Not Allowed", "GET, HEAD, DELETE"},
      {"POST", "/health", 405, "Method Not Allowed", "GET, HEAD"},
      {"GET", "/api/highlights/0123/moments", 405, "Method Not Allowed", "POST"},
      {"GET", "/api/highlights/analyze", 404, "Highlight job not found.", ""},
      {"GET", "/api/highlights/restore", 404, "Highlight job not found.", ""},
      {"GET", "/api/highlights/..", 404, "Highlight job not found.", ""},
      {"GET", "/api/highlights/a%2Fb", 404, "Not Found", ""},
      {"GET", "/api/highlights/%2e%2e%2f%2e%2e", 404, "Not Found", ""},
      {"GET", "/api/highlights/%00%ff", 404, "Highlight job not found.", ""},
      {"DELETE", "/api/highlights/missing", 404, "Highlight job not found.", ""},
  };
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.json()["detail"], k.detail) << k.method << " " << k.target;
    // Checked for the 404 rows too: their empty string means that no Allow header is expected.
    EXPECT_EQ(r.header("allow"), k.allow) << k.method << " " << k.target;
  }
}

TEST_F(Shell, ValidationAnswersNameEveryFailure) {
  HttpClient c(server_->port());
  // Two mistakes in one body: a number where a string belongs, and no "ign" at all. Both must come
  // back in one answer, in this order.
  auto r = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", 5}});
  ASSERT_EQ(r.status, 422);
  auto detail = r.json()["detail"];
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["loc"], OJson::parse(R"(["body","source_path"])"));
  EXPECT_EQ(detail[0]["type"], "string_type");
  EXPECT_EQ(detail[1]["loc"], OJson::parse(R"(["body","ign"])"));
  EXPECT_EQ(detail[1]["type"], "missing");
  for (const auto& e : detail) EXPECT_TRUE(e["msg"].is_string());

  // The 5000 nested arrays balance and are valid JSON, so it is their depth that must be refused;
  // a parser without a depth limit would go on to report "model_attributes_type", as for "[1,2]".
  // 1e400 and -1e999 are valid JSON syntax but lie beyond a double, whose largest value is about
  // 1.8e308. The byte 0xff cannot occur in UTF-8.
  struct Case {
    std::string body;
    std::string type;
  } bodies[] = {
      {"", "missing"},
      {"{not json", "json_invalid"},
      {"[1,2]", "model_attributes_type"},
      {"{\"source_path\":\"/x\xff\",\"ign\":\"abc\"}", "json_invalid"},
      {std::string(5000, '[') + std::string(5000, ']'), "json_invalid"},
      {"{\"source_path\": 1e400, \"ign\": \"abc\"}", "json_invalid"},
      {"{\"x\": -1e999}", "json_invalid"},
  };
  for (const auto& b : bodies) {
    // Sent as text through request(), because most of these bodies could not be built as a JSON
    // value first.
    auto res = c.request("POST", "/api/highlights/analyze-path", b.body, {{"Content-Type", "application/json"}});
    // An assertion, since the next line indexes into the answer's detail list. The message is cut
    // to 40 characters to keep the 10000-byte body out of the output.
    ASSERT_EQ(res.status, 422) << b.body.substr(0, 40);
    EXPECT_EQ(res.json()["detail"][0]["type"], b.type) << b.body.substr(0, 40);
  }
  // 4.0 is still accepted and 4.01 is not, so the upper bound is inclusive. No job "x" exists, so
  // a 422 also shows that the query is validated before the job is looked up, and the 404 at the
  // end shows a value that got through.
  auto offset = c.get("/api/highlights/x/frame/y?offset=4.01");
  ASSERT_EQ(offset.status, 422);
  EXPECT_EQ(offset.json()["detail"][0]["loc"], OJson::parse(R"(["query","offset"])"));
  EXPECT_EQ(c.get("/api/highlights/x/frame/y?offset=abc").status, 422);
  EXPECT_EQ(c.get("/api/highlights/x/frame/y?offset=-10.5").status, 422);
  EXPECT_EQ(c.get("/api/highlights/x/frame/y?offset=4.0").status, 404);
}

// A JSON body says what its values are: a string is never taken for a declared number or
// integer, in any body (a query's parameters are texts and are parsed as numbers). Each body is
// also sent with the number itself, which passes validation and reaches the handler (404).
TEST_F(Shell, AStringIsNeverANumberInABody) {
  HttpClient c(server_->port());
  // A well-formed id of 32 hexadecimal digits for which no job exists, so a body that passes
  // validation ends in a 404 and changes nothing.
  const std::string job = "/api/highlights/0123456789abcdef0123456789abcdef";
  const OJson clip{{"id", "event-001"}, {"start", 1.0}, {"end", 5.0}};
  auto montage = [&](const OJson& settings) { return OJson{{"clips", OJson::array({clip})}, {"settings", settings}}; };
  // Copies the valid clip and replaces one field: with_clip("start", "1") gives a clip with id
  // "event-001", start "1" and end 5.0. The rest stays valid, so an error can come from that field
  // alone.
  auto with_clip = [&](const char* key, OJson value) {
    OJson changed = clip;
    changed[key] = std::move(value);
    return OJson{{"clips", OJson::array({changed})}};
  };
  // as_text and as_number differ in one value, the one that loc points to. The 0 inside a clip's
  // loc is the index in the clips array.
  struct Case {
    std::string method, path;
    OJson as_text, as_number;
    std::string loc, type;
  } cases[] = {
      {"PUT", job + "/review", {{"revision", "1"}, {"review", OJson::object()}},
       {{"revision", 1}, {"review", OJson::object()}}, R"(["body","revision"])", "int_type"},
      {"POST", job + "/moments", {{"time", "3"}}, {{"time", 3}}, R"(["body","time"])", "float_type"},
      {"POST", job + "/reel", {{"threshold", "0.5"}}, {{"threshold", 0.5}}, R"(["body","threshold"])", "float_type"},
      {"POST", job + "/montage", with_clip("start", "1"), with_clip("start", 1), R"(["body","clips",0,"start"])",
       "float_type"},
      {"POST", job + "/montage", with_clip("end", "5.0"), with_clip("end", 5.0), R"(["body","clips",0,"end"])",
       "float_type"},
      {"POST", job + "/montage", montage({{"transition_ms", "250"}}), montage({{"transition_ms", 250}}),
       R"(["body","settings","transition_ms"])", "int_type"},
      {"POST", job + "/montage", montage({{"music", {{"path", "/m.mp3"}, {"gain_db", "-3"}}}}),
       montage({{"music", {{"path", "/m.mp3"}, {"gain_db", -3}}}}), R"(["body","settings","music","gain_db"])",
       "float_type"},
      {"POST", job + "/montage", montage({{"title", {{"text", "Hi"}, {"seconds", "2"}}}}),
       montage({{"title", {{"text", "Hi"}, {"seconds", 2}}}}), R"(["body","settings","title","seconds"])",
       "float_type"},
  };
  for (const auto& k : cases) {
    const Headers json{{"Content-Type", "application/json"}};
    auto refused = c.request(k.method, k.path, k.as_text.dump(), json);
    EXPECT_EQ(refused.status, 422) << k.as_text.dump() << "\n" << refused.body;
    // Another status may come with a body of a different shape, so the checks on its detail list
    // are skipped after the failure is recorded.
    if (refused.status != 422) continue;
    EXPECT_EQ(refused.json()["detail"][0]["loc"], OJson::parse(k.loc)) << refused.body;
    EXPECT_EQ(refused.json()["detail"][0]["type"], k.type) << refused.body;
    // The same body with a real number gets past validation, which proves that the quoted value
    // was the sole reason for the 422.
    EXPECT_EQ(c.request(k.method, k.path, k.as_number.dump(), json).status, 404) << k.as_number.dump();
  }
}

TEST_F(Shell, BodiesAreBoundedAndNeverInflated) {
  HttpClient c(server_->port());
  // Chunked bodies are accepted like any other.
  std::string body = R"({"source_path":"relative/path.mp4","ign":"abc"})";
  char size[16];
  // A chunk starts with its length in hexadecimal. This body has 47 bytes, so the size line reads
  // "2f". The empty chunk "0" further down ends the body.
  std::snprintf(size, sizeof size, "%zx", body.size());
  std::string chunked = "POST /api/highlights/analyze-path HTTP/1.1\r\nHost: " + c.host() + "\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                        std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  auto raw = c.raw(chunked);
  EXPECT_NE(raw.find("HTTP/1.1 422"), std::string::npos) << raw;
  // This message depends on the value of source_path, so the chunks must have been joined and
  // parsed; a 422 alone could also mean an unreadable body.
  EXPECT_NE(raw.find("The gameplay path must be absolute."), std::string::npos) << raw;

  auto compressed = c.request("POST", "/api/highlights/analyze-path", "\x1f\x8b garbage",
                              {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  // The body merely begins like gzip data. The answer is 415 for the declared encoding, not a 422
  // for bad JSON.
  EXPECT_EQ(compressed.status, 415);

  // A declared length over the limit is refused before the body is read; so is a chunked body
  // that grows past it.
  auto declared = c.raw("POST /api/highlights/restore HTTP/1.1\r\nHost: " + c.host() + "\r\nContent-Type: application/json\r\n"
                        "Content-Length: 999999999999\r\n\r\n{\"source_path\":");
  EXPECT_NE(declared.find("HTTP/1.1 413"), std::string::npos) << declared;
  // 1 << 20 is 1048576 bytes, or 100000 in hexadecimal, which is the size line used in the loop.
  // Seventy chunks make 73400320 bytes. No total is declared, so the server has to count while it
  // reads.
  std::string big_chunk(1 << 20, ' ');
  std::string growing = "POST /api/highlights/restore HTTP/1.1\r\nHost: " + c.host() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 70; ++i) growing += "100000\r\n" + big_chunk + "\r\n";
  auto chunked_large = c.raw(growing, std::chrono::seconds(60));  // 70 MB, on a busy machine
  EXPECT_NE(chunked_large.find("HTTP/1.1 413"), std::string::npos) << chunked_large.substr(0, 200);

  // A chunk size that is no hexadecimal number, or one too large for any count, is a 400.
  for (std::string size : {"zz", "-1", "ffffffffffffffffff"}) {
    // One target takes a JSON body and the other an upload, so the size line is checked on both
    // ways of reading a body.
    for (std::string target : {"/api/highlights/restore", "/api/highlights/analyze?ign=Player"}) {
      auto bad = c.raw("POST " + target + " HTTP/1.1\r\nHost: " + c.host() +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                       "\r\n{}\r\n0\r\n\r\n");
      // "HTTP/1.1 400" is exactly 12 characters, so the comparison covers the version and the
      // status.
      EXPECT_EQ(bad.substr(0, 12), "HTTP/1.1 400") << target << " chunk size " << size << "\n" << bad;
    }
  }
  // The refused upload must not leave a job directory behind. The root is shared by the suite, so
  // a job left by another Shell test would fail here as well.
  EXPECT_TRUE(std::filesystem::is_empty(work_->path()));

  auto headers = c.raw("GET /health HTTP/1.1\r\nHost: " + c.host() + "\r\nX-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n");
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
  // The braces are part of the key: the description lists route templates, not paths of actual
  // jobs.
  EXPECT_TRUE(doc["paths"].contains("/api/highlights/{job_id}/montage/download"));
}

TEST(TokenGuard, ChecksTheHeaderOnApiPathsOnly) {
  ScratchDir work;
  // The token is padded with spaces and a tab, while the matching request below sends it bare.
  // That request passes only if the server trims the configured value.
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_LOCAL_API_TOKEN", "  s3cret \t"}});
  HttpClient c(server.port());
  // The guard acts before routing and before validation: an unknown path under /api gives 401 and
  // not 404, and a POST with broken JSON gives 401 and not 422. Paths outside /api need no token.
  // The header name appears in two spellings because HTTP header names ignore case.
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
  // A value of nothing but spaces counts as unset. The 404 comes from the job lookup; with a guard
  // in place it would be a 401.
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
  // Sent without the token although this server requires one. A browser does not put custom
  // headers on a pre-flight, so demanding the token here would block the page's real requests.
  auto pre = c.request("OPTIONS", "/api/highlights/abc", "", preflight);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_NE(pre.header("access-control-allow-methods").find("DELETE"), std::string::npos);
  // The requested header names come back exactly as they were sent.
  EXPECT_EQ(pre.header("access-control-allow-headers"), "x-local-app-token, content-type");

  // The request that follows still needs the token; its 401 carries the origin.
  auto denied = c.get("/api/highlights/abc", {{"Origin", "http://127.0.0.1:3000"}});
  EXPECT_EQ(denied.status, 401);
  // Without this header the browser would hide the 401 from the page, which could then not tell a
  // wrong token from a lost connection.
  EXPECT_EQ(denied.header("access-control-allow-origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(denied.header("access-control-allow-credentials"), "true");

  // Near misses of an accepted origin: a longer host name, a path after the port, a colon with no
  // port, another scheme, and the "null" that browsers send for opaque origins. Their pre-flight
  // fails, yet a plain GET still answers 200 without the allow header, and the browser then keeps
  // the answer from the page.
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
  // Both schemes are accepted, with or without a port, and the answer repeats the request's origin
  // rather than a wildcard, which browsers refuse for requests with credentials.
  for (std::string origin : {"https://localhost", "http://127.0.0.1", "https://127.0.0.1:8443"}) {
    auto ok = c.get("/health", {{"Origin", origin}});
    EXPECT_EQ(ok.header("access-control-allow-origin"), origin);
  }
  auto no_origin = c.get("/health");
  EXPECT_FALSE(no_origin.has_header("access-control-allow-origin"));

  // An origin of any length is checked in one pass.
  for (std::string port : {std::string(16000, '7'), std::string(16000, '7') + "x"}) {
    // 16000 digits are no real port but still count as one, so this origin is echoed; the same
    // digits with an "x" at the end are not. Both requests stay well below the header size that
    // gets a 431 in the Shell tests.
    auto long_origin = c.raw("GET /health HTTP/1.1\r\nHost: " + c.host() + "\r\nOrigin: http://localhost:" + port +
                             "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(long_origin.substr(0, 12), "HTTP/1.1 200") << long_origin.substr(0, 200);
    EXPECT_EQ(long_origin.find("Access-Control-Allow-Origin: http://localhost:" + port) != std::string::npos,
              port.back() == '7');
  }
  EXPECT_EQ(c.get("/health").status, 200);
}

TEST(ForeignSites, OnlyTheServicesOwnHostAndOriginsMayChangeState) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}}, {"TROVIK_LOCAL_API_TOKEN"});
  HttpClient c(server.port());
  std::string port = std::to_string(server.port());
  // The source file lives outside the work root, so the later check that the root is empty sees
  // nothing but what the server made.
  ScratchDir sources;
  write_text(sources / "clip.mp4", "not a video");
  std::string source = (sources / "clip.mp4").string();

  // DNS rebinding: a page whose name now points at 127.0.0.1 sends its own name as Host.
  for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example:" + port, "127.0.0.1:1", "localhost.evil:" + port}) {
    auto r = c.get("/health", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_NE(r.json()["detail"].get<std::string>().find("127.0.0.1:" + port), std::string::npos);
  }
  for (std::string host : {"localhost:" + port, "[::1]:" + port}) EXPECT_EQ(c.get("/health", {{"Host", host}}).status, 200);
  auto no_host = c.raw("GET /health HTTP/1.0\r\n\r\n");
  // "HTTP/1.1 " is nine characters, so the status code is at offset 9 whichever minor version the
  // server answers with. HTTP/1.0 permits a request without Host, but here it gets a 403.
  EXPECT_EQ(no_host.substr(9, 3), "403") << no_host;
  // A target in absolute form names its host too; one Host field only.
  const std::string own = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string closing = "Connection: close\r\n\r\n";
  // The first two requests carry the right Host field, so their 403 comes from the host in the
  // target. Two Host fields are a 400 even when they are identical.
  struct Raw {
    std::string request;
    std::string status;
  } raws[] = {
      {"GET http://evil.example/health HTTP/1.1\r\n" + own + closing, "403"},
      {"GET http://evil.example:" + port + "/api/highlights HTTP/1.1\r\n" + own + closing, "403"},
      {"GET http://127.0.0.1:" + port + "/health HTTP/1.1\r\n" + own + closing, "200"},
      {"GET /health HTTP/1.1\r\n" + own + own + closing, "400"},
  };
  for (const auto& k : raws) {
    std::string out = c.raw(k.request);
    EXPECT_EQ(out.substr(9, 3), k.status) << k.request << "\n" << out;
    if (k.status == "403") {
      EXPECT_NE(out.find("127.0.0.1:" + port), std::string::npos) << out;
    }
  }

  // A foreign page may send a "simple" POST without a pre-flight; it must change nothing.
  std::string body = "{\"source_path\": \"" + source + "\", \"ign\": \"player1\"}";
  // text/plain is one of the content types a browser sends across origins without asking first, so
  // the server itself has to refuse on the Origin header.
  const Headers evil = {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}};
  struct Case {
    std::string method, target, body;
  } changes[] = {{"POST", "/api/highlights/analyze-path", body},
                 {"POST", "/api/highlights/analyze?ign=player1&filename=m.mp4", "video bytes"},
                 {"DELETE", "/api/highlights/some-job", ""}};
  for (const auto& k : changes) {
    auto r = c.request(k.method, k.target, k.body, evil);
    EXPECT_EQ(r.status, 403) << k.method << " " << k.target;
    EXPECT_EQ(r.json()["detail"], "Requests from this origin may not change anything here.");
    EXPECT_FALSE(r.has_header("access-control-allow-origin"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(work.path())) << "no job was started";
  // Reading stays as it was (the browser keeps the answer from the foreign page).
  EXPECT_EQ(c.get("/api/highlights/some-job", {{"Origin", "http://evil.example"}}).status, 404);
  // The review page on the service's own port, and clients that send no Origin, pass.
  auto same_origin = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", source}},
                                 {{"Origin", "http://127.0.0.1:" + port}});
  // A 422 means the origin check was passed. The body has no "ign", so the request ends in
  // validation and starts no job.
  EXPECT_EQ(same_origin.status, 422) << same_origin.body;
  EXPECT_EQ(c.post_json("/api/highlights/analyze-path", OJson{{"source_path", source}}).status, 422);
}

TEST(Lifecycle, SigtermStopsTheServer) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}});
  // stop() returns a raw wait status. WIFEXITED shows that the process ended by itself after the
  // signal instead of being killed by it, and the exit code must then be 0.
  int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Console, StartLinesAndOneLinePerRequestWithoutSecrets) {
  ScratchDir work;
  std::filesystem::path log = work / "console.log";
  std::string missing_model = (work / "no-model.onnx").string();
  {
    ServerProcess server({{"TROVIK_WORK_ROOT", (work / "root").string()},
                          {"TROVIK_LOCAL_API_TOKEN", "tok-s3cret"},
                          {"TROVIK_MODEL_PATH", missing_model}},
                         {}, log);
    HttpClient c(server.port());
    EXPECT_EQ(c.get("/health").status, 200);
    // The token, this query value and the next request's body share one ending, so a single search
    // of the log covers all three. The second request sends no token, so even a refused body must
    // stay out of the log.
    EXPECT_EQ(c.get("/api/highlights/some-job?offset=q-s3cret", {{"x-local-app-token", "tok-s3cret"}}).status, 404);
    EXPECT_EQ(c.post_json("/api/highlights/restore", OJson{{"source_path", "body-s3cret"}}).status, 401);
    // The server has to stop before the log is read, or its last lines might still be missing.
    server.stop();
    std::string out = read_text(log);
    std::string port = std::to_string(server.port());
    // The space after each status matters: "some-job 404 " directly follows the path, which shows
    // that the query string is left out of the request line.
    for (const std::string& line : std::vector<std::string>{" INFO     Trovik local detector running on http://127.0.0.1:" + port,
                             " WARNING  Model: " + missing_model + " does not exist",
                             " INFO     Work root: " + (work / "root").string(), " INFO     Token guard: on",
                             " INFO     GET /health 200 ", " INFO     GET /api/highlights/some-job 404 ",
                             " INFO     POST /api/highlights/restore 401 "}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(out.find("INFO:"), std::string::npos) << "every line goes through the logger\n" << out;
  }
  {
    // The model is missing here too, but at level "error" even that warning is dropped. The same
    // log file is used again, so the empty result also relies on each start beginning with an
    // empty file.
    ServerProcess quiet({{"TROVIK_WORK_ROOT", (work / "root").string()}, {"TROVIK_MODEL_PATH", missing_model}}, {},
                        log, {"--log-level", "error"});
    HttpClient c(quiet.port());
    EXPECT_EQ(c.get("/health").status, 200);
    quiet.stop();
    EXPECT_EQ(read_text(log), "");
  }
}

namespace {

// CPU seconds a process has used so far (all its threads).
double cpu_seconds(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program name in parentheses and may itself contain spaces or a ")".
  // Reading starts after the last ")" and the space behind it, which is field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  // Skips fields 3 to 13, eleven in all, so the next two reads are utime (14) and stime (15).
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both times are in clock ticks. With 100 ticks a second, 15 user and 5 system ticks come to 0.2
  // seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the entries of /proc/<pid>/fd. The error code overloads keep a process that has just
// ended from throwing; the count reached so far is returned instead.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Opens a loopback connection and sends nothing on it. The caller owns the descriptor and must
// close it; -1 means the connection failed. SOCK_CLOEXEC keeps it out of programs started later.
int connect_idle(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardLimitAtStart) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  // The test needs room between the soft limit of 256 and the hard limit, otherwise there is
  // nothing for the server to raise.
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit is already low";
  rlimit lowered = mine;
  lowered.rlim_cur = 256;
  // A child process inherits the limits, so the soft one is lowered before the server starts and
  // put back right after. The hard limit stays untouched, because an ordinary process could not
  // raise it again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit its{};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &its), 0);
  EXPECT_EQ(its.rlim_cur, its.rlim_max);
}

TEST(Descriptors, ExhaustionPausesAcceptingWithoutSpinningAndRecovers) {
  ScratchDir work;
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}});
  HttpClient kept(server.port());
  ASSERT_EQ(kept.get("/health").status, 200);  // an open connection, served throughout

  const rlim_t limit = 64;
  rlimit low{limit, limit};
  // Soft and hard limit are both set to 64, so the server cannot lift itself out of the shortage.
  // Descriptors it already has open, such as the one for the kept connection, stay valid.
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> idle;
  // The kernel completes a connection before the server accepts it, so more of these can succeed
  // than the server has descriptors for. The surplus waits in the listen queue.
  for (int i = 0; i < 150; ++i) {
    int fd = connect_idle(server.port());
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_GT(idle.size(), limit);
  // The measurement must not begin until the server's table is full; before that, it would measure
  // ordinary accepting.
  ASSERT_TRUE(eventually([&] { return open_descriptors(server.pid()) >= limit; }))
      << open_descriptors(server.pid()) << " descriptors open";

  // The waiting connections keep the listening socket readable. A loop that retried at once would
  // use nearly the whole second of CPU time, far above the 0.2 allowed.
  double before = cpu_seconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double used = cpu_seconds(server.pid()) - before;
  EXPECT_LT(used, 0.2) << "CPU seconds used in one second of exhaustion";
  EXPECT_EQ(kept.get("/health").status, 200);

  for (int fd : idle) ::close(fd);
  // The server needs a moment to notice the closed connections and accept again. An attempt that
  // throws counts as "not yet", so eventually() can try again with a new connection.
  EXPECT_TRUE(eventually([&] {
    try {
      HttpClient fresh(server.port());
      return fresh.get("/health").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}
