// io::HttpServer against libcurl over loopback: every request gets the callback's page with
// status 200, byte for byte, on kept-alive connections too; a taken port fails Start.
#include "core/http-test-server/http-server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/core/http-test-server/curl-client.h"
#include "tests/platform/mongoose/raw-http-peer.h"

namespace {

// Counts calls to GetRespondMsg so tests can check that each request asked for the page exactly
// once.
class Page final : public io::HttpServerCallback {
 public:
  explicit Page(std::string body) : body_(std::move(body)) {}
  ~Page() override = default;
  std::string GetRespondMsg() override {
    ++calls_;
    return body_;
  }
  int calls() const { return calls_; }

 private:
  std::string body_;
  int calls_ = 0;
};

// A listening socket on 0.0.0.0 that holds a port for the test.
class PortBlocker {
 public:
  PortBlocker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortBlocker() { ::close(fd_); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string Url(const io::HttpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// curl records header lines in order, so equality with this list fails on any header besides the
// status line and Content-Length.
const std::vector<std::string> ExpectedHeaders(const std::string& body) {
  return {"HTTP/1.1 200 OK", "Content-Length: " + std::to_string(body.size())};
}

TEST(HttpServerTest, EveryRequestGetsThePageWithOnlyALengthHeader) {
  const std::string page = "<html><body><h1>网络可连接！</h1></body></html>";
  Page callback(page);
  io::HttpServer server(&callback);
  ASSERT_TRUE(server.Start(0));
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::vector<std::string> headers;
  };
  // Covers known, custom and unknown methods, bodies up to 60000 bytes and a chunked upload; each
  // must still get the same page.
  const Case cases[] = {
      {"GET", "/", "", {}},
      {"GET", "/anything?x=1", "", {}},
      {"GET", "/deep/path/%E4%B8%AD?q=a&b=c#frag", "", {"Accept: text/html"}},
      {"POST", "/form", "a=1&b=2", {"Content-Type: application/x-www-form-urlencoded"}},
      {"PUT", "/upload", std::string(60000, 'u'), {}},
      {"DELETE", "/x", "", {}},
      {"OPTIONS", "/", "", {}},
      {"BREW", "/pot", "", {}},
      {"POST", "/chunked", "abcdef", {"Transfer-Encoding: chunked"}},
  };
  xo_test::CurlClient client;
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const xo_test::HttpResult r =
        client.Fetch(Url(server, c.path), [&] { server.Poll(1); }, c.method, c.body, c.headers);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page);
    EXPECT_EQ(r.header_lines, ExpectedHeaders(page));
    // `served` counts requests so far, so the callback runs once per request and never again for
    // the same one.
    EXPECT_EQ(callback.calls(), ++served);
  }
}

TEST(HttpServerTest, HeadGetsTheLengthWithoutTheBody) {
  const std::string page = "0123456789";
  Page callback(page);
  io::HttpServer server(&callback);
  ASSERT_TRUE(server.Start(0));
  xo_test::CurlClient client;
  xo_test::HttpResult r = client.Fetch(Url(server, "/"), [&] { server.Poll(1); }, "HEAD");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.header_lines, ExpectedHeaders(page));
  EXPECT_TRUE(r.body.empty());
  // The connection stays usable: nothing stray follows the head.
  r = client.Fetch(Url(server, "/"), [&] { server.Poll(1); });
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, page);
  // Zero new connections means the second request reused the HEAD's connection, so no stray bytes
  // were left on it.
  EXPECT_EQ(r.new_connections, 0);
}

// The page is data, never a format: printf directives come back as written.
TEST(HttpServerTest, PageIsSentByteForByte) {
  // Directives, an empty page, non-UTF-8 bytes and 100000 bytes must all arrive unchanged.
  const std::string pages[] = {"%d %s %n %% %x %.*s %99999999d", "", "\xff\xfe raw \x01 bytes",
                               std::string(100000, 'z')};
  for (const std::string& page : pages) {
    Page callback(page);
    io::HttpServer server(&callback);
    ASSERT_TRUE(server.Start(0));
    xo_test::CurlClient client;
    const xo_test::HttpResult r = client.Fetch(Url(server, "/"), [&] { server.Poll(1); });
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page);
  }
}

TEST(HttpServerTest, KeptAliveConnectionGetsThePageEachTime) {
  Page callback("page");
  io::HttpServer server(&callback);
  ASSERT_TRUE(server.Start(0));
  xo_test::CurlClient client;
  for (int i = 0; i < 3; ++i) {
    const xo_test::HttpResult r = client.Fetch(Url(server, "/k" + std::to_string(i)),
                                               [&] { server.Poll(1); });
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "page");
    // Only the first of the three requests opens a connection; the next two reuse it.
    EXPECT_EQ(r.new_connections, i == 0 ? 1 : 0) << "request " << i;
  }
  EXPECT_EQ(callback.calls(), 3);
}

TEST(HttpServerTest, WithoutCallbackTheBodyIsEmpty) {
  // With no callback the page is empty, and the head still carries Content-Length: 0.
  io::HttpServer server(nullptr);
  ASSERT_TRUE(server.Start(0));
  xo_test::CurlClient client;
  const xo_test::HttpResult r = client.Fetch(Url(server, "/"), [&] { server.Poll(1); });
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header_lines, ExpectedHeaders(""));
}

TEST(HttpServerTest, ReplyIsTracedOnStandardError) {
  Page callback("traced %s");
  io::HttpServer server(&callback);
  ASSERT_TRUE(server.Start(0));
  xo_test::CurlClient client;
  testing::internal::CaptureStderr();
  const xo_test::HttpResult r = client.Fetch(Url(server, "/"), [&] { server.Poll(1); });
  const std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.code, CURLE_OK);
  // The trace is the fixed prefix plus the page exactly, with "%s" printed literally and no line
  // end added.
  EXPECT_EQ(trace, "reply respond msg: traced %s");
}

TEST(HttpServerTest, TakenPortFailsStart) {
  PortBlocker blocker;
  Page callback("x");
  auto server = std::make_unique<io::HttpServer>(&callback);
  // Start fails on the held port, port() stays 0, and Poll on the failed server still returns
  // true.
  EXPECT_FALSE(server->Start(blocker.port()));
  EXPECT_EQ(server->port(), 0);
  EXPECT_TRUE(server->Poll(0));
  server.reset();
  // The owner's next try on another object works.
  io::HttpServer next(&callback);
  EXPECT_TRUE(next.Start(0));
}

TEST(HttpServerTest, NeverStartedServerPollsAndDies) {
  Page callback("x");
  auto server = std::make_unique<io::HttpServer>(&callback);
  // Poll before any Start returns true for both waits, and the callback is never reached.
  EXPECT_TRUE(server->Poll(0));
  EXPECT_TRUE(server->Poll(5));
  server.reset();
  EXPECT_EQ(callback.calls(), 0);
}

// Nothing is served between polls, and destruction closes the listener and the kept connection.
TEST(HttpServerTest, DestructionClosesListenerAndConnections) {
  Page callback("bye");
  auto server = std::make_unique<io::HttpServer>(&callback);
  ASSERT_TRUE(server->Start(0));
  const std::string url = Url(*server, "/");
  xo_test::CurlClient client;
  ASSERT_EQ(client.Fetch(url, [&] { server->Poll(1); }).code, CURLE_OK);
  // Without polls the request waits and times out.
  xo_test::HttpResult r = client.Fetch(url, nullptr, "GET", "", {}, 300);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  server.reset();
  r = client.Fetch(url, nullptr, "GET", "", {}, 2000);
  // After destruction the listener is gone, so a new connection is refused rather than timing out.
  EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(r.code);
}

// Four addresses each hold as many connections as the server lets them, idle between requests or
// with a request whose head never ends: a browser at a fifth address still gets the page within
// 3 s. Each holder proves its connection was taken by one answered request first.
TEST(HttpServerTest, PageIsServedWhileOtherAddressesHoldTheirConnections) {
  const struct {
    const char* name;
    bool slow_head;
  } cases[] = {{"kept-alive idle", false}, {"slow head", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page callback("page");
    io::HttpServer server(&callback);
    ASSERT_TRUE(server.Start(0));
    const auto poll = [&] { server.Poll(1); };
    std::vector<std::unique_ptr<xo_test::RawHttpPeer>> held;
    for (const char* source : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
      int taken = 0;
      // Up to 100 connections per address, each proven by one answered request; the first one the
      // server closes ends the loop for that address.
      for (int attempt = 0; attempt < 100; ++attempt) {
        auto peer = std::make_unique<xo_test::RawHttpPeer>(server.port(), source);
        ASSERT_FALSE(peer->connect_failed());
        peer->Send("GET /hold HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(peer->RunUntil(
            [&] { return xo_test::CountResponses(peer->received()) == 1 || peer->closed(); },
            poll));
        if (peer->closed()) break;
        // Starts a second request whose head is never finished, keeping the connection busy.
        if (c.slow_head) peer->Send("GET /hold HTTP/1.1\r\nX-Slow: ");
        peer->RunUntil([] { return true; }, poll);
        held.push_back(std::move(peer));
        ++taken;
      }
      ASSERT_GT(taken, 0) << source;
      // Hitting 100 means the address was never refused, so the server's per-address limit did not
      // apply.
      ASSERT_LT(taken, 100) << source << " is never refused";
    }

    xo_test::CurlClient browser;
    // A fifth loopback address, so none of the held connections count against this client.
    browser.set_source("127.0.0.15");
    const auto start = std::chrono::steady_clock::now();
    const xo_test::HttpResult r = browser.Fetch(
        "http://127.0.0.1:" + std::to_string(server.port()) + "/", poll, "GET", "", {}, 3000);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "page");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // libcurl's global state is set up before any test makes a CurlClient and torn down after all
  // tests have run.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  curl_global_cleanup();
  return result;
}
