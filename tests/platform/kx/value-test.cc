/*
 * Tests kx::Value's text form and its conversions. A parameterised suite writes each scalar form,
 * reads it back, and checks that the tag and the text survive. Further tests round-trip nested
 * maps and maps holding bytes that are not UTF-8. They also check that malformed texts are
 * rejected with the value left null, and cover conversions, missing-key defaults and deep copies.
 * The last test checks what a subclass's tag and text look like when seen through a base copy.
 */
#include "platform/kx/value.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// One round-trip case: name labels the test instance, value is what gets written, and text is both
// the expected output of write() and the input given to read().
struct RoundTripCase {
  const char* name;
  kx::Value value;
  const char* text;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ValueRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Checks both directions: write() must produce exactly text, and reading text back must give the
// same type and write the same text again, so the format is stable through one full cycle.
TEST_P(ValueRoundTrip, WritesAndReadsBack) {
  const RoundTripCase& c = GetParam();
  EXPECT_EQ(c.value.write(), c.text);
  kx::Value back;
  ASSERT_TRUE(back.read(c.text));
  EXPECT_EQ(back.type(), c.value.type());
  EXPECT_EQ(back.write(), c.text);
}

// Each text is a bracketed type tag followed by the value. Strings carry their length in bytes,
// not characters, so "[str:3]h]i" can hold a ']' and the UTF-8 case counts 6. The final lambda
// names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValueRoundTrip,
    ::testing::Values(RoundTripCase{"null", kx::Value(), "<null>"},
                      RoundTripCase{"true", kx::Value(true), "[bool]1"},
                      RoundTripCase{"false", kx::Value(false), "[bool]0"},
                      RoundTripCase{"int", kx::Value(-21000), "[int]-21000"},
                      RoundTripCase{"int64", kx::Value(9000000000LL), "[int64]9000000000"},
                      RoundTripCase{"double", kx::Value(1.5), "[double]1.5"},
                      RoundTripCase{"text", kx::Value("h]i"), "[str:3]h]i"},
                      RoundTripCase{"empty", kx::Value(""), "[str:0]"},
                      RoundTripCase{"utf8", kx::Value(std::string("警告")), "[str:6]警告"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A map holding a quoted string and a nested map must survive write() then read(); toInt(-1) makes
// a lost errcode show up as -1 rather than as a default 0.
TEST(Value, MapRoundTripKeepsNestedEntries) {
  kx::ValueMap inner;
  inner["n"] = 7;
  kx::ValueMap map;
  map["errcode"] = 0;
  map["errmsg"] = "ok \"quoted\"";
  map["inner"] = inner;
  const kx::Value value(map);
  kx::Value back;
  ASSERT_TRUE(back.read(value.write().c_str()));
  const kx::ValueMap read = back.toMap();
  EXPECT_EQ(read.value("errcode").toInt(-1), 0);
  EXPECT_EQ(read.value("errmsg").toStdString(), "ok \"quoted\"");
  EXPECT_EQ(read.value("inner").toMap().value("n").toInt(), 7);
}

// Values and keys holding arbitrary bytes, including ones that are not valid UTF-8, must come back
// byte for byte, and the reread map must write the identical text.
TEST(Value, MapRoundTripKeepsTextsThatAreNotUtf8) {
  const std::string bytes = "h\xff\xfe\xc3\xa9 \x01\xe2\x82";
  kx::ValueMap map;
  map["b"] = bytes;
  map["k\xfe"] = "v";
  const std::string written = kx::Value(map).write();
  kx::Value back;
  ASSERT_TRUE(back.read(written.c_str()));
  EXPECT_EQ(back.toMap().value("b").toStdString(), bytes);
  EXPECT_EQ(back.toMap().value("k\xfe").toStdString(), "v");
  EXPECT_EQ(back.write(), written);
}

// Every text here must fail read() and reset the value to null even though it started as 5. The
// texts are an unknown tag, a non-number, an int beyond int range, a string shorter than its
// declared length, a negative length, map bodies the reader does not accept, a bool other than 0
// or 1, and a pointer tag.
TEST(Value, RejectsMalformedTexts) {
  for (const char* text : {"", "abc", "[int]x", "[int]99999999999", "[str:9]short", "[str:-1]",
                           "[map]{\"a\":1}", "[map]not json", "[bool]2", "[unknown]1",
                           "[ptr]0x1234"}) {
    kx::Value v(5);
    EXPECT_FALSE(v.read(text)) << text;
    EXPECT_TRUE(v.isNull()) << text;
  }
  kx::Value v;
  // A null text also fails instead of being read.
  EXPECT_FALSE(v.read(nullptr));
}

// A "<variant>" prefix makes read() take the rest verbatim as a string, brackets included.
TEST(Value, VariantPrefixReadsThePlainText) {
  kx::Value v;
  ASSERT_TRUE(v.read("<variant>plain [text]"));
  EXPECT_EQ(v.toStdString(), "plain [text]");
}

// value() on a missing key returns a null Value whose conversions give 0 and an empty string, and
// contains() shows the key was not inserted; toMap() on a non-map gives an empty map.
TEST(Value, MissingMapKeysReadAsZeroOrEmpty) {
  const kx::ValueMap map;
  EXPECT_EQ(map.value("errcode").toInt(), 0);
  EXPECT_EQ(map.value("errmsg").toStdString(), "");
  EXPECT_FALSE(map.contains("errcode"));
  EXPECT_TRUE(kx::Value(5).toMap().empty());
}

// Strings convert to int only when fully numeric, otherwise to the given default, and an int64
// beyond int range also gives the default. A null const char* reads as an empty string, while a
// null Value returns the default.
TEST(Value, ConversionsBetweenTypes) {
  EXPECT_EQ(kx::Value("42").toInt(), 42);
  EXPECT_EQ(kx::Value("4x").toInt(-1), -1);
  EXPECT_EQ(kx::Value(9000000000LL).toInt(-1), -1);  // out of int range: the default
  EXPECT_EQ(kx::Value(7).toStdString(), "7");
  EXPECT_TRUE(kx::Value("1").toBool());
  EXPECT_EQ(kx::Value(true).toInt(), 1);
  int target = 0;
  EXPECT_EQ(kx::Value(static_cast<void*>(&target)).toPointer(), &target);
  EXPECT_EQ(kx::Value(int64_t{-9000000000}).toInt64(), -9000000000LL);
  EXPECT_EQ(kx::Value(4000000000u).toInt64(), 4000000000LL);
  EXPECT_EQ(kx::Value(static_cast<const char*>(nullptr)).toStdString("d"), "");
  EXPECT_EQ(kx::Value().toStdString("d"), "d");
}

// The copy taken before the original is reassigned must still see 1, so a copied map does not
// share storage with its source; a move keeps the content.
TEST(Value, CopiesAreDeep) {
  kx::ValueMap map;
  map["a"] = 1;
  kx::Value original(map);
  kx::Value copy = original;
  map["a"] = 2;
  original = kx::Value(map);
  EXPECT_EQ(copy.toMap().value("a").toInt(), 1);
  kx::Value moved = std::move(copy);
  EXPECT_EQ(moved.toMap().value("a").toInt(), 1);
}

// A subclass with its own tag, as the program's Qt values are, seen through a base copy.
class TaggedText final : public kx::Value {
 public:
  // Fills the base's text through fast_set with a "%s" format and a size one past the text for its
  // terminator, then sets the tag to 13.
  explicit TaggedText(const std::string& text) {
    fast_set(text.size() + 1, "%s", text.c_str());
    type_ = 13;
  }
  // Writes its own "[qstr:N]" form; the test below shows that a base copy does not keep this
  // override.
  std::string write() const override { return "[qstr:" + std::to_string(text_.size()) + "]" + text_; }
};

// Copying into a plain Value keeps tag 13 and the text, but write() falls back to the base
// "[str:27]" form, 27 being the text's byte length.
TEST(Value, SubclassCopiedIntoBaseKeepsTagAndText) {
  const TaggedText tagged("https://example.invalid/app");
  const kx::Value copy = tagged;
  EXPECT_EQ(copy.type(), 13);
  EXPECT_EQ(copy.toStdString(), "https://example.invalid/app");
  EXPECT_EQ(copy.write(), "[str:27]https://example.invalid/app");
}

}  // namespace
