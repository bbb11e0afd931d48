/*
 * Decides at construction whether this process is the primary instance by taking a lock file in a
 * private per-user folder. The primary then serves a local socket; a secondary connects to it.
 * Secondaries write length-prefixed frames through Send, reusing one link and counting the
 * acknowledgements owed. The primary parses frames in OnReadyRead, acknowledges each, then emits a
 * signal. A folder or lock that cannot be used makes the process primary, so the program still
 * starts.
 */
#include "platform/singleapp/single-application.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A frame: kind (1 byte), instance id and payload length (32-bit big-endian), payload. The
// primary answers every frame with one acknowledgement byte once it has emitted it.
constexpr quint8 kKindStarted = 1;
constexpr quint8 kKindMessage = 2;
constexpr char kAck = 0x06;
constexpr int kHeaderBytes = 9;
// Time after acceptance at which the primary aborts a peer socket (see OnNewConnection).
constexpr int kPeerIdleMs = 5000;

// Order: the explicit folder, a per-uid folder under XO_PLATFORM_ROOT, a fixed /run path for root,
// XDG_RUNTIME_DIR, then /tmp. E.g. uid 1000 with XDG_RUNTIME_DIR=/run/user/1000 gives
// /run/user/1000/xo/singleapp-1000.
QString RuntimeFolder() {
  const QString uid = QString::number(::getuid());
  const QByteArray explicit_dir = qgetenv("XO_SINGLEAPP_DIR");
  if (!explicit_dir.isEmpty()) return QString::fromLocal8Bit(explicit_dir);
  // The same root as the program's other cross-process objects.
  const QByteArray root = qgetenv("XO_PLATFORM_ROOT");
  if (!root.isEmpty()) return QString::fromLocal8Bit(root) + "/singleapp-" + uid;
  if (::getuid() == 0) return "/run/xo/singleapp-0";
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QString::fromLocal8Bit(runtime) + "/xo/singleapp-" + uid;
  return "/tmp/xo-" + uid + "/singleapp-" + uid;
}

// Makes folder (and its parents) and checks that it is ours and private.
bool PrepareFolder(const QString& folder) {
  if (!QDir().mkpath(folder)) return false;
  const QByteArray path = QFile::encodeName(folder);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
  // check.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::getuid()) return false;
  // Group and other permission bits are removed, e.g. mode 0755 becomes 0700; a folder already at
  // 0700 is left untouched.
  if ((st.st_mode & 0077) != 0 && ::chmod(path.constData(), 0700) != 0) return false;
  return true;
}

QString KeyName() {
  QString key = QCoreApplication::applicationName();
  // Characters outside the set become underscores so the name fits in file names; e.g. "My App"
  // gives "My_App".
  key.replace(QRegExp("[^A-Za-z0-9_.-]"), "_");
  return key.isEmpty() ? QString("app") : key;
}

bool PeerIsSameUser(QLocalSocket* socket) {
  ucred cred{};
  socklen_t length = sizeof cred;
  const int fd = static_cast<int>(socket->socketDescriptor());
  // SO_PEERCRED gives the credentials of the connecting process; a failed query counts as another
  // user.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

SingleApplication::SingleApplication(int& argc, char* argv[], bool allow_secondary,
                                     Options options, int timeout_ms)
    : QApplication(argc, argv), options_(options) {
  folder_ = RuntimeFolder();
  if (!PrepareFolder(folder_)) {
    std::fprintf(stderr, "singleapp: runtime folder %s unusable: %s; running as primary\n",
                 qPrintable(folder_), std::strerror(errno));
    primary_ = true;
    return;
  }
  const QString key = KeyName();
  socket_path_ = folder_ + "/" + key + ".sock";
  lock_ = std::make_unique<QLockFile>(folder_ + "/" + key + ".lock");
  // Only a dead holder makes the lock stale, never its age.
  lock_->setStaleLockTime(0);
  // tryLock(0) returns at once; LockFailedError below means another live process holds the lock.
  if (lock_->tryLock(0)) {
    primary_ = true;
    StartPrimary();
    return;
  }
  if (lock_->error() != QLockFile::LockFailedError) {
    std::fprintf(stderr, "singleapp: cannot use lock %s (error %d); running as primary\n",
                 qPrintable(folder_), static_cast<int>(lock_->error()));
    primary_ = true;
    return;
  }
  primary_ = false;
  // The process id lets the primary tell which secondary sent each message.
  instance_id_ = static_cast<quint32>(::getpid());
  if (options_.testFlag(SecondaryNotification)) {
    // Not waited for; Send leaves it counted in pending_acks_, so a later sendMessage also waits
    // for its acknowledgement.
    Send(kKindStarted, QByteArray(), timeout_ms, /*wait_for_ack=*/false);
  }
  if (!allow_secondary) ::exit(0);
}

SingleApplication::~SingleApplication() {
  if (server_ != nullptr) {
    server_->close();  // removes the socket file
  }
  lock_.reset();  // unlocks and removes the lock file when held
}

void SingleApplication::StartPrimary() {
  server_ = new QLocalServer(this);
  // UserAccessOption restricts the socket file to its owning user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(socket_path_);  // left by a crashed primary
  if (!server_->listen(socket_path_)) {
    std::fprintf(stderr, "singleapp: cannot listen on %s: %s\n", qPrintable(socket_path_),
                 qPrintable(server_->errorString()));
    return;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleApplication::OnNewConnection);
}

void SingleApplication::OnNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!PeerIsSameUser(socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // A peer that never completes its frame is dropped.
    QTimer::singleShot(kPeerIdleMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    // Bytes may be buffered before the readyRead connection exists, so they are handled now.
    if (socket->bytesAvailable() > 0) OnReadyRead(socket);
  }
}

void SingleApplication::OnReadyRead(QLocalSocket* socket) {
  // The header is peeked first so a partial frame stays buffered until the rest arrives; e.g. a
  // 5-byte payload needs 14 bytes available.
  while (socket->bytesAvailable() >= kHeaderBytes) {
    const QByteArray header = socket->peek(kHeaderBytes);
    const auto* bytes = reinterpret_cast<const uchar*>(header.constData());
    const quint8 kind = bytes[0];
    const quint32 id = qFromBigEndian<quint32>(bytes + 1);
    const quint32 length = qFromBigEndian<quint32>(bytes + 5);
    // Checked on the header alone, before the payload arrives, so an oversized length is refused
    // without buffering it.
    if ((kind != kKindStarted && kind != kKindMessage) || length > kMaxMessageBytes) {
      socket->abort();
      return;
    }
    if (socket->bytesAvailable() < kHeaderBytes + static_cast<qint64>(length)) return;
    socket->read(kHeaderBytes);
    const QByteArray message = socket->read(length);
    // The acknowledgement goes out before the signal, so the sender is released even if a handler
    // blocks.
    socket->write(&kAck, 1);
    socket->flush();
    // Emitted last: a handler may run a nested event loop (a dialog) in which this socket goes.
    QPointer<QLocalSocket> guard(socket);
    if (kind == kKindStarted) {
      Q_EMIT instanceStarted();
    } else {
      Q_EMIT receivedMessage(id, message);
    }
    // The socket was deleted during the handler, so the loop must not touch it again.
    if (guard.isNull()) return;
  }
}

bool SingleApplication::sendMessage(const QByteArray& message, int timeout_ms) {
  // A secondary refuses a message over the size the primary would reject anyway.
  if (primary_ || message.size() > kMaxMessageBytes) return false;
  return Send(kKindMessage, message, timeout_ms, /*wait_for_ack=*/true);
}

bool SingleApplication::Send(quint8 kind, const QByteArray& message, int timeout_ms,
                             bool wait_for_ack) {
  if (socket_path_.isEmpty()) return false;
  // A negative timeout means no waiting: the deadline is already due.
  QDeadlineTimer deadline(timeout_ms < 0 ? 0 : timeout_ms);
  // The link is reused while connected; a new one resets the owed acknowledgements, since frames
  // sent on a dead link can no longer be answered.
  if (!link_ || link_->state() != QLocalSocket::ConnectedState) {
    link_ = std::make_unique<QLocalSocket>();
    pending_acks_ = 0;
    // The primary may hold the lock a moment before it listens: try until the deadline.
    for (;;) {
      link_->connectToServer(socket_path_);
      if (link_->waitForConnected(static_cast<int>(deadline.remainingTime()))) break;
      if (deadline.hasExpired()) return false;
      // Sleeps at most 20 ms between attempts, less when the deadline is nearer.
      QThread::msleep(static_cast<unsigned long>(qMin<qint64>(20, deadline.remainingTime())));
      if (deadline.hasExpired()) return false;
    }
  }
  QByteArray frame(kHeaderBytes, '\0');
  auto* bytes = reinterpret_cast<uchar*>(frame.data());
  bytes[0] = kind;
  qToBigEndian<quint32>(instance_id_, bytes + 1);
  // Example: a 5-byte message from pid 4242 gives the header bytes 02, 00 00 10 92, 00 00 00 05.
  qToBigEndian<quint32>(static_cast<quint32>(message.size()), bytes + 5);
  frame.append(message);
  link_->write(frame);
  ++pending_acks_;
  while (link_->bytesToWrite() > 0) {
    if (deadline.hasExpired() ||
        !link_->waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
      return false;
    }
  }
  if (!wait_for_ack) return true;
  // Acknowledgements of earlier frames sent without waiting are consumed here too; any byte other
  // than kAck fails the send.
  while (pending_acks_ > 0) {
    char ack = 0;
    while (pending_acks_ > 0 && link_->read(&ack, 1) == 1) {
      if (ack != kAck) return false;
      --pending_acks_;
    }
    if (pending_acks_ == 0) break;
    if (deadline.hasExpired() ||
        !link_->waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      return false;
    }
  }
  return true;
}
