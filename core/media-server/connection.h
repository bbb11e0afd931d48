#pragma once

// A non-blocking data socket driven by an EventLoop.

#include <memory>

#include "core/media-server/channel.h"
#include "core/media-server/tcp-socket.h"

namespace media_server {

class EventLoop;

// The owner of a Connection. Called on the loop thread.
class ConnectionCallback {
 public:
  // Received bytes, `length` > 0, valid during the call only. The end of the connection comes
  // exactly once: `data` non-null with `length` 0 for an orderly close by the peer, `data` null
  // with `length` 0 for a reset or another socket error.
  virtual void OnData(const char* /*data*/, int /*length*/) {}
  // The socket can take more bytes (only while write interest is set).
  virtual void OnWritable() {}

 protected:
  virtual ~ConnectionCallback() = default;
};

// Owns the data socket, its channel and its receive buffer.
//
// A read event reads into the receive buffer and hands each chunk to OnData, at most
// kMaxReadsPerEvent chunks per event, so a peer that floods cannot starve the loop (the rest is
// reported by the next poll). After the end has been reported the connection stops asking for
// events and reports nothing more; its owner destroys it (posting the teardown when it learns of
// the end inside a callback).
//
// Threads: everything on the loop thread, except construction and EnableEvents before the loop
// runs. Send takes no lock: its callers serialise sends on one connection. Destroy on the loop
// thread or while the loop is not running.
class Connection final : public ChannelCallback {
 public:
  static constexpr int kDefaultBufferSize = 4096;
  static constexpr int kMaxReadsPerEvent = 16;

  // Takes the descriptor of `socket` by TcpSocket::Swap (the caller's object is left empty) and
  // sets it non-blocking; nothing is registered yet. `loop` and `callback` are borrowed;
  // `callback` may be null.
  Connection(EventLoop* loop, TcpSocket* socket, ConnectionCallback* callback);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Adds read interest, and write interest when `write`; bits already set stay set. Then
  // EventLoop::WatchChannel.
  void EnableEvents(bool write);
  // Sets or clears write interest alone (registering the channel if needed). Ask for writability
  // only while there is something to send: a writable socket otherwise wakes the loop on every
  // pass.
  void SetWriteInterest(bool on);
  bool IsWriteInterest() const;

  // One non-blocking send: the number of bytes the socket took, or -1 with errno set (EAGAIN when
  // the socket is full, EPIPE/ECONNRESET when the connection is broken). Nothing is buffered.
  int Send(const char* data, int length);

  // Reads, without waiting for the poll, every byte the socket holds at the call (and no more than
  // that, however fast the peer writes): for an owner that must handle what has arrived before it
  // acts. Not from inside OnData.
  void ReadNow();

  // A new receive buffer of `size` bytes (> 0). Not from inside OnData.
  void SetBufferSize(int size);
  int BufferSize() const { return buffer_size_; }

  // Ends the connection so that the peer reads everything sent so far and then the end: shuts the
  // write side, discards what the peer sent and nobody read (closing with unread bytes would
  // reset the connection, and the peer could lose the last bytes sent to it), and closes. Nothing
  // is reported; the owner destroys the connection afterwards.
  void CloseOrderly();

  // Another owner for the events to come (loop thread); also from inside OnData, whose further
  // chunks of the same event then go to `callback`.
  void SetCallback(ConnectionCallback* callback) { callback_ = callback; }

  // True once the end has been reported.
  bool IsClosed() const { return closed_; }
  TcpSocket& socket() { return socket_; }
  const TcpSocket& socket() const { return socket_; }

 private:
  void OnReadReady() override;
  void OnWriteReady() override;
  void OnClosed() override;
  // Reads at most kMaxReadsPerEvent chunks; false when the budget ran out with bytes possibly
  // left.
  bool ReadChunks();
  void ReportEnd(bool orderly);

  EventLoop* loop_;
  TcpSocket socket_;
  Channel channel_;
  ConnectionCallback* callback_;
  std::unique_ptr<char[]> buffer_;
  int buffer_size_ = kDefaultBufferSize;
  bool closed_ = false;
  bool read_budget_spent_ = false;  // the last read event stopped at the bound
};

}  // namespace media_server
