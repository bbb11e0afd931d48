// The bridge library: one process-wide kx::Interface, reached through the global CD between
// kx::InitBridge and kx::UninitBridge, with the program's application information, persistent
// configuration store, run-time value store, logger, clock, text helpers, signal bus and the
// command calls into loaded service modules.
//
// Threads: every part may be called from any thread; each guards its own state with its own
// mutex and never calls out (handlers, callbacks) while holding it. CD itself is written only by
// InitBridge/UninitBridge on the main thread, before worker threads start and after they end.
//
// Callbacks of command calls and signal handlers run on the thread that the module reports on,
// unless a poster is installed with Interface::setPoster: then they are handed to it (the Qt
// program installs one that queues them to the GUI thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kx/value.h"

class QString;

namespace kx {

class Interface;

// Application information: fixed program facts and keyed values (also the account's).
class AppInfo final {
 public:
  AppInfo() = default;
  AppInfo(const AppInfo&) = delete;
  AppInfo& operator=(const AppInfo&) = delete;

  void setVersion(const std::string& version);
  void setProductName(const std::string& name);
  void setBuildDate(const std::string& date);
  void setWebHost(const std::string& host);
  std::string version() const;
  std::string productName() const;
  std::string buildDate() const;
  std::string webHost() const;

  // flags is reserved and must be 0.
  void set(const std::string& key, const Value& value, int flags = 0);
  Value get(const std::string& key, const Value& def = Value(), int flags = 0) const;

 private:
  mutable std::mutex mutex_;
  std::string version_;
  std::string product_name_;
  std::string build_date_;
  std::string web_host_;
  std::map<std::string, Value> values_;
};

// Log levels of Logger::log.
constexpr int kLogError = 2;
constexpr int kLogWarning = 3;
constexpr int kLogInfo = 4;
constexpr int kLogDebug = 5;

// Writes whole printf-formatted lines to a file in logDir() and to standard error. Lines of a
// level above the file/stderr limit are dropped (XO_LOG_LEVEL, XO_LOG_STDERR_LEVEL: 2..5).
class Logger final {
 public:
  // log_dir may be empty: then only standard error is written.
  explicit Logger(std::string log_dir);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(int level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // The folder of the log file (absolute; may not exist when it could not be made).
  std::string logDir() const { return log_dir_; }
  std::string logFile() const;

 private:
  void Write(int level, const std::string& line);

  const std::string log_dir_;
  int file_level_;
  int stderr_level_;
  std::mutex mutex_;  // guards the file descriptor and the rotation
  int fd_ = -1;
  uint64_t file_bytes_ = 0;
};

// The persistent store of text keys and text values. set() updates memory at once; the file is
// written by flush() and by kx::UninitBridge, atomically (temporary file, fsync, rename), with
// mode 0600, so a crash leaves either the old or the new file, never a mixture.
class Config final {
 public:
  // file_path: the store's file; its folder is created (0700) when missing. The store's own
  // warnings (a file it could not read or write) go through `logger`, or to standard error when
  // it is null: the store is loaded before the bridge is published, when CD cannot log yet.
  explicit Config(std::string file_path, Logger* logger = nullptr);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool set(const std::string& key, const std::string& value);
  // The value, or "" with *found false when the key is missing. found may be null.
  std::string get(const std::string& key, bool* found = nullptr) const;
  bool remove(const std::string& key);
  // The C text of a string returned by get(); copy it before the string is gone.
  static const char* cstr(const std::string& text) { return text.c_str(); }
  // Writes the file when anything changed since the last write. False when writing failed (the
  // values stay in memory and the next flush tries again).
  bool flush();
  std::string filePath() const { return file_path_; }

  // The program's typed accessors. Booleans are stored as "1" and "0".
  bool getBool(const char* key, bool def, bool write_default);
  bool setBool(const char* key, bool value);
  // Missing: the default is stored and returned.
  std::string getString(const char* key, const char* def);
  bool setString(const char* key, const char* value);
  bool setString(const char* key, const std::string& value);
  // Defined in platform/kx/config-qt.h (the Qt-using header), stored as UTF-8.
  bool setString(const char* key, const QString& value);

 private:
  void Load();
  bool WriteFile(const std::map<std::string, std::string>& values);

  Logger& Log();

  const std::string file_path_;
  Logger* const logger_;
  mutable std::mutex mutex_;  // guards values_ and the generations
  std::mutex write_mutex_;    // serialises file writes; taken before mutex_
  std::map<std::string, std::string> values_;
  uint64_t generation_ = 0;  // bumped by every change
  uint64_t written_generation_ = 0;
};

// Values that live for the run only.
class ValueStore final {
 public:
  ValueStore() = default;
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  Value get(const std::string& key, const Value& def = Value()) const;
  void set(const std::string& key, const Value& value);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
};

using ReplyFunction = std::function<void(const Value& reply)>;
using SignalHandler = std::function<void(const Value& data, const ReplyFunction& reply)>;

// Named signals raised by modules, delivered to subscribers.
class SignalBus final {
 public:
  explicit SignalBus(Interface* owner);
  SignalBus(const SignalBus&) = delete;
  SignalBus& operator=(const SignalBus&) = delete;

  // Subscribes handler to signal. previous_id: -1 for a new subscription, or an id this bus
  // returned, whose subscription is replaced. Returns the subscription id (>= 1).
  int subscribe(const std::string& signal, SignalHandler handler, int previous_id = -1);
  // After this returns on the poster's thread, the handler never runs again.
  void unsubscribe(int id);
  // Delivers data to every current subscriber of signal; reply may be empty. Returns how many
  // subscribers were found.
  int raise(const std::string& signal, const Value& data, ReplyFunction reply = nullptr);

 private:
  struct Subscription {
    std::string signal;
    std::shared_ptr<SignalHandler> handler;
  };
  Interface* const owner_;
  mutable std::mutex mutex_;
  int next_id_ = 1;
  std::map<int, Subscription> subscriptions_;
};

class Clock final {
 public:
  // Local time now in strftime form, e.g. format("%m%d-%H:%M:%S") -> "0307-09:05:03".
  std::string format(const char* pattern) const;
  // The same for a given time (seconds since the epoch).
  static std::string format(const char* pattern, int64_t epoch_seconds);
};

class StringUtil final {
 public:
  // Web configuration texts: "b64:" followed by base64 is decoded; any other text comes back
  // unchanged.
  static std::string transformText(const std::string& text);
  // A DNS-SD instance name: control characters dropped, cut to 63 bytes on a UTF-8 character
  // boundary; empty input gives "XoExtendScreen".
  static std::string transformName(const std::string& name);
  // The form in which a password travels to the service module and is remembered: the lower-case
  // hex SHA-256 of its UTF-8 bytes, so the clear password is never stored.
  static std::string transformPassword(const std::string& password);
};

// A module's handler of command calls for one target. It may call callback on any thread, any
// number of times, now or later; its result is the call's immediate result.
using CommandHandler =
    std::function<Value(int command, const Value& value, const ReplyFunction& callback)>;

class Interface final {
 public:
  // config_path: the configuration store's file; log_dir: the logger's folder.
  Interface(const std::string& config_path, const std::string& log_dir);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  AppInfo* const appInfo;
  Logger* const logger;
  Config* const config;
  ValueStore* const valueStore;
  SignalBus* const signalBus;
  Clock* const clock;
  StringUtil* const stringUtil;

  // Sends command with value to the module that registered target. Replies reach callback
  // (through the poster when one is installed); an unknown target gives a null result and no
  // reply.
  Value call(const std::string& target, int command, const Value& value,
             ReplyFunction callback = nullptr);

  // Modules register their target names when they start; the last registration of a name wins.
  void registerTarget(const std::string& target, CommandHandler handler);
  void unregisterTarget(const std::string& target);
  bool hasTarget(const std::string& target) const;

  // Runs (or queues) a task where callbacks must run. Empty: callbacks run on the calling thread.
  using Poster = std::function<void(std::function<void()> task)>;
  void setPoster(Poster poster);
  // Hands task to the poster, or runs it at once when none is installed.
  void post(std::function<void()> task);

 private:
  std::unique_ptr<AppInfo> app_info_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<ValueStore> value_store_;
  std::unique_ptr<SignalBus> signal_bus_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<StringUtil> string_util_;

  mutable std::mutex mutex_;  // guards targets_ and poster_
  std::map<std::string, std::shared_ptr<CommandHandler>> targets_;
  std::shared_ptr<Poster> poster_;
};

// Initialises the bridge library: the configuration store in the user's configuration folder
// ($XO_CONFIG_DIR, else $XDG_CONFIG_HOME/XoExtendScreen, else ~/.config/XoExtendScreen) and the
// log folder ($XO_DATA_DIR/log, else $XDG_DATA_HOME/XoExtendScreen/log, else
// ~/.local/share/XoExtendScreen/log). False when already initialised.
bool InitBridge(int argc, char** argv);
// Stops the loaded modules, flushes the configuration store and releases everything; CD becomes
// null. Safe to call when not initialised.
void UninitBridge();

// Loads service modules from the program's own folder only (the folder of /proc/self/exe): a
// name such as "kxportal_vs.dll" maps to the file "kxportal_vs.so" there. Names with a path
// separator are refused. Each module must export kx_module_start (see module.h). required:
// failures are logged as errors rather than warnings. True when every module loaded and started.
bool LoadModules(const char* const* names, int count, bool required);
// The same from a given folder (tests, tools).
bool LoadModulesFrom(const std::string& folder, const char* const* names, int count, bool required);

// The folder of the running program's executable ("" when unknown).
std::string ProgramFolder();
// The configuration folder and log folder InitBridge uses.
std::string DefaultConfigFolder();
std::string DefaultLogFolder();

}  // namespace kx

// The bridge library's global interface object; null outside InitBridge..UninitBridge.
extern kx::Interface* CD;
