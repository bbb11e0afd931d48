/*
 * Describes how each top-level window is framed, as a table with one row per window class, and
 * applies a row to a window. MakeWindowFrames builds the rows from the framed-dialog defaults in
 * Dialog and changes only what differs. WindowFrames builds them once, and FindWindowFrame looks a
 * row up by class name. RunFrameSequence computes the DPI factor once, then sets the title, flags,
 * translucency and size, and the title strip's height. It then creates a QssManager that scales
 * every layout and loads the sheet, sets the header properties, and sends the frame-setup command
 * last, so the service module finds the properties already set.
 */
#include "UI/frame/window-frame.h"

#include <QCoreApplication>
#include <QVariant>
#include <QVariantList>
#include <QWidget>
#include <cstring>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/qss-manager.h"
#include "platform/kx/interface.h"
#include "platform/kxportal/portal-commands.h"

namespace {

// These are the flag sets the rows pick from. kDialogFrameless is the default from Dialog; only
// MainWindow, SuspendTooltipsDialog, FirstTooltipsForm and XoToolsItemWidget set others, and
// QRCodeWidget keeps its own flags.
constexpr Qt::WindowFlags kDialogFrameless = Qt::Dialog | Qt::FramelessWindowHint;  // 0x803
constexpr Qt::WindowFlags kMainFrameless =                                          // 0xe800
    Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
    Qt::WindowMaximizeButtonHint;
constexpr Qt::WindowFlags kDialogMinimizable =  // 0x4803
    Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint;
constexpr Qt::WindowFlags kToolFrameless = Qt::Tool | Qt::FramelessWindowHint;  // 0x80b

// Truncates toward zero, as the layout scaling in QssManager does, so sizes and margins round
// alike: a 45 px strip at a factor of 1.5 gives 67.5, which is set as 67.
int Scaled(int value, double factor) { return static_cast<int>(value * factor); }

// One row with the defaults of a framed dialog; the table below changes what differs.
WindowFrame Dialog(const char* window, const char* title, int width, int height,
                   const char* title_strip, int title_strip_height, const char* style_sheet,
                   std::initializer_list<const char*> header_buttons) {
  // Aggregate initialisation follows the declaration order of WindowFrame's fields, so the bare
  // true/false values here are, in turn, translate_title, set_flags, set_header_buttons,
  // set_header_visible, frame_setup_command and translucent_background. A field added to or moved
  // in WindowFrame must be placed to match here.
  return WindowFrame{window,
                     title,
                     true,
                     true,
                     kDialogFrameless,
                     FrameSize::kTruncated,
                     width,
                     height,
                     title_strip,
                     title_strip_height,
                     style_sheet,
                     true,
                     std::vector<const char*>(header_buttons),
                     true,
                     HeaderHeight::kTitleStrip,
                     true,
                     false};
}

// A row for a widget that is no framed window of its own: no header properties and no
// frame-setup command.
WindowFrame WithoutHeader(WindowFrame row) {
  // Only the header and command fields are cleared; the row's flags, size rule and sheet stay as
  // the caller set them.
  row.set_header_buttons = false;
  row.set_header_visible = false;
  row.header_height = HeaderHeight::kNotSet;
  row.frame_setup_command = false;
  return row;
}

// Row order matters only for duplicates, since FindWindowFrame returns the first row with a name.
// Every string is a literal with static storage, so the rows' pointers stay valid as the rows are
// copied.
std::vector<WindowFrame> MakeWindowFrames() {
  std::vector<WindowFrame> rows;
  {
    WindowFrame row =
        Dialog("MainWindow", "Xo扩展屏", 768, 540, "widget_title", 50, ":/qss/main-window.css",
               {"pushButton_close", "pushButton_min", "pushButton_menu", "pushButton_setting",
                "pushButton_user_login", "pushButton_user_avatar", "pushButton_user_name"});
    // The main window drops Qt::Dialog and takes the system-menu, minimise and maximise hints
    // instead.
    row.flags = kMainFrameless;
    rows.push_back(row);
  }
  rows.push_back(Dialog("VersionUpdateDialog", "版本更新", 357, 220, "widget_title", 45,
                        ":/qss/version-update-dialog.css", {"pushButton_close"}));
  rows.push_back(Dialog("HelpDialog", "使用帮助", 372, 340, "widget_help_title", 45,
                        ":/qss/help-dialog.css", {"pushButton_help_close"}));
  rows.push_back(Dialog("AboutUsDialog", "关于我们", 372, 366, "widget_about_title", 45,
                        ":/qss/about-us-dialog.css", {"pushButton_about_close"}));
  rows.push_back(Dialog("SettingDialog", "设置", 500, 283, "widget_setting_title", 45,
                        ":/qss/setting-dialog.css", {"pushButton_setting_close"}));
  rows.push_back(Dialog("LoginDialog", "账号登录", 340, 380, "widget_login_title", 45,
                        ":/qss/login-dialog.css", {"pushButton_login_close"}));
  {
    // A null title leaves the form's own title. This row's height is fixed but its width is only a
    // minimum, so a long message can widen the box.
    WindowFrame row = Dialog("MessageBoxDialog", nullptr, 275, 225, "widget_message_box_title", 36,
                             ":/qss/message-box-dialog.css", {"pushButton_message_box_close"});
    row.size_rule = FrameSize::kFixedHeightMinimumWidth;
    rows.push_back(row);
  }
  {
    WindowFrame row = Dialog("JudgeNetworkHelperDialog", "网络诊断", 502, 490, "widget_title", 40,
                             ":/qss/judge-network-helper-dialog.css", {"pushButton_close"});
    // With translate_title false, the UTF-8 literal is shown as it is, without a translation
    // lookup.
    row.translate_title = false;
    // kRounded lets QSize round each side: at 1.25, 502 x 490 becomes 628 x 613 (627.5 and 612.5
    // rounded), where kTruncated would give 627 x 612.
    row.size_rule = FrameSize::kRounded;
    rows.push_back(row);
  }
  {
    WindowFrame row = Dialog("FloatDownloadCodeDialog", "悬浮二维码下载", 300, 160, nullptr, 0,
                             ":/qss/float-download-code-dialog.css", {});
    row.translate_title = false;
    row.size_rule = FrameSize::kRounded;
    // With no title strip and no header buttons, header_btns and header_height stay unset, while
    // header_visible and the frame-setup command still go out.
    row.set_header_buttons = false;
    row.header_height = HeaderHeight::kNotSet;
    rows.push_back(row);
  }
  rows.push_back(Dialog("XoToolsDialog", nullptr, 715, 520, "widget_title", 38,
                        ":/qss/xo-tools-dialog.css", {"pushButton_close"}));
  {
    // Its header is the whole window, so every control in it is a header control.
    WindowFrame row = Dialog("PromoteDrainageDialog", nullptr, 412, 252, "widget_title", 35,
                             ":/qss/promote-drainage-dialog.css",
                             {"pushButton_close", "pushButton_more", "pushButton_execute",
                              "pushButton_install", "checkBox_execute_direct"});
    // kWindow reads the window's height after ApplySize, so at 1.25 the header is the scaled 315
    // px (252 x 1.25) and covers the whole window.
    row.header_height = HeaderHeight::kWindow;
    rows.push_back(row);
  }
  {
    WindowFrame row =
        Dialog("TooltipsDialog", nullptr, 277, 44, nullptr, 0, ":/qss/tooltips-dialog.css", {});
    // kZero reports a header of no height; header_btns is still set, to an empty list, and the
    // command is still sent.
    row.header_height = HeaderHeight::kZero;
    rows.push_back(row);
  }
  {
    WindowFrame row = Dialog("UpdateMobileAppDialog", "版本更新", 340, 180, nullptr, 0,
                             ":/qss/update-mobile-app-dialog.css", {"pushButton_close"});
    row.header_height = HeaderHeight::kWindow;
    rows.push_back(row);
  }
  {
    // Its sheet is passed inline by the window itself.
    WindowFrame row = Dialog("SuspendTooltipsDialog", nullptr, 0, 0, nullptr, 0, nullptr, {});
    row.flags = kDialogMinimizable;
    // With no size rule and a null sheet, RunFrameSequence loads nothing and leaves the size to
    // the window.
    row.size_rule = FrameSize::kNone;
    rows.push_back(WithoutHeader(row));
  }
  {
    WindowFrame row = Dialog("FirstTooltipsForm", nullptr, 380, 0, nullptr, 0,
                             ":/qss/first-toolips-form.css", {});
    row.flags = kToolFrameless;
    row.translucent_background = true;
    // Only the width is fixed (380 x 1.25 = 475 at 1.25); kFixedWidth never reads the height of 0.
    row.size_rule = FrameSize::kFixedWidth;
    rows.push_back(WithoutHeader(row));
  }
  {
    WindowFrame row =
        Dialog("QRCodeWidget", nullptr, 0, 0, nullptr, 0, ":/qss/qrcode-widget.css", {});
    // With set_flags false, the widget keeps whatever flags it has. The QssManager that
    // RunFrameSequence gives it is a direct child, which makes a parent's QssManager::ScaleWidget
    // skip it.
    row.set_flags = false;
    row.size_rule = FrameSize::kNone;
    rows.push_back(WithoutHeader(row));
  }
  {
    WindowFrame row = Dialog("XoToolsItemWidget", nullptr, 0, 0, nullptr, 0,
                             ":/qss/xo-tools-item-widget.css", {});
    // Qt::Widget makes it a plain child widget rather than a window of its own.
    row.flags = Qt::Widget;
    row.size_rule = FrameSize::kNone;
    rows.push_back(WithoutHeader(row));
  }
  return rows;
}

// s is the DPI factor that RunFrameSequence computed; kNone leaves the size to the form.
void ApplySize(QWidget* window, const WindowFrame& frame, double s) {
  switch (frame.size_rule) {
    case FrameSize::kNone:
      break;
    case FrameSize::kTruncated:
      window->setFixedSize(Scaled(frame.width, s), Scaled(frame.height, s));
      break;
    case FrameSize::kRounded: {
      QSize size(frame.width, frame.height);
      size *= s;
      window->setFixedSize(size);
      break;
    }
    case FrameSize::kFixedHeightMinimumWidth:
      window->setFixedHeight(Scaled(frame.height, s));
      window->setMinimumWidth(Scaled(frame.width, s));
      break;
    case FrameSize::kFixedWidth:
      window->setFixedWidth(Scaled(frame.width, s));
      break;
  }
}

}  // namespace

const std::vector<WindowFrame>& WindowFrames() {
  // Built once on first use; plain data that lives until exit.
  static const std::vector<WindowFrame> rows = MakeWindowFrames();
  return rows;
}

// A null name finds nothing; otherwise this is a linear strcmp over the rows, and the first match
// wins. The pointer stays valid until exit, since the table is never changed.
const WindowFrame* FindWindowFrame(const char* window) {
  if (window == nullptr) return nullptr;
  for (const WindowFrame& row : WindowFrames()) {
    if (std::strcmp(row.window, window) == 0) return &row;
  }
  return nullptr;
}

QssManager* RunFrameSequence(QWidget* window, const char* window_class) {
  const WindowFrame* frame = FindWindowFrame(window_class);
  return frame != nullptr ? RunFrameSequence(window, *frame) : nullptr;
}

// The factor is read once here, so the size, the strip height and the kTitleStrip fallback all
// share it; the QssManager computes it afresh for the layouts and the sheet.
QssManager* RunFrameSequence(QWidget* window, const WindowFrame& frame) {
  if (window == nullptr) return nullptr;
  const double s = ComputeDpiScale();

  if (frame.title != nullptr) {
    // The row's class name is the translation context, so the translation files must list the
    // title under that class.
    window->setWindowTitle(frame.translate_title
                               ? QCoreApplication::translate(frame.window, frame.title)
                               : QString::fromUtf8(frame.title));
  }
  // Set before the size and before any show, since Qt's setWindowFlags hides a window that is
  // visible.
  if (frame.set_flags) window->setWindowFlags(frame.flags);
  if (frame.translucent_background) window->setAttribute(Qt::WA_TranslucentBackground);
  ApplySize(window, frame, s);

  QWidget* title_strip = nullptr;
  if (frame.title_strip != nullptr) {
    // findChild searches all descendants by object name. A missing strip is skipped and leaves
    // title_strip null for the header height below.
    title_strip = window->findChild<QWidget*>(QString::fromLatin1(frame.title_strip));
    if (title_strip != nullptr) title_strip->setFixedHeight(Scaled(frame.title_strip_height, s));
  }

  // Parented to the window, which owns and deletes it. scale_layouts true scales every layout
  // under the window at once, so the form must already be set up.
  auto* manager = new QssManager(window, true);
  if (frame.style_sheet != nullptr) manager->LoadStyleSheet(QString::fromLatin1(frame.style_sheet));

  if (frame.set_header_buttons) {
    QVariantList buttons;
    for (const char* name : frame.header_buttons) {
      QObject* control = window->findChild<QObject*>(QString::fromLatin1(name));
      // Controls are listed in row order and missing ones are skipped, so the list can be shorter
      // than the row's names.
      if (control != nullptr) buttons.append(QVariant::fromValue(control));
    }
    window->setProperty(kHeaderButtonsProperty, buttons);
  }
  if (frame.set_header_visible) window->setProperty(kHeaderVisibleProperty, false);
  switch (frame.header_height) {
    case HeaderHeight::kNotSet:
      break;
    case HeaderHeight::kTitleStrip:
      // This is the strip's own height after setFixedHeight above. Without a strip it is the same
      // scaled design value, so a row with no strip and a height of 0 reports 0.
      window->setProperty(kHeaderHeightProperty, title_strip != nullptr
                                                     ? title_strip->height()
                                                     : Scaled(frame.title_strip_height, s));
      break;
    case HeaderHeight::kWindow:
      window->setProperty(kHeaderHeightProperty, window->height());
      break;
    case HeaderHeight::kZero:
      window->setProperty(kHeaderHeightProperty, 0);
      break;
  }

  // Sent last, because the service module reads the header properties when it receives this
  // command.
  if (frame.frame_setup_command) SendFrameSetup(window);
  return manager;
}

void SendFrameSetup(QWidget* window) {
  // Without the bridge library nothing is sent. The window's address travels as an untyped
  // pointer, and no reply callback is given.
  if (CD == nullptr) return;
  CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdFrameSetup,
           kx::Value(static_cast<void*>(window)));
}
