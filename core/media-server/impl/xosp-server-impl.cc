#include "core/media-server/impl/xosp-server-impl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>

#include "core/base/thread.h"
#include "core/media-server/event-loop.h"
#include "core/media-server/net-address.h"
#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/log.h"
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

// --- Construction and life cycle ------------------------------------------------------------

std::unique_ptr<XoSPServer> CreateXoSPServer(pp::Abstract_PacketPool* pool,
                                             XoSPServerCallback* callback) {
  return std::make_unique<XoSPServerImpl>(pool, callback);
}

XoSPServerImpl::XoSPServerImpl(pp::Abstract_PacketPool* pool, XoSPServerCallback* callback)
    : callback_(callback),
      loop_(std::make_unique<EventLoop>()),
      retired_(std::make_unique<RetiredObjects>(loop_.get())),
      media_(std::make_unique<SessionMedia>(loop_.get(), pool, retired_.get(), this)),
      cmd_callbacks_(std::make_unique<CommandSocketCallback>(this)),
      away_timer_(std::make_unique<LoopTimer>(loop_.get(), [this] { OnAwayTimeout(); })) {
  for (int i = 0; i < kInputActionCount; ++i)
    actions_[kInputActionNames[static_cast<size_t>(i)]] = i;
  if (!away_timer_->valid()) {
    XO_LOGE("[XoSPServerImpl] no timer: the place of a device that left is kept for good");
  }
  thread_ = vm_base::CreateWin32Thread();
  if (!thread_ || !thread_->Start(this)) {
    XO_LOGE("[XoSPServerImpl] the loop thread did not start");
    thread_.reset();
  }
}

XoSPServerImpl::~XoSPServerImpl() {
  if (thread_) {
    // Every device is told before its connection goes; the loop stops itself once that is done.
    loop_->PostTask([this] { Shutdown(); });
    thread_->Join();
    thread_.reset();
  }
  // The loop has ended: sockets may now go in any thread, their unwatch requests are dropped
  // with the loop.
  cmd_acceptor_.reset();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const uint64_t id : lobby_.Ids()) lobby_.Take(id).reset();
    open_ = nullptr;
  }
  media_.reset();
  retired_.reset();
  away_timer_.reset();
  loop_.reset();
}

void XoSPServerImpl::Run() { loop_->Run(); }

void XoSPServerImpl::SetKeyTimeoutMs(int ms) { media_->SetKeyTimeoutMs(ms); }

void XoSPServerImpl::Shutdown() {
  callback_ = nullptr;
  for (const uint64_t id : lobby_.Ids()) {
    if (CommandConnection* connection = lobby_.Find(id)) {
      End(connection, "the server stops", /*notice=*/true);
    }
  }
  loop_->Stop();
}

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
  retired_->Keep(std::move(acceptor));
}

// --- Sessions: state and end ----------------------------------------------------------------

void XoSPServerImpl::SetState(CommandConnection* connection, CommandState state) {
  DeviceLine::Left left = DeviceLine::Left::kNothing;
  {
    std::lock_guard<std::mutex> hold(lock_);
    left = SetStateLocked(connection, state);
  }
  if (left == DeviceLine::Left::kAway) {
    XO_LOGI("device at %s left the line: its place is kept for %lld ms\\n",
            connection->address().c_str(), static_cast<long long>(kReturnMs));
    ArmAwayTimer();
  } else if (left == DeviceLine::Left::kGone) {
    XO_LOGI("device at %s left the line again: its place goes\\n", connection->address().c_str());
  }
}

DeviceLine::Left XoSPServerImpl::SetStateLocked(CommandConnection* connection,
                                                CommandState state) {
  const CommandState was = connection->state();
  connection->set_state(state);
  if (state == CommandState::kOpen) {
    open_ = connection;
    media_->Open(connection->session(), connection->key());
  } else if (was == CommandState::kOpen) {
    // In the same step as the end: a packet pushed for this session from now on is dropped at
    // the push, and none queued before can reach whoever opens next.
    open_ = nullptr;
    media_->Close();
    line_.SessionEnded(connection->address(), NowLocked());
    QueueReportLocked({true, connection->session(), connection->departure()});
  } else if (was == CommandState::kWaiting) {
    std::optional<DeviceLine::Place> gone;
    const DeviceLine::Left left = line_.Leave(connection->id(), NowLocked(), &gone);
    if (gone) QueueReportLocked({true, gone->session, Departure::kLeft});
    if (left != DeviceLine::Left::kNothing) QueueLineChangedLocked();
    return left;
  }
  return DeviceLine::Left::kNothing;
}

void XoSPServerImpl::End(CommandConnection* connection, const char* why, bool notice) {
  const CommandState was = connection->state();
  if (was == CommandState::kEnded) return;
  const uint64_t id = connection->id();
  if (notice && (was == CommandState::kWaiting || was == CommandState::kOpen ||
                 was == CommandState::kClosing)) {
    const std::string text = WriteMessageText(MakeCloseNotice());
    // A device that does not take it is ended all the same.
    connection->Send(EncodeCommandFrame(text));
    XO_LOGD("close notice to %s: %s", connection->address().c_str(), text.c_str());
  }
  connection->Close();
  LogDroppedInput(connection);
  switch (was) {
    case CommandState::kBeforeHello:
      XO_LOGI("cmd connection from %s without hello closed: %s\\n", connection->address().c_str(),
              why);
      break;
    case CommandState::kWaiting:
      XO_LOGI("connection of the waiting device at %s ended: %s\\n", connection->address().c_str(),
              why);
      break;
    default:
      XO_LOGI("connection of the device at %s ended: %s\\n", connection->address().c_str(), why);
      break;
  }
  std::unique_ptr<CommandConnection> gone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    gone = lobby_.Take(id);
  }
  // This pass may still hold its connection's, its timer's or its listener's channel.
  retired_->Keep(std::move(gone));
  SetState(connection, CommandState::kEnded);
}

void XoSPServerImpl::EndById(uint64_t id, const char* why, bool notice) {
  if (CommandConnection* connection = lobby_.Find(id)) End(connection, why, notice);
}

std::vector<WaitingDevice> XoSPServerImpl::WaitingLine() {
  std::lock_guard<std::mutex> hold(lock_);
  return line_.Devices();
}

OpenResult XoSPServerImpl::OpenSession(uint64_t session, WaitingDevice* opened) {
  std::lock_guard<std::mutex> hold(lock_);
  return OpenPlaceLocked(line_.Find(session), opened);
}

OpenResult XoSPServerImpl::OpenNext(WaitingDevice* opened) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stopping_) return OpenResult::kStopping;
  if (open_ != nullptr) return OpenResult::kAnotherOpen;
  const DeviceLine::Place* next = line_.NextOpenable();
  return next != nullptr ? OpenPlaceLocked(next, opened) : OpenResult::kNobodyWaits;
}

OpenResult XoSPServerImpl::OpenPlaceLocked(const DeviceLine::Place* place,
                                           WaitingDevice* opened) {
  if (stopping_) return OpenResult::kStopping;
  if (place == nullptr) return OpenResult::kNotWaiting;
  if (place->connection == 0) return OpenResult::kAway;
  if (open_ != nullptr) return OpenResult::kAnotherOpen;
  // A place held by a connection is held by one that waits: a connection that stops waiting
  // leaves its place (SetState) in the same step.
  CommandConnection* connection = lobby_.Find(place->connection);
  if (connection == nullptr || connection->state() != CommandState::kWaiting) {
    return OpenResult::kNotWaiting;
  }
  const WaitingDevice device = DeviceLine::Describe(*place);
  line_.Remove(device.session);
  connection->set_departure(Departure::kLeft);
  SetStateLocked(connection, CommandState::kOpen);
  QueueLineChangedLocked();
  XO_LOGI("device at %s: its session opens\\n", connection->address().c_str());
  const uint64_t id = connection->id();
  loop_->PostTask([this, id] { TakeUpOpenedSession(id); });
  if (opened != nullptr) *opened = device;
  return OpenResult::kOpened;
}

void XoSPServerImpl::LogDroppedInput(CommandConnection* connection) {
  const uint64_t dropped = connection->TakeDroppedInput();
  if (dropped == 0) return;
  XO_LOGI("device at %s: %llu input frames dropped before it had its picture\\n",
          connection->address().c_str(), static_cast<unsigned long long>(dropped));
}

void XoSPServerImpl::TakeUpOpenedSession(uint64_t id) {
  CommandConnection* connection = lobby_.Find(id);
  if (connection == nullptr || connection->state() != CommandState::kOpen) return;
  LogDroppedInput(connection);
  if (connection->held_stream().IsValid()) {
    // Made while it waited: what it sent (its key) is read from now on.
    TcpSocket stream;
    stream.Swap(connection->held_stream());
    media_->Adopt(&stream);
  }
  // What it sent while it waited, in order, as if it came now.
  std::deque<std::string> held;
  held.swap(connection->held_frames());
  for (const std::string& frame : held) {
    if (!HandleCommandFrame(connection, frame.data(), static_cast<uint32_t>(frame.size()))) return;
  }
}

void XoSPServerImpl::CloseSession(uint64_t session, Departure why) {
  std::lock_guard<std::mutex> hold(lock_);
  CloseSessionLocked(session, why);
}

void XoSPServerImpl::CloseSessionLocked(uint64_t session, Departure why) {
  const bool backs_off = why == Departure::kRefused || why == Departure::kTimedOut;
  if (open_ != nullptr && open_->session() == session) {
    // Its end (and so its departure) comes on the loop thread, which alone may drop its stream.
    open_->set_departure(why);
    if (backs_off) line_.BackOff(open_->address(), NowLocked());
    const uint64_t id = open_->id();
    loop_->PostTask([this, id] { EndById(id, "closed by the host", /*notice=*/true); });
    return;
  }
  const std::optional<DeviceLine::Place> place = line_.Remove(session);
  if (!place) return;
  if (backs_off) line_.BackOff(place->address, NowLocked());
  XO_LOGI("device at %s leaves the line: %s\\n", place->address.c_str(), DepartureText(why));
  QueueReportLocked({true, session, why});
  QueueLineChangedLocked();
  if (place->connection == 0) return;
  if (CommandConnection* connection = lobby_.Find(place->connection)) {
    // Its place left the line a moment ago: nothing is kept for its return.
    SetStateLocked(connection, CommandState::kClosing);
  }
  const uint64_t id = place->connection;
  loop_->PostTask([this, id] { EndById(id, "closed by the host", /*notice=*/true); });
}

void XoSPServerImpl::StopServing() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!stopping_) XO_LOGI("the server stops serving: every device is told\\n");
  stopping_ = true;
  if (open_ != nullptr) CloseSessionLocked(open_->session(), Departure::kClosed);
  for (const WaitingDevice& device : line_.Devices()) {
    CloseSessionLocked(device.session, Departure::kClosed);
  }
}

uint64_t XoSPServerImpl::TurnedAwayCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return turned_away_;
}

bool XoSPServerImpl::Flush(int timeout_ms) {
  if (!thread_ || loop_->IsInLoopThread()) return false;
  // Posted tasks run in order: once this one has run, every earlier one has.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  loop_->PostTask([done] { done->set_value(); });
  return ran.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

void XoSPServerImpl::Disconnect() {
  loop_->PostTask([this] {
    CommandConnection* open = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      open = open_;
      if (open != nullptr) open->set_departure(Departure::kClosed);
    }
    if (open != nullptr) End(open, "disconnected by the host");
  });
}

std::string XoSPServerImpl::SessionAddress(uint64_t session) {
  std::lock_guard<std::mutex> hold(lock_);
  if (open_ != nullptr && open_->session() == session) return open_->address();
  const DeviceLine::Place* place = line_.Find(session);
  return place != nullptr ? place->address : std::string();
}

uint64_t XoSPServerImpl::OpenSessionId() {
  std::lock_guard<std::mutex> hold(lock_);
  return open_ != nullptr ? open_->session() : 0;
}

void XoSPServerImpl::SetClock(std::function<int64_t()> now_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = std::move(now_ms);
}

int64_t XoSPServerImpl::NowLocked() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- Reports and the line's times -----------------------------------------------------------

void XoSPServerImpl::QueueReportLocked(const Report& report) {
  // One report of a changed line stands for several in a row: WaitingLine() says what it is now.
  if (!report.departure && !reports_.empty() && !reports_.back().departure) return;
  reports_.push_back(report);
  if (!reports_posted_) {
    reports_posted_ = true;
    loop_->PostTask([this] { DeliverReports(); });
  }
}

void XoSPServerImpl::DeliverReports() {
  std::deque<Report> reports;
  {
    std::lock_guard<std::mutex> hold(lock_);
    reports.swap(reports_);
    reports_posted_ = false;
  }
  for (const Report& report : reports) {
    if (callback_ == nullptr) return;
    if (report.departure) {
      callback_->On_Device_ClientDisconnected(report.session, report.why);
    } else {
      callback_->On_Device_LineChanged();
    }
  }
}

void XoSPServerImpl::ArmAwayTimer() {
  if (!loop_->IsInLoopThread()) {
    loop_->PostTask([this] { ArmAwayTimer(); });
    return;
  }
  int ms = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (const std::optional<int64_t> next = line_.NextExpiry()) {
      ms = static_cast<int>(std::clamp<int64_t>(*next - NowLocked(), 1, kAwayCheckMs));
    }
  }
  if (away_timer_->valid() && !away_timer_->Arm(ms)) {
    XO_LOGE("[XoSPServerImpl] away timer: %s", std::strerror(errno));
  }
}

void XoSPServerImpl::OnAwayTimeout() {
  std::vector<DeviceLine::Place> expired;
  {
    std::lock_guard<std::mutex> hold(lock_);
    expired = line_.Expire(NowLocked());
    for (const DeviceLine::Place& place : expired) {
      QueueReportLocked({true, place.session, Departure::kLeft});
    }
    if (!expired.empty()) QueueLineChangedLocked();
  }
  for (const DeviceLine::Place& place : expired) {
    XO_LOGI("device at %s did not come back: its place goes\\n", place.address.c_str());
  }
  ArmAwayTimer();
}

// --- Command connections --------------------------------------------------------------------

void XoSPServerImpl::OnNewCmdConnection(TcpSocket* socket) {
  if (socket == nullptr || !socket->IsValid()) return;
  const std::string peer = socket->PeerAddress().ToIp();
  const uint64_t id = ++command_serial_;
  auto connection = std::make_unique<CommandConnection>(loop_.get(), socket, id, peer, this);
  CommandConnection* added = connection.get();
  std::vector<CommandLobby::Displaced> displaced;
  {
    std::lock_guard<std::mutex> hold(lock_);
    displaced = lobby_.Admit(std::move(connection));
  }
  // A newcomer is never turned away because others have not said hello: they make room for it.
  for (const CommandLobby::Displaced& gone : displaced) EndById(gone.id, gone.why, false);
  added->Watch(hello_timeout_ms_);
}

void XoSPServerImpl::OnCommandHelloTimeout(uint64_t id) {
  CommandConnection* connection = lobby_.Find(id);
  // Waiting for the application's answer is not silence.
  if (connection == nullptr || connection->state() != CommandState::kBeforeHello) return;
  XO_LOGW("no hello within %d ms: disconnect\\n", hello_timeout_ms_);
  End(connection, "no hello in time");
}

void XoSPServerImpl::OnCommandWriteFailed(uint64_t id) {
  EndById(id, "its connection failed", false);
}

void XoSPServerImpl::OnCommandData(uint64_t id, const char* data, int len) {
  CommandConnection* connection = lobby_.Find(id);
  if (connection == nullptr || connection->state() == CommandState::kEnded) return;
  if (len <= 0) {
    End(connection, "closed by the peer");
    return;
  }
  // The connection object outlives this call even when a frame ends it (it is retired).
  const auto status = connection->receiver().Feed(data, static_cast<size_t>(len),
                                                  [this, connection](const char* text, uint32_t n) {
                                                    return HandleCommandFrame(connection, text, n);
                                                  });
  if (status == CommandFrameReceiver::Status::kFrameTooLong &&
      connection->state() != CommandState::kEnded) {
    XO_LOGE("packet is too long\\n");
    End(connection, "frame too long");
  }
}

bool XoSPServerImpl::HandleCommandFrame(CommandConnection* connection, const char* text,
                                        uint32_t len) {
  const CommandState state = connection->state();
  if (state == CommandState::kEnded) return false;
  const bool ending = state == CommandState::kLeaving || state == CommandState::kClosing;
  Json::Value root;
  if (!ParseMessageText(text, len, &root)) {
    // A device that is going is only answered its echoes: what it sends besides ends nothing.
    if (ending) return true;
    End(connection, "not a message");
    return false;
  }
  try {
    const Json::Value& message = root;
    const int type = message["type"].asInt();
    const Json::Value& data = message["data"];
    bool has_picture = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      has_picture = open_ == connection && media_->HasPicture();
    }
    const CommandServing serving =
        ServingOf(state, !connection->held_frames().empty(), has_picture, type);
    if (type == kInput && (serving == CommandServing::kSkip || serving == CommandServing::kAnswer)) {
      // Counted, not logged one by one: a waiting stranger could flood the log otherwise.
      connection->CountDroppedInput();
      return serving == CommandServing::kSkip || SendTo(connection, MakeReply(kStatusOk, true));
    }
    XO_LOGD("frame from %s: %.*s", connection->address().c_str(), static_cast<int>(len), text);
    switch (serving) {
      case CommandServing::kServe:
        break;
      case CommandServing::kRefuse:
        return Refuse(connection, type);
      case CommandServing::kHold:
        if (connection->Hold(text, len)) return true;
        End(connection, "holds back too much while it waits");
        return false;
      case CommandServing::kIgnore:
        return false;
      case CommandServing::kSkip:
      case CommandServing::kAnswer:
        return true;
      case CommandServing::kDrop:
        End(connection, "a type below -1");
        return false;
    }
    if (type == kHelloQuery || type == kHello) return HandleHello(connection, type, data);
    if (type == kBye) {
      if (!SendTo(connection, MakeReply(kStatusOk, true))) return false;
      // What came with the bye is still answered; the end follows once this pass is over.
      SetState(connection, CommandState::kLeaving);
      const uint64_t id = connection->id();
      loop_->PostTask([this, id] { EndById(id, "bye", /*notice=*/false); });
      return true;
    }
    if (type == kEcho) return SendTo(connection, MakeReply(kEcho, true));
    // An action whose members cannot be read gets no reply; the frames behind it are answered.
    if (type == kInput) return !HandleInput(data) || SendTo(connection, MakeReply(kStatusOk, true));
    return HandleAppCommand(connection, type, data);
  } catch (const std::exception&) {
    // A member of a kind that cannot be read (outside the input's own handling).
    End(connection, "a member that cannot be read");
    return false;
  }
}

bool XoSPServerImpl::SendTo(CommandConnection* connection, const Json::Value& message) {
  if (connection->Send(EncodeCommandFrame(WriteMessageText(message)))) return true;
  End(connection, "does not read its replies");
  return false;
}

bool XoSPServerImpl::Refuse(CommandConnection* connection, int type) {
  XO_LOGW("message of type %d before an open session: refused\\n", type);
  if (SendTo(connection, MakeReply(kStatusFailed, false))) End(connection, "refused");
  return false;
}

// --- Hello ----------------------------------------------------------------------------------

bool XoSPServerImpl::HandleHello(CommandConnection* connection, int type, const Json::Value& data) {
  HelloMessage hello;
  hello.type = type;
  hello.name = data["name"].asString();
  hello.width = data["width"].asInt();
  hello.height = data["height"].asInt();
  hello.fps = data["fps"].asInt();
  // A device says hello again (it may not have seen the reply, or its app repeats it while it
  // waits): it keeps its place, its key and its stream.
  if (connection->state() != CommandState::kBeforeHello) return SendHelloReply(connection);

  const std::string& address = connection->address();
  DeviceLine::Verdict verdict;
  bool stopping = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping = stopping_;
    verdict = line_.Check(address, NowLocked());
    if (!stopping && verdict == DeviceLine::Verdict::kFull && type == kHello) {
      ++turned_away_;
      QueueLineChangedLocked();
    }
  }
  if (stopping || (verdict == DeviceLine::Verdict::kFull && type == kHello)) {
    if (stopping) {
      XO_LOGI("the server stops: the hello from %s is turned away\\n", address.c_str());
    } else {
      XO_LOGW("%zu devices wait: the hello from %s is turned away\\n", kMaxWaiting,
              address.c_str());
    }
    if (SendTo(connection, MakeReply(kStatusFailed, false))) End(connection, "turned away");
    return false;
  }
  connection->ArmHelloTimer(0);
  uint16_t port = 0;
  if (!OpenStreamPort(connection, &port) || port == 0) {
    XO_LOGE("no stream port free after %u\\n", static_cast<unsigned>(cmd_port_.load()));
    End(connection, "no stream port");
    return false;
  }
  connection->set_stream_port(port);
  connection->hello() = hello;
  connection->key() = GenerateToken();
  if (type == kHelloQuery) {
    // It asks what the host is: answered as a hello is, and nothing in the line changes.
    if (SendHelloReply(connection)) End(connection, "a hello query is answered");
    return false;
  }
  if (verdict == DeviceLine::Verdict::kBackedOff) {
    // Answered as any hello, so that the device learns from the close notice, as it did when it
    // was refused, and not from an error it might retry at once.
    XO_LOGI("device at %s was refused a moment ago: its hello is answered and closed\\n",
            address.c_str());
    if (SendHelloReply(connection)) CloseAnswered(connection, "refused a moment ago");
    return false;
  }
  // With an application, the reply goes out before the place is taken, so a device whose reply
  // cannot be sent never shows in the line. Without one, its session opens before the reply, so
  // whatever is pushed once the device has its reply reaches it.
  if (callback_ != nullptr && !SendHelloReply(connection)) return false;
  DeviceLine::Taken taken;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping = stopping_;
    if (!stopping) {
      taken = line_.Take(address, connection->id(), hello, NowLocked());
      connection->set_session(taken.session);
      SetStateLocked(connection, CommandState::kWaiting);
      if (taken.replaced != 0) QueueReportLocked({true, taken.replaced, Departure::kReplaced});
      if (taken.gave_way) QueueReportLocked({true, taken.gave_way->session, Departure::kGaveWay});
      QueueLineChangedLocked();
    }
  }
  if (stopping) {
    // Answered while the stop was being asked for: told as the devices before it were.
    CloseAnswered(connection, "the server stops");
    return false;
  }
  if (taken.displaced != 0) {
    EndById(taken.displaced, "replaced by a newer hello from its address", /*notice=*/true);
  }
  if (taken.gave_way) {
    XO_LOGI("the line is full: the place of the device at %s goes to %s\\n",
            taken.gave_way->address.c_str(), address.c_str());
    if (taken.gave_way->connection != 0) {
      EndById(taken.gave_way->connection, "gave way", /*notice=*/true);
    }
  }
  if (callback_ == nullptr) {
    OpenSession(taken.session, nullptr);
    return SendHelloReply(connection);
  }
  XO_LOGI("device at %s waits (%s)\\n", address.c_str(),
          taken.replaced != 0 ? "in the place of the one before it" : "a new place");
  const bool accepted =
      callback_->On_Device_ClientConnected(taken.session, hello.name.c_str(),
                                           /*hello_query=*/false, hello.width, hello.height,
                                           hello.fps);
  if (!accepted) {
    {
      // Not in the line any more when the application (from another thread) opened it meanwhile:
      // ending it then ends that session, which is reported as any.
      std::lock_guard<std::mutex> hold(lock_);
      if (line_.Remove(taken.session)) QueueLineChangedLocked();
    }
    CloseAnswered(connection, "refused by the application");
    return false;
  }
  return true;
}

void XoSPServerImpl::CloseAnswered(CommandConnection* connection, const char* why) {
  // Its end is the open session's when the application opened it meanwhile.
  if (connection->state() != CommandState::kOpen) SetState(connection, CommandState::kClosing);
  End(connection, why, /*notice=*/true);
}

bool XoSPServerImpl::SendHelloReply(CommandConnection* connection) {
  const std::string version = CD != nullptr ? CD->appInfo->version() : std::string();
  if (!SendTo(connection, MakeHelloReply(connection->stream_port(), connection->key(), version))) {
    return false;
  }
  // The key stays out of the log.
  XO_LOGD("hello reply to %s: %s", connection->address().c_str(),
          WriteMessageText(MakeHelloReply(connection->stream_port(), "", version)).c_str());
  return true;
}

// --- The open session's messages ------------------------------------------------------------

bool XoSPServerImpl::HandleInput(const Json::Value& data) {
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
    return false;
  }
  return true;
}

bool XoSPServerImpl::HandleAppCommand(CommandConnection* connection, int type,
                                      const Json::Value& data) {
  // The angle is the protocol's own member: one that cannot be read ends the client unanswered
  // (as any unreadable member does) before the application is handed the command.
  if (type == kRotate) data["angle"].asInt();
  Json::Value response;
  const bool accepted =
      callback_ != nullptr ? callback_->On_Device_Command(type, data, response) : false;
  if (!accepted) {
    if (SendTo(connection, MakeReply(kStatusFailed, false))) End(connection, "command refused");
    return false;
  }
  return SendTo(connection, MakeReply(kStatusOk, !response.empty(), response));
}

void XoSPServerImpl::NoticeToOpen(uint64_t session, const Json::Value& message, const char* what) {
  CommandConnection* connection = nullptr;
  {
    // Only the loop thread ends a session, so the open connection stays valid after the lock.
    std::lock_guard<std::mutex> hold(lock_);
    if (open_ != nullptr && open_->session() == session) connection = open_;
  }
  if (connection == nullptr) return;
  if (SendTo(connection, message)) {
    XO_LOGD("%s to %s: %s", what, connection->address().c_str(), WriteMessageText(message).c_str());
  }
}

void XoSPServerImpl::NotifyResolutionChanged(uint64_t session) {
  loop_->PostTask([this, session] {
    NoticeToOpen(session, MakeResolutionChangedNotice(), "resolution changed");
  });
}

void XoSPServerImpl::SendScreenInfo(uint64_t session, int width, int height, int angle) {
  loop_->PostTask([this, session, width, height, angle] {
    NoticeToOpen(session, MakeScreenInfoNotice(width, height, angle), "screen info");
  });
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

void XoSPServerImpl::OnCommandStreamConnection(uint64_t id, TcpSocket* socket) {
  if (socket == nullptr || !socket->IsValid()) return;
  CommandConnection* connection = lobby_.Find(id);
  if (connection == nullptr) return;  // its listener is going: the acceptor closes the socket
  // The stream belongs to whoever holds the command connection. The phone uses one address for
  // both; anyone else (who may have read the key off the network) is turned away before it could
  // take, block or end the device's stream.
  const std::string peer = socket->PeerAddress().ToIp();
  if (peer != connection->address()) {
    socket->Close(TcpSocket::kShutdownBoth);
    XO_LOGW("stream connection from %s is not the device's (%s): closed\\n", peer.c_str(),
            connection->address().c_str());
    return;
  }
  switch (connection->state()) {
    case CommandState::kOpen:
      media_->Adopt(socket);
      return;
    case CommandState::kWaiting:
    case CommandState::kClosing:
      if (!connection->held_stream().IsValid()) {
        // Not read until its session opens: what it sends (its key) waits in the socket. One
        // whose close notice is on its way goes with its command connection, after the notice: a
        // stream closed first would end the device before it reads why.
        connection->held_stream().Swap(*socket);
        return;
      }
      break;
    default:
      break;
  }
  socket->Close(TcpSocket::kShutdownBoth);
  XO_LOGW("only supported one stream connection\\n");
}

void XoSPServerImpl::OnStreamLost(const char* why) {
  CommandConnection* open = nullptr;
  {
    // Only the loop thread ends a session, so the open connection stays valid after the lock.
    std::lock_guard<std::mutex> hold(lock_);
    open = open_;
  }
  if (open != nullptr) End(open, why);
}

void XoSPServerImpl::BeforeFirstPicture() {
  CommandConnection* open = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    open = open_;
  }
  // Input that reached the host before the device could see the PC is dropped, even when it is
  // still unread; input acts from the first picture on.
  if (open != nullptr) open->ReadNow();
}

bool XoSPServerImpl::OnStreamPacket(const StreamPacketView& packet) {
  CommandConnection* open = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    open = open_;
  }
  if (open == nullptr) return false;
  switch (packet.type) {
    case kPacketVideo:
      if (packet.expand_len < 4) {
        XO_LOGE("video packet, expand_len is 0!");
        End(open, "a video packet without its kind");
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
        End(open, "an audio packet without its kind");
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
      End(open, "a stream packet of no known type");
      return false;
  }
}

// --- Producers ------------------------------------------------------------------------------

bool XoSPServerImpl::IsVideoQueueBusy() { return media_->IsVideoQueueBusy(); }

void XoSPServerImpl::PushH264Packet(uint64_t session, const char* frame, int len) {
  if (len < 0 || (frame == nullptr && len > 0)) {
    XO_LOGE("[XoSPServerImpl->PushH264Packet] bad frame length %d", len);
    return;
  }
  media_->Push(session, SessionMedia::Kind::kVideo, frame, static_cast<size_t>(len));
}

void XoSPServerImpl::PushAudioPacket(uint64_t session, const char* pcm, int frames) {
  if (frames < 0 || (pcm == nullptr && frames > 0)) {
    XO_LOGE("[XoSPServerImpl->PushAudioPacket] bad frame count %d", frames);
    return;
  }
  const uint64_t bytes = static_cast<uint64_t>(frames) * kAudioBytesPerFrame;
  if (bytes > UINT32_MAX - kAudioHeaderSize) return;
  media_->Push(session, SessionMedia::Kind::kAudio, pcm, static_cast<size_t>(bytes));
}

}  // namespace media_server
