#pragma once

// One descriptor's registration with an EventLoop.

namespace media_server {

class EventLoop;

// The owner of a channel. Every operation is called on the loop thread, from Channel::Dispatch.
// The defaults do nothing, so an owner overrides only what it needs.
class ChannelCallback {
 public:
  virtual void OnReadReady() {}
  virtual void OnWriteReady() {}
  // Error, hang-up or invalid descriptor.
  virtual void OnClosed() {}

 protected:
  virtual ~ChannelCallback() = default;
};

// A plain record embedded in the object that owns the descriptor; the loop and its poller only
// point to it. Interest bits are set by the owner before the channel is first watched or on the
// loop thread; the poller reads them each time it builds a poll set. Returned bits are written by
// the poller and read by Dispatch, on the loop thread.
class Channel final {
 public:
  // Interest bits.
  static constexpr int kNoEvent = 0;
  static constexpr int kReadEvent = 1;
  static constexpr int kWriteEvent = 2;
  // Returned bits: kReadEvent, kWriteEvent and kClosedEvent.
  static constexpr int kClosedEvent = 4;

  // `fd` -1 means none (never polled). The loop and the callback are borrowed; the callback may
  // be null.
  Channel(EventLoop* loop, int fd, ChannelCallback* callback);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  EventLoop* loop() const { return loop_; }
  int fd() const { return fd_; }
  ChannelCallback* callback() const { return callback_; }

  int events() const { return events_; }
  void set_events(int events) { events_ = events; }
  void EnableReading() { events_ |= kReadEvent; }
  void EnableWriting() { events_ |= kWriteEvent; }
  void DisableWriting() { events_ &= ~kWriteEvent; }
  void DisableAll() { events_ = kNoEvent; }

  int revents() const { return revents_; }
  void set_revents(int revents) { revents_ = revents; }

  // Calls OnReadReady, OnWriteReady and OnClosed for the returned bits, in this order, reading
  // the bits afresh before each call.
  void Dispatch();

 private:
  EventLoop* loop_;
  int fd_;
  ChannelCallback* callback_;
  int events_ = kNoEvent;
  int revents_ = kNoEvent;
};

}  // namespace media_server
