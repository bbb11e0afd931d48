// Bytes that another program of the same user sends to the primary instance's socket, in chunks:
// the primary must hand over exactly the frames a plain reading of the whole stream finds, up to
// the first bad header (after which it drops the connection), and acknowledge each.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLocalSocket>
#include <QStringList>
#include <QtEndian>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz-input.h"
#include "fuzz/temporary-folder.h"
#include "platform/singleapp/single-application.h"

namespace {

constexpr size_t kHeaderBytes = 9;  // kind, sender id, length (both 32-bit big-endian)
constexpr uint8_t kKindStarted = 1;
constexpr uint8_t kKindMessage = 2;

struct Frame {
  uint8_t kind;
  uint32_t id;
  std::string message;
  bool operator==(const Frame& o) const {
    return kind == o.kind && id == o.id && message == o.message;
  }
};

// The complete frames of the stream, and whether it ends at a bad header.
std::pair<std::vector<Frame>, bool> ReadFrames(const std::string& stream) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (stream.size() - at >= kHeaderBytes) {
    const auto* bytes = reinterpret_cast<const uchar*>(stream.data() + at);
    const uint8_t kind = bytes[0];
    const uint32_t id = qFromBigEndian<quint32>(bytes + 1);
    const uint32_t length = qFromBigEndian<quint32>(bytes + 5);
    if ((kind != kKindStarted && kind != kKindMessage) ||
        length > static_cast<uint32_t>(SingleApplication::kMaxMessageBytes)) {
      return {frames, true};
    }
    if (stream.size() - at - kHeaderBytes < length) break;
    frames.push_back(Frame{kind, id, stream.substr(at + kHeaderBytes, length)});
    at += kHeaderBytes + length;
  }
  return {frames, false};
}

SingleApplication* app = nullptr;
std::vector<Frame>* seen = nullptr;
std::string* socket_path = nullptr;

// Sends all of `bytes`, letting the primary run while the socket is full; false when the primary
// has dropped the connection.
bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string folder = xo_fuzz::TemporaryFolder("singleapp");
  if (folder.empty()) xo_fuzz::Fail("no temporary folder");
  ::setenv("XO_SINGLEAPP_DIR", folder.c_str(), 1);
  // Else Qt makes one of its own in /tmp, which outlives the run.
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  app = new SingleApplication(*argc, *argv);
  if (!app->isPrimary()) xo_fuzz::Fail("the fuzzer's instance is not the primary");
  // The primary's socket is the one socket file of its folder.
  const QStringList sockets = QDir(app->runtimeFolder()).entryList({"*.sock"}, QDir::System);
  if (sockets.size() != 1) xo_fuzz::Fail("the primary listens on no socket");
  socket_path = new std::string((app->runtimeFolder() + "/" + sockets[0]).toStdString());
  seen = new std::vector<Frame>();
  QObject::connect(app, &SingleApplication::receivedMessage, [](quint32 id, QByteArray message) {
    seen->push_back(Frame{kKindMessage, id, message.toStdString()});
  });
  QObject::connect(app, &SingleApplication::instanceStarted, [] {
    seen->push_back(Frame{kKindStarted, 0, std::string()});
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const xo_fuzz::ChunkedStream input = xo_fuzz::ReadChunkedStream(data, size);
  const auto [expected, ends_bad] = ReadFrames(input.stream);
  seen->clear();
  const int fd = xo_fuzz::ConnectLocal(*socket_path, SOCK_NONBLOCK);
  bool dropped = false;
  for (const std::string& chunk : input.chunks) {
    if (!SendAll(fd, chunk)) {
      dropped = true;
      break;
    }
    QCoreApplication::processEvents();
  }
  // Waits for an acknowledgement of every complete frame, and for the drop after a bad header.
  size_t acks = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (acks < expected.size() || (ends_bad && !dropped)) {
    if (std::chrono::steady_clock::now() > deadline) {
      xo_fuzz::Fail(ends_bad && !dropped ? "a bad header did not end the connection"
                                         : "a complete frame was not acknowledged");
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != 0x06) xo_fuzz::Fail("an acknowledgement that is not ACK");
      }
      acks += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      dropped = true;
      if (acks < expected.size()) xo_fuzz::Fail("the connection ended before every frame");
    }
  }
  if (acks != expected.size()) xo_fuzz::Fail("more acknowledgements than frames");
  // The start notices carry no id to the handler.
  std::vector<Frame> handed = expected;
  for (Frame& f : handed) {
    if (f.kind == kKindStarted) f = Frame{kKindStarted, 0, std::string()};
  }
  if (*seen != handed) xo_fuzz::Fail("the frames handed over differ from the stream's");
  ::close(fd);
  // The primary notices the close and lets its side of the connection go.
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (app->findChildren<QLocalSocket*>().isEmpty()) break;
    if (std::chrono::steady_clock::now() > gone_by) {
      xo_fuzz::Fail("the primary keeps a closed connection");
    }
  }
  return 0;
}
