/*
 * Builds the toast's single centred label and sizes the toast to its text. A coarse once-a-second
 * timer closes the toast: a show starts the timer when none runs, and the closing tick stops it.
 * MarkShown and the timer share shown_at_, so each MarkShown restarts the count, and a tick closes
 * the toast once kShowMs have passed since then.
 */
#include "UI/catalog/tooltips-dialog.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMetaObject>
#include <QShowEvent>
#include <QSpacerItem>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"

// The form as the designer lays it out (design size 385 x 45).
struct TooltipsDialog::Form {
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* label_msg = nullptr;

  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("TooltipsDialog"));
    dialog->resize(385, 45);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(10, 0, 10, 0);
    // Together with the spacer below the label, this keeps the text centred vertically.
    verticalLayout->addItem(new QSpacerItem(20, 14, QSizePolicy::Minimum, QSizePolicy::Expanding));
    label_msg = new QLabel(dialog);
    label_msg->setObjectName(QStringLiteral("label_msg"));
    // Messages may name a catalogue entry from the web service.
    label_msg->setTextFormat(Qt::PlainText);
    label_msg->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label_msg);
    verticalLayout->addItem(new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Expanding));
    label_msg->setText(QCoreApplication::translate("TooltipsDialog", "TextLabel"));
    QMetaObject::connectSlotsByName(dialog);
  }
};

TooltipsDialog::TooltipsDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  ui_->setupUi(this);
  RunFrameSequence(this, "TooltipsDialog");
}

TooltipsDialog::~TooltipsDialog() {
  // The timer runs until the closing tick, so a toast destroyed while showing still has one to
  // stop.
  if (check_timer_id_ != 0) killTimer(check_timer_id_);
}

void TooltipsDialog::SetText(const QString& text) {
  ui_->label_msg->setText(text);
  // The style sheet's font reaches the label when it is polished.
  ui_->label_msg->ensurePolished();
  const double s = ComputeDpiScale();
  // For example, at scale 1.5 a text 200 x 20 pixels wide and tall gives a 425 x 65 toast.
  const QRect bounds = QFontMetrics(ui_->label_msg->font()).boundingRect(text);
  setFixedSize(bounds.width() + static_cast<int>(150 * s),
               bounds.height() + static_cast<int>(30 * s));
}

QString TooltipsDialog::Text() const { return ui_->label_msg->text(); }

void TooltipsDialog::MarkShown() { shown_at_.start(); }

void TooltipsDialog::showEvent(QShowEvent* event) {
  if (check_timer_id_ == 0) check_timer_id_ = startTimer(kCheckPeriodMs, Qt::CoarseTimer);
  QDialog::showEvent(event);
}

void TooltipsDialog::timerEvent(QTimerEvent* event) {
  // Ticks of any other timer go to the base class untouched.
  if (event->timerId() != check_timer_id_ || check_timer_id_ == 0) {
    QDialog::timerEvent(event);
    return;
  }
  // A toast shown without MarkShown counts from its first tick.
  if (!shown_at_.isValid()) shown_at_.start();
  // With ticks every 1000 ms and kShowMs 2000, the toast closes on the first tick at or after two
  // seconds.
  if (shown_at_.elapsed() >= kShowMs) {
    accept();
    // Stopped and zeroed so that the next show starts a fresh timer in showEvent.
    killTimer(check_timer_id_);
    check_timer_id_ = 0;
  }
}
