#include "UI/dialogs/connect-approval-dialog.h"

#include <QBoxLayout>
#include <QChar>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVector>

#include "UI/about/about-names.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/qss-manager.h"
#include "UI/frame/window-frame.h"

namespace {

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

// The program's own picture, also shown by the about and version dialogs.
constexpr char kAppLogo[] = ":/image/app_logo.png";

// Design values at 96 dpi: the body's side and bottom margins are those of the message box's title
// strip and bottom edge, so the text lines up with the close button.
constexpr int kBodyMargin = 10;
constexpr int kLineSpacing = 4;

// Rules for what this dialog adds to the message box (pixel values scaled like the box's sheet).
constexpr char kSheet[] = R"(
#label_app_logo {
  min-width: 20px;
  max-width: 20px;
  min-height: 20px;
  max-height: 20px;
  border-image: url(:/image/app_logo.png);
}
#label_title_name {
  margin-left: 8px;
  font-size: 10pt;
  color: #747474;
}
#label_msg {
  min-height: 0px;
}
#pushButton_ok:disabled {
  background-color: #A9D8FE;
}
#label_device_address, #label_countdown {
  font-size: 9pt;
  color: #747474;
}
)";

QString Tr(const char* text) { return QCoreApplication::translate("ConnectApprovalDialog", text); }

// The program's name as its main window's title gives it.
QString ProgramName() {
  const WindowFrame* main = FindWindowFrame("MainWindow");
  return main != nullptr ? QCoreApplication::translate(main->window, main->title) : QString();
}

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setText(text);
  return label;
}

}  // namespace

ConnectApprovalDialog::ConnectApprovalDialog(const QString& device_name, const QString& address,
                                             QWidget* parent)
    : MessageBoxDialog(parent) {
  InitAboutResources();
  SetButtons(2, Tr("允许"), Tr("拒绝"));
  allow_ = findChild<QPushButton*>(QString::fromLatin1(dialog_names::kMessageBoxOk));
  for (const char* name : {dialog_names::kMessageBoxOk, dialog_names::kMessageBoxCancel}) {
    if (auto* button = findChild<QPushButton*>(QString::fromLatin1(name))) {
      button->setAutoDefault(false);
      button->setDefault(false);
    }
  }
  // Only a click allows: the keyboard never reaches 允许.
  if (allow_ != nullptr) allow_->setFocusPolicy(Qt::NoFocus);

  setWindowTitle(ProgramName());
  setWindowIcon(QIcon(QString::fromLatin1(kAppLogo)));
  setStyleSheet(styleSheet() + QssManager::ScaleStyleSheet(QString::fromLatin1(kSheet)));
  AddTitle();
  AddBody(device_name, address);

  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  // The latest application-modal window is the one a modal dialog of the program does not block.
  setWindowModality(Qt::ApplicationModal);

  allow_delay_.setSingleShot(true);
  // Never early: the delay is the point.
  allow_delay_.setTimerType(Qt::PreciseTimer);
  connect(&allow_delay_, &QTimer::timeout, this, [this] {
    if (allow_ != nullptr) allow_->setEnabled(true);
  });
  countdown_tick_.setSingleShot(true);
  countdown_tick_.setTimerType(Qt::PreciseTimer);
  connect(&countdown_tick_, &QTimer::timeout, this, [this] { UpdateCountdown(); });
}

ConnectApprovalDialog::~ConnectApprovalDialog() = default;

void ConnectApprovalDialog::AddTitle() {
  auto* strip = findChild<QWidget*>(QString::fromLatin1(dialog_names::kMessageBoxTitle));
  auto* row = strip != nullptr ? qobject_cast<QBoxLayout*>(strip->layout()) : nullptr;
  if (row == nullptr) return;
  auto* logo = NewLabel(strip, dialog_names::kApprovalLogo, QString());
  auto* name = NewLabel(strip, dialog_names::kApprovalTitleName, windowTitle());
  name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  row->insertWidget(0, logo);
  row->insertWidget(1, name);
}

void ConnectApprovalDialog::AddBody(const QString& device_name, const QString& address) {
  auto* sentence = findChild<QLabel*>(QString::fromLatin1(dialog_names::kMessageBoxText));
  QWidget* body = sentence != nullptr ? sentence->parentWidget() : nullptr;
  auto* column = body != nullptr ? qobject_cast<QBoxLayout*>(body->layout()) : nullptr;
  if (column == nullptr) return;

  const double s = ComputeDpiScale();
  const int margin = static_cast<int>(kBodyMargin * s);
  column->setContentsMargins(margin, 0, margin, margin);
  column->setSpacing(static_cast<int>(kLineSpacing * s));

  // Every line is one phrase that never wraps: a line too wide widens the dialog instead, and
  // only the name, whose width the network decides, is elided.
  SetText(Tr("请求将本电脑作为扩展屏使用"), Qt::PlainText);
  sentence->setWordWrap(false);
  auto* name = NewLabel(body, dialog_names::kApprovalDeviceName, QString());
  auto* where = NewLabel(body, dialog_names::kApprovalAddress, Tr("设备IP：%1").arg(address));
  countdown_ = NewLabel(body, dialog_names::kApprovalCountdown, QString());
  countdown_->setVisible(false);
  const int at = column->indexOf(sentence);
  column->insertWidget(at, name);
  column->insertWidget(at + 1, where);
  column->insertWidget(at + 3, countdown_);

  // The widths the sheet gives (fonts, the panel's border) are known once the dialog is polished.
  ensurePolished();
  int border = 0;
  if (auto* panel = qobject_cast<QFrame*>(body->parentWidget())) border = panel->frameWidth();
  const QFontMetrics metrics = name->fontMetrics();
  const QString open = QString::fromUtf8("“") + QChar(kFirstStrongIsolate);
  const QString close = QChar(kPopDirectionalIsolate) + QString::fromUtf8("”");
  const int room = minimumWidth() - 2 * (margin + border) - metrics.horizontalAdvance(open + close);
  name->setText(open + metrics.elidedText(ShownName(device_name), Qt::ElideMiddle, room) + close);
}

void ConnectApprovalDialog::StartCountdown(int timeout_ms) {
  deadline_ = QDeadlineTimer(timeout_ms, Qt::PreciseTimer);
  if (countdown_ != nullptr) countdown_->setVisible(true);
  UpdateCountdown();
}

void ConnectApprovalDialog::UpdateCountdown() {
  const qint64 left_ms = deadline_.remainingTime();
  // Whole seconds, rounded up: 30 for the first second, 1 for the last.
  const qint64 seconds = (left_ms + 999) / 1000;
  if (countdown_ != nullptr) countdown_->setText(Tr("%1 秒后自动拒绝").arg(seconds));
  // The next change is when the time left crosses the next whole second.
  if (left_ms > 0) countdown_tick_.start(static_cast<int>(left_ms - (seconds - 1) * 1000));
}

void ConnectApprovalDialog::showEvent(QShowEvent* event) {
  MessageBoxDialog::showEvent(event);
  if (allow_ == nullptr) return;
  allow_->setEnabled(false);
  allow_delay_.start(kAllowDelayMs);
}

QString ConnectApprovalDialog::ShownName(const QString& device_name) {
  // Line breaks, direction overrides, isolates and other invisible characters would let a name
  // make the question read differently from what it is; white space of any kind becomes one
  // blank.
  QString cleaned;
  for (const uint point : device_name.toUcs4()) {
    if (QChar::isSpace(point)) {
      cleaned += QLatin1Char(' ');
    } else if (QChar::isPrint(point)) {
      cleaned += QString::fromUcs4(&point, 1);
    }
  }
  return cleaned.simplified();
}
