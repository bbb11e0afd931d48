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
void CommandSocketCallback::OnData(const char* data, int length) {
  if (server_ != nullptr) server_->OnCmdData(data, length);
}
void CommandSocketCallback::OnWritable() {
  if (server_ != nullptr) server_->OnCmdWritable();
}
void WaitingCommandCallback::OnData(const char* data, int length) {
  if (server_ != nullptr) server_->OnWaitingCmdData(id_, data, length);
}
void StreamSocketCallback::OnNewConnection(TcpSocket* socket) {
  if (server_ != nullptr) server_->OnNewStreamConnection(socket);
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
      hello_timer_(std::make_unique<LoopTimer>(loop_.get(), [this] { OnHelloTimeout(); })),
      key_timer_(std::make_unique<LoopTimer>(loop_.get(), [this] { OnKeyTimeout(); })) {
  for (int i = 0; i < kInputActionCount; ++i)
    actions_[kInputActionNames[static_cast<size_t>(i)]] = i;
  if (!hello_timer_->valid() || !key_timer_->valid()) {
    XO_LOGE("[XoSPServerImpl] no timer: a silent client is not timed out");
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
  waiting_.clear();
  retired_waiting_.clear();
  hello_timer_.reset();
  key_timer_.reset();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    cmd_conn_.reset();
    stream_acceptor_.reset();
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

// --- Connections ----------------------------------------------------------------------------

void XoSPServerImpl::OnNewCmdConnection(TcpSocket* socket) {
  if (socket == nullptr || !socket->IsValid()) return;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (cmd_conn_) {
      socket->Close(TcpSocket::kShutdownBoth);
      XO_LOGI("only supported one cmd connection\\n");
      return;
    }
  }
  const std::string peer = socket->PeerAddress().ToIp();
  for (const auto& entry : waiting_) {
    if (entry.second->address == peer) {
      // The newer attempt of a device is the one it waits on.
      CloseWaiting(entry.first, "replaced by a newer one from the same address");
      break;
    }
  }
  if (waiting_.size() >= kMaxWaitingCommands) {
    socket->Close(TcpSocket::kShutdownBoth);
    XO_LOGW("%zu cmd connections wait for their hello: the one from %s is closed\\n",
            waiting_.size(), peer.c_str());
    return;
  }
  std::fprintf(stderr, "OnNewCmdConnection\n");
  socket->SetKeepAlive(true, kKeepAliveTimeMs, kKeepAliveIntervalMs);
  socket->SetRecvBufferSize(static_cast<int>(kCmdBufferSize));
  // Replies and notices are small and should leave at once.
  socket->SetNoDelay(true);
  auto waiting = std::make_unique<WaitingCommand>();
  const uint64_t id = ++waiting_serial_;
  waiting->id = id;
  waiting->address = peer;
  waiting->since = std::chrono::steady_clock::now();
  waiting->callbacks = std::make_unique<WaitingCommandCallback>(this, id);
  waiting->conn = std::make_unique<Connection>(loop_.get(), socket, waiting->callbacks.get());
  waiting->hello_timer =
      std::make_unique<LoopTimer>(loop_.get(), [this, id] { OnWaitingHelloTimeout(id); });
  if (!waiting->hello_timer->valid() || !waiting->hello_timer->Arm(hello_timeout_ms_)) {
    XO_LOGE("[XoSPServerImpl] hello timer: %s", std::strerror(errno));
  }
  waiting->conn->EnableEvents(false);
  waiting_[id] = std::move(waiting);
}

XoSPServerImpl::WaitingCommand* XoSPServerImpl::FindWaiting(uint64_t id) {
  const auto it = waiting_.find(id);
  return it == waiting_.end() ? nullptr : it->second.get();
}

void XoSPServerImpl::OnWaitingHelloTimeout(uint64_t id) {
  if (FindWaiting(id) == nullptr) return;
  XO_LOGW("no hello within %d ms: disconnect\\n", hello_timeout_ms_);
  CloseWaiting(id, "no hello in time");
}

void XoSPServerImpl::CloseWaiting(uint64_t id, const char* why) {
  WaitingCommand* waiting = FindWaiting(id);
  if (waiting == nullptr) return;
  XO_LOGI("cmd connection from %s without hello closed: %s\\n", waiting->address.c_str(), why);
  if (waiting->conn) waiting->conn->CloseOrderly();
  RetireWaiting(id);
}

void XoSPServerImpl::RetireWaiting(uint64_t id) {
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  std::unique_ptr<WaitingCommand> waiting = std::move(it->second);
  waiting_.erase(it);
  if (waiting->hello_timer->valid()) waiting->hello_timer->Arm(0);
  // This pass may still hold its connection's or its timer's channel.
  const bool free_posted = !retired_waiting_.empty();
  retired_waiting_.push_back(std::move(waiting));
  if (!free_posted) loop_->PostTask([this] { retired_waiting_.clear(); });
}

void XoSPServerImpl::CloseAllWaiting() {
  std::vector<uint64_t> ids;
  for (const auto& entry : waiting_) {
    if (!entry.second->promoted) ids.push_back(entry.first);
  }
  for (const uint64_t id : ids) CloseWaiting(id, "another client said hello");
}

void XoSPServerImpl::OnWaitingCmdData(uint64_t id, const char* data, int len) {
  WaitingCommand* waiting = FindWaiting(id);
  if (waiting == nullptr) return;
  if (len <= 0) {
    CloseWaiting(id, "closed by the peer");
    return;
  }
  const auto status = waiting->receiver.Feed(
      data, static_cast<size_t>(len),
      [this, id](const char* text, uint32_t n) { return HandleWaitingFrame(id, text, n); });
  // The handler may have closed it (the map no longer holds it) or made it the command
  // connection.
  waiting = FindWaiting(id);
  if (waiting == nullptr) return;
  if (waiting->promoted) {
    // What it sent behind the hello belongs to the command connection now.
    cmd_receiver_.Swap(waiting->receiver);
    RetireWaiting(id);
    AfterCmdFeed(status);
    return;
  }
  if (status == CommandFrameReceiver::Status::kFrameTooLong) {
    XO_LOGE("packet is too long\\n");
    CloseWaiting(id, "frame too long");
  }
}

bool XoSPServerImpl::HandleWaitingFrame(uint64_t id, const char* text, uint32_t len) {
  WaitingCommand* waiting = FindWaiting(id);
  if (waiting == nullptr) return false;
  // Frames behind the hello in the same chunk are the command connection's.
  if (waiting->promoted) return HandleCmdFrame(text, len);

  Json::Value root;
  const bool parsed = ParseMessageText(text, len, &root);
  int type = 0;
  bool typed = parsed;
  if (parsed) {
    try {
      const Json::Value& message = root;
      type = message["type"].asInt();
    } catch (const std::exception&) {
      typed = false;
    }
  }
  if (typed && (type == kHelloQuery || type == kHello)) {
    bool busy = false;
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      busy = static_cast<bool>(cmd_conn_);
    }
    if (busy) {
      // A refused client's teardown has not run yet.
      XO_LOGI("only supported one cmd connection\\n");
      CloseWaiting(id, "the command connection is taken");
      return false;
    }
    PromoteWaiting(waiting);
    return HandleCmdFrame(text, len);
  }
  const int n = static_cast<int>(len);
  std::fprintf(stderr, "==========================[connected_packet]: length:%d\n %.*s\n", n, n,
               text);
  XO_LOGD("==========================[connected_packet]: \\n %.*s\\n", n, text);
  if (!typed) {
    CloseWaiting(id, "not a message");
    return false;
  }
  // Before a hello only what grants nothing is served, on this connection alone.
  if (type == kEcho) return SendWaitingReply(id, MakeReply(kEcho, true));
  if (type == kBye) {
    if (SendWaitingReply(id, MakeReply(kStatusOk, true))) CloseWaiting(id, "bye");
    return false;
  }
  if (type > -2) {
    XO_LOGW("message of type %d before an accepted hello: refused\\n", type);
    if (SendWaitingReply(id, MakeReply(kStatusFailed, false))) CloseWaiting(id, "refused");
    return false;
  }
  CloseWaiting(id, "a type below -1");
  return false;
}

bool XoSPServerImpl::SendWaitingReply(uint64_t id, const Json::Value& reply) {
  WaitingCommand* waiting = FindWaiting(id);
  if (waiting == nullptr || !waiting->conn) return false;
  const std::string frame = EncodeCommandFrame(WriteMessageText(reply));
  // A peer without a hello gets no output buffer: a reply its socket does not take whole means
  // it does not read, and it goes.
  if (waiting->conn->Send(frame.data(), static_cast<int>(frame.size())) !=
      static_cast<int>(frame.size())) {
    CloseWaiting(id, "does not read its replies");
    return false;
  }
  return true;
}

void XoSPServerImpl::PromoteWaiting(WaitingCommand* waiting) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    cmd_conn_ = std::move(waiting->conn);
    cmd_conn_->SetCallback(cmd_callbacks_.get());
    client_address_ = waiting->address;
  }
  waiting->promoted = true;
  if (waiting->hello_timer->valid()) waiting->hello_timer->Arm(0);
  session_.fetch_add(1);
  client_seen_ = true;
  cmd_halted_ = false;
  cmd_receiver_.Clear();
  // The hello bound still counts from the connect (for a hello that does not open a session).
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - waiting->since)
                           .count();
  const long long left = static_cast<long long>(hello_timeout_ms_) - elapsed;
  ArmHelloTimer(left > 0 ? static_cast<int>(left) : 1);
}

void XoSPServerImpl::ArmHelloTimer(int ms) {
  if (hello_timer_->valid() && !hello_timer_->Arm(ms)) {
    XO_LOGE("[XoSPServerImpl] hello timer: %s", std::strerror(errno));
  }
}

void XoSPServerImpl::ArmKeyTimer(int ms) {
  if (key_timer_->valid() && !key_timer_->Arm(ms)) {
    XO_LOGE("[XoSPServerImpl] key timer: %s", std::strerror(errno));
  }
}

void XoSPServerImpl::OnHelloTimeout() {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!cmd_conn_) return;
  }
  if (session_accepted_ || cmd_halted_) return;
  XO_LOGW("no hello within %d ms: disconnect\\n", hello_timeout_ms_);
  cmd_halted_ = true;
  Disconnect();
}

void XoSPServerImpl::OnNewStreamConnection(TcpSocket* socket) {
  if (socket == nullptr || !socket->IsValid()) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The stream belongs to whoever holds the command connection. The phone uses one address for
  // both; anyone else (who may have read the key off the network) is turned away before it could
  // take, block or end the client's stream.
  const std::string peer = socket->PeerAddress().ToIp();
  if (!cmd_conn_ || peer != client_address_) {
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
  client_seen_ = true;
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
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A posted task runs after the dispatch of its iteration: nothing of these is in use now.
    stream_acceptor_.reset();
    if (cmd_conn_) {
      // What is still unsent (a refusal's notice) goes out before the end.
      if (!FlushCommandOutput()) cmd_out_.clear();
      cmd_conn_->CloseOrderly();
    }
    cmd_conn_.reset();
    stream_conn_.reset();
    cmd_out_.clear();
    client_address_.clear();
    streaming_ = false;
    stream_interest_ = false;
    DropQueuedPackets();
    first_video_ = true;
  }
  ArmHelloTimer(0);
  ArmKeyTimer(0);
  token_.clear();
  cmd_receiver_.Clear();
  stream_receiver_.Clear();
  cmd_halted_ = false;
  stream_halted_ = false;
  authorized_ = false;
  session_accepted_ = false;
  const bool report = client_seen_;
  client_seen_ = false;
  if (report && callback_ != nullptr) callback_->On_Device_ClientDisconnected();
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

// --- Command connection ---------------------------------------------------------------------

void XoSPServerImpl::OnCmdData(const char* data, int len) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!cmd_conn_) return;
  }
  if (len <= 0) {
    XO_LOGI("cmd connection disconnected\\n");
    std::fprintf(stderr, "cmd disconnected\n");
    cmd_halted_ = true;
    Disconnect();
    return;
  }
  if (cmd_halted_) return;
  AfterCmdFeed(cmd_receiver_.Feed(
      data, static_cast<size_t>(len),
      [this](const char* text, uint32_t n) { return HandleCmdFrame(text, n); }));
}

void XoSPServerImpl::AfterCmdFeed(CommandFrameReceiver::Status status) {
  if (status == CommandFrameReceiver::Status::kFrameTooLong) {
    std::fprintf(stderr, "==========================[packet is too long]\n");
    XO_LOGE("packet is too long\\n");
    cmd_halted_ = true;
    Disconnect();
  } else if (status == CommandFrameReceiver::Status::kStopped) {
    // The handler asked for the disconnect; nothing more of this client is handled.
    cmd_halted_ = true;
  }
}

bool XoSPServerImpl::HandleCmdFrame(const char* text, uint32_t len) {
  const int n = static_cast<int>(len);
  std::fprintf(stderr, "==========================[connected_packet]: length:%d\n %.*s\n", n, n,
               text);
  XO_LOGD("==========================[connected_packet]: \\n %.*s\\n", n, text);

  Json::Value root;
  if (!ParseMessageText(text, len, &root)) {
    Disconnect();
    return false;
  }
  try {
    const Json::Value& message = root;
    const int type = message["type"].asInt();
    const Json::Value& data = message["data"];
    if (type == kHelloQuery || type == kHello) return HandleHello(type, data);
    if (type == kBye) {
      SendReply(MakeReply(kStatusOk, true));
      Disconnect();
      return true;
    }
    if (type == kEcho) {
      SendReply(MakeReply(kEcho, true));
      return true;
    }
    if (type <= -2) {
      Disconnect();
      return false;
    }
    // Input and application commands act on the PC: only for a client whose hello was accepted.
    if (!session_accepted_) return RefuseWithoutSession(type);
    if (type == kInput) {
      HandleInput(data);
      return true;
    }
    return HandleAppCommand(type, data);
  } catch (const std::exception&) {
    // A member of a kind that cannot be read (outside the input's own handling).
    Disconnect();
    return true;
  }
}

bool XoSPServerImpl::RefuseWithoutSession(int type) {
  XO_LOGW("message of type %d before an accepted hello: refused\\n", type);
  SendReply(MakeReply(kStatusFailed, false));
  Disconnect();
  return false;
}

bool XoSPServerImpl::HandleHello(int type, const Json::Value& data) {
  client_name_ = data["name"].asString();
  const int width = data["width"].asInt();
  const int height = data["height"].asInt();
  const int fps = data["fps"].asInt();

  uint16_t port = 0;
  if (!OpenStreamPort(&port) || port == 0) {
    XO_LOGE("no stream port free after %u\\n", static_cast<unsigned>(cmd_port_.load()));
    Disconnect();
    return false;
  }
  mode_ = type == kHello ? 1 : 0;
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

  bool accepted = true;
  if (callback_ != nullptr) {
    accepted =
        callback_->On_Device_ClientConnected(client_name_.c_str(), mode_ == 0, width, height, fps);
  }
  // The client is served (or asked about): nobody else waits for the command connection.
  if (accepted) CloseAllWaiting();
  session_accepted_ = accepted && mode_ == 1;
  if (session_accepted_) ArmHelloTimer(0);
  if (!accepted) Disconnect();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    UpdateStreamInterest();
  }
  return true;
}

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
  if (!cmd_conn_) return;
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
    const int n = cmd_conn_->Send(cmd_out_.data(), chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      return false;
    }
    cmd_out_.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void XoSPServerImpl::UpdateCmdInterest() {
  if (!cmd_conn_ || cmd_conn_->IsClosed()) return;
  const bool want = !cmd_out_.empty();
  if (cmd_conn_->IsWriteInterest() != want) cmd_conn_->SetWriteInterest(want);
}

void XoSPServerImpl::OnCmdWritable() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!cmd_conn_) return;
  if (!FlushCommandOutput()) {
    cmd_out_.clear();
    Disconnect();
  }
  UpdateCmdInterest();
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

bool XoSPServerImpl::OpenStreamPort(uint16_t* port) {
  // The old listener may still be in this iteration's list of ready channels.
  if (stream_acceptor_) RetireAcceptor(std::move(stream_acceptor_));
  const uint32_t first = static_cast<uint32_t>(cmd_port_.load()) + 1;
  const uint32_t last = std::min<uint32_t>(first + kStreamPortSpan - 1, 65535);
  for (uint32_t p = first; p <= last; ++p) {
    auto acceptor = std::make_unique<Acceptor>(loop_.get(), stream_callbacks_.get());
    if (acceptor->Listen("0.0.0.0", static_cast<uint16_t>(p))) {
      stream_acceptor_ = std::move(acceptor);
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
