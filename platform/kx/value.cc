/*
 * Implements kx::Value's constructors, text form and conversions. A value keeps a type tag, an
 * optional text, a numeric union and, for maps, an owned ValueMap; copies deep-copy the map and
 * moves leave the source null. write() produces a tagged text for each base type, and read()
 * parses the same forms back, recursing through JSON for maps, so a map's entries round-trip
 * through their own text forms. The to*() conversions switch on the tag and fall back to parsing
 * the text, returning the caller's default when neither applies.
 */
#include "platform/kx/value.h"

#include <json/json.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace kx {
namespace {

constexpr char kVariantPrefix[] = "<variant>";
constexpr char kNullText[] = "<null>";

// Accepts only a whole base-10 number: "12a" and "" fail, and ERANGE from strtoll rejects values
// outside long long. strtoll does accept leading whitespace.
bool ParseInt64(const std::string& text, long long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// Follows the same rules as ParseInt64; an overflowing text such as "1e999" sets ERANGE and fails.
bool ParseDouble(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

std::string FormatDouble(double v) {
  std::ostringstream out;
  // 17 significant digits are enough for every double to read back to the same value through
  // ParseDouble.
  out.precision(17);
  out << v;
  return out.str();
}

}  // namespace

Value::Value() = default;
Value::Value(void* pointer) : type_(kPointer) { numbers_.pointer = pointer; }
Value::Value(const void* pointer) : type_(kPointer) {
  numbers_.pointer = const_cast<void*>(pointer);
}
Value::Value(std::nullptr_t) : type_(kPointer) { numbers_.pointer = nullptr; }
// An int keeps the kInt tag but is stored in the 64-bit slot, so the to*() conversions treat kInt
// and kInt64 alike.
Value::Value(int number) : type_(kInt) { numbers_.i64 = number; }
Value::Value(bool flag) : type_(kBool) { numbers_.flag = flag; }
Value::Value(long long number) : type_(kInt64) { numbers_.i64 = number; }
Value::Value(long number) : type_(kInt64) { numbers_.i64 = number; }
// An unsigned int can exceed INT32_MAX, so it takes kInt64: 4000000000 writes as
// "[int64]4000000000".
Value::Value(unsigned int number) : type_(kInt64) { numbers_.i64 = number; }
Value::Value(double number) : type_(kDouble) { numbers_.f64 = number; }
Value::Value(const char* text) : type_(kString), has_text_(true) {
  if (text != nullptr) text_ = text;
}
Value::Value(const std::string& text) : type_(kString), has_text_(true) {
  // set_text stops at the first embedded NUL, so a string holding a, b, NUL, c, d becomes "ab".
  set_text(text.data(), text.size());
}
Value::Value(const ValueMap& map) : type_(kMap), map_(std::make_unique<ValueMap>(map)) {}

Value::Value(const Value& other)
    : type_(other.type_),
      has_text_(other.has_text_),
      text_(other.text_),
      numbers_(other.numbers_),
      map_(other.map_ ? std::make_unique<ValueMap>(*other.map_) : nullptr) {}

Value::Value(Value&& other) noexcept
    : type_(other.type_),
      has_text_(other.has_text_),
      text_(std::move(other.text_)),
      numbers_(other.numbers_),
      map_(std::move(other.map_)) {
  // clear() leaves the source as a null value with no text, rather than in whatever state the
  // moved members had.
  other.clear();
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  type_ = other.type_;
  has_text_ = other.has_text_;
  text_ = other.text_;
  numbers_ = other.numbers_;
  // The map is deep-copied, so each Value owns its own ValueMap.
  map_ = other.map_ ? std::make_unique<ValueMap>(*other.map_) : nullptr;
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  type_ = other.type_;
  has_text_ = other.has_text_;
  text_ = std::move(other.text_);
  numbers_ = other.numbers_;
  map_ = std::move(other.map_);
  other.clear();
  return *this;
}

Value::~Value() = default;

void Value::clear() {
  type_ = kNull;
  has_text_ = false;
  text_.clear();
  numbers_ = Numbers{};
  map_.reset();
}

void Value::fast_set(std::size_t capacity, const char* format, ...) {
  has_text_ = true;
  text_.clear();
  if (capacity == 0 || format == nullptr) return;
  std::vector<char> buffer(capacity);
  va_list args;
  va_start(args, format);
  // With capacity 4 and "%d" applied to 12345, n is 5 but the buffer holds "123"; that is why
  // strlen, not n, gives the stored length.
  const int n = std::vsnprintf(buffer.data(), capacity, format, args);
  va_end(args);
  // An error or an empty result leaves the text empty but has_text_ set.
  if (n <= 0) return;
  text_.assign(buffer.data(), std::strlen(buffer.data()));
}

void Value::fast_set(const char* text) {
  clear();
  type_ = kString;
  has_text_ = true;
  if (text != nullptr) text_ = text;
}

void Value::set_text(const char* bytes, std::size_t length) {
  has_text_ = true;
  text_.clear();
  if (bytes == nullptr) return;
  // The length is cut at the first NUL inside the given bytes, keeping only what comes before it.
  const void* nul = std::memchr(bytes, '\0', length);
  if (nul != nullptr) length = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
  text_.assign(bytes, length);
}

std::string Value::write() const {
  switch (type_) {
    // A null tag that carries text writes as a string form, so it reads back as kString.
    case kNull:
      return has_text_ ? "[str:" + std::to_string(text_.size()) + "]" + text_ : kNullText;
    case kBool:
      return numbers_.flag ? "[bool]1" : "[bool]0";
    case kInt:
      return "[int]" + std::to_string(numbers_.i64);
    case kInt64:
      return "[int64]" + std::to_string(numbers_.i64);
    case kDouble:
      return "[double]" + FormatDouble(numbers_.f64);
    case kPointer: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "[ptr]0x%" PRIxPTR,
                    reinterpret_cast<uintptr_t>(numbers_.pointer));
      return buffer;
    }
    // Each entry becomes a JSON string member holding that entry's own text form, so nested maps
    // recurse through write().
    case kMap: {
      Json::Value object(Json::objectValue);
      if (map_) {
        for (const auto& [key, entry] : *map_) object[key] = entry.write();
      }
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "";
      // Texts are bytes: written as they are, a text that is not valid UTF-8 reads back unchanged
      // instead of being replaced while it is escaped.
      builder["emitUTF8"] = true;
      return "[map]" + Json::writeString(builder, object);
    }
    // kString has no case of its own and lands here too: "hello" gives "[str:5]hello".
    default:
      // A subclass's value seen through the base (a copy): its text is what it carries.
      return "[str:" + std::to_string(text_.size()) + "]" + text_;
  }
}

bool Value::read(const char* text) {
  // Cleared first so that every failing return leaves a null value.
  clear();
  if (text == nullptr) return false;
  const std::string all(text);
  if (all.rfind(kVariantPrefix, 0) == 0) {
    // Everything after the prefix becomes a kString, with no length check.
    fast_set(text + std::strlen(kVariantPrefix));
    return true;
  }
  // "<null>" is accepted as the null value that clear() has already set.
  if (all == kNullText) return true;
  if (all.empty() || all[0] != '[') return false;
  // The first ']' ends the kind, so a str body may itself contain ']'.
  const std::size_t close = all.find(']');
  if (close == std::string::npos) return false;
  const std::string kind = all.substr(1, close - 1);
  const std::string body = all.substr(close + 1);
  long long i = 0;
  double d = 0;
  if (kind == "bool" && (body == "0" || body == "1")) {
    *this = Value(body == "1");
    return true;
  }
  // Out-of-range ints fail rather than widen: "[int]3000000000" is refused, while
  // "[int64]3000000000" is accepted.
  if (kind == "int" && ParseInt64(body, &i) && i >= INT32_MIN && i <= INT32_MAX) {
    *this = Value(static_cast<int>(i));
    return true;
  }
  if (kind == "int64" && ParseInt64(body, &i)) {
    *this = Value(i);
    return true;
  }
  if (kind == "double" && ParseDouble(body, &d)) {
    *this = Value(d);
    return true;
  }
  // The recorded length picks a prefix of the body, so "[str:3]hello" reads as "hel"; a length
  // past the body's end fails.
  if (kind.rfind("str:", 0) == 0) {
    long long length = 0;
    if (!ParseInt64(kind.substr(4), &length) || length < 0 ||
        static_cast<unsigned long long>(length) > body.size()) {
      return false;
    }
    *this = Value(body.substr(0, static_cast<std::size_t>(length)));
    return true;
  }
  if (kind == "map") {
    Json::CharReaderBuilder builder;
    // stackLimit bounds the JSON parser's nesting depth for this one level; nested maps are parsed
    // separately by the recursive read() of each member.
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value object;
    std::string errors;
    try {
      // Any exception thrown while parsing is treated as a failed read.
      if (!reader->parse(body.data(), body.data() + body.size(), &object, &errors) ||
          !object.isObject()) {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
    ValueMap map;
    for (const auto& key : object.getMemberNames()) {
      const Json::Value& member = object[key];
      // Every member must be a string holding a text form, and one bad entry fails the whole map.
      if (!member.isString()) return false;
      Value entry;
      if (!entry.read(member.asCString())) return false;
      map[key] = std::move(entry);
    }
    *this = Value(map);
    return true;
  }
  // Unknown kinds, including "[ptr]", are refused.
  return false;
}

bool Value::toBool(bool def) const {
  switch (type_) {
    case kBool:
      return numbers_.flag;
    case kInt:
    case kInt64:
      return numbers_.i64 != 0;
    case kDouble:
      return numbers_.f64 != 0.0;
    case kPointer:
      return numbers_.pointer != nullptr;
    // Texts land here, and only the exact texts 1, true, 0 and false convert; "yes" gives def.
    default:
      if (has_text_) {
        if (text_ == "1" || text_ == "true") return true;
        if (text_ == "0" || text_ == "false") return false;
      }
      return def;
  }
}

long long Value::toInt64(long long def) const {
  switch (type_) {
    case kBool:
      return numbers_.flag ? 1 : 0;
    case kInt:
    case kInt64:
      return numbers_.i64;
    case kDouble:
      // A double converts by truncation toward zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<long long>(numbers_.f64);
    default: {
      long long v = 0;
      if (has_text_ && ParseInt64(text_, &v)) return v;
      return def;
    }
  }
}

int Value::toInt(int def) const {
  // The default passes through toInt64, and anything outside 32 bits then gives def: a kInt64 of
  // 5000000000 returns def.
  const long long v = toInt64(def);
  if (v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int>(v);
}

double Value::toDouble(double def) const {
  switch (type_) {
    case kBool:
      return numbers_.flag ? 1.0 : 0.0;
    case kInt:
    case kInt64:
      return static_cast<double>(numbers_.i64);
    case kDouble:
      return numbers_.f64;
    default: {
      double v = 0;
      if (has_text_ && ParseDouble(text_, &v)) return v;
      return def;
    }
  }
}

void* Value::toPointer() const { return type_ == kPointer ? numbers_.pointer : nullptr; }

std::string Value::toStdString(const std::string& def) const {
  // Text wins over the tag, so a null or subclass value that carries text returns that text.
  if (has_text_) return text_;
  switch (type_) {
    case kBool:
      return numbers_.flag ? "1" : "0";
    case kInt:
    case kInt64:
      return std::to_string(numbers_.i64);
    case kDouble:
      return FormatDouble(numbers_.f64);
    // Pointers, maps and a null without text give def.
    default:
      return def;
  }
}

// Returns a copy, so changes to the result do not reach this value.
ValueMap Value::toMap() const { return map_ ? *map_ : ValueMap(); }

Value ValueMap::value(const std::string& key) const {
  const auto it = entries_.find(key);
  // Returns a copy of the entry; a missing key gives a null value without inserting one.
  return it == entries_.end() ? Value() : it->second;
}

}  // namespace kx
