#include "core/media-server/impl/command-connection.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/log.h"

namespace media_server {

CommandServing ServingOf(CommandState state, bool holding, bool has_picture, int type) {
  if (state == CommandState::kEnded) return CommandServing::kIgnore;
  // What came with a bye, or after the host ended it, is still answered when it grants nothing,
  // echoes behind other frames too; a hello behind it must not make the connection anybody's
  // session.
  if (state == CommandState::kLeaving || state == CommandState::kClosing) {
    return type == kEcho ? CommandServing::kServe : CommandServing::kSkip;
  }
  if (type <= -2) return CommandServing::kDrop;
  // A bye is never held: a device that goes is never let in.
  if (type == kBye) return CommandServing::kServe;
  // Input acts on the PC at once or never, and only once the device shows the PC: a pointer that
  // jumps to where a device pointed while it waited, or before it could see the screen, is not
  // what the person let in. The open session is answered all the same: its requests and replies
  // keep their pace.
  if (type == kInput && state == CommandState::kWaiting) return CommandServing::kSkip;
  if (type == kInput && state == CommandState::kOpen && !has_picture) {
    return CommandServing::kAnswer;
  }
  // Behind frames that wait, everything waits: the replies keep the order of the requests.
  if (holding && state != CommandState::kBeforeHello) return CommandServing::kHold;
  // Echo and hello grant nothing: every connection is served them. A hello after the first is
  // answered as the first was.
  if (type == kEcho || type == kHelloQuery || type == kHello) return CommandServing::kServe;
  // Application commands act on the PC: only for the open session; a device let in later has them
  // handled then, in order.
  switch (state) {
    case CommandState::kOpen:
      return CommandServing::kServe;
    case CommandState::kWaiting:
      return CommandServing::kHold;
    default:
      return CommandServing::kRefuse;
  }
}

CommandConnection::CommandConnection(EventLoop* loop, TcpSocket* socket, uint64_t id,
                                     std::string address, CommandConnectionOwner* owner)
    : id_(id), address_(std::move(address)), owner_(owner) {
  socket->SetKeepAlive(true, kKeepAliveTimeMs, kKeepAliveIntervalMs);
  // The receive buffer stays the kernel's: one of a frame's size paces a device that writes fast
  // to delayed acknowledgements, and what it sent while it waited would still be unread when it is
  // let in. Replies and notices are small and should leave at once.
  socket->SetNoDelay(true);
  conn_ = std::make_unique<Connection>(loop, socket, this);
  hello_timer_ =
      std::make_unique<LoopTimer>(loop, [owner, id] { owner->OnCommandHelloTimeout(id); });
}

CommandConnection::~CommandConnection() = default;

void CommandConnection::Watch(int hello_timeout_ms) {
  ArmHelloTimer(hello_timeout_ms);
  conn_->EnableEvents(false);
}

void CommandConnection::ArmHelloTimer(int ms) {
  if (!hello_timer_->valid()) {
    if (ms != 0) XO_LOGE("[XoSPServerImpl] no timer: a silent client is not timed out");
    return;
  }
  if (!hello_timer_->Arm(ms)) XO_LOGE("[XoSPServerImpl] hello timer: %s", std::strerror(errno));
}

bool CommandConnection::Send(const std::string& frame) {
  if (conn_->IsClosed()) return false;
  if (out_.size() + frame.size() > kMaxPendingBytes) {
    XO_LOGE("device at %s does not read its replies (%zu bytes unsent)\\n", address_.c_str(),
            out_.size());
    return false;
  }
  out_ += frame;
  if (!Flush()) return false;
  UpdateWriteInterest();
  return true;
}

bool CommandConnection::Flush() {
  while (!out_.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(out_.size(), INT_MAX));
    const int n = conn_->Send(out_.data(), chunk);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    out_.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void CommandConnection::UpdateWriteInterest() {
  if (conn_->IsClosed()) return;
  const bool want = !out_.empty();
  if (conn_->IsWriteInterest() != want) conn_->SetWriteInterest(want);
}

void CommandConnection::Close() {
  ArmHelloTimer(0);
  // What is still unsent (a refusal's last words) goes out before the end when the socket takes
  // it now.
  if (!conn_->IsClosed()) Flush();
  out_.clear();
  conn_->CloseOrderly();
  if (stream_listener_) stream_listener_->Close();
  held_stream_.Close(TcpSocket::kShutdownBoth);
  held_frames_.clear();
}

bool CommandConnection::Hold(const char* text, uint32_t len) {
  if (held_bytes_ + kCmdLengthSize + len > kMaxHeldBytes) return false;
  held_bytes_ += kCmdLengthSize + len;
  held_frames_.emplace_back(text, len);
  return true;
}

void CommandConnection::OnData(const char* data, int length) {
  owner_->OnCommandData(id_, data, length);
}

void CommandConnection::OnWritable() {
  if (!Flush()) {
    owner_->OnCommandWriteFailed(id_);
    return;
  }
  UpdateWriteInterest();
}

void CommandConnection::OnNewConnection(TcpSocket* socket) {
  owner_->OnCommandStreamConnection(id_, socket);
}

}  // namespace media_server
