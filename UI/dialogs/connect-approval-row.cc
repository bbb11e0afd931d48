#include "UI/dialogs/connect-approval-row.h"

#include <QBoxLayout>
#include <QChar>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegion>
#include <QStyle>
#include <QVariant>
#include <algorithm>

#include "UI/dialogs/dialog-names.h"
#include "UI/frame/dpi-scale.h"
#include "UI/widgets/elided-label.h"

namespace {

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

// Design values at 96 dpi: the side margins are those of the message box's title strip, so the
// text lines up with the title.
constexpr int kSideMargin = 10;
constexpr int kTopBottomMargin = 8;
constexpr int kColumnSpacing = 10;
constexpr int kButtonSpacing = 8;
constexpr int kLineSpacing = 2;
constexpr int kStatusSpacing = 12;

QString Tr(const char* text) { return QCoreApplication::translate("ConnectApprovalDialog", text); }

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setText(text);
  return label;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

}  // namespace

ConnectApprovalRow::ConnectApprovalRow(uint64_t session, const QString& shown_name,
                                       const QString& address, qint64 waiting_since_ms,
                                       int timeout_ms, QWidget* parent)
    : QWidget(parent),
      session_(session),
      address_(address),
      waiting_since_ms_(waiting_since_ms),
      left_ms_(timeout_ms) {
  listed_.start();
  setObjectName(QString::fromLatin1(dialog_names::kApprovalRow));
  setProperty(dialog_names::kApprovalRowSession, QVariant::fromValue<qulonglong>(session));
  // The row's separator line comes from the dialog's sheet.
  setAttribute(Qt::WA_StyledBackground, true);

  auto* name = new ElidedLabel(this);
  name->setObjectName(QString::fromLatin1(dialog_names::kApprovalDeviceName));
  name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  name->SetEnds(QString::fromUtf8("“") + QChar(kFirstStrongIsolate),
                QChar(kPopDirectionalIsolate) + QString::fromUtf8("”"));
  name->SetFullText(shown_name);
  auto* where = NewLabel(this, dialog_names::kApprovalAddress, Tr("设备IP：%1").arg(address));
  waited_ = NewLabel(this, dialog_names::kApprovalWaited, QString());
  countdown_ = NewLabel(this, dialog_names::kApprovalCountdown, QString());

  allow_ = NewButton(this, dialog_names::kApprovalAllow, Tr("允许"));
  refuse_ = NewButton(this, dialog_names::kApprovalRefuse, Tr("拒绝"));
  // Only a click answers a row: the keyboard's focus would jump to another row's button when the
  // one it was on goes or moves.
  allow_->setFocusPolicy(Qt::NoFocus);
  refuse_->setFocusPolicy(Qt::NoFocus);
  connect(allow_, &QPushButton::clicked, this, [this] { OnClicked(true); });
  connect(refuse_, &QPushButton::clicked, this, [this] { OnClicked(false); });

  const double s = ComputeDpiScale();
  const auto scaled = [s](int value) { return static_cast<int>(value * s); };
  auto* status = new QHBoxLayout;
  status->setSpacing(scaled(kStatusSpacing));
  status->addWidget(waited_);
  status->addWidget(countdown_);
  status->addStretch(1);
  auto* text = new QVBoxLayout;
  text->setSpacing(scaled(kLineSpacing));
  text->addWidget(name);
  text->addWidget(where);
  text->addLayout(status);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(scaled(kSideMargin), scaled(kTopBottomMargin), scaled(kSideMargin),
                          scaled(kTopBottomMargin));
  row->setSpacing(scaled(kColumnSpacing));
  row->addLayout(text, 1);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(scaled(kButtonSpacing));
  buttons->addWidget(allow_);
  buttons->addWidget(refuse_);
  row->addLayout(buttons);

  steady_timer_.setSingleShot(true);
  // Never early: the second is the point.
  steady_timer_.setTimerType(Qt::PreciseTimer);
  connect(&steady_timer_, &QTimer::timeout, this, [this] {
    steady_ = true;
    UpdateButtons();
  });
  tick_.setSingleShot(true);
  tick_.setTimerType(Qt::PreciseTimer);
  connect(&tick_, &QTimer::timeout, this, [this] { Tick(); });
  UpdateButtons();
  Tick();
}

ConnectApprovalRow::~ConnectApprovalRow() = default;

QString ConnectApprovalRow::WaitedText(qint64 waited_ms) {
  const qint64 seconds = std::max<qint64>(waited_ms, 0) / 1000;
  if (seconds < 60) return Tr("已等待 %1 秒").arg(seconds);
  return Tr("已等待 %1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
}

void ConnectApprovalRow::SetPresent(bool present) {
  if (present == present_) return;
  present_ = present;
  setProperty(dialog_names::kApprovalRowAway, !present);
  Restyle();
  UpdateButtons();
}

void ConnectApprovalRow::SetGone() {
  if (gone_) return;
  gone_ = true;
  disconnect(this, &ConnectApprovalRow::Answered, nullptr, nullptr);
  disconnect(this, &ConnectApprovalRow::TimedOut, nullptr, nullptr);
  setProperty(dialog_names::kApprovalRowGone, true);
  Restyle();
  UpdateButtons();
}

void ConnectApprovalRow::Restyle() {
  // The labels grey with the row (the dialog's sheet); the buttons follow UpdateButtons.
  style()->unpolish(this);
  style()->polish(this);
  for (QLabel* label : findChildren<QLabel*>()) {
    style()->unpolish(label);
    style()->polish(label);
  }
}

void ConnectApprovalRow::CheckPlace() {
  const QRect place = PlaceOnScreen();
  if (place == place_) return;
  place_ = place;
  steady_ = false;
  if (place.isEmpty()) {
    steady_timer_.stop();
  } else {
    steady_timer_.start(kSteadyMs);
  }
  UpdateButtons();
}

void ConnectApprovalRow::CheckPlaceSoon() {
  if (check_due_) return;
  check_due_ = true;
  QTimer::singleShot(0, this, [this] {
    check_due_ = false;
    CheckPlace();
  });
}

QRect ConnectApprovalRow::PlaceOnScreen() const {
  if (!isVisible() || window()->isMinimized()) return QRect();
  // What the list's viewport and the window leave of the row.
  const QRect seen = visibleRegion().boundingRect();
  if (seen.isEmpty()) return QRect();
  return QRect(mapToGlobal(seen.topLeft()), seen.size());
}

void ConnectApprovalRow::UpdateButtons() {
  const bool live = Answerable();
  allow_->setEnabled(live);
  refuse_->setEnabled(live);
  // The count runs exactly while the buttons take clicks.
  if (live && !running_.isValid()) {
    running_.start();
  } else if (!live && running_.isValid()) {
    left_ms_ -= running_.elapsed();
    running_.invalidate();
  }
  // The texts, and a time-out, from the event loop: a time-out may take the row away, which its
  // callers here do not expect.
  tick_.start(0);
}

qint64 ConnectApprovalRow::left_ms() const {
  return left_ms_ - (running_.isValid() ? running_.elapsed() : 0);
}

void ConnectApprovalRow::OnClicked(bool allowed) {
  // A move whose event has not come yet (the window system's) still counts.
  CheckPlace();
  if (!Answerable()) return;
  Q_EMIT Answered(allowed);
}

bool ConnectApprovalRow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
      CheckPlaceSoon();
      break;
    case QEvent::Hide:
      // Off the screen is never a passing state of a layout: shown again at once, it counts anew.
      CheckPlace();
      break;
    default:
      break;
  }
  return handled;
}

void ConnectApprovalRow::Tick() {
  const qint64 now = QDeadlineTimer::current(Qt::PreciseTimer).deadline();
  const qint64 waited_ms = std::max<qint64>(now - waiting_since_ms_, 0);
  const bool counting = running_.isValid();
  const qint64 left = left_ms();
  if (counting && left <= 0) {
    // The moment it would show 0: the receiver may delete the row from here (deleteLater).
    Q_EMIT TimedOut();
    return;
  }
  // Whole seconds left, rounded up: 30 for the first second, 1 for the last.
  const qint64 left_seconds = std::max<qint64>((left + 999) / 1000, 1);
  waited_->setText(WaitedText(waited_ms));
  countdown_->setText(Tr("%1 秒后自动拒绝").arg(left_seconds));
  // The next change is when either count crosses its next whole second.
  qint64 next_ms = 1000 - waited_ms % 1000;
  if (counting) next_ms = std::min(next_ms, left - (left_seconds - 1) * 1000);
  tick_.start(static_cast<int>(std::max<qint64>(next_ms, 1)));
}
