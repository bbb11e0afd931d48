#include "UI/dialogs/connect-approval-dialog.h"

#include <QBoxLayout>
#include <QChar>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QWindow>
#include <algorithm>

#include "UI/about/about-names.h"
#include "UI/dialogs/connect-approval-row.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/qss-manager.h"
#include "UI/frame/window-frame.h"

namespace {

// The program's own picture, also shown by the about and version dialogs.
constexpr char kAppLogo[] = ":/image/app_logo.png";

// Design values at 96 dpi: the body's margins are those of the message box's title strip and
// bottom edge, so the sentence lines up with the rows and the close button.
constexpr int kWidth = 380;
constexpr int kBodyMargin = 10;
constexpr int kLineSpacing = 8;
// The line between rows and around them, in pixels at every DPI.
constexpr int kRowLine = 1;
// How often a question that keeps placeholders looks whether the pointer has left it.
constexpr int kHoldPollMs = 100;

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
#scrollArea_approval_rows, #widget_approval_rows {
  background-color: #E9E9E9;
  border: none;
}
#widget_approval_row {
  background-color: #FFFFFF;
}
#scrollArea_approval_rows QScrollBar:vertical {
  width: 8px;
  margin: 0px;
  border: none;
  background-color: #F5F5F5;
}
#scrollArea_approval_rows QScrollBar::handle:vertical {
  min-height: 24px;
  border-radius: 4px;
  background-color: #C8C8C8;
}
#scrollArea_approval_rows QScrollBar::add-line:vertical,
#scrollArea_approval_rows QScrollBar::sub-line:vertical {
  height: 0px;
}
#scrollArea_approval_rows QScrollBar::add-page:vertical,
#scrollArea_approval_rows QScrollBar::sub-page:vertical {
  background: none;
}
#label_device_address, #label_waited, #label_countdown {
  font-size: 9pt;
  color: #747474;
}
#widget_approval_row[away="true"] QLabel, #widget_approval_row[gone="true"] QLabel {
  color: #BDBDBD;
}
#label_refused_note {
  font-size: 9pt;
  color: #747474;
}
#pushButton_allow, #pushButton_refuse {
  min-width: 56px;
  max-width: 56px;
  min-height: 28px;
  max-height: 28px;
  border-radius: 4px;
  font-size: 10pt;
}
#pushButton_allow {
  background-color: #279FFD;
  color: #FFFFFF;
  border: none;
}
#pushButton_allow:hover {
  background-color: #178FED;
}
#pushButton_allow:pressed {
  background-color: #077FDD;
}
#pushButton_allow:disabled {
  background-color: #A9D8FE;
}
#pushButton_refuse, #pushButton_refuse_all {
  background-color: #FFFFFF;
  color: #279FFD;
  border: 1px solid #279FFD;
}
#pushButton_refuse:hover, #pushButton_refuse_all:hover {
  background-color: #279FFD;
  color: #FFFFFF;
}
#pushButton_refuse:pressed, #pushButton_refuse_all:pressed {
  background-color: #077FDD;
  color: #FFFFFF;
}
#pushButton_refuse:disabled {
  background-color: #F5F5F5;
  color: #BDBDBD;
  border: 1px solid #D6D6D6;
}
#pushButton_refuse_all {
  min-width: 80px;
  max-width: 80px;
  min-height: 32px;
  max-height: 32px;
  border-radius: 4px;
  font-size: 10pt;
}
)";

QString Tr(const char* text) { return QCoreApplication::translate("ConnectApprovalDialog", text); }

// The program's name as its main window's title gives it.
QString ProgramName() {
  const WindowFrame* main = FindWindowFrame("MainWindow");
  return main != nullptr ? QCoreApplication::translate(main->window, main->title) : QString();
}

}  // namespace

ConnectApprovalDialog::ConnectApprovalDialog(QWidget* parent) : MessageBoxDialog(parent) {
  InitAboutResources();
  setWindowTitle(ProgramName());
  setWindowIcon(QIcon(QString::fromLatin1(kAppLogo)));
  setStyleSheet(styleSheet() + QssManager::ScaleStyleSheet(QString::fromLatin1(kSheet)));
  AddTitle();
  AddBody();

  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // The keyboard stays where the person is typing: no focus when it shows (the window system's
  // input hint off, a user time of 0), and not modal, since Qt activates a modal window as it
  // maps it. A group leader is blocked only by its own modal children, so it stays answerable over
  // an application-modal dialog of the program opened before it (the update notice).
  setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  setAttribute(Qt::WA_GroupLeader, true);
  hold_timer_.setInterval(kHoldPollMs);
  connect(&hold_timer_, &QTimer::timeout, this, [this] {
    if (!PointerRests()) DropPlaceholders();
  });
  FitList();
}

ConnectApprovalDialog::~ConnectApprovalDialog() = default;

void ConnectApprovalDialog::AddTitle() {
  auto* strip = findChild<QWidget*>(QString::fromLatin1(dialog_names::kMessageBoxTitle));
  auto* row = strip != nullptr ? qobject_cast<QBoxLayout*>(strip->layout()) : nullptr;
  if (row == nullptr) return;
  auto* logo = new QLabel(strip);
  logo->setObjectName(QString::fromLatin1(dialog_names::kApprovalLogo));
  auto* name = new QLabel(windowTitle(), strip);
  name->setObjectName(QString::fromLatin1(dialog_names::kApprovalTitleName));
  name->setTextFormat(Qt::PlainText);
  row->insertWidget(0, logo);
  row->insertWidget(1, name);
}

void ConnectApprovalDialog::AddBody() {
  auto* sentence = findChild<QLabel*>(QString::fromLatin1(dialog_names::kMessageBoxText));
  auto* ok = findChild<QPushButton*>(QString::fromLatin1(dialog_names::kMessageBoxOk));
  QWidget* body = sentence != nullptr ? sentence->parentWidget() : nullptr;
  auto* column = body != nullptr ? qobject_cast<QBoxLayout*>(body->layout()) : nullptr;
  QWidget* bottom = ok != nullptr ? ok->parentWidget() : nullptr;
  auto* bottom_row = bottom != nullptr ? qobject_cast<QBoxLayout*>(bottom->layout()) : nullptr;
  auto* panel = body != nullptr ? qobject_cast<QFrame*>(body->parentWidget()) : nullptr;
  if (column == nullptr || bottom_row == nullptr || panel == nullptr) return;

  const double s = ComputeDpiScale();
  const int margin = static_cast<int>(kBodyMargin * s);
  // The message box's spaces around its sentence would only add height: the rows set it.
  for (int i = 0; i < column->count(); ++i) {
    if (QSpacerItem* space = column->itemAt(i)->spacerItem()) {
      space->changeSize(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
  }
  column->setContentsMargins(0, margin, 0, margin);
  column->setSpacing(static_cast<int>(kLineSpacing * s));

  // One phrase that never wraps.
  SetText(Tr("以下设备请求将本电脑作为扩展屏使用"), Qt::PlainText);
  sentence->setWordWrap(false);
  sentence->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  sentence->setContentsMargins(margin, 0, margin, 0);

  // The list: rows one under the other, a line of the list's colour between them.
  scroll_ = new QScrollArea(body);
  scroll_->setObjectName(QString::fromLatin1(dialog_names::kApprovalRows));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget(scroll_);
  list_->setObjectName(QStringLiteral("widget_approval_rows"));
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setContentsMargins(0, kRowLine, 0, kRowLine);
  list_layout_->setSpacing(kRowLine);
  list_layout_->addStretch(1);
  scroll_->setWidget(list_);
  column->insertWidget(column->indexOf(sentence) + 1, scroll_);

  // 拒绝全部 in the message box's place for its buttons, which this question does not use.
  SetButtons(0, QString(), QString());
  for (const char* name : {dialog_names::kMessageBoxOk, dialog_names::kMessageBoxCancel,
                           dialog_names::kMessageBoxClose}) {
    if (auto* button = findChild<QPushButton*>(QString::fromLatin1(name))) {
      button->setAutoDefault(false);
      button->setDefault(false);
    }
  }
  refused_note_ = new QLabel(bottom);
  refused_note_->setObjectName(QString::fromLatin1(dialog_names::kApprovalRefusedNote));
  refused_note_->setTextFormat(Qt::PlainText);
  refused_note_->setContentsMargins(margin, 0, 0, 0);
  refused_note_->hide();
  bottom_row->insertWidget(0, refused_note_, 1);
  auto* refuse_all = new QPushButton(Tr("拒绝全部"), bottom);
  refuse_all->setObjectName(QString::fromLatin1(dialog_names::kApprovalRefuseAll));
  refuse_all->setAutoDefault(false);
  refuse_all->setDefault(false);
  bottom_row->insertWidget(bottom_row->indexOf(ok), refuse_all);
  connect(refuse_all, &QPushButton::clicked, this, [this] { done(kResultCancel); });
  // Scrolling moves the list in its viewport; a taller list resizes the viewport.
  list_->installEventFilter(this);
  scroll_->viewport()->installEventFilter(this);

  // A fixed width, and a height that follows the list: the window resizes around its top-left
  // corner as rows come and go.
  panel->setFixedWidth(static_cast<int>(kWidth * s));
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void ConnectApprovalDialog::AddRow(uint64_t session, const QString& device_name,
                                   const QString& address, qint64 waiting_since_ms,
                                   int timeout_ms) {
  if (list_layout_ == nullptr || rows_.count(session) != 0) return;
  auto* row = new ConnectApprovalRow(session, ShownName(device_name), address, waiting_since_ms,
                                     timeout_ms, list_);
  connect(row, &ConnectApprovalRow::Answered, this, [this, session](bool allowed) {
    if (allowed) {
      Q_EMIT Allowed(session);
    } else {
      Q_EMIT Refused(session);
    }
  });
  connect(row, &ConnectApprovalRow::TimedOut, this, [this, session] { Q_EMIT TimedOut(session); });
  // Above the closing stretch.
  list_layout_->insertWidget(list_layout_->count() - 1, row);
  rows_.emplace(session, row);
  row->show();
  // Measured with the sheet's fonts even while the window is hidden.
  row->ensurePolished();
  FitList();
}

void ConnectApprovalDialog::RemoveRow(uint64_t session) {
  const auto it = rows_.find(session);
  if (it == rows_.end()) return;
  ConnectApprovalRow* row = it->second;
  rows_.erase(it);
  if (PointerRests()) {
    // The rows under the pointer stay where they are: this one keeps its place, greyed.
    row->SetGone();
    placeholders_.push_back(row);
    hold_timer_.start();
    return;
  }
  Drop(row);
  FitList();
}

void ConnectApprovalDialog::Drop(ConnectApprovalRow* row) {
  list_layout_->removeWidget(row);
  row->hide();
  row->deleteLater();
}

void ConnectApprovalDialog::DropPlaceholders() {
  hold_timer_.stop();
  if (placeholders_.empty()) return;
  for (ConnectApprovalRow* row : placeholders_) Drop(row);
  placeholders_.clear();
  FitList();
}

bool ConnectApprovalDialog::PointerRests() const {
  return isVisible() && !isMinimized() && frameGeometry().contains(QCursor::pos(screen()));
}

ConnectApprovalRow* ConnectApprovalDialog::Row(uint64_t session) const {
  const auto it = rows_.find(session);
  return it != rows_.end() ? it->second : nullptr;
}

std::vector<uint64_t> ConnectApprovalDialog::Sessions() const {
  std::vector<uint64_t> sessions;
  sessions.reserve(rows_.size());
  for (const auto& [session, row] : rows_) sessions.push_back(session);
  return sessions;
}

void ConnectApprovalDialog::done(int /*result*/) {
  // Every row listed long enough to have been read, in view or scrolled out of it; rows that came
  // a moment ago stay, and the note says so.
  QList<quint64> listed;
  for (const auto& [session, row] : rows_) {
    if (row->listed_long_enough()) listed.append(session);
  }
  const int left = rows() - static_cast<int>(listed.size());
  if (refused_note_ != nullptr) {
    refused_note_->setText(Tr("已拒绝 %1 台，%2 台刚列出未拒绝").arg(listed.size()).arg(left));
    refused_note_->setVisible(left > 0);
  }
  Q_EMIT RefusedAll(listed);
}

void ConnectApprovalDialog::showEvent(QShowEvent* event) {
  MessageBoxDialog::showEvent(event);
  // A click into the question lets it take the keyboard until it hides; each show starts without.
  if (QWindow* window = windowHandle()) {
    window->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    if (!window_filtered_) {
      window->installEventFilter(this);
      window_filtered_ = true;
    }
  }
}

void ConnectApprovalDialog::hideEvent(QHideEvent* event) {
  MessageBoxDialog::hideEvent(event);
  if (refused_note_ != nullptr) refused_note_->hide();
  DropPlaceholders();
}

void ConnectApprovalDialog::changeEvent(QEvent* event) {
  MessageBoxDialog::changeEvent(event);
  // Minimised, no row is seen: the counts stop.
  if (event->type() == QEvent::WindowStateChange) RowsMayHaveMoved();
}

bool ConnectApprovalDialog::eventFilter(QObject* watched, QEvent* event) {
  QWindow* window = windowHandle();
  if (watched == window && event->type() == QEvent::MouseButtonPress &&
      window->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
    // The person clicked into it: now the keyboard may reach 拒绝全部 (Tab, Space, Escape).
    window->setFlag(Qt::WindowDoesNotAcceptFocus, false);
    window->requestActivate();
  }
  if ((watched == list_ || watched == scroll_->viewport()) &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    RowsMayHaveMoved();
  }
  return MessageBoxDialog::eventFilter(watched, event);
}

void ConnectApprovalDialog::moveEvent(QMoveEvent* event) {
  MessageBoxDialog::moveEvent(event);
  RowsMayHaveMoved();
}

void ConnectApprovalDialog::RowsMayHaveMoved() {
  for (const auto& [session, row] : rows_) row->CheckPlaceSoon();
  RefreshHover();
}

void ConnectApprovalDialog::RefreshHover() {
  QWindow* window = windowHandle();
  if (window == nullptr || !isVisible() || QGuiApplication::mouseButtons() != Qt::NoButton) return;
  const QPoint global = QCursor::pos(screen());
  const QPoint local = window->mapFromGlobal(global);
  if (!QRect(QPoint(0, 0), window->size()).contains(local)) return;
  QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton,
                   QGuiApplication::keyboardModifiers());
  QCoreApplication::sendEvent(window, &move);
}

void ConnectApprovalDialog::FitList() {
  if (scroll_ == nullptr) return;
  const int content = list_->sizeHint().height();
  int row_height = 0;
  if (!rows_.empty()) row_height = rows_.begin()->second->sizeHint().height();
  const int most_rows = kMaxVisibleRows * (row_height + kRowLine) + kRowLine;
  // At least one row, wherever the window is.
  const int least = std::min(content, row_height + 2 * kRowLine);
  int height = std::min(content, most_rows);
  if (const QScreen* where = screen()) {
    // What the window needs besides the list.
    const int chrome = sizeHint().height() - scroll_->minimumHeight();
    const QRect area = where->availableGeometry();
    int room = area.height() - chrome;
    // An open window grows downward from where it is.
    if (isVisible()) room = std::min(room, area.bottom() + 1 - geometry().top() - chrome);
    height = std::min(height, room);
  }
  scroll_->setFixedHeight(std::max(height, least));
  // Qt settles a nested layout's new size one posted event per level; settled here, at once,
  // the window has its new size before anything reads or paints it.
  for (QWidget* level = list_; level != nullptr;
       level = level == this ? nullptr : level->parentWidget()) {
    QCoreApplication::sendPostedEvents(level, QEvent::LayoutRequest);
    if (QLayout* own = level->layout()) {
      own->invalidate();
      own->activate();
    }
  }
  RowsMayHaveMoved();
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
