// The HTTP kit against raw TCP peers on loopback: request framing (pipelined, split, chunked,
// half-closed), the kit's own answers to malformed or oversized requests, and its bounds on
// connections, idle time and request time.
#include "platform/mongoose/mongoose.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/mongoose/raw-http-peer.h"

namespace {

using xo_test::CountResponses;
using xo_test::RawHttpPeer;

std::string ToString(mg_str s) { return std::string(s.ptr, s.len); }

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct Seen {
  std::string method;
  std::string uri;
  std::string query;
  std::string body;
  int headers = 0;
};

// Records every event; answers each request with "<method> <uri>" and one extra header line.
struct Recorder {
  std::vector<Seen> requests;
  int accepts = 0;
  int closes = 0;

  static void Handle(mg_connection* c, int ev, void* ev_data, void* fn_data) {
    auto* self = static_cast<Recorder*>(fn_data);
    if (ev == MG_EV_ACCEPT) ++self->accepts;
    if (ev == MG_EV_CLOSE) ++self->closes;
    if (ev != MG_EV_HTTP_MSG) return;
    const auto* hm = static_cast<const mg_http_message*>(ev_data);
    Seen seen{ToString(hm->method), ToString(hm->uri), ToString(hm->query), ToString(hm->body), 0};
    while (seen.headers < MG_MAX_HTTP_HEADERS && hm->headers[seen.headers].name.ptr != nullptr) {
      ++seen.headers;
    }
    self->requests.push_back(seen);
    const std::string text = seen.method + " " + seen.uri;
    mg_http_reply(c, 200, "X-Kind: test\r\n", "%s", text.c_str());
  }
};

class MongooseTest : public ::testing::Test {
 protected:
  void SetUp() override { mg_mgr_init(&mgr_); }
  void TearDown() override { mg_mgr_free(&mgr_); }

  uint16_t Listen() {
    mg_connection* listener = mg_http_listen(&mgr_, "http://127.0.0.1:0", &Recorder::Handle, &rec_);
    EXPECT_NE(listener, nullptr);
    return mg_local_port(listener);
  }
  // Polls the manager alone until `done` holds or the deadline passes.
  bool PollUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      mg_mgr_poll(&mgr_, 5);
    }
    return true;
  }
  std::function<void()> Poller() {
    return [this] { mg_mgr_poll(&mgr_, 1); };
  }
  struct Exchange {
    bool closed;
    bool reset;
    std::string received;
  };
  // Sends `request` on a fresh connection and runs the kit until it closes that connection.
  Exchange SendUntilClosed(const std::string& request) {
    rec_.requests.clear();
    RawHttpPeer peer(Listen());
    peer.Send(request);
    const bool closed = peer.RunUntilClosed(Poller());
    return Exchange{closed, peer.reset(), peer.received()};
  }

  mg_mgr mgr_;
  Recorder rec_;
};

// The Recorder's answer; `closing` when the request asked the connection to end.
std::string Reply(const std::string& method_and_uri, bool closing = false) {
  return std::string("HTTP/1.1 200 OK\r\n") + (closing ? "Connection: close\r\n" : "") +
         "X-Kind: test\r\nContent-Length: " + std::to_string(method_and_uri.size()) + "\r\n\r\n" +
         method_and_uri;
}

// A request whose head (request line, headers, blank line) is exactly `size` bytes.
std::string HeadOfSize(size_t size) {
  const std::string start = "GET /h HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string ChunkedPost(const std::vector<size_t>& chunk_sizes) {
  std::string request = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const size_t n : chunk_sizes) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    request += size_line + std::string(n, 'd') + "\r\n";
  }
  return request + "0\r\n\r\n";
}

TEST_F(MongooseTest, ReplyIsExactlyStatusExtraHeadersLengthAndBody) {
  RawHttpPeer peer(Listen());
  peer.Send("GET /a/b?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
  const std::string expected = Reply("GET /a/b");
  ASSERT_TRUE(peer.RunUntil([&] { return peer.received().size() >= expected.size(); }, Poller()));
  EXPECT_EQ(peer.received(), expected);
  ASSERT_EQ(rec_.requests.size(), 1u);
  EXPECT_EQ(rec_.requests[0].query, "x=1&y=%41");
  EXPECT_EQ(rec_.requests[0].headers, 2);
  EXPECT_EQ(rec_.accepts, 1);
  // HTTP/1.1 without "Connection: close" stays open.
  EXPECT_FALSE(peer.closed());
}

// Requests reach the handler whole and in order however the bytes arrive.
TEST_F(MongooseTest, FramingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one per turn
    std::vector<std::string> bodies;  // the request bodies the handler must see, in order
  };
  const Case cases[] = {
      {"pipelined",
       {"GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /3 HTTP/1.1\r\n"
        "\r\n"},
       {"", "abc", ""}},
      {"split",
       {"PO", "ST /s HTTP/1.1\r", "\nContent-Le", "ngth: 5\r\n\r", "\nhel", "lo"},
       {"hello"}},
      {"bare line feeds", {"GET / HTTP/1.1\nHost: x\n\n"}, {""}},
      {"leading blank lines", {"\r\n\r\nGET / HTTP/1.1\r\n\r\n"}, {""}},
      {"chunked",
       {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;ext=1\r\npedia\r\n"
        "0\r\nTrailer: t\r\n\r\n"},
       {"Wikipedia"}},
      {"chunked in pieces",
       {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r", "\nab", "c\r\n0\r\n", "\r\n"},
       {"abc"}},
      {"head of exactly the bound", {HeadOfSize(8 * 1024)}, {""}},
      {"chunked body of exactly the bound",
       {ChunkedPost({0x8000, 0x8000})},
       {std::string(0x10000, 'd')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.requests.clear();
    RawHttpPeer peer(Listen());
    for (const std::string& piece : c.pieces) {
      peer.Send(piece);
      peer.RunUntil([] { return true; }, Poller());
      mg_mgr_poll(&mgr_, 5);
    }
    ASSERT_TRUE(peer.RunUntil(
        [&] { return CountResponses(peer.received()) == static_cast<int>(c.bodies.size()); },
        Poller()));
    ASSERT_EQ(rec_.requests.size(), c.bodies.size());
    for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(rec_.requests[i].body, c.bodies[i]);
    EXPECT_FALSE(peer.closed());
  }
}

// The kit answers what it cannot or will not hand over itself, then ends the connection; the
// handler sees nothing. Status 0: the connection ends without an answer.
TEST_F(MongooseTest, MalformedOrOversizedRequestsTable) {
  std::string many_headers = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 41; ++i) many_headers += "H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const std::string long_head = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n";
  // An unfinished head is refused once it outgrows the connection's buffer.
  const std::string endless_head = "GET / HTTP/1.1\r\nX: " + std::string(20000, 'b');
  const std::string endless_line = "GET /" + std::string(20000, 'b');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no target", "GARBAGE\r\n\r\n", 0},
      {"unknown protocol", "GET / HTTP/2.0\r\n\r\n", 505},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"length of letters", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"negative length with a body", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nabcdef", 400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad length before a good one",
       "POST / HTTP/1.1\r\nContent-Length: abc\r\nContent-Length: 5\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"too many headers", many_headers, 431},
      {"head too long", long_head, 431},
      {"head one byte over the bound", HeadOfSize(8 * 1024 + 1), 431},
      {"head never ends", endless_head, 431},
      {"request line never ends", endless_line, 414},
      {"body too long", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 413},
      {"length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       413},
      {"chunked body over the bound", ChunkedPost({0x8000, 0x8000, 1}), 413},
      {"chunked body far over the bound", ChunkedPost({0x8000, 0x8000, 0x8000, 0x8000}), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = SendUntilClosed(c.request);
    ASSERT_TRUE(e.closed);
    if (c.status == 0) {
      EXPECT_EQ(e.received, "");
    } else {
      EXPECT_EQ(e.received.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
          << e.received;
      // One answer: one status line and one head.
      EXPECT_EQ(CountResponses(e.received), 1) << e.received;
      EXPECT_EQ(CountOf(e.received, "Content-Length:"), 1) << e.received;
    }
    EXPECT_FALSE(e.reset);
    EXPECT_TRUE(rec_.requests.empty());
  }
}

// Requests that stall, each in its own way, are ended by the request deadline with 408.
TEST_F(MongooseTest, StalledRequestsTable) {
  mgr_.limits.request_ms = 300;
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"head never ends", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'b')},
      {"request line never ends", "GET /wait"},
      {"body short of its length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"huge chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n"},
      {"long chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e') + "\r\n"},
      {"trailer never ends",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(300, 't')},
      {"second request never ends", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nX: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = SendUntilClosed(c.request);
    ASSERT_TRUE(e.closed);
    const size_t timeout = e.received.find("HTTP/1.1 408 ");
    ASSERT_NE(timeout, std::string::npos) << e.received;
    EXPECT_EQ(CountResponses(e.received), static_cast<int>(rec_.requests.size()) + 1);
    EXPECT_EQ(CountResponses(e.received.substr(0, timeout)),
              static_cast<int>(rec_.requests.size()));
  }
}

// When the client asks the connection to end, or cannot keep it, the kit closes it after the
// answer; a request after the closing one is not served.
TEST_F(MongooseTest, ConnectionEndTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
    int responses;
  };
  const Case cases[] = {
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\nGET /late HTTP/1.0\r\n\r\n", false, 1},
      {"Connection: close",
       "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\nGET /late HTTP/1.1\r\n\r\n", false,
       1},
      {"half-closed after two requests", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", true, 2},
      {"half-closed mid request", "GET /1 HTTP/1.1\r\n\r\nGET /2 HT", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.requests.clear();
    RawHttpPeer peer(Listen());
    peer.Send(c.bytes);
    if (c.half_close) peer.ShutdownWriteWhenSent();
    ASSERT_TRUE(peer.RunUntilClosed(Poller()));
    EXPECT_EQ(CountResponses(peer.received()), c.responses);
    EXPECT_EQ(static_cast<int>(rec_.requests.size()), c.responses);
  }
}

TEST_F(MongooseTest, HeadRequestGetsLengthWithoutBody) {
  RawHttpPeer peer(Listen());
  peer.Send("HEAD /h HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n");
  const std::string expected =
      "HTTP/1.1 200 OK\r\nX-Kind: test\r\nContent-Length: 7\r\n\r\n" + Reply("GET /g");
  ASSERT_TRUE(peer.RunUntil([&] { return peer.received().size() >= expected.size(); }, Poller()));
  EXPECT_EQ(peer.received(), expected);
}

// A handler that gives no answer (or a listener without one) leaves the kit to answer 500, and the
// connection goes on.
TEST_F(MongooseTest, UnansweredRequestGets500) {
  mg_connection* listener = mg_http_listen(&mgr_, "http://127.0.0.1:0", nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  RawHttpPeer peer(mg_local_port(listener));
  peer.Send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(peer.RunUntil([&] { return CountResponses(peer.received()) == 2; }, Poller()));
  EXPECT_EQ(peer.received().rfind("HTTP/1.1 500 ", 0), 0u) << peer.received();
  EXPECT_NE(peer.received().find("HTTP/1.1 500 ", 1), std::string::npos) << peer.received();
}

// A request that asked for "100 Continue" and has no body, with the next one right behind it:
// both are answered, in order.
TEST_F(MongooseTest, PipelinedRequestAfterAContinueRequestIsAnswered) {
  RawHttpPeer peer(Listen());
  peer.Send("GET /1 HTTP/1.1\r\nExpect: 100-continue\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  const std::string expected = "HTTP/1.1 100 Continue\r\n\r\n" + Reply("GET /1") + Reply("GET /2");
  ASSERT_TRUE(peer.RunUntil([&] { return peer.received().size() >= expected.size(); }, Poller()));
  EXPECT_EQ(peer.received(), expected);
}

// Many pipelined requests whose answers outgrow the socket buffers: every answer arrives, in
// order.
TEST_F(MongooseTest, PipelinedFloodIsAnsweredInOrder) {
  RawHttpPeer peer(Listen());
  std::string requests;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    const std::string uri = "/" + std::to_string(i) + std::string(200, 'p');
    requests += "GET " + uri + " HTTP/1.1\r\n\r\n";
    expected += Reply("GET " + uri);
  }
  peer.Send(requests);
  ASSERT_TRUE(
      peer.RunUntil([&] { return peer.received().size() >= expected.size(); }, Poller(), 10000));
  EXPECT_EQ(peer.received(), expected);
}

// Every place taken by requests still arriving: a newcomer from an address that holds as many as
// the others (or one fewer) is closed at once, unheard; once a place frees, it is taken again.
TEST_F(MongooseTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  mgr_.limits.max_connections = 4;
  mgr_.limits.max_connections_per_address = 2;
  const uint16_t port = Listen();
  std::vector<std::unique_ptr<RawHttpPeer>> busy;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    busy.push_back(std::make_unique<RawHttpPeer>(port, source));
    busy.back()->Send("GET /busy HTTP/1.1\r\nX-Slow: ");
  }
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& p : busy) p->RunUntil([] { return true; }, [] {});
    return rec_.accepts == 4;
  }));
  RawHttpPeer third(port, "127.0.0.2");
  third.Send("GET /3 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(third.RunUntilClosed(Poller()));
  EXPECT_EQ(CountResponses(third.received()), 0);
  EXPECT_EQ(rec_.accepts, 4);
  // The admitted ones are still served, and a slot freed is taken again.
  busy[2]->Send("\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(busy[2]->RunUntilClosed(Poller()));
  EXPECT_EQ(busy[2]->received(), Reply("GET /busy", true));
  busy[2]->Close();
  // The refused one never counted as a connection: no accept, no close for it.
  ASSERT_TRUE(PollUntil([&] { return rec_.closes == 1; }));
  RawHttpPeer fourth(port, "127.0.0.2");
  fourth.Send("GET /4 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(fourth.RunUntil([&] { return CountResponses(fourth.received()) == 1; }, Poller()));
  for (const int i : {0, 1, 3}) EXPECT_FALSE(busy[i]->closed()) << i;
}

// Four addresses holding every place (8: two each) cannot keep a fifth out: its request is answered
// within 2 s. The place it takes is the one of the connection idle longest; with none idle, a
// request still arriving is answered 503 and closed.
TEST_F(MongooseTest, AFullServerMakesRoomForANewAddress) {
  enum class Hold { kKeptAliveIdle, kSilent, kSlowHead };
  const struct {
    const char* name;
    Hold hold;
  } cases[] = {{"kept-alive idle", Hold::kKeptAliveIdle},
               {"silent", Hold::kSilent},
               {"slow head", Hold::kSlowHead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mg_mgr_free(&mgr_);
    mg_mgr_init(&mgr_);
    rec_ = Recorder{};
    mgr_.limits.max_connections = 8;
    mgr_.limits.max_connections_per_address = 2;
    const uint16_t port = Listen();
    std::vector<std::unique_ptr<RawHttpPeer>> holders;
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      for (int i = 0; i < 2; ++i) {
        auto holder = std::make_unique<RawHttpPeer>(port, source);
        ASSERT_FALSE(holder->connect_failed());
        if (c.hold == Hold::kKeptAliveIdle) {
          // One request at a time, so that the first holder has been idle longest.
          holder->Send("GET /hold HTTP/1.1\r\n\r\n");
          ASSERT_TRUE(
              holder->RunUntil([&] { return CountResponses(holder->received()) == 1; }, Poller()));
        } else if (c.hold == Hold::kSlowHead) {
          holder->Send("GET /hold HTTP/1.1\r\nX-Slow: ");
        }
        holders.push_back(std::move(holder));
      }
    }
    ASSERT_TRUE(PollUntil([&] {
      for (const auto& p : holders) p->RunUntil([] { return true; }, [] {});
      return rec_.accepts == 8;
    }));

    const auto start = std::chrono::steady_clock::now();
    RawHttpPeer newcomer(port, "127.0.0.5");
    newcomer.Send("GET /new HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(newcomer.RunUntil(
        [&] { return newcomer.received().size() >= Reply("GET /new").size(); }, Poller(), 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(newcomer.received(), Reply("GET /new"));

    // Exactly one holder gave its place.
    ASSERT_TRUE(PollUntil([&] {
      for (const auto& p : holders) p->RunUntil([] { return true; }, [] {});
      return std::count_if(holders.begin(), holders.end(),
                           [](const auto& p) { return p->closed(); }) >= 1;
    }));
    for (int i = 0; i < 20; ++i) mg_mgr_poll(&mgr_, 1);
    std::vector<int> gone;
    for (size_t i = 0; i < holders.size(); ++i) {
      holders[i]->RunUntil([] { return true; }, [] {});
      if (holders[i]->closed()) gone.push_back(static_cast<int>(i));
    }
    ASSERT_EQ(gone.size(), 1u);
    const std::string& last_words = holders[gone[0]]->received();
    if (c.hold == Hold::kSlowHead) {
      EXPECT_EQ(last_words.rfind("HTTP/1.1 503 ", 0), 0u) << last_words;
    } else {
      EXPECT_EQ(gone[0], 0);
      EXPECT_EQ(last_words, c.hold == Hold::kKeptAliveIdle ? Reply("GET /hold") : "");
    }
  }
}

// One peer opening as many silent connections as the kit has slots (64) holds only its share: a
// request from another address is still answered at once, and so is one more from the same
// address once it stops holding them.
TEST_F(MongooseTest, OnePeerCannotTakeEverySlot) {
  const uint16_t port = Listen();
  std::vector<std::unique_ptr<RawHttpPeer>> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(std::make_unique<RawHttpPeer>(port));
    silent.back()->RunUntil([] { return true; }, Poller());
  }
  // Every silent connection has been accepted or turned away before the other peer comes.
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& p : silent) p->RunUntil([] { return true; }, [] {});
    return rec_.accepts + std::count_if(silent.begin(), silent.end(),
                                        [](const auto& p) { return p->closed(); }) ==
           64;
  }));
  EXPECT_LT(rec_.accepts, 64);
  RawHttpPeer other(port, "127.0.0.2");
  ASSERT_FALSE(other.connect_failed());
  other.Send("GET /other HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(other.RunUntil([&] { return CountResponses(other.received()) == 1; }, Poller()));
  EXPECT_EQ(other.received(), Reply("GET /other"));
  EXPECT_FALSE(other.closed());
}

TEST_F(MongooseTest, IdleConnectionsAreClosed) {
  mgr_.limits.idle_ms = 1000;
  const uint16_t port = Listen();
  RawHttpPeer silent(port);
  RawHttpPeer partial(port);
  partial.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(silent.RunUntilClosed(Poller(), 3000));
  EXPECT_TRUE(partial.RunUntilClosed(Poller(), 3000));
  EXPECT_TRUE(rec_.requests.empty());
  EXPECT_TRUE(PollUntil([&] { return rec_.closes == 2; }));
}

// A request that trickles in, each byte resetting the idle timer, still ends at its deadline.
TEST_F(MongooseTest, TricklingRequestTimesOut) {
  mgr_.limits.request_ms = 200;
  RawHttpPeer peer(Listen());
  const std::string head = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(1000, 'x');
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.RunUntil(
      [&] {
        if (sent < head.size()) peer.Send(head.substr(sent++, 1));
        return peer.closed();
      },
      [&] { mg_mgr_poll(&mgr_, 5); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(peer.received().rfind("HTTP/1.1 408 ", 0), 0u) << peer.received();
  EXPECT_TRUE(rec_.requests.empty());
}

// The descriptors this process holds.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST_F(MongooseTest, FreeClosesEveryConnectionAndTellsTheHandler) {
  const int descriptors = OpenDescriptors();
  const uint16_t port = Listen();
  RawHttpPeer a(port);
  RawHttpPeer b(port);
  ASSERT_TRUE(a.RunUntil([&] { return rec_.accepts == 2; }, Poller()));
  b.RunUntil([] { return true; }, Poller());
  mg_mgr_free(&mgr_);
  EXPECT_EQ(rec_.closes, 3);  // two connections and the listener
  // The listener, its poll set and the kit's side of both connections are gone.
  EXPECT_EQ(OpenDescriptors(), descriptors + 2);
  EXPECT_TRUE(a.RunUntilClosed([] {}));
  EXPECT_TRUE(b.RunUntilClosed([] {}));
  RawHttpPeer late(port);
  EXPECT_TRUE(late.connect_failed() || late.RunUntilClosed([] {}));
  EXPECT_TRUE(late.received().empty());
}

TEST(MongooseListenTest, ListenUrlTable) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://0.0.0.0:0", true},      {"http://127.0.0.1:0", true},  {"http://:0", true},
      {"tcp://0.0.0.0:0", false},      {"http://0.0.0.0", false},     {"http://0.0.0.0:", false},
      {"http://0.0.0.0:65536", false}, {"http://0.0.0.0:12a", false}, {"http://example:80", false},
      {"http://0.0.0.0:-1", false},
  };
  for (const Case& c : cases) {
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    mg_connection* listener = mg_http_listen(&mgr, c.url, nullptr, nullptr);
    EXPECT_EQ(listener != nullptr, c.ok) << c.url;
    if (listener != nullptr) {
      EXPECT_NE(mg_local_port(listener), 0) << c.url;
    }
    mg_mgr_free(&mgr);
  }
}

TEST(MongooseListenTest, TakenPortFailsAndFreedPortReopensAtOnce) {
  mg_mgr first;
  mg_mgr_init(&first);
  mg_connection* listener = mg_http_listen(&first, "http://0.0.0.0:0", nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  const std::string url = "http://0.0.0.0:" + std::to_string(mg_local_port(listener));
  {
    mg_mgr second;
    mg_mgr_init(&second);
    EXPECT_EQ(mg_http_listen(&second, url.c_str(), nullptr, nullptr), nullptr);
    // A listener on one address of the port blocks the wildcard too.
    EXPECT_EQ(
        mg_http_listen(&second, ("http://127.0.0.1:" + url.substr(url.rfind(':') + 1)).c_str(),
                       nullptr, nullptr),
        nullptr);
  }
  // A served connection leaves TIME_WAIT behind; the port still reopens.
  {
    Recorder rec;
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    mg_connection* l = mg_http_listen(&mgr, "http://127.0.0.1:0", &Recorder::Handle, &rec);
    ASSERT_NE(l, nullptr);
    const uint16_t port = mg_local_port(l);
    RawHttpPeer peer(port);
    peer.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(peer.RunUntilClosed([&] { mg_mgr_poll(&mgr, 1); }));
    mg_mgr_free(&mgr);
    mg_mgr again;
    mg_mgr_init(&again);
    EXPECT_NE(mg_http_listen(&again, ("http://127.0.0.1:" + std::to_string(port)).c_str(), nullptr,
                             nullptr),
              nullptr);
  }
  mg_mgr_free(&first);
}

}  // namespace
