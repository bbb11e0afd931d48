/*
 * Tests the framed pipe handle. Each record on the pipe is a 4-byte big-endian length followed by
 * that many payload bytes. A fixture connects a TestServer to a raw peer and writes hand-made byte
 * streams into it. The tests check that frames are rebuilt across any read boundary, that bad
 * lengths close the pipe and empty the buffer, and that sends queue in order up to kMaxBufferSize.
 * Completion routines and message callbacks run only inside alertable waits on the owning thread.
 * Closing or destroying a handle, including one whose thread has ended, must leave no routine
 * queued.
 */
#include "driver/link/named-pipe-handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/link/byte-order.h"
#include "platform/win32/sync.h"
#include "tests/driver/link/test-pipe-ends.h"

namespace xo {
namespace {

using Bytes = std::vector<std::uint8_t>;
const char kName[] = "FramingPipe";

// Writes declared_len as a big-endian prefix ahead of payload_len fill bytes. The two lengths may
// differ, so malformed frames can be built.
Bytes Frame(std::uint32_t declared_len, std::size_t payload_len, std::uint8_t fill) {
  Bytes bytes(4 + payload_len, fill);
  StoreBe32(bytes.data(), declared_len);
  return bytes;
}

// Builds a well-formed frame: the payload's own length as the prefix, then the payload bytes.
Bytes Frame(const std::string& payload) {
  Bytes bytes = Frame(static_cast<std::uint32_t>(payload.size()), 0, 0);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class NamedPipeHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // received_ records each payload the server delivers. The server is held by pointer so a test
    // can reset it before the fixture ends.
    server_ = std::make_unique<xo_test::TestServer>(kName, &received_);
    ASSERT_TRUE(server_->Listen());
    ASSERT_TRUE(peer_.Connect(kName));
    ASSERT_TRUE(server_->WaitConnected());
  }

  // Writes each chunk and waits until the server has taken it in (delivered or buffered).
  void Feed(const std::vector<Bytes>& chunks) {
    for (const Bytes& chunk : chunks) {
      // A chunk counts as taken in when the server has closed, delivered a message, or changed its
      // buffered byte count.
      const std::size_t before_messages = received_.messages.size();
      const std::uint32_t before_buffered = server_->read_size();
      ASSERT_TRUE(peer_.Write(chunk));
      xo_test::PumpUntil([&] {
        return !server_->IsOpen() || received_.messages.size() != before_messages ||
               server_->read_size() != before_buffered;
      });
    }
    // Anything further that the chunks could still bring.
    for (int i = 0; i < 5; ++i) win32::SleepEx(1, true);
  }

  xo_test::TestRoot root_;
  xo_test::RecordingCallback received_;
  std::unique_ptr<xo_test::TestServer> server_;
  xo_test::RawPeer peer_;
};

TEST_F(NamedPipeHandleTest, FramesAreReassembledAcrossReads) {
  // Three frames in one write are delivered in order.
  Feed({Join({Frame("one"), Frame("two"), Frame("three")})});
  ASSERT_EQ(received_.messages.size(), 3u);
  EXPECT_EQ(Text(received_.messages[0]), "one");
  EXPECT_EQ(Text(received_.messages[2]), "three");

  // A frame split over three writes is delivered once, whole; a lone length prefix waits.
  const Bytes split = Frame("abcdef");
  Feed({Bytes(split.begin(), split.begin() + 2)});
  EXPECT_EQ(server_->read_size(), 2u);
  Feed({Bytes(split.begin() + 2, split.begin() + 4)});
  EXPECT_EQ(server_->read_size(), 4u);
  EXPECT_EQ(received_.messages.size(), 3u);
  Feed({Bytes(split.begin() + 4, split.begin() + 7)});
  EXPECT_EQ(received_.messages.size(), 3u);
  Feed({Bytes(split.begin() + 7, split.end())});
  ASSERT_EQ(received_.messages.size(), 4u);
  EXPECT_EQ(Text(received_.messages[3]), "abcdef");
  EXPECT_EQ(server_->read_size(), 0u);

  // The end of one frame and the start of the next in one read.
  const Bytes a = Frame("first"), b = Frame("second");
  Feed({Bytes(a.begin(), a.begin() + 6)});
  // Frame "first" is 9 bytes. This read carries its last 3 bytes, then the 4-byte prefix and first
  // byte of "second", so one frame is delivered and 5 bytes wait.
  Feed({Join({Bytes(a.begin() + 6, a.end()), Bytes(b.begin(), b.begin() + 5)})});
  ASSERT_EQ(received_.messages.size(), 5u);
  EXPECT_EQ(Text(received_.messages[4]), "first");
  Feed({Bytes(b.begin() + 5, b.end())});
  ASSERT_EQ(received_.messages.size(), 6u);
  EXPECT_EQ(Text(received_.messages[5]), "second");
  EXPECT_TRUE(server_->IsOpen());
}

// Random frames cut at random places: every payload arrives once, whole and in order.
TEST_F(NamedPipeHandleTest, RandomCutsOfAFrameStreamArriveWhole) {
  std::mt19937 random(20261214);
  std::vector<Bytes> sent;
  Bytes stream;
  for (int i = 0; i < 150; ++i) {
    // Every tenth payload is the largest allowed. Even-numbered ones are 1 to 16 bytes, and
    // odd-numbered ones are 1 to 3000 bytes.
    const std::uint32_t len = i % 10 == 0 ? kMaxPayloadSize
                                          : std::uniform_int_distribution<std::uint32_t>(
                                                1, i % 2 == 0 ? 16u : 3000u)(random);
    Bytes payload(len);
    for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
    Bytes frame = Frame(len, 0, 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(payload));
  }
  for (std::size_t at = 0; at < stream.size();) {
    // Cuts of up to 20000 bytes, clamped to what remains, split frames at arbitrary points,
    // including inside a length prefix.
    const std::size_t cut = std::min<std::size_t>(
        stream.size() - at, std::uniform_int_distribution<std::size_t>(1, 20000)(random));
    ASSERT_TRUE(peer_.Write(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(at + cut))));
    at += cut;
  }
  ASSERT_TRUE(xo_test::PumpUntil([&] { return received_.messages.size() == sent.size(); }));
  EXPECT_TRUE(received_.messages == sent);
  EXPECT_TRUE(server_->IsOpen());
  EXPECT_EQ(server_->read_size(), 0u);
}

TEST_F(NamedPipeHandleTest, LargestPayloadFillsTheBufferExactly) {
  // The 4-byte prefix plus kMaxPayloadSize bytes is kMaxBufferSize in all, so the frame fills the
  // read buffer with no room left.
  Feed({Frame(kMaxPayloadSize, kMaxPayloadSize, 0x5A)});
  ASSERT_EQ(received_.messages.size(), 1u);
  EXPECT_EQ(received_.messages[0].size(), kMaxPayloadSize);
  EXPECT_EQ(received_.messages[0].back(), 0x5A);
  EXPECT_TRUE(server_->IsOpen());
}

// Bad lengths close the pipe, deliver nothing from the bad frame on, and empty the buffer.
TEST(NamedPipeHandleBadLengthTest, ClosesWithoutReadingPastTheBuffer) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"length 0", Join({Frame(0, 0, 0), Frame("after")}), 0},
      {"length one above the payload limit", Frame(kMaxPayloadSize + 1, 64, 1), 0},
      {"length with the top bit set", Frame(0x80000004u, 4, 1), 0},
      {"a good frame, then length 0", Join({Frame("good"), Frame(0, 0, 0), Frame("lost")}), 1},
  };
  for (const Case& c : cases) {
    xo_test::TestRoot root;
    xo_test::RecordingCallback received;
    xo_test::TestServer server(kName, &received);
    ASSERT_TRUE(server.Listen());
    xo_test::RawPeer peer;
    ASSERT_TRUE(peer.Connect(kName));
    ASSERT_TRUE(server.WaitConnected());
    ASSERT_TRUE(peer.Write(c.bytes));
    // Each bad case must close the server without a further write from the peer.
    EXPECT_TRUE(xo_test::PumpUntil([&] { return !server.IsOpen(); })) << c.what;
    EXPECT_EQ(received.messages.size(), c.delivered) << c.what;
    EXPECT_EQ(server.read_size(), 0u) << c.what;
  }
}

TEST_F(NamedPipeHandleTest, RoutinesAndMessagesOnlyInAlertableWaits) {
  ASSERT_TRUE(peer_.Write(Frame("x")));
  // Non-alertable waits move the bytes but never run the read's routine.
  win32::UniqueHandle never(win32::CreateEvent(true, false));
  // Twenty 1 ms waits on an event that is never signalled. These waits are not alertable, so no
  // completion routine may run in them.
  for (int i = 0; i < 20; ++i) win32::WaitForSingleObject(never.get(), 1);
  EXPECT_TRUE(received_.messages.empty());
  std::thread::id delivered_on;
  received_.on_message = [&] { delivered_on = std::this_thread::get_id(); };
  // WaitIO is the alertable wait. The message must be delivered here, and on the test's own
  // thread.
  EXPECT_TRUE(server_->WaitIO(100));
  ASSERT_EQ(received_.messages.size(), 1u);
  EXPECT_EQ(delivered_on, std::this_thread::get_id());
}

TEST_F(NamedPipeHandleTest, SendsQueuedDuringAWriteLeaveTogetherInOrder) {
  server_->Send("ab", 2);
  server_->Send("cde", 3);
  // Both queued; the second waits for the first write, then both leave.
  EXPECT_EQ(server_->padding_write_size(), 4u + 2 + 4 + 3);
  EXPECT_EQ(peer_.Read(13), Join({Frame("ab"), Frame("cde")}));
  // Pumps until the write completes and the queue drains.
  xo_test::PumpUntil([&] { return server_->padding_write_size() == 0; });
  EXPECT_EQ(server_->padding_write_size(), 0u);
  // Send(nullptr, 0) with nothing queued writes nothing.
  server_->Send(nullptr, 0);
  EXPECT_EQ(server_->padding_write_size(), 0u);
  EXPECT_TRUE(server_->IsOpen());
}

TEST_F(NamedPipeHandleTest, SendBeyondTheBufferClosesAndQueuesNothing) {
  const Bytes big(kMaxPayloadSize, 7);
  server_->Send(big.data(), kMaxPayloadSize);
  // One maximum payload plus its prefix fills the send buffer exactly.
  EXPECT_EQ(server_->padding_write_size(), kMaxBufferSize);
  EXPECT_TRUE(server_->IsOpen());
  // Even one more byte needs 5 more, so the handle closes rather than queue part of the frame.
  server_->Send("z", 1);
  EXPECT_FALSE(server_->IsOpen());
  // A closed handle ignores sends and further closes.
  server_->Send("z", 1);
  server_->Close();
  // Only the first frame ever reached the pipe.
  const Bytes got = peer_.Read(kMaxBufferSize + 5, 300);
  EXPECT_EQ(got.size(), kMaxBufferSize);

  // A single payload larger than the buffer never fits.
  xo_test::TestRoot root;
  xo_test::TestServer other("OtherPipe", nullptr);
  ASSERT_TRUE(other.Listen());
  xo_test::RawPeer peer;
  ASSERT_TRUE(peer.Connect("OtherPipe"));
  ASSERT_TRUE(other.WaitConnected());
  const Bytes huge(kMaxBufferSize, 1);
  // A payload of kMaxBufferSize bytes plus its 4-byte prefix is over the limit. The handle closes
  // and the queue stays empty.
  other.Send(huge.data(), kMaxBufferSize);
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(other.padding_write_size(), 0u);
}

TEST_F(NamedPipeHandleTest, CloseRunsBothAbortedCompletionsBeforeReturning) {
  // The write stays outstanding because no alertable wait has run since it was issued.
  server_->Send("pending", 7);  // a write outstanding beside the read
  server_->Close();
  EXPECT_FALSE(server_->IsOpen());
  // Nothing of the closed handle is left queued for a later wait.
  EXPECT_EQ(win32::SleepEx(0, true), 0u);
  server_.reset();
  EXPECT_EQ(win32::SleepEx(0, true), 0u);
}

TEST_F(NamedPipeHandleTest, DestroyingWithOutstandingIoLeavesNothingBehind) {
  server_->Send("pending", 7);
  server_.reset();
  EXPECT_EQ(win32::SleepEx(0, true), 0u);
  // The peer sees the end of the stream (after what was written, if anything).
  EXPECT_LE(peer_.Read(1000, 500).size(), 11u);
}

TEST_F(NamedPipeHandleTest, CallbackMayCloseAndBufferedFramesStillArriveInOrder) {
  // Closing from inside the callback must not drop frame "b", which is already in the buffer.
  received_.on_message = [&] { server_->Close(); };
  Feed({Join({Frame("a"), Frame("b")})});
  ASSERT_EQ(received_.messages.size(), 2u);
  EXPECT_EQ(Text(received_.messages[1]), "b");
  EXPECT_FALSE(server_->IsOpen());
}

TEST_F(NamedPipeHandleTest, PeerGoingAwayClosesTheHandle) {
  peer_.Close();
  // The server must see the peer's disconnect by itself and close.
  EXPECT_TRUE(xo_test::PumpUntil([&] { return !server_->IsOpen(); }));
  EXPECT_TRUE(server_->WaitIO(0));
}

TEST_F(NamedPipeHandleTest, DestroyedOnAnotherThreadAfterItsThreadEnded) {
  xo_test::RecordingCallback none;
  std::unique_ptr<xo_test::TestClient> orphan;
  server_.reset();
  peer_.Close();
  // This server's thread stays alive. The client is made on a thread that then ends.
  auto server = std::make_unique<xo_test::TestServer>("OrphanPipe", nullptr);
  ASSERT_TRUE(server->Listen());
  std::thread driver([&] {
    orphan = std::make_unique<xo_test::TestClient>(&none);
    if (orphan->Connect("OrphanPipe")) orphan->Send("bye", 3);  // read and write outstanding
  });
  driver.join();
  ASSERT_TRUE(orphan->IsOpen());
  // The client's read and write are still outstanding, and their routines belong to the ended
  // thread.
  orphan.reset();  // must neither hang nor run the ended thread's routines here
  EXPECT_EQ(win32::SleepEx(0, true), 0u);
}

// The whole link in miniature: the host's command, the driver's notice, the host's answer.
TEST(NamedPipeLinkTest, HostAndDriverExchangeRecords) {
  xo_test::TestRoot root;
  xo_test::RecordingCallback driver_side, host_side;
  // Uses kPipeName, the same name the real link uses, with a server on the driver's side and a
  // client on the host's.
  xo_test::TestServer driver(kPipeName, &driver_side);
  ASSERT_TRUE(driver.Listen());
  xo_test::TestClient host(&host_side);
  ASSERT_TRUE(host.Connect(kPipeName));
  ASSERT_TRUE(driver.WaitConnected());

  const auto create = EncodeCreateMonitorCommand(MakeCreateMonitorCommand(1280, 720, 60));
  host.Send(create.data(), create.size());
  ASSERT_TRUE(xo_test::PumpUntil([&] { return driver_side.messages.size() == 1; }));
  auto command =
      DecodeCreateMonitorCommand(driver_side.messages[0].data(), driver_side.messages[0].size());
  ASSERT_TRUE(command);
  EXPECT_EQ(command->width, 1280u);

  const auto notice = EncodeFrameReadyNotice(FrameReadyNotice{4321});
  // The driver announces a frame, and the host must decode the same size.
  driver.Send(notice.data(), notice.size());
  ASSERT_TRUE(xo_test::PumpUntil([&] { return host_side.messages.size() == 1; }));
  auto got = DecodeFrameReadyNotice(host_side.messages[0].data(), host_side.messages[0].size());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame_size, 4321u);

  const auto consumed = EncodeFrameConsumedCommand();
  host.Send(consumed.data(), consumed.size());
  ASSERT_TRUE(xo_test::PumpUntil([&] { return driver_side.messages.size() == 2; }));
  // The host's answer is the 4-byte consumed record, which the driver must accept.
  EXPECT_TRUE(DecodeFrameConsumedCommand(driver_side.messages[1].data(), 4));
}

}  // namespace
}  // namespace xo
