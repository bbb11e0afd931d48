#include "core/media-server/impl/command-connection.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/log.h"

namespace media_server {

CommandServing ServingOf(CommandState state, bool session, bool ending, bool holding, int type) {
  if (type <= -2) return CommandServing::kDrop;
  if (holding && state == CommandState::kInLine) return CommandServing::kHold;
  // Echo and bye grant nothing: every connection is served them, whatever it is.
  if (type == kEcho || type == kBye) return CommandServing::kServe;
  if (type == kHelloQuery || type == kHello) {
    // Said bye: the connection goes, a hello behind it must not make it anybody's session.
    if (ending && state != CommandState::kCurrent) return CommandServing::kIgnore;
    // A device in line says hello again: it waits its turn with the rest of what it sent.
    return state == CommandState::kInLine ? CommandServing::kHold : CommandServing::kServe;
  }
  // Input and application commands act on the PC: only for the client whose hello was accepted.
  if (state == CommandState::kInLine) return CommandServing::kHold;
  return state == CommandState::kCurrent && session ? CommandServing::kServe
                                                    : CommandServing::kRefuse;
}

CommandConnection::CommandConnection(EventLoop* loop, TcpSocket* socket, uint64_t id,
                                     std::string address, CommandConnectionOwner* owner)
    : id_(id),
      address_(std::move(address)),
      since_(std::chrono::steady_clock::now()),
      owner_(owner) {
  socket->SetKeepAlive(true, kKeepAliveTimeMs, kKeepAliveIntervalMs);
  socket->SetRecvBufferSize(static_cast<int>(kCmdBufferSize));
  // Replies and notices are small and should leave at once.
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

bool CommandConnection::SendWhole(const std::string& frame) {
  if (conn_->IsClosed()) return false;
  return conn_->Send(frame.data(), static_cast<int>(frame.size())) ==
         static_cast<int>(frame.size());
}

void CommandConnection::Close() {
  halted_ = true;
  ArmHelloTimer(0);
  conn_->CloseOrderly();
  if (stream_listener_) stream_listener_->Close();
  held_stream_.Close(TcpSocket::kShutdownBoth);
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

void CommandConnection::OnWritable() { owner_->OnCommandWritable(id_); }

void CommandConnection::OnNewConnection(TcpSocket* socket) {
  owner_->OnCommandStreamConnection(id_, socket);
}

}  // namespace media_server
