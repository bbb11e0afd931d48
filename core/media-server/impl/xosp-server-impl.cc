#include "core/media-server/impl/xosp-server-impl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/base/thread.h"
#include "core/media-server/event-loop.h"
#include "core/media-server/net-address.h"
#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/log.h"
#include "platform/kx/packet-pool.h"
#include "platform/win32/guid.h"

namespace media_server {

// --- XoSPServerCallback defaults ------------------------------------------------------------

bool XoSPServerCallback::On_Device_Command(int /*type*/, const Json::Value& /*data*/,
                                           Json::Value& /*response*/) {
  return true;
}
void XoSPServerCallback::On_Device_VideoPacket(const char* /*data*/, int /*len*/, int /*flag*/) {}
void XoSPServerCallback::On_Device_AudioPacket(const char* /*data*/, int /*len*/,
                                               int /*sample_rate*/, int /*channels*/,
                                               int /*bits*/) {}

// --- Socket callback adapters ---------------------------------------------------------------

void CommandSocketCallback::OnNewConnection(TcpSocket* socket) {
  if (server_ != nullptr) server_->OnNewCmdConnection(socket);
}
void StreamSocketCallback::OnData(const char* data, int length) {
  if (server_ != nullptr) server_->OnStreamData(data, length);
}
void StreamSocketCallback::OnWritable() {
  if (server_ != nullptr) server_->OnStreamWritable();
}

// --- Construction and life cycle ------------------------------------------------------------

std::unique_ptr<XoSPServer> CreateXoSPServer(pp::Abstract_PacketPool* pool,
                                             XoSPServerCallback* callback) {
  return std::make_unique<XoSPServerImpl>(pool, callback);
}

XoSPServerImpl::XoSPServerImpl(pp::Abstract_PacketPool* pool, XoSPServerCallback* callback)
    : pool_(pool),
      callback_(callback),
      loop_(std::make_unique<EventLoop>()),
      cmd_callbacks_(std::make_unique<CommandSocketCallback>(this)),
      stream_callbacks_(std::make_unique<StreamSocketCallback>(this)),
      key_timer_(std::make_unique<LoopTimer>(loop_.get(), [this] { OnKeyTimeout(); })) {
  for (int i = 0; i < kInputActionCount; ++i)
    actions_[kInputActionNames[static_cast<size_t>(i)]] = i;
  if (!key_timer_->valid()) {
    XO_LOGE("[XoSPServerImpl] no timer: a silent stream connection is not timed out");
  }
  thread_ = vm_base::CreateWin32Thread();
  if (!thread_ || !thread_->Start(this)) {
    XO_LOGE("[XoSPServerImpl] the loop thread did not start");
    thread_.reset();
  }
}

XoSPServerImpl::~XoSPServerImpl() {
  loop_->Stop();
  if (thread_) thread_->Join();
  thread_.reset();
  // The loop has ended: sockets may now go in any thread, their unwatch requests are dropped
  // with the loop.
  cmd_acceptor_.reset();
  for (const uint64_t id : lobby_.Ids()) lobby_.Take(id).reset();
  retired_commands_.clear();
  key_timer_.reset();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    current_.reset();
    stream_conn_.reset();
    retired_acceptors_.clear();
    DropQueuedPackets();
  }
  loop_.reset();
}

void XoSPServerImpl::Run() { loop_->Run(); }

bool XoSPServerImpl::Start(uint16_t port) {
  // Without its loop nothing would ever be accepted on the port.
  if (!thread_) return false;
  cmd_port_ = port;
  auto acceptor = std::make_unique<Acceptor>(loop_.get(), cmd_callbacks_.get());
  const bool ok = acceptor->Listen("0.0.0.0", port);
  if (cmd_acceptor_) RetireAcceptor(std::move(cmd_acceptor_));
  cmd_acceptor_ = std::move(acceptor);
  return ok;
}

void XoSPServerImpl::RetireAcceptor(std::unique_ptr<Acceptor> acceptor) {
  // The port and the descriptors go at once (a burst of hellos would otherwise pile up listeners
  // until the pass ends); only the object waits, since this pass may still hold its channel.
  // From another thread the loop may be using the socket: the posted free closes it.
  if (loop_->IsInLoopThread()) acceptor->Close();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const bool free_posted = !retired_acceptors_.empty();
  retired_acceptors_.push_back(std::move(acceptor));
  if (!free_posted) loop_->PostTask([this] { FreeRetiredAcceptors(); });
}

void XoSPServerImpl::FreeRetiredAcceptors() {
  std::vector<std::unique_ptr<Acceptor>> retired;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    retired.swap(retired_acceptors_);
  }
  retired.clear();
}

// --- Command connections --------------------------------------------------------------------

void XoSPServerImpl::OnNewCmdConnection(TcpSocket* socket) {
  if (socket == nullptr || !socket->IsValid()) return;
  const std::string peer = socket->PeerAddress().ToIp();
  std::fprintf(stderr, "OnNewCmdConnection\n");
  const uint64_t id = ++command_serial_;
  auto connection = std::make_unique<CommandConnection>(loop_.get(), socket, id, peer, this);
  CommandConnection* added = connection.get();
  // A newcomer is never turned away because others wait: they make room for it.
  for (const CommandLobby::Displaced& gone : lobby_.Admit(std::move(connection))) {
    CloseLobbyConnection(gone.id, gone.why);
  }
  added->Watch(hello_timeout_ms_);
}

CommandConnection* XoSPServerImpl::FindCommand(uint64_t id) {
  // current_ is written on this thread only: reading it here needs no lock.
  if (current_ && current_->id() == id) return current_.get();
  return lobby_.Find(id);
}

bool XoSPServerImpl::IsCurrent(const CommandConnection* connection) const {
  return connection != nullptr && connection == current_.get();
}

void XoSPServerImpl::RetireCommand(std::unique_ptr<CommandConnection> connection) {
  // This pass may still hold its connection's, its timer's or its listener's channel.
  const bool free_posted = !retired_commands_.empty();
  retired_commands_.push_back(std::move(connection));
  if (!free_posted) loop_->PostTask([this] { retired_commands_.clear(); });
}

void XoSPServerImpl::CloseLobbyConnection(uint64_t id, const char* why) {
  std::unique_ptr<CommandConnection> connection = lobby_.Take(id);
  if (!connection) return;
  if (connection->state() == CommandState::kInLine) {
    XO_LOGI("device at %s left the line: %s\\n", connection->address().c_str(), why);
  } else {
    XO_LOGI("cmd connection from %s without hello closed: %s\\n", connection->address().c_str(),
            why);
  }
  connection->Close();
  RetireCommand(std::move(connection));
}

void XoSPServerImpl::OnCommandHelloTimeout(uint64_t id) {
  CommandConnection* connection = FindCommand(id);
  if (connection == nullptr || connection->halted()) return;
  // A device in line said its hello: waiting its turn is not silence.
  if (connection->state() == CommandState::kInLine) return;
  if (IsCurrent(connection) && session_accepted_) return;
  XO_LOGW("no hello within %d ms: disconnect\\n", hello_timeout_ms_);
  EndCommand(connection, "no hello in time");
}

void XoSPServerImpl::EndCommand(CommandConnection* connection, const char* why) {
  if (IsCurrent(connection)) {
    connection->set_halted(true);
    Disconnect();
    return;
  }
  CloseLobbyConnection(connection->id(), why);
}

void XoSPServerImpl::OnCommandData(uint64_t id, const char* data, int len) {
  CommandConnection* connection = FindCommand(id);
  if (connection == nullptr || connection->halted()) return;
  if (len <= 0) {
    if (IsCurrent(connection)) {
      XO_LOGI("cmd connection disconnected\\n");
      std::fprintf(stderr, "cmd disconnected\n");
    }
    EndCommand(connection, "closed by the peer");
    return;
  }
  const auto status = connection->receiver().Feed(
      data, static_cast<size_t>(len),
      [this, id](const char* text, uint32_t n) { return HandleCommandFrame(id, text, n); });
  // The handlers may have ended it, or made it the client's.
  connection = FindCommand(id);
  if (connection == nullptr || connection->halted()) return;
  if (status == CommandFrameReceiver::Status::kFrameTooLong) {
    std::fprintf(stderr, "==========================[packet is too long]\n");
    XO_LOGE("packet is too long\\n");
    EndCommand(connection, "frame too long");
  } else if (status == CommandFrameReceiver::Status::kStopped) {
    // The handler asked for the end; nothing more of this connection is handled.
    connection->set_halted(true);
  }
}

bool XoSPServerImpl::HandleCommandFrame(uint64_t id, const char* text, uint32_t len) {
  CommandConnection* connection = FindCommand(id);
  if (connection == nullptr || connection->halted()) return false;
  const int n = static_cast<int>(len);
  std::fprintf(stderr, "==========================[connected_packet]: length:%d\n %.*s\n", n, n,
               text);
  XO_LOGD("==========================[connected_packet]: \\n %.*s\\n", n, text);

  Json::Value root;
  if (!ParseMessageText(text, len, &root)) {
    EndCommand(connection, "not a message");
    return false;
  }
  try {
    const Json::Value& message = root;
    const int type = message["type"].asInt();
    const Json::Value& data = message["data"];
    const bool current = IsCurrent(connection);
    switch (ServingOf(connection->state(), current && session_accepted_, connection->ending(),
                      !connection->held_frames().empty(), type)) {
      case CommandServing::kServe:
        break;
      case CommandServing::kRefuse:
        return Refuse(connection, type);
      case CommandServing::kHold:
        if (connection->Hold(text, len)) return true;
        CloseLobbyConnection(id, "holds back too much while in line");
        return false;
      case CommandServing::kIgnore:
        return false;
      case CommandServing::kDrop:
        EndCommand(connection, "a type below -1");
        return false;
    }
    if (type == kHelloQuery || type == kHello) return HandleHello(connection, type, data);
    if (type == kBye) {
      if (!SendReplyTo(connection, MakeReply(kStatusOk, true))) return false;
      // What came with the bye is still answered; the end follows once this pass is over.
      connection->set_ending();
      if (current) {
        Disconnect();
      } else {
        loop_->PostTask([this, id] { CloseLobbyConnection(id, "bye"); });
      }
      return true;
    }
    if (type == kEcho) return SendReplyTo(connection, MakeReply(kEcho, true));
    if (type == kInput) {
      HandleInput(data);
      return true;
    }
    return HandleAppCommand(type, data);
  } catch (const std::exception&) {
    // A member of a kind that cannot be read (outside the input's own handling).
    const bool current = IsCurrent(connection);
    EndCommand(connection, "a member that cannot be read");
    // The client's frames behind it are still answered until the teardown; one in the lobby
    // has gone.
    return current;
  }
}

bool XoSPServerImpl::SendReplyTo(CommandConnection* connection, const Json::Value& reply) {
  if (IsCurrent(connection)) {
    SendReply(reply);
    return true;
  }
  // A connection of the lobby gets no output buffer: a reply its socket does not take whole
  // means it does not read, and it goes.
  if (connection->SendWhole(EncodeCommandFrame(WriteMessageText(reply)))) return true;
  CloseLobbyConnection(connection->id(), "does not read its replies");
  return false;
}

bool XoSPServerImpl::Refuse(CommandConnection* connection, int type) {
  XO_LOGW("message of type %d before an accepted hello: refused\\n", type);
  if (SendReplyTo(connection, MakeReply(kStatusFailed, false))) EndCommand(connection, "refused");
  return false;
}

// --- Hello and the line ---------------------------------------------------------------------

bool XoSPServerImpl::HandleHello(CommandConnection* connection, int type, const Json::Value& data) {
  HelloMessage hello;
  hello.type = type;
  hello.name = data["name"].asString();
  hello.width = data["width"].asInt();
  hello.height = data["height"].asInt();
  hello.fps = data["fps"].asInt();
  if (connection->state() == CommandState::kBeforeHello) {
    bool busy = false;
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      busy = static_cast<bool>(current_);
    }
    if (busy) return JoinLine(connection, hello);
    MakeCurrent(lobby_.Take(connection->id()));
  }
  return ServeHello(hello);
}

void XoSPServerImpl::MakeCurrent(std::unique_ptr<CommandConnection> connection) {
  connection->set_state(CommandState::kCurrent);
  lobby_.MarkCurrent(connection->address());
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    client_address_ = connection->address();
    current_ = std::move(connection);
    // Under the lock, so CloseSession never sees the new client with the old session.
    session_.fetch_add(1);
  }
}

bool XoSPServerImpl::ServeHello(const HelloMessage& hello) {
  uint16_t port = 0;
  if (!OpenStreamPort(current_.get(), &port) || port == 0) {
    XO_LOGE("no stream port free after %u\\n", static_cast<unsigned>(cmd_port_.load()));
    current_->set_halted(true);
    Disconnect();
    return false;
  }
  mode_ = hello.type == kHello ? 1 : 0;
  token_ = GenerateToken();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    streaming_ = mode_ == 1 && authorized_;
  }
  const std::string version = CD != nullptr ? CD->appInfo->version() : std::string();
  SendReply(MakeHelloReply(port, token_, version));
  // The key stays out of standard error.
  std::fprintf(stderr, "[response]:%s",
               WriteMessageText(MakeHelloReply(port, "", version)).c_str());
  AskApplication(hello);
  return true;
}

void XoSPServerImpl::AskApplication(const HelloMessage& hello) {
  client_name_ = hello.name;
  // From here the application knows of the client: its going is a departure.
  client_seen_ = true;
  bool accepted = true;
  if (callback_ != nullptr) {
    accepted = callback_->On_Device_ClientConnected(client_name_.c_str(), mode_ == 0, hello.width,
                                                    hello.height, hello.fps);
  }
  session_accepted_ = accepted && mode_ == 1;
  if (session_accepted_) current_->ArmHelloTimer(0);
  if (!accepted) Disconnect();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  UpdateStreamInterest();
}

bool XoSPServerImpl::JoinLine(CommandConnection* connection, const HelloMessage& hello) {
  const uint64_t id = connection->id();
  std::vector<CommandLobby::Displaced> displaced;
  if (!lobby_.Enqueue(id, &displaced)) {
    XO_LOGW("%zu devices wait in line: the hello from %s is closed\\n", lobby_.line(),
            connection->address().c_str());
    CloseLobbyConnection(id, "the line is full");
    return false;
  }
  for (const CommandLobby::Displaced& gone : displaced) CloseLobbyConnection(gone.id, gone.why);
  connection->ArmHelloTimer(0);
  uint16_t port = 0;
  if (!OpenStreamPort(connection, &port) || port == 0) {
    XO_LOGE("no stream port free after %u\\n", static_cast<unsigned>(cmd_port_.load()));
    CloseLobbyConnection(id, "no stream port");
    return false;
  }
  connection->hello() = hello;
  connection->key() = GenerateToken();
  const std::string version = CD != nullptr ? CD->appInfo->version() : std::string();
  if (!SendReplyTo(connection, MakeHelloReply(port, connection->key(), version))) return false;
  std::fprintf(stderr, "[response]:%s",
               WriteMessageText(MakeHelloReply(port, "", version)).c_str());
  XO_LOGI("device at %s waits in line (%zu in line)\\n", connection->address().c_str(),
          lobby_.line());
  return true;
}

void XoSPServerImpl::PresentNextInLine() {
  std::unique_ptr<CommandConnection> next = lobby_.PopLine();
  if (!next) return;
  const uint64_t id = next->id();
  XO_LOGI("device at %s: its turn\\n", next->address().c_str());
  MakeCurrent(std::move(next));
  CommandConnection* connection = current_.get();
  const HelloMessage hello = connection->hello();
  mode_ = hello.type == kHello ? 1 : 0;
  token_ = connection->key();
  // A query, or a hello the application refuses, still goes within the bound from now.
  connection->ArmHelloTimer(hello_timeout_ms_);
  if (connection->held_stream().IsValid()) {
    // Made while it waited: what it sent (its key) is read from now on.
    TcpSocket stream;
    stream.Swap(connection->held_stream());
    OnNewStreamConnection(&stream);
  }
  AskApplication(hello);
  // What it sent while it waited, in order, as if it came now.
  std::deque<std::string> held;
  held.swap(connection->held_frames());
  for (const std::string& frame : held) {
    if (!HandleCommandFrame(id, frame.data(), static_cast<uint32_t>(frame.size()))) {
      connection = FindCommand(id);
      if (connection != nullptr) connection->set_halted(true);
      return;
    }
  }
}

// --- Stream listener and connection ---------------------------------------------------------

void XoSPServerImpl::OnCommandStreamConnection(uint64_t id, TcpSocket* socket) {
  if (socket == nullptr || !socket->IsValid()) return;
  CommandConnection* connection = FindCommand(id);
  if (connection == nullptr) return;  // its listener is going: the acceptor closes the socket
  if (IsCurrent(connection)) {
    OnNewStreamConnection(socket);
    return;
  }
  // A device in line: its own stream connection waits unread for its turn; anyone else's goes.
  const std::string peer = socket->PeerAddress().ToIp();
  if (connection->state() != CommandState::kInLine || peer != connection->address() ||
      connection->held_stream().IsValid()) {
    socket->Close(TcpSocket::kShutdownBoth);
    XO_LOGW("stream connection from %s is not the waiting device's (%s): closed\\n", peer.c_str(),
            connection->address().c_str());
    return;
  }
  connection->held_stream().Swap(*socket);
}

void XoSPServerImpl::ArmKeyTimer(int ms) {
  if (key_timer_->valid() && !key_timer_->Arm(ms)) {
    XO_LOGE("[XoSPServerImpl] key timer: %s", std::strerror(errno));
  }
}

void XoSPServerImpl::OnNewStreamConnection(TcpSocket* socket) {
  if (socket == nullptr || !socket->IsValid()) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The stream belongs to whoever holds the command connection. The phone uses one address for
  // both; anyone else (who may have read the key off the network) is turned away before it could
  // take, block or end the client's stream.
  const std::string peer = socket->PeerAddress().ToIp();
  if (!current_ || peer != client_address_) {
    socket->Close(TcpSocket::kShutdownBoth);
    XO_LOGW("stream connection from %s is not the client's (%s): closed\\n", peer.c_str(),
            client_address_.empty() ? "none" : client_address_.c_str());
    return;
  }
  if (stream_conn_) {
    socket->Close(TcpSocket::kShutdownBoth);
    XO_LOGW("only supported one stream connection\\n");
    return;
  }
  std::fprintf(stderr, "OnNewStreamConnection\n");
  socket->SetKeepAlive(true, kKeepAliveTimeMs, kKeepAliveIntervalMs);
  // Small audio packets between frames would otherwise hold each frame back until the client's
  // delayed acknowledgement (tens of milliseconds of latency).
  socket->SetNoDelay(true);
  stream_conn_ = std::make_unique<Connection>(loop_.get(), socket, stream_callbacks_.get());
  stream_conn_->SetBufferSize(static_cast<int>(kStreamBufferSize));
  // Writability is asked for once the key has been presented and a packet waits.
  stream_conn_->EnableEvents(false);
  stream_interest_ = false;
  ++stream_serial_;
  if (!authorized_) ArmKeyTimer(key_timeout_ms_);
}

void XoSPServerImpl::OnKeyTimeout() {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!stream_conn_) return;
  }
  if (authorized_ || stream_halted_) return;
  XO_LOGW("no key within %d ms: stream connection closed\\n", key_timeout_ms_);
  stream_halted_ = true;
  // The connection's channel may still be among this pass's ready ones.
  const uint64_t stream = stream_serial_;
  loop_->PostTask([this, stream] { DropStreamConnection(stream); });
}

void XoSPServerImpl::DropStreamConnection(uint64_t stream) {
  if (stream != stream_serial_ || authorized_) return;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!stream_conn_) return;
    stream_conn_.reset();
    stream_interest_ = false;
  }
  stream_receiver_.Clear();
  stream_halted_ = false;
}

// --- Teardown -------------------------------------------------------------------------------

void XoSPServerImpl::Disconnect() {
  // The teardown runs later on the loop thread, which may accept a new client first (in the same
  // pass, when that thread was scheduled late): it applies to the session current now only.
  const uint64_t session = session_.load();
  // Requests in one burst share one teardown, so the departure is reported once.
  if (reset_pending_.exchange(session + 1) == session + 1) return;
  loop_->PostTask([this, session] {
    uint64_t pending = session + 1;
    reset_pending_.compare_exchange_strong(pending, 0);
    if (session == session_.load()) Reset();
  });
}

void XoSPServerImpl::Reset() {
  std::unique_ptr<CommandConnection> gone;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (current_) {
      // What is still unsent (a refusal's notice) goes out before the end.
      if (!FlushCommandOutput()) cmd_out_.clear();
      // Its stream listener goes with it.
      current_->Close();
      gone = std::move(current_);
    }
    stream_conn_.reset();
    cmd_out_.clear();
    client_address_.clear();
    streaming_ = false;
    stream_interest_ = false;
    DropQueuedPackets();
    first_video_ = true;
  }
  if (gone) RetireCommand(std::move(gone));
  ArmKeyTimer(0);
  token_.clear();
  stream_receiver_.Clear();
  stream_halted_ = false;
  authorized_ = false;
  session_accepted_ = false;
  const bool report = client_seen_;
  client_seen_ = false;
  if (report && callback_ != nullptr) callback_->On_Device_ClientDisconnected();
  PresentNextInLine();
}

void XoSPServerImpl::DropQueuedPackets() {
  for (pp::FLMemNode* node : video_queue_) pp::release_pnode(&node);
  for (pp::FLMemNode* node : audio_queue_) pp::release_pnode(&node);
  video_queue_.clear();
  audio_queue_.clear();
  audio_queued_bytes_ = 0;
  pp::release_pnode(&sending_);
  sending_offset_ = 0;
}

// --- The client's messages ------------------------------------------------------------------

void XoSPServerImpl::HandleInput(const Json::Value& data) {
  try {
    const std::string name = data["action"].asString();
    const auto it = actions_.find(name);
    if (it == actions_.end()) {
      XO_LOGW("unknow action: %s", name.c_str());
    } else {
      const int action = it->second;
      switch (action) {
        case kMouseLeftPress:
        case kMouseRightPress:
        case kMouseMove:
        case kMouseLeftRelease:
        case kMouseRightRelease: {
          const double x = data["x"].asDouble();
          const double y = data["y"].asDouble();
          if (callback_ != nullptr) callback_->On_Device_MouseEvent(action, x, y);
          break;
        }
        case kMouseWheel: {
          const int wheel = data["wheel"].asInt();
          if (callback_ != nullptr) callback_->On_Device_MouseWheel(wheel);
          break;
        }
        case kKeyPress:
        case kKeyRelease:
          data["key"].asInt();
          break;
        case kDrawBegin:
          data["color"].asUInt();
          data["width"].asInt();
          data["x"].asDouble();
          data["y"].asDouble();
          break;
        case kDrawMove:
        case kDrawEnd:
          data["x"].asDouble();
          data["y"].asDouble();
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    // No reply; the client stays and the frames behind this one are answered in order.
    XO_LOGE("Parse Ctrl data error [%s]", e.what());
    return;
  }
  SendReply(MakeReply(kStatusOk, true));
}

bool XoSPServerImpl::HandleAppCommand(int type, const Json::Value& data) {
  // The angle is the protocol's own member: one that cannot be read ends the client unanswered
  // (as any unreadable member does) before the application is handed the command.
  if (type == kRotate) data["angle"].asInt();
  Json::Value response;
  const bool accepted =
      callback_ != nullptr ? callback_->On_Device_Command(type, data, response) : false;
  if (!accepted) {
    SendReply(MakeReply(kStatusFailed, false));
    Disconnect();
    return false;
  }
  SendReply(MakeReply(kStatusOk, !response.empty(), response));
  return true;
}

void XoSPServerImpl::SendReply(const Json::Value& reply) {
  SendCommandText(WriteMessageText(reply));
}

void XoSPServerImpl::SendCommandText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!current_) return;
  const std::string frame = EncodeCommandFrame(text);
  if (cmd_out_.size() + frame.size() > kMaxPendingCmdBytes) {
    XO_LOGE("client does not read its replies (%zu bytes unsent): disconnect\\n", cmd_out_.size());
    cmd_out_.clear();
    Disconnect();
    return;
  }
  cmd_out_ += frame;
  if (!FlushCommandOutput()) {
    cmd_out_.clear();
    Disconnect();
    return;
  }
  if (cmd_out_.empty()) return;
  if (loop_->IsInLoopThread()) {
    UpdateCmdInterest();
  } else if (!cmd_flush_posted_) {
    // Interest changes belong to the loop thread.
    cmd_flush_posted_ = true;
    loop_->PostTask([this] {
      std::lock_guard<std::recursive_mutex> inner(lock_);
      cmd_flush_posted_ = false;
      UpdateCmdInterest();
    });
  }
}

bool XoSPServerImpl::FlushCommandOutput() {
  while (!cmd_out_.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(cmd_out_.size(), INT_MAX));
    const int n = current_->connection()->Send(cmd_out_.data(), chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      return false;
    }
    cmd_out_.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void XoSPServerImpl::UpdateCmdInterest() {
  if (!current_ || current_->connection()->IsClosed()) return;
  Connection* connection = current_->connection();
  const bool want = !cmd_out_.empty();
  if (connection->IsWriteInterest() != want) connection->SetWriteInterest(want);
}

void XoSPServerImpl::OnCommandWritable(uint64_t id) {
  if (IsCurrent(FindCommand(id))) OnCmdWritable();
}

void XoSPServerImpl::OnCmdWritable() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!current_) return;
  if (!FlushCommandOutput()) {
    cmd_out_.clear();
    Disconnect();
  }
  UpdateCmdInterest();
}

uint64_t XoSPServerImpl::CurrentSession() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return current_ ? session_.load() : 0;
}

void XoSPServerImpl::CloseSession(uint64_t session) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!current_ || session == 0 || session != session_.load()) return;
  SendCloseReason(0);
  Disconnect();
}

void XoSPServerImpl::SendCloseReason(int code) {
  std::fprintf(stderr, "close code: %d\n", code);
  const std::string text = WriteMessageText(MakeCloseNotice());
  SendCommandText(text);
  std::fprintf(stderr, "close reason: %s\n", text.c_str());
}

void XoSPServerImpl::NotifyResolutionChanged() {
  const std::string text = WriteMessageText(MakeResolutionChangedNotice());
  SendCommandText(text);
  std::fprintf(stderr, "resolution changed: %s\n", text.c_str());
}

void XoSPServerImpl::SendScreenInfo(int width, int height, int angle) {
  SendCommandText(WriteMessageText(MakeScreenInfoNotice(width, height, angle)));
}

std::string XoSPServerImpl::ClientAddress() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return client_address_;
}

bool XoSPServerImpl::OpenStreamPort(CommandConnection* connection, uint16_t* port) {
  // The old listener may still be in this iteration's list of ready channels.
  if (connection->stream_listener()) RetireAcceptor(std::move(connection->stream_listener()));
  const uint32_t first = static_cast<uint32_t>(cmd_port_.load()) + 1;
  const uint32_t last = std::min<uint32_t>(first + kStreamPortSpan - 1, 65535);
  for (uint32_t p = first; p <= last; ++p) {
    auto acceptor = std::make_unique<Acceptor>(loop_.get(), connection);
    if (acceptor->Listen("0.0.0.0", static_cast<uint16_t>(p))) {
      connection->stream_listener() = std::move(acceptor);
      *port = static_cast<uint16_t>(p);
      return true;
    }
  }
  return false;
}

std::string XoSPServerImpl::GenerateToken() {
  win32::GUID guid;
  if (!win32::CoCreateGuid(&guid)) {
    XO_LOGE("no key could be made: the client cannot present one\\n");
    return std::string();
  }
  return FormatKey(guid.Data1, guid.Data2, guid.Data3, guid.Data4);
}

// --- Stream connection ----------------------------------------------------------------------

void XoSPServerImpl::OnStreamData(const char* data, int len) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!stream_conn_) return;
  }
  if (len <= 0) {
    XO_LOGI("stream connection disconnected\\n");
    std::fprintf(stderr, "stream disconnected\n");
    stream_halted_ = true;
    Disconnect();
    return;
  }
  if (stream_halted_) return;
  const auto status = stream_receiver_.Feed(
      data, static_cast<size_t>(len),
      [this](const StreamPacketView& packet) { return HandleStreamPacket(packet); });
  if (status == StreamPacketReceiver::Status::kPacketTooLong) {
    XO_LOGE("stream packet need too long buffer\\n");
    stream_halted_ = true;
    Disconnect();
  } else if (status == StreamPacketReceiver::Status::kStopped) {
    stream_halted_ = true;
  }
}

bool XoSPServerImpl::HandleStreamPacket(const StreamPacketView& packet) {
  switch (packet.type) {
    case kPacketToken: {
      // An empty key (no GUID could be made) is never a valid one.
      const bool match = !token_.empty() && packet.payload_len == token_.size() &&
                         std::memcmp(packet.payload, token_.data(), token_.size()) == 0;
      if (!match) {
        XO_LOGE("token is error");
        Disconnect();
        return false;
      }
      authorized_ = true;
      ArmKeyTimer(0);
      std::lock_guard<std::recursive_mutex> hold(lock_);
      streaming_ = mode_ == 1;
      UpdateStreamInterest();
      return true;
    }
    case kPacketVideo:
      if (packet.expand_len < 4) {
        XO_LOGE("video packet, expand_len is 0!");
        Disconnect();
        return false;
      }
      if (packet.ExpandWord(0) == kVideoSubType && packet.expand_len >= 8 && callback_ != nullptr) {
        callback_->On_Device_VideoPacket(packet.payload, static_cast<int>(packet.payload_len),
                                         static_cast<int>(packet.ExpandWord(1)));
      }
      return true;
    case kPacketAudio:
      if (packet.expand_len < 4) {
        XO_LOGE("audio packet, expand_len is 0!");
        Disconnect();
        return false;
      }
      if (packet.ExpandWord(0) == kAudioSubType && packet.expand_len >= 16 &&
          callback_ != nullptr) {
        callback_->On_Device_AudioPacket(packet.payload, static_cast<int>(packet.payload_len),
                                         static_cast<int>(packet.ExpandWord(1)),
                                         static_cast<int>(packet.ExpandWord(2)),
                                         static_cast<int>(packet.ExpandWord(3)));
      }
      return true;
    case kPacketSkip:
      return true;
    default:
      Disconnect();
      return false;
  }
}

bool XoSPServerImpl::StreamMaySend() const {
  return streaming_ && stream_conn_ && !stream_conn_->IsClosed() &&
         (sending_ != nullptr || !video_queue_.empty() || !audio_queue_.empty());
}

void XoSPServerImpl::UpdateStreamInterest() {
  stream_wake_posted_ = false;
  if (!stream_conn_ || stream_conn_->IsClosed()) {
    stream_interest_ = false;
    return;
  }
  const bool want = StreamMaySend();
  if (want != stream_interest_) {
    stream_conn_->SetWriteInterest(want);
    stream_interest_ = want;
  }
}

void XoSPServerImpl::WakeStreamWriter() {
  if (!streaming_ || stream_interest_ || stream_wake_posted_) return;
  stream_wake_posted_ = true;
  loop_->PostTask([this] {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    UpdateStreamInterest();
    // The socket is most likely writable already: try at once rather than one poll later.
    if (stream_interest_) OnStreamWritable();
  });
}

void XoSPServerImpl::OnStreamWritable() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!stream_conn_ || !StreamMaySend()) {
    UpdateStreamInterest();
    return;
  }
  if (sending_ == nullptr) {
    // Audio passes while an even number of video packets waits (none included), so it slips in
    // between frames without delaying them much.
    if (!audio_queue_.empty() && video_queue_.size() % 2 == 0) {
      sending_ = audio_queue_.front();
      audio_queue_.pop_front();
      audio_queued_bytes_ -= sending_->size - kAudioHeaderSize;
      sending_video_ = false;
    } else {
      sending_ = video_queue_.front();
      video_queue_.pop_front();
      sending_video_ = true;
    }
    sending_offset_ = 0;
  }
  const size_t left = sending_->size - sending_offset_;
  const int chunk = static_cast<int>(std::min<size_t>(left, INT_MAX));
  const int n =
      stream_conn_->Send(reinterpret_cast<const char*>(sending_->data) + sending_offset_, chunk);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    if (sending_video_) {
      XO_LOGD("send video: data:%d - success:%d", static_cast<int>(sending_->size), n);
    } else {
      XO_LOGD("send audio: data:%d - success:%d", static_cast<int>(sending_->size), n);
    }
    pp::release_pnode(&sending_);
    sending_offset_ = 0;
    Disconnect();
    return;
  }
  sending_offset_ += static_cast<size_t>(n);
  if (sending_offset_ == sending_->size) {
    if (sending_video_) {
      XO_LOGD("send video: data:%d - success:%d", static_cast<int>(sending_->size),
              static_cast<int>(sending_->size));
    } else {
      XO_LOGD("send audio: data:%d - success:%d", static_cast<int>(sending_->size),
              static_cast<int>(sending_->size));
    }
    pp::release_pnode(&sending_);
    sending_offset_ = 0;
  }
  UpdateStreamInterest();
}

// --- Producers ------------------------------------------------------------------------------

bool XoSPServerImpl::IsVideoQueueBusy() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const size_t waiting = video_queue_.size() + (sending_ != nullptr && sending_video_ ? 1 : 0);
  return waiting > kMaxQueuedVideoPackets;
}

void XoSPServerImpl::PushH264Packet(const char* frame, int len) {
  if (len < 0 || (frame == nullptr && len > 0)) {
    XO_LOGE("[XoSPServerImpl->PushH264Packet] bad frame length %d", len);
    return;
  }
  const size_t bytes = static_cast<size_t>(len);
  // The frame is copied before the lock is taken, so the loop thread's sends wait only for the
  // header word that depends on first_video_.
  pp::FLMemNode* node = pool_ != nullptr ? pool_->alloc(bytes + kVideoHeaderSize) : nullptr;
  if (node == nullptr) {
    XO_LOGE("[XoSPServerImpl->PushH264Packet] pool_node nullptr");
    return;
  }
  if (bytes > 0) std::memcpy(node->data + kVideoHeaderSize, frame, bytes);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  WriteVideoPacketHeader(reinterpret_cast<char*>(node->data), static_cast<uint32_t>(len),
                         first_video_);
  first_video_ = false;
  video_queue_.push_back(node);
  WakeStreamWriter();
}

void XoSPServerImpl::PushAudioPacket(const char* pcm, int frames) {
  if (frames < 0 || (pcm == nullptr && frames > 0)) {
    XO_LOGE("[XoSPServerImpl->PushAudioPacket] bad frame count %d", frames);
    return;
  }
  const uint64_t bytes = static_cast<uint64_t>(frames) * kAudioBytesPerFrame;
  if (bytes > UINT32_MAX - kAudioHeaderSize) return;
  pp::FLMemNode* node =
      pool_ != nullptr ? pool_->alloc(static_cast<size_t>(bytes) + kAudioHeaderSize) : nullptr;
  if (node == nullptr) return;
  WriteAudioPacketHeader(reinterpret_cast<char*>(node->data), static_cast<uint32_t>(bytes));
  if (bytes > 0) std::memcpy(node->data + kAudioHeaderSize, pcm, static_cast<size_t>(bytes));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  audio_queue_.push_back(node);
  audio_queued_bytes_ += static_cast<size_t>(bytes);
  // Drop the oldest beyond the bound; the newest block always stays.
  while (audio_queued_bytes_ > kMaxQueuedAudioBytes && audio_queue_.size() > 1) {
    pp::FLMemNode* old = audio_queue_.front();
    audio_queue_.pop_front();
    audio_queued_bytes_ -= old->size - kAudioHeaderSize;
    pp::release_pnode(&old);
  }
  WakeStreamWriter();
}

}  // namespace media_server
