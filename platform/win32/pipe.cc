// Overlapped named pipes of the win32 layer over AF_UNIX stream sockets.
//
// Meeting protocol: the listener has a backlog of one, so the first client to connect to
// <root>/pipe/<name> takes the instance and later ones find it full (busy). The server end
// accepts the client inside a wait of the thread that called ConnectNamedPipe, checks its
// credentials and answers one byte, kAccepted or kRefused, ahead of any pipe data; the client's
// first read consumes it. On accepting, the server unlinks the socket path and closes the
// listener, so later clients find the name busy (the instance lock file is still held) until the
// server listens again.
#include "platform/win32/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/win32/kernel-internal.h"
#include "platform/win32/platform-root.h"

namespace win32 {
namespace {

// The one byte the server sends after accepting. The client treats any byte other than kAccepted
// as a refusal.
constexpr char kAccepted = 'A';
constexpr char kRefused = 'D';
// WaitNamedPipe with NMPWAIT_USE_DEFAULT_WAIT (the server's default is not visible to clients).
constexpr DWORD kDefaultWaitMs = 50;
// One millisecond between probes in WaitNamedPipe, so the 50 ms default wait makes about fifty
// attempts.
constexpr long kWaitPollStepNs = 1000000;

// Kept as a named object so that its address can be passed to RefObjectLocked as the expected
// type.
const ObjectType kPipeType = ObjectType::kPipe;

struct PipePaths {
  std::string socket_path;
  std::string lock_path;
};

// Maps a pipe path to its socket and lock file. What follows kPipePathPrefix must come back
// unchanged from ObjectBaseName. Only the server creates the directory; clients just compute the
// path. The socket path needs one byte left in sun_path for the terminating NUL, so a path as long
// as sun_path is rejected.
std::optional<PipePaths> ResolvePipe(const std::string& path, bool create_dir) {
  const std::string prefix(kPipePathPrefix);
  if (path.compare(0, prefix.size(), prefix) != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  const std::string name = path.substr(prefix.size());
  std::optional<std::string> base = ObjectBaseName(name);
  if (!base || *base != name) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::string dir;
  if (create_dir) {
    std::optional<std::string> made = EnsurePlatformDir("pipe");
    if (!made) return std::nullopt;
    dir = *made;
  } else {
    dir = PlatformRoot() + "/pipe";
  }
  PipePaths paths{dir + "/" + name, dir + "/" + name + ".lock"};
  if (paths.socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  return paths;
}

// The zero-initialized address keeps a NUL after the copied path, which is capped at one byte less
// than sun_path.
sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// Reads the peer's uid, gid and pid from the socket and applies the loaded access policy. If the
// query fails, the peer is refused.
bool PeerAdmitted(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return IsPeerAdmitted(LoadAccessPolicy(), cred.uid, cred.gid, cred.pid);
}

enum class InstanceState { kNone, kPresent, kDenied };

// Tells whether a server holds the instance lock. A lock file that cannot be opened for lack of
// permission is reported as denied. Any other open failure, or a file that nobody has locked,
// means no instance.
InstanceState ProbeInstance(const std::string& lock_path) {
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == EACCES ? InstanceState::kDenied : InstanceState::kNone;
  const bool held = FileLockHeld(fd);
  close(fd);
  return held ? InstanceState::kPresent : InstanceState::kNone;
}

bool SocketPathExists(const std::string& path) {
  struct stat st {};
  // Uses lstat so that a symbolic link at the path is not taken for a socket.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class PipeObject;

// One pending operation of a pipe end. It is registered with the issuing thread, whose wait polls
// PollFd for PollEvents and calls Progress. A connect op uses neither buffer nor routine. For a
// write, done counts the bytes already sent.
class PipeOp final : public PendingIo {
 public:
  enum class Kind { kRead, kWrite, kConnect };

  PipeOp(Kind op_kind, PipeObject* owner, ThreadContext* issuer, OVERLAPPED* record,
         LPOVERLAPPED_COMPLETION_ROUTINE completion, std::uint8_t* data, DWORD length)
      : kind(op_kind),
        pipe(owner),
        thread(issuer),
        overlapped(record),
        routine(completion),
        buffer(data),
        size(length) {}
  virtual ~PipeOp() = default;

  int PollFd() const override;
  // A connect waits for POLLIN on the listener, which signals a pending client.
  short PollEvents() const override {
    return kind == Kind::kWrite ? short{POLLOUT} : short{POLLIN};
  }
  void Progress() override;
  void Discard() override;

  const Kind kind;
  PipeObject* const pipe;
  ThreadContext* const thread;
  OVERLAPPED* const overlapped;
  const LPOVERLAPPED_COMPLETION_ROUTINE routine;
  std::uint8_t* const buffer;
  const DWORD size;
  DWORD done = 0;
};

// One end of a pipe. All fields under KernelLock().
class PipeObject final : public KernelObject {
 public:
  PipeObject(bool is_server, std::string path)
      : KernelObject(ObjectType::kPipe), server(is_server), socket_path(std::move(path)) {}
  ~PipeObject() override { CloseAll(); }

  void OnClose() override {
    CancelAll(ERROR_OPERATION_ABORTED);
    CloseAll();
  }

  // Each kind has one slot, so each end has at most one read, one write and one connect pending at
  // a time.
  std::unique_ptr<PipeOp>& Slot(PipeOp::Kind kind) {
    switch (kind) {
      case PipeOp::Kind::kRead:
        return read_op;
      case PipeOp::Kind::kWrite:
        return write_op;
      case PipeOp::Kind::kConnect:
        break;
    }
    return connect_op;
  }

  // Completes the operation in `slot` and deletes it.
  void Finish(PipeOp::Kind kind, DWORD error, DWORD bytes) {
    // The op is moved out first. This leaves the slot empty before the completion is posted, and
    // the op is deleted when this returns. The slot must be occupied.
    std::unique_ptr<PipeOp> op = std::move(Slot(kind));
    RemoveIoLocked(op->thread, op.get());
    op->overlapped->Internal = error;
    op->overlapped->InternalHigh = bytes;
    // A connect completes by signalling the OVERLAPPED event, if there is one. Reads and writes
    // queue the caller's routine as an APC on the issuing thread.
    if (kind == PipeOp::Kind::kConnect) {
      if (op->overlapped->hEvent != nullptr) SetEventLocked(op->overlapped->hEvent);
    } else {
      QueueApcLocked(op->thread, Apc{op->routine, error, bytes, op->overlapped});
    }
  }

  void CancelData(DWORD error) {
    if (read_op) Finish(PipeOp::Kind::kRead, error, 0);
    // A cancelled write still reports the bytes it had already sent.
    if (write_op) Finish(PipeOp::Kind::kWrite, error, write_op->done);
  }

  void CancelAll(DWORD error) {
    CancelData(error);
    if (connect_op) Finish(PipeOp::Kind::kConnect, error, 0);
  }

  bool StartListening() {
    unlink(socket_path.c_str());  // a leftover; the instance lock says nobody serves it
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    sockaddr_un address = SocketAddress(socket_path);
    // If any step fails, the socket is closed and the path it may have bound is removed, and
    // listen_fd stays at -1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socket_path.c_str(), 0660) != 0 || listen(fd, 0) != 0) {
      SetLastErrorFromErrno(errno);
      std::fprintf(stderr, "win32: cannot listen on %s: errno %d\n", socket_path.c_str(), errno);
      close(fd);
      unlink(socket_path.c_str());
      return false;
    }
    // Only root can give the socket to the administrators' group. A failed chown is only logged,
    // and listening goes on.
    if (geteuid() == 0) {
      AccessPolicy policy = LoadAccessPolicy();
      if (policy.admin_gid && chown(socket_path.c_str(), 0, *policy.admin_gid) != 0) {
        std::fprintf(stderr, "win32: cannot give %s to group %u: errno %d\n", socket_path.c_str(),
                     static_cast<unsigned>(*policy.admin_gid), errno);
      }
    }
    listen_fd = fd;
    return true;
  }

  // Once the path is gone, a client's connect fails with ENOENT, and CreateFile reports busy while
  // the lock is still held.
  void StopListening() {
    if (listen_fd < 0) return;
    unlink(socket_path.c_str());
    close(listen_fd);
    listen_fd = -1;
  }

  // Accepts one waiting client if any: true when one is now connected.
  bool TryAccept() {
    // Drains the listener. A refused client, or one that could not be sent the reply, is closed
    // and the next one is tried. When accept4 fails, which for this non-blocking socket includes
    // having no client left, the result is false. On success the listener is closed, so a single
    // client holds the instance.
    for (;;) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return false;
      const bool admitted = PeerAdmitted(fd);
      const char reply = admitted ? kAccepted : kRefused;
      const bool told = send(fd, &reply, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
      if (!admitted) std::fprintf(stderr, "win32: pipe %s refused a client\n", socket_path.c_str());
      if (!admitted || !told) {
        close(fd);
        continue;
      }
      conn_fd = fd;
      StopListening();
      return true;
    }
  }

  void DropConnection() {
    if (conn_fd < 0) return;
    // shutdown ends both directions of the socket itself, so the peer sees end of stream.
    shutdown(conn_fd, SHUT_RDWR);
    close(conn_fd);
    conn_fd = -1;
  }

  // Runs on close and on destruction. Each step checks its descriptor, so running it again is
  // harmless.
  void CloseAll() {
    DropConnection();
    StopListening();
    if (lock_fd >= 0) {
      close(lock_fd);
      lock_fd = -1;
    }
  }

  const bool server;
  const std::string socket_path;
  int lock_fd = -1;
  int listen_fd = -1;
  int conn_fd = -1;
  bool awaiting_reply = false;  // client end: the server's one-byte answer is still to come
  std::unique_ptr<PipeOp> read_op;
  std::unique_ptr<PipeOp> write_op;
  std::unique_ptr<PipeOp> connect_op;
};

// A connect is driven by the listener; reads and writes are driven by the connected socket.
int PipeOp::PollFd() const { return kind == Kind::kConnect ? pipe->listen_fd : pipe->conn_fd; }

void PipeOp::Progress() {
  switch (kind) {
    case Kind::kConnect:
      if (pipe->TryAccept()) pipe->Finish(kind, ERROR_SUCCESS, 0);
      return;
    case Kind::kRead: {
      // The client's first read takes the server's verdict byte before any data. EAGAIN or EINTR
      // leaves the op pending. A byte other than kAccepted completes it with ERROR_ACCESS_DENIED,
      // and end of stream or another error completes it with ERROR_BROKEN_PIPE.
      if (pipe->awaiting_reply) {
        char reply = 0;
        ssize_t got = recv(pipe->conn_fd, &reply, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got != 1 || reply != kAccepted) {
          pipe->Finish(kind, got == 1 ? ERROR_ACCESS_DENIED : ERROR_BROKEN_PIPE, 0);
          return;
        }
        pipe->awaiting_reply = false;
      }
      // After the verdict, the same call goes on to read data. Any bytes complete the read at
      // once, even fewer than size. End of stream or a hard error completes it with
      // ERROR_BROKEN_PIPE.
      ssize_t n = recv(pipe->conn_fd, buffer, size, MSG_DONTWAIT);
      if (n > 0) {
        pipe->Finish(kind, ERROR_SUCCESS, static_cast<DWORD>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipe->Finish(kind, ERROR_BROKEN_PIPE, 0);
      }
      return;
    }
    case Kind::kWrite:
      // Sends until the buffer is done, keeping progress in done across calls. For a 10-byte
      // write, a send of 6 followed by EAGAIN leaves done at 6 and the op pending; a later call
      // sends the last 4 and completes with 10. Any other failure completes with ERROR_NO_DATA and
      // the partial count.
      while (done < size) {
        ssize_t n = send(pipe->conn_fd, buffer + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<DWORD>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        pipe->Finish(kind, ERROR_NO_DATA, done);
        return;
      }
      pipe->Finish(kind, ERROR_SUCCESS, done);
      return;
  }
}

// Unregisters from the thread while this is still valid. Resetting the slot deletes this, so
// nothing may touch members afterwards.
void PipeOp::Discard() {
  RemoveIoLocked(thread, this);
  pipe->Slot(kind).reset();  // deletes this
}

// The pipe behind a handle, referenced; released by the destructor (under KernelLock()).
class PipeRef {
 public:
  // Must be built under KernelLock(). Every caller declares it after its lock_guard, so the
  // reference is released before the lock.
  explicit PipeRef(HANDLE handle)
      : pipe_(static_cast<PipeObject*>(RefObjectLocked(handle, &kPipeType))) {}
  ~PipeRef() {
    // The handle table keeps the object alive while a call runs on a live handle.
    if (pipe_ != nullptr) UnrefLocked(pipe_);
  }
  PipeRef(const PipeRef&) = delete;
  PipeRef& operator=(const PipeRef&) = delete;
  PipeObject* operator->() const { return pipe_; }
  explicit operator bool() const { return pipe_ != nullptr; }
  PipeObject* get() const { return pipe_; }

 private:
  PipeObject* pipe_;
};

// Common path of ReadFileEx and WriteFileEx. It checks the arguments and the connection, fills the
// slot for kind, registers the op with the calling thread and makes a first attempt. It returns
// true even when that attempt completed the op, because the completion still arrives as an APC.
bool StartDataOp(HANDLE handle, PipeOp::Kind kind, std::uint8_t* buffer, DWORD size,
                 OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (buffer == nullptr || size == 0 || overlapped == nullptr || routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ThreadContext* self = CurrentThreadContext();
  if (self == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::lock_guard<std::mutex> lock(KernelLock());
  PipeRef pipe(handle);
  if (!pipe) return false;
  // With no connection, a server that is still listening reports ERROR_PIPE_LISTENING; otherwise
  // the end is not connected.
  if (pipe->conn_fd < 0) {
    SetLastError(pipe->server && pipe->listen_fd >= 0 ? ERROR_PIPE_LISTENING
                                                      : ERROR_PIPE_NOT_CONNECTED);
    return false;
  }
  std::unique_ptr<PipeOp>& slot = pipe->Slot(kind);
  // A second op of the same kind is refused while one is pending.
  if (slot) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // STATUS_PENDING lets GetOverlappedResult report ERROR_IO_INCOMPLETE until Finish writes the
  // outcome.
  overlapped->Internal = STATUS_PENDING;
  overlapped->InternalHigh = 0;
  slot = std::make_unique<PipeOp>(kind, pipe.get(), self, overlapped, routine, buffer, size);
  AddIoLocked(self, slot.get());
  // As on Windows, what can be done at once is done now; the routine still waits for an
  // alertable wait of this thread.
  slot->Progress();
  return true;
}

}  // namespace

HANDLE CreateNamedPipe(const std::string& path, DWORD open_mode, DWORD pipe_mode,
                       DWORD max_instances, DWORD /*out_buffer_size*/, DWORD /*in_buffer_size*/,
                       DWORD /*default_timeout_ms*/) {
  // Only a duplex, overlapped, byte-mode pipe with a single instance is accepted. The buffer sizes
  // and the timeout are ignored.
  if (open_mode != (PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED) ||
      pipe_mode != (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT) || max_instances != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::optional<PipePaths> paths = ResolvePipe(path, true);
  if (!paths) return INVALID_HANDLE_VALUE;
  int lock_fd = open(paths->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (lock_fd < 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  // The exclusive lock marks the instance as served. EAGAIN means another handle holds it and is
  // reported as ERROR_PIPE_BUSY. Any other lock failure becomes ERROR_ACCESS_DENIED.
  if (!TryLockFile(lock_fd, true)) {
    SetLastError(errno == EAGAIN ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED);
    close(lock_fd);
    return INVALID_HANDLE_VALUE;
  }
  auto* pipe = new PipeObject(true, paths->socket_path);
  // Owned by the pipe from here on, so deleting the pipe closes the lock file.
  pipe->lock_fd = lock_fd;
  if (!pipe->StartListening()) {
    // The error from StartListening is read before the delete and set again after it.
    DWORD error = GetLastError();
    delete pipe;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return RegisterObject(pipe);
}

// Always returns false, and the outcome is in the last error. A client accepted at once gives
// ERROR_PIPE_CONNECTED, with the OVERLAPPED already marked successful. Otherwise a connect op is
// left pending with ERROR_IO_PENDING, and its completion signals hEvent instead of running a
// routine.
bool ConnectNamedPipe(HANDLE handle, OVERLAPPED* overlapped) {
  ThreadContext* self = CurrentThreadContext();
  if (self == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::lock_guard<std::mutex> lock(KernelLock());
  PipeRef pipe(handle);
  if (!pipe) return false;
  if (!pipe->server) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  if (overlapped == nullptr || pipe->connect_op) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (pipe->conn_fd >= 0) {
    SetLastError(ERROR_PIPE_CONNECTED);
    return false;
  }
  // Accepting a client closes the listener, so a ConnectNamedPipe that follows DisconnectNamedPipe
  // listens again here.
  if (pipe->listen_fd < 0 && !pipe->StartListening()) return false;
  if (pipe->TryAccept()) {
    overlapped->Internal = ERROR_SUCCESS;
    overlapped->InternalHigh = 0;
    SetLastError(ERROR_PIPE_CONNECTED);
    return false;
  }
  overlapped->Internal = STATUS_PENDING;
  overlapped->InternalHigh = 0;
  pipe->connect_op = std::make_unique<PipeOp>(PipeOp::Kind::kConnect, pipe.get(), self, overlapped,
                                              nullptr, nullptr, 0);
  AddIoLocked(self, pipe->connect_op.get());
  SetLastError(ERROR_IO_PENDING);
  return false;
}

bool DisconnectNamedPipe(HANDLE handle) {
  std::lock_guard<std::mutex> lock(KernelLock());
  PipeRef pipe(handle);
  if (!pipe) return false;
  if (!pipe->server) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  // Pending reads and writes are aborted, but a pending connect is kept. The listener is not
  // reopened until the next ConnectNamedPipe.
  pipe->CancelData(ERROR_OPERATION_ABORTED);
  pipe->DropConnection();
  return true;
}

// Probes instead of connecting, so it takes no instance. If nobody holds the lock, it returns
// ERROR_FILE_NOT_FOUND at once. A held lock with a socket path means the server is listening. A
// held lock without one means the server is serving another client, so it sleeps and retries until
// the deadline, or forever for NMPWAIT_WAIT_FOREVER.
bool WaitNamedPipe(const std::string& path, DWORD timeout_ms) {
  std::optional<PipePaths> paths = ResolvePipe(path, false);
  if (!paths) return false;
  using Clock = std::chrono::steady_clock;
  const DWORD wait_ms = timeout_ms == NMPWAIT_USE_DEFAULT_WAIT ? kDefaultWaitMs : timeout_ms;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    switch (ProbeInstance(paths->lock_path)) {
      case InstanceState::kNone:
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
      case InstanceState::kDenied:
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      case InstanceState::kPresent:
        break;
    }
    if (SocketPathExists(paths->socket_path)) return true;
    if (wait_ms != NMPWAIT_WAIT_FOREVER && Clock::now() >= deadline) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return false;
    }
    timespec step{0, kWaitPollStepNs};
    nanosleep(&step, nullptr);
  }
}

// Opens the client end of a pipe. Only read-write, unshared, open-existing overlapped access is
// accepted.
HANDLE CreateFile(const std::string& path, DWORD desired_access, DWORD share_mode,
                  DWORD creation_disposition, DWORD flags) {
  if (desired_access != (GENERIC_READ | GENERIC_WRITE) || share_mode != 0 ||
      creation_disposition != OPEN_EXISTING || flags != FILE_FLAG_OVERLAPPED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::optional<PipePaths> paths = ResolvePipe(path, false);
  if (!paths) return INVALID_HANDLE_VALUE;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  auto fail = [fd](DWORD error) {
    close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  sockaddr_un address = SocketAddress(paths->socket_path);
  // EAGAIN means the listener's queue is full. A missing or refusing socket is told apart by the
  // lock file: a held lock means a server between clients (busy), and no lock means no server.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) return fail(ERROR_ACCESS_DENIED);
    if (error == EAGAIN) return fail(ERROR_PIPE_BUSY);
    if (error == ENOENT || error == ECONNREFUSED) {
      const InstanceState state = ProbeInstance(paths->lock_path);
      if (state == InstanceState::kDenied) return fail(ERROR_ACCESS_DENIED);
      return fail(state == InstanceState::kPresent ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
    }
    SetLastErrorFromErrno(error);
    return fail(GetLastError());
  }
  // Nobody but the system, the driver's account and administrators may serve the name.
  if (!PeerAdmitted(fd)) {
    std::fprintf(stderr, "win32: pipe %s is served by a foreign user\n",
                 paths->socket_path.c_str());
    return fail(ERROR_ACCESS_DENIED);
  }
  auto* pipe = new PipeObject(false, paths->socket_path);
  pipe->conn_fd = fd;
  // The first read must consume the server's verdict byte before any data.
  pipe->awaiting_reply = true;
  return RegisterObject(pipe);
}

bool ReadFileEx(HANDLE pipe, void* buffer, DWORD size, OVERLAPPED* overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  return StartDataOp(pipe, PipeOp::Kind::kRead, static_cast<std::uint8_t*>(buffer), size,
                     overlapped, routine);
}

bool WriteFileEx(HANDLE pipe, const void* buffer, DWORD size, OVERLAPPED* overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  // The buffer is only read; the operation record keeps one pointer type for both directions.
  return StartDataOp(pipe, PipeOp::Kind::kWrite,
                     const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)), size,
                     overlapped, routine);
}

bool CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) {
  std::lock_guard<std::mutex> lock(KernelLock());
  PipeRef pipe(handle);
  if (!pipe) return false;
  bool found = false;
  for (PipeOp::Kind kind : {PipeOp::Kind::kRead, PipeOp::Kind::kWrite, PipeOp::Kind::kConnect}) {
    std::unique_ptr<PipeOp>& slot = pipe->Slot(kind);
    // A null overlapped cancels every pending op of the handle; otherwise only the op using that
    // OVERLAPPED is cancelled. A write reports the bytes it had sent so far.
    if (!slot || (overlapped != nullptr && slot->overlapped != overlapped)) continue;
    pipe->Finish(kind, ERROR_OPERATION_ABORTED, kind == PipeOp::Kind::kWrite ? slot->done : 0);
    found = true;
  }
  if (!found) SetLastError(ERROR_NOT_FOUND);
  return found;
}

bool GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* bytes, bool wait) {
  std::lock_guard<std::mutex> lock(KernelLock());
  PipeRef pipe(handle);
  if (!pipe) return false;
  // Waiting for completion is not supported, so a caller polls until the state is no longer
  // pending.
  if (overlapped == nullptr || wait) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (overlapped->Internal == STATUS_PENDING) {
    SetLastError(ERROR_IO_INCOMPLETE);
    return false;
  }
  // Once complete, Internal holds a win32 error code, so it is passed on as the last error.
  if (overlapped->Internal != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(overlapped->Internal));
    return false;
  }
  if (bytes != nullptr) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  return true;
}

}  // namespace win32
