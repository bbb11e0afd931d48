/*
 * Implements the bridge's parts. AppInfo and ValueStore are keyed maps, each guarded by its own
 * mutex. SignalBus keeps numbered subscriptions and delivers raised signals through
 * Interface::post. Clock formats local times, and StringUtil holds the text transforms. Interface
 * owns all of these and routes command calls to the handler registered under a target name.
 * Handlers, callbacks and the poster are always copied out as shared pointers under a lock and run
 * after it is released, so running code may subscribe, register or unregister without deadlock.
 */
#include "platform/kx/interface.h"

#include <openssl/evp.h>

#include <ctime>

#include "platform/kx/log.h"

// Null until InitBridge stores the interface; the XO_LOG* macros test it before logging.
kx::Interface* CD = nullptr;

namespace kx {

// ---- AppInfo ----

void AppInfo::setVersion(const std::string& version) {
  // Every accessor locks because facts may be set on one thread and read on another; getters
  // return copies, never references into the guarded fields.
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = version;
}
void AppInfo::setProductName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  product_name_ = name;
}
void AppInfo::setBuildDate(const std::string& date) {
  std::lock_guard<std::mutex> lock(mutex_);
  build_date_ = date;
}
void AppInfo::setWebHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  web_host_ = host;
}
std::string AppInfo::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}
std::string AppInfo::productName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return product_name_;
}
std::string AppInfo::buildDate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return build_date_;
}
std::string AppInfo::webHost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return web_host_;
}

// flags is ignored; setting an existing key replaces its value.
void AppInfo::set(const std::string& key, const Value& value, int /*flags*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

// def is returned only for a missing key; a stored null Value comes back as stored.
Value AppInfo::get(const std::string& key, const Value& def, int /*flags*/) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  return it == values_.end() ? def : it->second;
}

// ---- ValueStore ----

Value ValueStore::get(const std::string& key, const Value& def) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  return it == values_.end() ? def : it->second;
}

void ValueStore::set(const std::string& key, const Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

// ---- SignalBus ----

SignalBus::SignalBus(Interface* owner) : owner_(owner) {}

// previous_id is erased before a new id is issued, so a replaced subscription gets a fresh id and
// its old id stops matching. An unknown or non-positive previous_id is ignored. Ids count up from
// 1.
int SignalBus::subscribe(const std::string& signal, SignalHandler handler, int previous_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previous_id > 0) subscriptions_.erase(previous_id);
  const int id = next_id_++;
  subscriptions_[id] = Subscription{signal, std::make_shared<SignalHandler>(std::move(handler))};
  return id;
}

void SignalBus::unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing is enough: queued deliveries look the id up again and skip it.
  subscriptions_.erase(id);
}

int SignalBus::raise(const std::string& signal, const Value& data, ReplyFunction reply) {
  // Matching ids are gathered under the lock and posted after release. With no poster, post runs
  // the handler at once on this thread, and the handler may call back into the bus.
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, subscription] : subscriptions_) {
      if (subscription.signal == signal) ids.push_back(id);
    }
  }
  for (const int id : ids) {
    // Looked up again where the handler runs, so that an unsubscribe that happened in between
    // (on the poster's thread) is honoured.
    owner_->post([this, id, data, reply] {
      std::shared_ptr<SignalHandler> handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = subscriptions_.find(id);
        // Unsubscribed after raise: this delivery is dropped.
        if (it == subscriptions_.end()) return;
        // The shared pointer keeps the handler alive while it runs, even if it is unsubscribed or
        // replaced meanwhile.
        handler = it->second.handler;
      }
      (*handler)(data, reply ? reply : ReplyFunction([](const Value&) {}));
    });
  }
  // Counts subscribers at raise time; some may unsubscribe before their delivery runs.
  return static_cast<int>(ids.size());
}

// ---- Clock ----

std::string Clock::format(const char* pattern) const {
  return format(pattern, static_cast<int64_t>(std::time(nullptr)));
}

std::string Clock::format(const char* pattern, int64_t epoch_seconds) {
  if (pattern == nullptr) return std::string();
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  // localtime_r uses the process time zone without shared static state; a time it cannot convert
  // gives an empty string.
  if (localtime_r(&t, &local) == nullptr) return std::string();
  char buffer[256];
  // strftime returns 0 when the result does not fit in 255 characters plus NUL, so an over-long
  // result comes back empty rather than cut.
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, n);
}

// ---- StringUtil ----

std::string StringUtil::transformText(const std::string& text) {
  static constexpr char kPrefix[] = "b64:";
  // rfind at position 0 only tests whether text starts with the prefix.
  if (text.rfind(kPrefix, 0) != 0) return text;
  const std::string encoded = text.substr(sizeof kPrefix - 1);
  // Base64 comes in groups of four characters; any other length is returned unchanged, as is input
  // that EVP_DecodeBlock rejects.
  if (encoded.size() % 4 != 0) return text;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0) return text;
  std::size_t length = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!encoded.empty() && encoded.back() == '=') --length;
  // Each trailing '=' removes one counted byte: 8 characters give a 6-byte buffer, kept as 5 bytes
  // with one '=' and 4 bytes with "==".
  if (encoded.size() > 1 && encoded[encoded.size() - 2] == '=') --length;
  decoded.resize(length);
  return decoded;
}

std::string StringUtil::transformName(const std::string& name) {
  constexpr std::size_t kMaxLabel = 63;
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL are dropped; bytes from 0x80 up pass, so multi-byte UTF-8
    // characters stay whole.
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  if (out.size() > kMaxLabel) {
    std::size_t cut = kMaxLabel;
    // Step back over continuation bytes so a character is never split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // out[63] is the first byte past the limit. If it is a continuation byte, the cut moves back
    // to its character's start: a 2-byte character at bytes 62-63 is cut at 62, leaving 62 bytes.
    out.resize(cut);
  }
  // An empty name, or one made only of control characters, gets the fixed fallback.
  if (out.empty()) out = "XoExtendScreen";
  return out;
}

std::string StringUtil::transformPassword(const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // On failure the result is empty instead of a 64-character hash.
  if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two lower-case hex digits, high nibble first: 0x3c gives "3c".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// ---- Interface ----

Interface::Interface(const std::string& config_path, const std::string& log_dir)
    : appInfo(new AppInfo),
      logger(new Logger(log_dir)),
      config(new Config(config_path, logger)),
      valueStore(new ValueStore),
      signalBus(new SignalBus(this)),
      clock(new Clock),
      stringUtil(new StringUtil),
      app_info_(appInfo),
      logger_(logger),
      config_(config),
      value_store_(valueStore),
      signal_bus_(signalBus),
      clock_(clock),
      string_util_(stringUtil) {}

// The unique_ptr members are destroyed in reverse order of declaration, string_util_ first and
// app_info_ last, so config_ is released before the logger it was given.
Interface::~Interface() = default;

Value Interface::call(const std::string& target, int command, const Value& value,
                      ReplyFunction callback) {
  // The handler is copied out under the lock and called after release, so it may register or
  // unregister targets, even its own, while running.
  std::shared_ptr<CommandHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = targets_.find(target);
    if (it != targets_.end()) handler = it->second;
  }
  if (!handler) {
    XO_LOGW("call to unknown target %s (command %d)", target.c_str(), command);
    return Value();
  }
  ReplyFunction reply;
  if (callback) {
    // The callback is shared so that each reply, which may come many times and from any thread,
    // posts its own copy of the answer.
    auto shared = std::make_shared<ReplyFunction>(std::move(callback));
    reply = [this, shared](const Value& answer) { post([shared, answer] { (*shared)(answer); }); };
  } else {
    // Without a callback, the handler still gets a callable reply, which discards answers.
    reply = [](const Value&) {};
  }
  // The handler's return value is the immediate result, separate from any replies.
  return (*handler)(command, value, reply);
}

void Interface::registerTarget(const std::string& target, CommandHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an existing handler of the same name; calls already running keep the old one through
  // their shared pointer.
  targets_[target] = std::make_shared<CommandHandler>(std::move(handler));
}

void Interface::unregisterTarget(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.erase(target);
}

bool Interface::hasTarget(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_.count(target) != 0;
}

void Interface::setPoster(Poster poster) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty function clears the poster, so later callbacks run on the calling thread.
  poster_ = poster ? std::make_shared<Poster>(std::move(poster)) : nullptr;
}

void Interface::post(std::function<void()> task) {
  std::shared_ptr<Poster> poster;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy lets setPoster replace the poster meanwhile. The poster is called outside the lock,
    // so a task that calls post or setPoster does not deadlock.
    poster = poster_;
  }
  if (poster) {
    (*poster)(std::move(task));
  } else {
    task();
  }
}

}  // namespace kx
