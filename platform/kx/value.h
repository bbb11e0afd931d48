// kx::Value and kx::ValueMap: the bridge library's dynamic value and its string-keyed map.
//
// A value carries one of a few types (tag below kFirstUserType) and has a text form: write()
// gives it, read() parses it back. Subclasses (the program's Qt values) add types with tags from
// kFirstUserType on, keep their payload in the protected fields below, and override write/read.
// A subclass copied into a plain Value keeps its tag and text; the base then treats it as text.
//
// Base text forms:
//   "<null>"                       null
//   "[bool]1", "[int]-5", "[int64]9000000000", "[double]1.5"
//   "[ptr]0x1234"                  write() only: a pointer means nothing outside its process, so
//                                  read() refuses it rather than make a pointer from text
//   "[str:5]hello"                 text with its byte length
//   "[map]{...}"                   JSON object whose members are the entries' own text forms
//   "<variant>anything"            read() only: the rest is taken as plain text
//
// Not thread-safe: a value is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kx {

class ValueMap;

class Value {
 public:
  enum Type : uint16_t {
    kNull = 0,
    kBool = 1,
    kInt = 2,
    kInt64 = 3,
    kDouble = 4,
    kString = 5,
    kPointer = 6,
    kMap = 7,
    kFirstUserType = 13,
  };

  Value();
  Value(void* pointer);             // NOLINT(google-explicit-constructor): values convert freely
  Value(const void* pointer);       // NOLINT(google-explicit-constructor): kept as void*
  Value(std::nullptr_t);            // NOLINT(google-explicit-constructor): a null pointer value
  Value(int number);                // NOLINT(google-explicit-constructor)
  Value(bool flag);                 // NOLINT(google-explicit-constructor)
  Value(long long number);          // NOLINT(google-explicit-constructor)
  Value(long number);               // NOLINT(google-explicit-constructor): int64_t on Linux
  Value(unsigned int number);       // NOLINT(google-explicit-constructor): kept as kInt64
  Value(double number);             // NOLINT(google-explicit-constructor)
  Value(const char* text);          // NOLINT(google-explicit-constructor): null gives ""
  Value(const std::string& text);   // NOLINT(google-explicit-constructor)
  Value(const ValueMap& map);       // NOLINT(google-explicit-constructor)
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  virtual ~Value();

  virtual std::string write() const;
  // Parses a text form; false (and a null value) when the text is not understood.
  virtual bool read(const char* text);

  uint16_t type() const { return type_; }
  bool isNull() const { return type_ == kNull; }
  bool hasText() const { return has_text_; }

  // Conversions never fail: a value of another type converts when it sensibly can (numbers
  // between each other, texts holding a number), else the default comes back.
  bool toBool(bool def = false) const;
  int toInt(int def = 0) const;
  long long toInt64(long long def = 0) const;
  double toDouble(double def = 0.0) const;
  void* toPointer() const;
  // The text of a text value (any value that holds text, including subclass tags); numbers
  // give their decimal form; anything else gives def.
  std::string toStdString(const std::string& def = std::string()) const;
  // The map of a map value; an empty map for anything else.
  ValueMap toMap() const;

 protected:
  // Clears tag, text and numbers.
  void clear();
  // Formatted text setter: prints at most capacity - 1 bytes; sets the text, keeps the tag.
  void fast_set(std::size_t capacity, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Plain text setter: the text up to its first NUL (null gives ""); sets the tag to kString.
  void fast_set(const char* text);
  // Text setter for exact bytes, stopping at the first NUL inside them; keeps the tag.
  void set_text(const char* bytes, std::size_t length);

  // Numeric payload. Subclasses keep up to four coordinates here.
  union Numbers {
    bool flag;
    long long i64;
    double f64;
    void* pointer;
    int32_t i32[4];
    double f64x4[4];
  };

  uint16_t type_ = kNull;
  bool has_text_ = false;
  std::string text_;      // UTF-8 bytes; its size() is the length the value records
  Numbers numbers_{};
  std::unique_ptr<ValueMap> map_;
};

// String-keyed map of values; operator[] inserts a null value for a missing key, value() does not.
class ValueMap {
 public:
  using Container = std::map<std::string, Value>;

  ValueMap() = default;
  ValueMap(const ValueMap&) = default;
  ValueMap(ValueMap&&) noexcept = default;
  ValueMap& operator=(const ValueMap&) = default;
  ValueMap& operator=(ValueMap&&) noexcept = default;
  ~ValueMap() = default;

  Value& operator[](const std::string& key) { return entries_[key]; }
  // The entry, or a null value when missing (so toInt gives 0 and toStdString gives "").
  Value value(const std::string& key) const;
  bool contains(const std::string& key) const { return entries_.count(key) != 0; }
  bool erase(const std::string& key) { return entries_.erase(key) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Container::const_iterator begin() const { return entries_.begin(); }
  Container::const_iterator end() const { return entries_.end(); }

 private:
  Container entries_;
};

}  // namespace kx
