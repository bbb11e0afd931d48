/*
 * Pins the XoSP wire format: golden JSON texts from the message builders, the big-endian
 * command-frame and stream-packet layouts, and the limits and splitting behaviour of the two
 * incremental receivers. Expected bytes are built with Be32, so each field reads as one 4-byte
 * word. The receiver tables feed the same wire in chunks of several sizes, down to one byte, so a
 * frame split anywhere must give the same result as one delivered whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"

namespace media_server {
namespace {

// Encodes one value as 4 big-endian bytes, through the same WriteBe32 that the code under test
// uses.
std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  WriteBe32(s.data(), v);
  return s;
}

TEST(XoSPMessageTest, GoldenTexts) {
  struct Case {
    const char* what;
    Json::Value message;
    std::string text;
  };
  // The last eight key bytes: FormatKey prints the first two as one group and the other six as the
  // final group, as the golden hello text shows.
  const uint8_t d4[8] = {0x0a, 0xbc, 0x01, 0x23, 0x45, 0x67, 0x89, 0xef};
  // Members come out sorted by name and every text ends in a newline. A reply carries data: null
  // only when its second argument is true and leaves the member out otherwise.
  const Case cases[] = {
      {"echo", MakeReply(kEcho, true), "{\"data\":null,\"type\":-1,\"version\":\"1.0\"}\n"},
      {"bye", MakeReply(kStatusOk, true), "{\"data\":null,\"type\":0,\"version\":\"1.0\"}\n"},
      {"rotate", MakeReply(kStatusOk, false), "{\"type\":0,\"version\":\"1.0\"}\n"},
      {"refused", MakeReply(kStatusFailed, false), "{\"type\":1,\"version\":\"1.0\"}\n"},
      {"hello", MakeHelloReply(11021, FormatKey(0xDEADBEEF, 0xABCD, 0xABCD, d4), "1.1.0"),
       "{\"data\":{\"appVersion\":\"1.1.0\",\"key\":\"{DEADBEEF-ABCD-abcd-0ABC-0123456789EF}\","
       "\"port\":11021},\"type\":0,\"version\":\"1.0\"}\n"},
      {"close", MakeCloseNotice(),
       "{\"data\":{\"reason\":\"normal_close\"},\"type\":3,\"version\":\"1.0\"}\n"},
      {"resolution", MakeResolutionChangedNotice(),
       "{\"data\":null,\"type\":1001,\"version\":\"1.0\"}\n"},
      {"screen", MakeScreenInfoNotice(1920, 1080, 90),
       "{\"data\":{\"angle\":90,\"height\":1080,\"width\":1920},\"type\":1002,\"version\":\"1.0\"}"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteMessageText(c.message), c.text) << c.what;
  }
}

TEST(XoSPMessageTest, EchoReplyIs44BytesOnTheWire) {
  // 44 = 4-byte length prefix + 40 bytes of echo text, newline included.
  const std::string frame = EncodeCommandFrame(WriteMessageText(MakeReply(kEcho, true)));
  ASSERT_EQ(frame.size(), 44u);
  EXPECT_EQ(ReadBe32(frame.data()), 40u);
}

TEST(XoSPMessageTest, KeyHas38CharactersAndLowerCaseThirdGroup) {
  const uint8_t d4[8] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};
  // The third group is printed in lower case and the rest in upper case, with leading zeros kept.
  // 32 hex digits, 4 hyphens and 2 braces give 38 characters.
  const std::string key = FormatKey(0x0000abcd, 0x00ef, 0xBEEF, d4);
  EXPECT_EQ(key, "{0000ABCD-00EF-beef-FFEE-DDCCBBAA9988}");
  EXPECT_EQ(key.size(), kKeyLength);
}

TEST(XoSPMessageTest, ParseRefusesBadTextsWithoutThrowing) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // A leading comment is accepted, while 5000 levels of nesting are refused; no case may throw.
  const Case cases[] = {
      {"object", "{\"type\":1}", true},
      {"comment kept", "// hi\n{\"type\":-1}", true},
      {"garbage", "{\"type\":", false},
      {"empty", "", false},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), false},
  };
  for (const Case& c : cases) {
    Json::Value root;
    EXPECT_EQ(ParseMessageText(c.text.data(), c.text.size(), &root), c.ok) << c.what;
  }
}

TEST(XoSPStreamPacketTest, MediaHeadersGoldenBytes) {
  char video[kVideoHeaderSize];
  WriteVideoPacketHeader(video, 0x01020304, true);
  // The fourth word is 1 when the flag argument is true and 0 when it is false, and the last word
  // carries the value passed in.
  const std::string expect_video = Be32(1) + Be32(8) + Be32(1) + Be32(1) + Be32(0x01020304);
  EXPECT_EQ(std::string(video, sizeof(video)), expect_video);
  WriteVideoPacketHeader(video, 7, false);
  EXPECT_EQ(ReadBe32(video + 12), 0u);

  char audio[kAudioHeaderSize];
  WriteAudioPacketHeader(audio, 1920);
  // Only the last word follows the argument; the other six are fixed.
  const std::string expect_audio =
      Be32(2) + Be32(16) + Be32(2) + Be32(48000) + Be32(2) + Be32(16) + Be32(1920);
  EXPECT_EQ(std::string(audio, sizeof(audio)), expect_audio);

  // The layout is type, expand length in bytes, the expand words, payload length, then payload.
  // The token has no expand words, so its payload length of 3 follows at once.
  const std::string token = EncodeStreamPacket(kPacketToken, {}, "abc", 3);
  EXPECT_EQ(token, Be32(0) + Be32(0) + Be32(3) + "abc");
  const std::string skip = EncodeStreamPacket(kPacketSkip, {}, nullptr, 0);
  EXPECT_EQ(skip, std::string("\xff\xff\xff\xff", 4) + Be32(0) + Be32(0));
}

// Feeds `wire` to a command receiver in pieces of `piece` bytes; returns the texts handed out and
// the final status.
struct CmdResult {
  std::vector<std::string> texts;
  CommandFrameReceiver::Status status = CommandFrameReceiver::Status::kOk;
};
CmdResult FeedCommand(const std::string& wire, size_t piece) {
  CommandFrameReceiver receiver;
  CmdResult result;
  for (size_t off = 0; off < wire.size(); off += piece) {
    const size_t n = std::min(piece, wire.size() - off);
    // The callback returns true so the receiver keeps handing out frames.
    result.status = receiver.Feed(wire.data() + off, n, [&](const char* text, uint32_t len) {
      result.texts.emplace_back(text, len);
      return true;
    });
    // A receiver that has reported an error is not fed any further.
    if (result.status != CommandFrameReceiver::Status::kOk) break;
  }
  return result;
}

TEST(CommandFrameReceiverTest, BoundsAndSplitsTable) {
  using Status = CommandFrameReceiver::Status;
  // At kMaxCmdTextLength, 4092 bytes, the frame with its 4-byte prefix is exactly 4096.
  const std::string max_text(kMaxCmdTextLength, 'a');
  const std::string small = EncodeCommandFrame("{}");
  struct Case {
    const char* what;
    std::string wire;
    size_t piece;
    Status status;
    size_t frames;
  };
  // A length above 4092 is refused from the length field alone, before its body arrives. N = 0
  // hands out one empty text, and a good frame ahead of an oversize length is still delivered.
  const Case cases[] = {
      {"N = 4092 whole", EncodeCommandFrame(max_text), 4096, Status::kOk, 1},
      {"N = 4092 byte by byte", EncodeCommandFrame(max_text), 1, Status::kOk, 1},
      {"N = 4093", Be32(4093) + std::string(4093, 'a'), 4096, Status::kFrameTooLong, 0},
      {"N = 0xFFFFFFFF", Be32(0xFFFFFFFF) + "abc", 4096, Status::kFrameTooLong, 0},
      {"N = 0", Be32(0), 4096, Status::kOk, 1},
      {"two frames in one chunk", small + small, 4096, Status::kOk, 2},
      {"length field split", small + small, 3, Status::kOk, 2},
      // 4000 bytes of a frame buffered, then a chunk of 100 that does not fit: drained in turn.
      {"burst beyond the buffer",
       EncodeCommandFrame(std::string(3996, 'b')) + small +
           EncodeCommandFrame(std::string(90, 'c')),
       4000, Status::kOk, 3},
      {"many frames in one big chunk",
       [&] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += small;
         return s;
       }(),
       100000, Status::kOk, 1000},
      {"good frame then oversize", small + Be32(5000), 4096, Status::kFrameTooLong, 1},
  };
  for (const Case& c : cases) {
    const CmdResult r = FeedCommand(c.wire, c.piece);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.texts.size(), c.frames) << c.what;
  }
}

TEST(CommandFrameReceiverTest, StopKeepsTheFramesBehind) {
  CommandFrameReceiver receiver;
  const std::string wire =
      EncodeCommandFrame("one") + EncodeCommandFrame("two") + EncodeCommandFrame("three");
  std::vector<std::string> seen;
  // Returning false after the first text stops the receiver. That frame's 7 bytes (4 + 3) are
  // consumed and the rest stay buffered, and a later Feed of no bytes works from them and returns
  // kOk.
  auto status = receiver.Feed(wire.data(), wire.size(), [&](const char* t, uint32_t n) {
    seen.emplace_back(t, n);
    return seen.size() != 1;
  });
  EXPECT_EQ(status, CommandFrameReceiver::Status::kStopped);
  EXPECT_EQ(receiver.buffered(), wire.size() - 7);
  status = receiver.Feed("", 0, [](const char*, uint32_t) { return true; });
  EXPECT_EQ(status, CommandFrameReceiver::Status::kOk);
}

TEST(StreamPacketReceiverTest, BoundsTable) {
  using Status = StreamPacketReceiver::Status;
  struct Case {
    const char* what;
    std::string wire;
    size_t piece;
    Status status;
    size_t packets;
  };
  // 12 header bytes + 8 for the two expand words + 4076 payload = 4096, the largest packet
  // accepted.
  const std::string exact = EncodeStreamPacket(kPacketSkip, {1, 2}, std::string(4076, 'x').data(),
                                               4076);  // 12 + 8 + 4076 = 4096
  // E 8, P 4080 totals 12 + 8 + 4080 = 4100, and E 4085 alone with the header is 4097; both exceed
  // 4096. In the burst row, the 5000-byte chunks end inside the second and third packets, so each
  // packet is completed across two feeds.
  const Case cases[] = {
      {"4096 in all", exact, 4096, Status::kOk, 1},
      {"4096 in all, byte by byte", exact, 1, Status::kOk, 1},
      {"E 8, P 4080", Be32(1) + Be32(8) + Be32(1) + Be32(0) + Be32(4080), 4096,
       Status::kPacketTooLong, 0},
      {"P 4097", Be32(0) + Be32(0) + Be32(4097), 4096, Status::kPacketTooLong, 0},
      {"E 0xFFFFFFFF", Be32(0) + Be32(0xFFFFFFFF) + Be32(0), 4096, Status::kPacketTooLong, 0},
      {"E 4085", Be32(0) + Be32(4085) + Be32(0), 4096, Status::kPacketTooLong, 0},
      {"P 0xFFFFFFFF", Be32(0) + Be32(0) + Be32(0xFFFFFFFF) + Be32(0), 4096, Status::kPacketTooLong,
       0},
      {"two in one chunk, then a burst", exact + exact + exact, 5000, Status::kOk, 3},
      {"partial header waits", Be32(0) + Be32(4), 4096, Status::kOk, 0},
  };
  for (const Case& c : cases) {
    StreamPacketReceiver receiver;
    size_t packets = 0;
    Status status = Status::kOk;
    // Feeding stops at the first error, as in FeedCommand.
    for (size_t off = 0; off < c.wire.size() && status == Status::kOk; off += c.piece) {
      status = receiver.Feed(c.wire.data() + off, std::min(c.piece, c.wire.size() - off),
                             [&](const StreamPacketView& v) {
                               EXPECT_EQ(v.type, kPacketSkip) << c.what;
                               // ExpandWord counts from 0: word 1 of {1, 2} is 2, and index 2 lies
                               // past the end and reads as 0.
                               EXPECT_EQ(v.ExpandWord(1), 2u) << c.what;
                               EXPECT_EQ(v.ExpandWord(2), 0u) << c.what;
                               ++packets;
                               return true;
                             });
    }
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(packets, c.packets) << c.what;
  }
}

}  // namespace
}  // namespace media_server
