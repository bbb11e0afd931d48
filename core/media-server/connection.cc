/*
 * Wraps a data socket taken from its creator, reading into one receive buffer on read events and
 * passing chunks and the single end report to the callback. OnReadReady reads up to
 * kMaxReadsPerEvent chunks and records whether it stopped at that bound; OnClosed, dispatched
 * after it for the same event, uses the record to hold back the end while data may remain.
 * closed_, set by ReportEnd and CloseOrderly, turns every later event and interest change into
 * nothing.
 */
#include "core/media-server/connection.h"

#include <sys/ioctl.h>

#include <cerrno>

#include "core/media-server/event-loop.h"

namespace media_server {

namespace {

// Empties the caller's socket into a fresh one so socket_ can be built in the initialiser list; a
// null pointer leaves it empty.
TcpSocket TakeOver(TcpSocket* socket) {
  TcpSocket taken;
  if (socket != nullptr) taken.Swap(*socket);
  return taken;
}

}  // namespace

// socket_ is declared before channel_, so channel_ sees the descriptor already taken over.
Connection::Connection(EventLoop* loop, TcpSocket* socket, ConnectionCallback* callback)
    : loop_(loop),
      socket_(TakeOver(socket)),
      channel_(loop, socket_.fd(), this),
      callback_(callback),
      buffer_(std::make_unique<char[]>(kDefaultBufferSize)) {
  if (socket_.IsValid()) socket_.SetNonBlocking(true);
}

Connection::~Connection() {
  if (loop_ != nullptr) loop_->UnwatchChannel(&channel_);
  buffer_.reset();
  socket_.Close(TcpSocket::kShutdownBoth);
}

void Connection::CloseOrderly() {
  if (!socket_.IsValid()) return;
  if (loop_ != nullptr) loop_->UnwatchChannel(&channel_);
  // Set first, so events already returned and later interest calls do nothing.
  closed_ = true;
  ::shutdown(socket_.fd(), SHUT_WR);
  // Bounded, so that a peer that floods cannot hold the loop here.
  char discard[4096];
  // At most 16 reads of 4096 bytes (64 KiB) are discarded; a Recv of 0 or -1 ends the loop early.
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    if (socket_.Recv(discard, static_cast<int>(sizeof discard), MSG_DONTWAIT) <= 0) break;
  }
  socket_.Close(TcpSocket::kNoShutdown);
}

void Connection::EnableEvents(bool write) {
  if (closed_) return;  // a finished connection asks for nothing more
  channel_.EnableReading();
  if (write) channel_.EnableWriting();
  if (loop_ != nullptr) loop_->WatchChannel(&channel_);
}

void Connection::SetWriteInterest(bool on) {
  if (closed_) return;
  if (on) {
    channel_.EnableWriting();
  } else {
    channel_.DisableWriting();
  }
  if (loop_ != nullptr) loop_->WatchChannel(&channel_);
}

bool Connection::IsWriteInterest() const { return (channel_.events() & Channel::kWriteEvent) != 0; }

int Connection::Send(const char* data, int length) { return socket_.Send(data, length, 0); }

void Connection::SetBufferSize(int size) {
  if (size <= 0) return;
  buffer_ = std::make_unique<char[]>(static_cast<size_t>(size));
  buffer_size_ = size;
}

void Connection::OnReadReady() {
  if (callback_ == nullptr || closed_) return;
  // True only when all kMaxReadsPerEvent reads returned data; OnClosed in the same dispatch checks
  // it.
  read_budget_spent_ = !ReadChunks();
}

void Connection::OnWriteReady() {
  if (callback_ == nullptr || closed_) return;
  callback_->OnWritable();
}

void Connection::OnClosed() {
  if (callback_ == nullptr || closed_) return;
  // Bytes that the read bound left behind come first; the next poll reports the end again.
  if ((channel_.revents() & Channel::kReadEvent) != 0 && read_budget_spent_) return;
  ReportEnd(false);
}

void Connection::ReadNow() {
  if (callback_ == nullptr || closed_) return;
  int queued = 0;
  // FIONREAD gives the bytes queued now. Example: 6000 queued with a 4096-byte buffer leave 1904
  // after one read; a second read that also takes bytes arriving meanwhile can drive it negative,
  // ending the loop.
  if (::ioctl(socket_.fd(), FIONREAD, &queued) != 0) return;
  while (queued > 0 && !closed_) {
    const int n = socket_.Recv(buffer_.get(), buffer_size_, 0);
    if (n > 0) {
      queued -= n;
      callback_->OnData(buffer_.get(), n);
      continue;
    }
    if (n == 0) {
      ReportEnd(true);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ReportEnd(false);
    }
    return;
  }
}

bool Connection::ReadChunks() {
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    int n = socket_.Recv(buffer_.get(), buffer_size_, 0);
    if (n > 0) {
      callback_->OnData(buffer_.get(), n);
      // The callback ended the connection inside OnData; stop reading and report no spent budget.
      if (closed_) return true;
      continue;
    }
    if (n == 0) {
      ReportEnd(true);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ReportEnd(false);
    }
    return true;
  }
  return false;
}

void Connection::ReportEnd(bool orderly) {
  closed_ = true;
  // Stay registered until the owner destroys us, but out of the poll set: a closed socket is
  // readable for ever and would wake the loop on every pass.
  channel_.DisableAll();
  // closed_ and the cleared interest are set before this call, so anything the callback does with
  // the connection finds it finished.
  if (callback_ != nullptr) callback_->OnData(orderly ? buffer_.get() : nullptr, 0);
}

}  // namespace media_server
