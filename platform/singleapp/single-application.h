// SingleApplication: a QApplication of which one primary instance runs per user and program.
//
// The first instance takes a lock file in a per-user runtime folder and listens on a local
// socket beside it; a later instance finds the lock held, is secondary, and can hand the primary
// a message with sendMessage. The primary emits receivedMessage on its GUI thread. A lock left by
// a crashed primary is recognised as stale (its process is gone) and taken over.
//
// Folder: $XO_SINGLEAPP_DIR, else <root>/singleapp-<uid> with the platform root
// ($XO_PLATFORM_ROOT, else /run/xo for root, else $XDG_RUNTIME_DIR/xo, else /tmp/xo-<uid>); made
// with mode 0700 and refused when another user owns it. Connections from other users are
// refused too. The lock's holder is recognised by its process id and program name, so a lock
// left by a crashed instance is taken over.
//
// Threads: everything runs on the GUI thread; sendMessage blocks it for at most its timeout.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

class SingleApplication : public QApplication {
  Q_OBJECT

 public:
  // The kit's option flags; instances are always scoped to the user here, so User and System
  // only name the scope the caller asks for.
  enum Mode {
    User = 1 << 0,
    System = 1 << 1,
    SecondaryNotification = 1 << 2,
  };
  Q_DECLARE_FLAGS(Options, Mode)

  // allow_secondary false: a secondary instance exits at once with status 0 (after notifying the
  // primary when SecondaryNotification is set). timeout_ms bounds the start-up handshake.
  SingleApplication(int& argc, char* argv[], bool allow_secondary = false,
                    Options options = Mode::User, int timeout_ms = 1000);
  ~SingleApplication() override;
  SingleApplication(const SingleApplication&) = delete;
  SingleApplication& operator=(const SingleApplication&) = delete;

  bool isPrimary() const { return primary_; }
  bool isSecondary() const { return !primary_; }
  // 0 in the primary; the process id of a secondary.
  quint32 instanceId() const { return instance_id_; }
  // Delivers message to the primary, waiting at most timeout_ms (connection, write and the
  // primary's acknowledgement). False in the primary and on failure. At most kMaxMessageBytes.
  bool sendMessage(const QByteArray& message, int timeout_ms = 100);
  // The folder of the lock and the socket.
  QString runtimeFolder() const { return folder_; }

  static constexpr int kMaxMessageBytes = 64 * 1024;

 Q_SIGNALS:
  void instanceStarted();
  void receivedMessage(quint32 instance_id, QByteArray message);

 private:
  void StartPrimary();
  void OnNewConnection();
  void OnReadyRead(QLocalSocket* socket);
  // Writes one frame to the primary over the link (made on first use) and, with wait_for_ack,
  // waits for the acknowledgements of every frame sent so far, all within timeout_ms.
  bool Send(quint8 kind, const QByteArray& message, int timeout_ms, bool wait_for_ack);

  Options options_;
  bool primary_ = false;
  quint32 instance_id_ = 0;
  QString folder_;
  QString socket_path_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;  // child of this object (primary)
  // Secondary: one connection to the primary for the start notice and the messages, so the
  // notice costs no wait of its own.
  std::unique_ptr<QLocalSocket> link_;
  int pending_acks_ = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SingleApplication::Options)
