/*
 * Converts Qt strings and geometry to and from kx::Value's bracketed text forms. The geometry
 * constructors go through SetInts or SetDoubles: points use slots 0 and 1, sizes slots 2 and 3,
 * rectangles all four, and the tag comes last. write() prints from the tag. read() clears, tries
 * the variant prefix, then the bracketed Qt kinds, and hands whatever it did not tag to
 * Value::read. The to* accessors check the tag before reading the slots.
 */
#include "UI/values/value-qt.h"

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kx {
namespace {

// Text after this prefix goes whole to fast_set, and read() reports success without looking at it.
constexpr char kVariantPrefix[] = "<variant>";
constexpr std::size_t kVariantPrefixLength = sizeof kVariantPrefix - 1;
// read() returns false for a text that begins with this prefix, without ever calling Value::read.
constexpr char kNullPrefix[] = "<null>";
constexpr std::size_t kNullPrefixLength = sizeof kNullPrefix - 1;
// A kind starting with 'q' must begin with these five bytes, followed by the decimal byte count,
// as in "qstr:5".
constexpr char kQStringKind[] = "qstr:";
constexpr std::size_t kQStringKindLength = sizeof kQStringKind - 1;
// Longest kind between the brackets; a longer one is no form of ours.
constexpr std::size_t kMaxKindLength = 15;
// The geometry forms are printed into this much room, the terminating zero included.
constexpr std::size_t kGeometryTextCapacity = 128;

// Labels ("x", "y", "w", "h" as written) are read into room for three characters and ignored.
constexpr char kFourInts[] = "%3[^:]:%d;%3[^:]:%d;%3[^:]:%d;%3[^:]:%d";
constexpr char kFourDoubles[] = "%3[^:]:%lf;%3[^:]:%lf;%3[^:]:%lf;%3[^:]:%lf";
constexpr char kTwoInts[] = "%3[^:]:%d;%3[^:]:%d";
constexpr char kTwoDoubles[] = "%3[^:]:%lf;%3[^:]:%lf";

}  // namespace

ValueQt::ValueQt() = default;

ValueQt::ValueQt(const QString& text) {
  clear();
  const QByteArray bytes = text.toUtf8();
  fast_set(static_cast<std::size_t>(bytes.size()) + 1, "%s", bytes.constData());
  type_ = kQString;
}

ValueQt::ValueQt(const QRectF& rect) {
  SetDoubles(kQRectF, rect.x(), rect.y(), rect.width(), rect.height());
}
ValueQt::ValueQt(const QRect& rect) {
  SetInts(kQRect, rect.x(), rect.y(), rect.width(), rect.height());
}
// Points zero the size slots, and the size constructors below zero the position slots, so each
// shape keeps the same slots that write(), ReadGeometry and the to* accessors use.
ValueQt::ValueQt(const QPointF& point) { SetDoubles(kQPointF, point.x(), point.y(), 0, 0); }
ValueQt::ValueQt(const QPoint& point) { SetInts(kQPoint, point.x(), point.y(), 0, 0); }
ValueQt::ValueQt(const QSizeF& size) { SetDoubles(kQSizeF, 0, 0, size.width(), size.height()); }
ValueQt::ValueQt(const QSize& size) { SetInts(kQSize, 0, 0, size.width(), size.height()); }

ValueQt::~ValueQt() = default;

void ValueQt::SetInts(QtType type, int x, int y, int width, int height) {
  clear();
  numbers_.i32[0] = x;
  numbers_.i32[1] = y;
  numbers_.i32[2] = width;
  numbers_.i32[3] = height;
  type_ = type;
}

void ValueQt::SetDoubles(QtType type, double x, double y, double width, double height) {
  clear();
  numbers_.f64x4[0] = x;
  numbers_.f64x4[1] = y;
  numbers_.f64x4[2] = width;
  numbers_.f64x4[3] = height;
  type_ = type;
}

std::string ValueQt::write() const {
  char buffer[kGeometryTextCapacity];
  const int32_t* i = numbers_.i32;
  const double* d = numbers_.f64x4;
  switch (type_) {
    case kQString: {
      std::ostringstream out;
      // The count is text_.size() in bytes, not characters: "héllo" is written as "[qstr:6]héllo",
      // and read() takes it back through strnlen with 6.
      out << "[qstr:" << text_.size() << "]" << text_;
      return out.str();
    }
    case kQRectF:
      // %lf prints six decimals, so 1.5 becomes "1.500000", and read() recovers the value only to
      // that precision.
      std::snprintf(buffer, sizeof buffer, "[rectf]x:%lf;y:%lf;w:%lf;h:%lf", d[0], d[1], d[2],
                    d[3]);
      return buffer;
    case kQRect:
      std::snprintf(buffer, sizeof buffer, "[rect]x:%d;y:%d;w:%d;h:%d", i[0], i[1], i[2], i[3]);
      return buffer;
    case kQPointF:
      std::snprintf(buffer, sizeof buffer, "[pointf]x:%lf;y:%lf", d[0], d[1]);
      return buffer;
    case kQPoint:
      std::snprintf(buffer, sizeof buffer, "[point]x:%d;y:%d", i[0], i[1]);
      return buffer;
    case kQSizeF:
      std::snprintf(buffer, sizeof buffer, "[sizef]w:%lf;h:%lf", d[2], d[3]);
      return buffer;
    case kQSize:
      std::snprintf(buffer, sizeof buffer, "[size]w:%d;h:%d", i[2], i[3]);
      return buffer;
    default:
      // Tags that none of the Qt forms own keep the base class's text form.
      return Value::write();
  }
}

// The labels are read into label and never compared, so "[rect]a:1;b:2;c:3;d:4" is taken as a
// rectangle of 1, 2, 3, 4; only the count that sscanf returns decides.
bool ValueQt::ReadGeometry(const std::string& kind, const char* body) {
  char label[4][4];
  int32_t* i = numbers_.i32;
  double* d = numbers_.f64x4;
  if (kind == "rectf") {
    if (std::sscanf(body, kFourDoubles, label[0], &d[0], label[1], &d[1], label[2], &d[2],
                    label[3], &d[3]) != 8) {
      return false;
    }
    type_ = kQRectF;
  } else if (kind == "rect") {
    if (std::sscanf(body, kFourInts, label[0], &i[0], label[1], &i[1], label[2], &i[2], label[3],
                    &i[3]) != 8) {
      return false;
    }
    type_ = kQRect;
  } else if (kind == "pointf") {
    if (std::sscanf(body, kTwoDoubles, label[0], &d[0], label[1], &d[1]) != 4) return false;
    type_ = kQPointF;
  } else if (kind == "point") {
    if (std::sscanf(body, kTwoInts, label[0], &i[0], label[1], &i[1]) != 4) return false;
    type_ = kQPoint;
  } else if (kind == "sizef") {
    // Sizes land in slots 2 and 3, where the QSizeF constructor and toSizeF keep them.
    if (std::sscanf(body, kTwoDoubles, label[0], &d[2], label[1], &d[3]) != 4) return false;
    type_ = kQSizeF;
  } else if (kind == "size") {
    if (std::sscanf(body, kTwoInts, label[0], &i[2], label[1], &i[3]) != 4) return false;
    type_ = kQSize;
  } else {
    return false;
  }
  return true;
}

bool ValueQt::read(const char* text) {
  clear();
  // Texts under four bytes are refused before any prefix test; "[p]" has three bytes and fails
  // here.
  if (text == nullptr || std::strlen(text) < 4) return false;
  if (std::strncmp(text, kVariantPrefix, kVariantPrefixLength) == 0) {
    fast_set(text + kVariantPrefixLength);
    return true;
  }
  // The first ']' ends the kind, so a ']' in a string's text belongs to the body: "[qstr:3]a]b"
  // gives "a]b".
  const char* close = std::strchr(text, ']');
  if (close == nullptr) return false;
  if (std::strncmp(text, kNullPrefix, kNullPrefixLength) == 0) return false;

  // The first byte is taken to be the opening bracket.
  const char* kind_begin = close > text ? text + 1 : close;
  const auto kind_length = static_cast<std::size_t>(close - kind_begin);
  const char* body = close + 1;
  // A kind longer than 15 bytes skips every Qt form; nothing here tags the value, so the whole
  // text goes on to Value::read.
  if (kind_length <= kMaxKindLength) {
    const std::string kind(kind_begin, kind_length);
    switch (kind.empty() ? '\0' : kind[0]) {
      case 'q':
        if (kind.compare(0, kQStringKindLength, kQStringKind) == 0) {
          const char* digits = kind.c_str() + kQStringKindLength;
          char* end = nullptr;
          // Saturates on overflow, and the length is bounded by the text below.
          const long long length = std::strtoll(digits, &end, 10);
          // strtoll stops at the first non-digit, so "qstr:5x" reads 5. "qstr:" with no digits
          // only prints the message, and a negative count sets nothing; both fall through to
          // Value::read.
          if (end == digits) {
            std::fprintf(stderr, "> kx::Value:read() err: type='%s', missing 'len'.\n",
                         kind.c_str());
          } else if (length >= 0) {
            // The text ends at its zero byte: a length beyond it takes what is there.
            set_text(body, strnlen(body, static_cast<std::size_t>(length)));
            // For example, "[qstr:2]hello" keeps "he" and drops the rest of the body.
            type_ = kQString;
          }
        }
        break;
      case 'r':
      case 'p':
      case 's':
        // Coordinates converted before a failing field may remain; the tag stays 0.
        ReadGeometry(kind, body);
        break;
      default:
        break;
    }
  }
  // A tag set by any branch above means success. A failed geometry or string form is parsed again
  // from the start by the base class, and its answer is returned.
  if (type_ != kNull) return true;
  return Value::read(text);
}

QString ValueQt::toQString() const {
  // This tests has_text_ rather than the tag, so any value holding text converts, including one
  // read by Value::read.
  if (!has_text_) return QString();
  return QString::fromUtf8(text_.data(), static_cast<int>(text_.size()));
}

QRectF ValueQt::toRectF() const {
  // Only this exact tag converts: a kQRect value gives an empty QRectF rather than its integers as
  // doubles.
  if (type_ != kQRectF) return QRectF();
  const double* d = numbers_.f64x4;
  return QRectF(d[0], d[1], d[2], d[3]);
}

QRect ValueQt::toRect() const {
  if (type_ != kQRect) return QRect();
  const int32_t* i = numbers_.i32;
  return QRect(i[0], i[1], i[2], i[3]);
}

QPointF ValueQt::toPointF() const {
  return type_ == kQPointF ? QPointF(numbers_.f64x4[0], numbers_.f64x4[1]) : QPointF();
}

QPoint ValueQt::toPoint() const {
  return type_ == kQPoint ? QPoint(numbers_.i32[0], numbers_.i32[1]) : QPoint();
}

QSizeF ValueQt::toSizeF() const {
  return type_ == kQSizeF ? QSizeF(numbers_.f64x4[2], numbers_.f64x4[3]) : QSizeF();
}

QSize ValueQt::toSize() const {
  return type_ == kQSize ? QSize(numbers_.i32[2], numbers_.i32[3]) : QSize();
}

}  // namespace kx
