// FirstTooltipsForm: the speech bubble of the first run: a rounded body with an arrow on one
// side, a hint text and a "got it" button. Pressing the button emits CloseTooltips; the owner
// records that the hint was seen and removes the bubble. A frameless, translucent top-level
// window that paints its own body and arrow; everything outside them stays transparent.
//
// Owns its form. GUI thread only.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QSize>
#include <QString>
#include <QWidget>
#include <memory>

class OutlineShaper;
class QPaintEvent;

class FirstTooltipsForm : public QWidget {
  Q_OBJECT

 public:
  // Sides of the arrow.
  static constexpr int kArrowLeft = 1;
  static constexpr int kArrowTop = 2;
  static constexpr int kArrowRight = 3;
  static constexpr int kArrowBottom = 4;

  explicit FirstTooltipsForm(QWidget* parent = nullptr);
  ~FirstTooltipsForm() override;
  FirstTooltipsForm(const FirstTooltipsForm&) = delete;
  FirstTooltipsForm& operator=(const FirstTooltipsForm&) = delete;

  // Colour of the body and the arrow, each component 0..255.
  void SetBackgroundColor(int red, int green, int blue, int alpha);
  // The hint text; a valid colour also overrides the style sheet's text colour.
  void SetText(const QString& text, const QColor& color = QColor());
  // side: kArrowLeft..kArrowBottom (any other value draws no arrow); ratio: where the tip lies
  // along that side, as a fraction of the width (top, bottom) or height (left, right).
  void SetArrow(int side, double ratio);
  // Space between the body's edge and the content; the contents margins add the 20-pixel band
  // that the arrow takes.
  void SetMargins(int horizontal, int vertical);

  const QColor& BackgroundColor() const { return background_color_; }
  int ArrowSide() const { return arrow_side_; }
  double ArrowRatio() const { return arrow_ratio_; }
  // The painted shape for a given size: the rounded body and the arrow.
  QPainterPath Outline(const QSize& size) const;

 Q_SIGNALS:
  void CloseTooltips();

 private Q_SLOTS:
  void on_pushButton_ftip_close_clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
  QColor background_color_;
  int arrow_side_ = kArrowTop;
  double arrow_ratio_ = 0.75;
  int horizontal_margin_ = 0;
  int vertical_margin_ = 0;
  OutlineShaper* shaper_ = nullptr;  // child of this widget
};
