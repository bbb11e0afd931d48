// WinsockGuard: the network start-up that main holds for the whole run.
//
// On Linux there is no Winsock to start; what the program needs of it is that a broken
// connection is harmless to the process, so the guard ignores SIGPIPE: a write to a peer that
// has gone fails with EPIPE on that socket instead of ending the process. main creates it first
// and destroys it last. Main thread only.
#pragma once

class WinsockGuard final {
 public:
  WinsockGuard();
  ~WinsockGuard();
  WinsockGuard(const WinsockGuard&) = delete;
  WinsockGuard& operator=(const WinsockGuard&) = delete;

  // 0 when the start-up succeeded.
  int result() const { return result_; }

 private:
  int result_;
};
