/*
 * Builds the first-run hint bubble: the Form lays out a text label, an expanding spacer and a
 * close button in one row, and the widget paints a rounded body with an arrow around them. Outline
 * computes that shape for any size; paintEvent fills it in the background colour, and the
 * OutlineShaper made last in the constructor is handed a lambda that calls it. SetArrow refreshes
 * the shaper only once it exists and the bubble is visible. SetMargins keeps the content inside
 * the body by adding the 20-pixel band to the contents margins.
 */
#include "UI/widgets/first-tooltips-form.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QPushButton>
#include <QRectF>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "UI/frame/window-frame.h"
#include "UI/frame/window-shape.h"
#include "UI/widgets/widget-names.h"

namespace {

// The body leaves a band this wide on every side; the arrow's tip reaches into it.
constexpr double kBand = 20.0;
// The arrow reaches 10 pixels into the band, so its tip stays 10 pixels inside the widget's edge;
// its base is 20 pixels wide along the body's edge.
constexpr double kArrowDepth = 10.0;
constexpr double kArrowHalfBase = 10.0;
// In pixels, not relative to the body's size, because Qt::AbsoluteSize is used below.
constexpr double kCornerRadius = 5.0;

}  // namespace

// The form as the designer lays it out (design size 274 x 41).
struct FirstTooltipsForm::Form {
  QVBoxLayout* verticalLayout = nullptr;
  QWidget* widget = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QLabel* label_ftip_text = nullptr;
  QPushButton* pushButton_ftip_close = nullptr;

  void setupUi(QWidget* form) {
    form->setObjectName(QStringLiteral("FirstTooltipsForm"));
    form->resize(274, 41);
    verticalLayout = new QVBoxLayout(form);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    widget = new QWidget(form);
    widget->setObjectName(QStringLiteral("widget"));
    horizontalLayout = new QHBoxLayout(widget);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(10);
    horizontalLayout->setContentsMargins(0, 5, 0, 5);
    label_ftip_text = new QLabel(widget);
    // The names come from widget_names because connectSlotsByName at the end joins the button's
    // clicked signal to on_pushButton_ftip_close_clicked through this object name.
    label_ftip_text->setObjectName(QString::fromLatin1(widget_names::kFirstTipsText));
    horizontalLayout->addWidget(label_ftip_text);
    // The expanding spacer pushes the close button to the row's right end, whatever the text's
    // width.
    horizontalLayout->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_ftip_close = new QPushButton(widget);
    pushButton_ftip_close->setObjectName(QString::fromLatin1(widget_names::kFirstTipsClose));
    horizontalLayout->addWidget(pushButton_ftip_close);
    verticalLayout->addWidget(widget);

    // These are design texts; the constructor's SetText then replaces the label's text.
    retranslateUi(form);
    QMetaObject::connectSlotsByName(form);
  }

  void retranslateUi(QWidget* form) {
    form->setWindowTitle(QCoreApplication::translate("FirstTooltipsForm", "Form"));
    label_ftip_text->setText(
        QCoreApplication::translate("FirstTooltipsForm", "不知道怎么用，看这里哦！"));
    pushButton_ftip_close->setText(QCoreApplication::translate("FirstTooltipsForm", "我知道了"));
  }
};

FirstTooltipsForm::FirstTooltipsForm(QWidget* parent) : QWidget(parent), ui_(new Form) {
  ui_->setupUi(this);
  RunFrameSequence(this, "FirstTooltipsForm");
  SetBackgroundColor(185, 225, 255, 255);
  // shaper_ is still null here, so SetArrow only stores the side and ratio and schedules a
  // repaint.
  SetArrow(kArrowTop, 0.75);
  // An invalid colour leaves the text colour to the style sheet.
  SetText(QStringLiteral("不知道怎么使用，点这里查看使用帮助哦！"), QColor());
  // 5 plus the 20-pixel band gives contents margins of 25 on each side, which places the label and
  // button inside the body.
  SetMargins(5, 5);
  // Made after the arrow and margins are set; the lambda gives it the outline for the current
  // arrow at any size.
  shaper_ = new OutlineShaper(this, [this](const QSize& size) { return Outline(size); });
}

FirstTooltipsForm::~FirstTooltipsForm() = default;

void FirstTooltipsForm::SetBackgroundColor(int red, int green, int blue, int alpha) {
  background_color_ = QColor(red, green, blue, alpha);
  update();
}

void FirstTooltipsForm::SetText(const QString& text, const QColor& color) {
  ui_->label_ftip_text->setText(text);
  // Only a valid colour writes the label's style sheet, so an earlier override survives a call
  // without one.
  if (color.isValid()) {
    ui_->label_ftip_text->setStyleSheet(QStringLiteral("color: rgb(%1, %2, %3)")
                                            .arg(color.red())
                                            .arg(color.green())
                                            .arg(color.blue()));
  }
}

void FirstTooltipsForm::SetArrow(int side, double ratio) {
  arrow_side_ = side;
  arrow_ratio_ = ratio;
  // Skipped during construction and while hidden; the repaint below is always scheduled.
  if (shaper_ != nullptr && isVisible()) shaper_->Apply();
  update();
}

void FirstTooltipsForm::SetMargins(int horizontal, int vertical) {
  horizontal_margin_ = horizontal;
  vertical_margin_ = vertical;
  const int band = static_cast<int>(kBand);
  setContentsMargins(horizontal + band, vertical + band, horizontal + band, vertical + band);
}

void FirstTooltipsForm::on_pushButton_ftip_close_clicked() { Q_EMIT CloseTooltips(); }

// Example, top arrow at ratio 0.75 on a 300 x 100 widget: the body spans (20,20) to (280,80), the
// tip is at (225,10), and the base runs from x 215 to 235 on y 20.
QPainterPath FirstTooltipsForm::Outline(const QSize& size) const {
  const double w = size.width();
  const double h = size.height();
  const double r = arrow_ratio_;
  QPainterPath path;
  // With winding fill, the area where the triangle and the body overlap stays filled instead of
  // cancelling out.
  path.setFillRule(Qt::WindingFill);
  path.addRoundedRect(QRectF(kBand, kBand, w - 2 * kBand, h - 2 * kBand), kCornerRadius,
                      kCornerRadius, Qt::AbsoluteSize);

  // 10 with these constants; the right and bottom cases mirror it as w - tip and h - tip.
  const double tip = kBand - kArrowDepth;  // distance of the tip from the widget's edge
  QPointF points[3];
  switch (arrow_side_) {
    case kArrowLeft:
      points[0] = QPointF(kBand, h * r - kArrowHalfBase);
      points[1] = QPointF(tip, h * r);
      points[2] = QPointF(kBand, h * r + kArrowHalfBase);
      break;
    case kArrowTop:
      points[0] = QPointF(w * r - kArrowHalfBase, kBand);
      points[1] = QPointF(w * r, tip);
      points[2] = QPointF(w * r + kArrowHalfBase, kBand);
      break;
    case kArrowRight:
      points[0] = QPointF(w - kBand, h * r - kArrowHalfBase);
      points[1] = QPointF(w - tip, h * r);
      points[2] = QPointF(w - kBand, h * r + kArrowHalfBase);
      break;
    case kArrowBottom:
      points[0] = QPointF(w * r - kArrowHalfBase, h - kBand);
      points[1] = QPointF(w * r, h - tip);
      points[2] = QPointF(w * r + kArrowHalfBase, h - kBand);
      break;
    default:
      // Any side outside 1..4 gives the body alone.
      return path;  // no arrow
  }
  // The base lies on the body's edge, so the filled triangle and the body form one shape.
  path.addPolygon(QPolygonF({points[0], points[1], points[2]}));
  path.closeSubpath();
  return path;
}

void FirstTooltipsForm::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // With no pen the outline is only filled; pixels outside it are not painted.
  painter.setBrush(background_color_);
  painter.drawPath(Outline(size()));
}
