// kx::ValueQt: the Qt text forms read and written back, the fall-back to the base value's forms,
// texts outside the forms' limits, and the QString form as the value store carries it.
#include "UI/values/value-qt.h"

#include <gtest/gtest.h>

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <functional>
#include <string>

#include "platform/kx/interface.h"

namespace {

using kx::ValueQt;

struct FormCase {
  const char* text;
  uint16_t type;
  const char* written;  // write() after read()
  std::function<bool(const ValueQt&)> payload;
};

TEST(ValueQtTest, QtFormsReadAndWriteBack) {
  const FormCase cases[] = {
      {"[rect]x:1;y:2;w:3;h:4", ValueQt::kQRect, "[rect]x:1;y:2;w:3;h:4",
       [](const ValueQt& v) { return v.toRect() == QRect(1, 2, 3, 4); }},
      {"[rect]x:-10;y:0;w:2147483647;h:-5", ValueQt::kQRect,
       "[rect]x:-10;y:0;w:2147483647;h:-5",
       [](const ValueQt& v) {
         const QRect r = v.toRect();
         return r.x() == -10 && r.width() == 2147483647 && r.height() == -5;
       }},
      {"[rectf]x:1.5;y:2;w:3;h:4", ValueQt::kQRectF,
       "[rectf]x:1.500000;y:2.000000;w:3.000000;h:4.000000",
       [](const ValueQt& v) { return v.toRectF() == QRectF(1.5, 2, 3, 4); }},
      // Labels are read and ignored.
      {"[point]a:7;b:8", ValueQt::kQPoint, "[point]x:7;y:8",
       [](const ValueQt& v) { return v.toPoint() == QPoint(7, 8); }},
      {"[pointf]x:-0.25;y:1e3", ValueQt::kQPointF, "[pointf]x:-0.250000;y:1000.000000",
       [](const ValueQt& v) { return v.toPointF() == QPointF(-0.25, 1000); }},
      {"[size]w:640;h:480", ValueQt::kQSize, "[size]w:640;h:480",
       [](const ValueQt& v) { return v.toSize() == QSize(640, 480); }},
      {"[sizef]w:1.25;h:0.5", ValueQt::kQSizeF, "[sizef]w:1.250000;h:0.500000",
       [](const ValueQt& v) { return v.toSizeF() == QSizeF(1.25, 0.5); }},
      {"[qstr:5]hello", ValueQt::kQString, "[qstr:5]hello",
       [](const ValueQt& v) { return v.toQString() == QStringLiteral("hello"); }},
      // The length decides, not the end of the text; "]" inside the text is text.
      {"[qstr:3]hello", ValueQt::kQString, "[qstr:3]hel",
       [](const ValueQt& v) { return v.toQString() == QStringLiteral("hel"); }},
      {"[qstr:4]a]b]", ValueQt::kQString, "[qstr:4]a]b]",
       [](const ValueQt& v) { return v.toQString() == QStringLiteral("a]b]"); }},
      {"[qstr:6]扩展", ValueQt::kQString, "[qstr:6]扩展",
       [](const ValueQt& v) { return v.toQString() == QStringLiteral("扩展"); }},
      {"[qstr:0]", ValueQt::kQString, "[qstr:0]",
       [](const ValueQt& v) { return v.hasText() && v.toQString().isEmpty(); }},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.text);
    ValueQt value(QRect(9, 9, 9, 9));  // a read replaces whatever the value held
    ASSERT_TRUE(value.read(c.text));
    EXPECT_EQ(value.type(), c.type);
    EXPECT_TRUE(c.payload(value));
    EXPECT_EQ(value.write(), c.written);
    // What write() gives reads back to the same value.
    ValueQt again;
    ASSERT_TRUE(again.read(value.write().c_str()));
    EXPECT_EQ(again.type(), c.type);
    EXPECT_EQ(again.write(), c.written);
  }
}

struct FallbackCase {
  const char* text;
  bool result;
  uint16_t type;  // after read()
};

TEST(ValueQtTest, TextsOutsideTheQtFormsAreLeftToTheBase) {
  const FallbackCase cases[] = {
      {nullptr, false, kx::Value::kNull},
      {"", false, kx::Value::kNull},
      {"[a]", false, kx::Value::kNull},  // three bytes
      {"<null>", false, kx::Value::kNull},
      {"<null>]", false, kx::Value::kNull},
      {"no closing bracket", false, kx::Value::kNull},
      {"<variant>plain text", true, kx::Value::kString},
      // Fields that do not all convert: the tag stays 0 and the base finds nothing either.
      {"[rect]x:1;y:2", false, kx::Value::kNull},
      {"[rectf]x:1;y:2;w:3;h:z", false, kx::Value::kNull},
      {"[size]w:640", false, kx::Value::kNull},
      {"[pointf]", false, kx::Value::kNull},
      {"[xyz]1", false, kx::Value::kNull},
      {"[quux]1", false, kx::Value::kNull},
      {"[rectangle]x:1;y:2;w:3;h:4", false, kx::Value::kNull},
      // The base's own forms still read through a ValueQt.
      {"[int]42", true, kx::Value::kInt},
      {"[str:5]hello", true, kx::Value::kString},
      {"[double]1.5", true, kx::Value::kDouble},
      // Beyond the forms' limits: a kind over 15 characters, a label over 3, a negative length.
      {"[sizefsizefsizefsizef]w:1;h:2", false, kx::Value::kNull},
      {"[point]abcd:1;y:2", false, kx::Value::kNull},
      {"[qstr:-1]abc", false, kx::Value::kNull},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    ValueQt value(QStringLiteral("previous"));
    EXPECT_EQ(value.read(c.text), c.result);
    EXPECT_EQ(value.type(), c.type);
  }
  ValueQt variant;
  ASSERT_TRUE(variant.read("<variant>[rect]x:1"));
  EXPECT_EQ(variant.toStdString(), "[rect]x:1");
  ValueQt number;
  ASSERT_TRUE(number.read("[int]42"));
  EXPECT_EQ(number.toInt(), 42);
}

TEST(ValueQtTest, QstrWithoutLengthReportsOnStandardError) {
  ValueQt value;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(value.read("[qstr:]abc"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "> kx::Value:read() err: type='qstr:', missing 'len'.\n");
  EXPECT_EQ(value.type(), kx::Value::kNull);
}

TEST(ValueQtTest, QstrLengthBeyondTheTextTakesWhatIsThere) {
  ValueQt value;
  for (const char* text : {"[qstr:1000000]abc", "[qstr:9999999999]abc"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(value.read(text));
    EXPECT_EQ(value.type(), ValueQt::kQString);
    EXPECT_EQ(value.toStdString(), "abc");
  }
}

TEST(ValueQtTest, QStringKeepsItsUtf8ThroughAPlainValueAndTheStore) {
  const QString links[] = {QStringLiteral("https://dl.example/app.apk"),
                           QStringLiteral("https://dl.example/下载?名=扩展屏&x=1"), QString()};
  for (const QString& link : links) {
    SCOPED_TRACE(link.toStdString());
    const std::string utf8 = link.toUtf8().toStdString();
    const ValueQt value(link);
    EXPECT_EQ(value.type(), ValueQt::kQString);
    EXPECT_EQ(value.toQString(), link);
    EXPECT_EQ(value.write(), "[qstr:" + std::to_string(utf8.size()) + "]" + utf8);

    // The main window stores a plain copy; readers take its text.
    const kx::Value copy = value;
    EXPECT_EQ(copy.type(), ValueQt::kQString);
    EXPECT_TRUE(copy.hasText());
    EXPECT_EQ(copy.toStdString(), utf8);
    kx::ValueStore store;
    store.set("android_download_url", value);
    const kx::Value stored = store.get("android_download_url", kx::Value(""));
    EXPECT_EQ(stored.type(), ValueQt::kQString);
    EXPECT_EQ(stored.toStdString(), utf8);

    // The copy's text form is the base's, and the base reads it back to the same text.
    kx::Value reread;
    ASSERT_TRUE(reread.read(copy.write().c_str()));
    EXPECT_EQ(reread.toStdString(), utf8);
  }
}

TEST(ValueQtTest, GeometryValuesWriteWithinTheirRoom) {
  const ValueQt values[] = {
      ValueQt(QRectF(1e300, -1e300, 1e300, 1e300)), ValueQt(QPointF(-1e308, 1e308)),
      ValueQt(QSizeF(1e200, 1e200)), ValueQt(QRect(-2147483647 - 1, 0, 1, 2))};
  for (const ValueQt& value : values) {
    const std::string text = value.write();
    SCOPED_TRACE(text);
    EXPECT_LE(text.size(), 127u);
    EXPECT_EQ(text[0], '[');
  }
  // Small values round-trip through the constructors.
  const ValueQt rect(QRect(3, -4, 50, 60));
  EXPECT_EQ(rect.write(), "[rect]x:3;y:-4;w:50;h:60");
  const ValueQt size(QSize(1920, 1080));
  EXPECT_EQ(size.write(), "[size]w:1920;h:1080");
  const ValueQt point(QPointF(0.5, 0.25));
  EXPECT_EQ(point.write(), "[pointf]x:0.500000;y:0.250000");
}

}  // namespace
