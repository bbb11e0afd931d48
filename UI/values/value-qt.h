// kx::ValueQt: the bridge library's dynamic value extended with Qt types: a QString and the
// integer and floating-point rectangle, point and size of Qt, each with a tag of its own and a
// bracketed text form.
//
// Text forms (write() gives them, read() parses them back):
//   "[qstr:5]hello"                          QString, its UTF-8 byte length, then the bytes
//   "[rectf]x:1.500000;y:2.000000;w:3.000000;h:4.000000"
//   "[rect]x:1;y:2;w:3;h:4"
//   "[pointf]x:%lf;y:%lf"    "[point]x:%d;y:%d"
//   "[sizef]w:%lf;h:%lf"     "[size]w:%d;h:%d"
// The label before each colon is read and ignored. Any other text is left to kx::Value::read.
//
// It keeps its payload in the base value's fields (no members of its own), so a copy into a plain
// kx::Value keeps the tag and the text; readers of such a copy take its text (toStdString).
//
// Not thread-safe: a value is used by one thread at a time.
#pragma once

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <cstdint>
#include <string>

#include "platform/kx/value.h"

namespace kx {

class ValueQt final : public Value {
 public:
  enum QtType : uint16_t {
    kQString = 13,
    kQRectF = 14,
    kQRect = 15,
    kQPointF = 16,
    kQPoint = 17,
    kQSizeF = 18,
    kQSize = 19,
  };

  // A null value (for read()).
  ValueQt();
  // The program's form: the string's UTF-8 bytes as the text, tag kQString.
  explicit ValueQt(const QString& text);
  explicit ValueQt(const QRectF& rect);
  explicit ValueQt(const QRect& rect);
  explicit ValueQt(const QPointF& point);
  explicit ValueQt(const QPoint& point);
  explicit ValueQt(const QSizeF& size);
  explicit ValueQt(const QSize& size);
  ValueQt(const ValueQt& other) = default;
  ValueQt(ValueQt&& other) noexcept = default;
  ValueQt& operator=(const ValueQt& other) = default;
  ValueQt& operator=(ValueQt&& other) noexcept = default;
  ~ValueQt() override;

  std::string write() const override;
  // True when the text was understood; a text that none of the Qt forms matches is handed to
  // kx::Value::read, whose result is then the result.
  bool read(const char* text) override;

  // The text as UTF-8 (any value that holds text); an empty string otherwise.
  QString toQString() const;
  // The geometry of a value of that very tag; a default-constructed one for any other tag.
  QRectF toRectF() const;
  QRect toRect() const;
  QPointF toPointF() const;
  QPoint toPoint() const;
  QSizeF toSizeF() const;
  QSize toSize() const;

 private:
  void SetInts(QtType type, int x, int y, int width, int height);
  void SetDoubles(QtType type, double x, double y, double width, double height);
  // Parses the part after "]" of a geometry form; false unless every field converts.
  bool ReadGeometry(const std::string& kind, const char* body);
};

}  // namespace kx
