// The toast (size, closing about two seconds after the latest notice) and the promotion dialog
// (which row of buttons shows, what each button hands to the catalogue), offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <vector>

#include "UI/catalog/promote-drainage-dialog.h"
#include "UI/catalog/tooltips-dialog.h"
#include "UI/catalog/xo-tools-item-widget.h"
#include "UI/catalog/xo-tools-dialog.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "platform/shell/shell.h"
#include "tests/UI/catalog/catalog-fixture.h"

namespace {

int Trunc(int value) { return static_cast<int>(value * ComputeDpiScale()); }

using ToastTest = CatalogFixture;

// Before any text the toast has a fixed base size. After each SetText its size is the label text's
// bounding box plus 150 by 30 scaled pixels, with minimum equal to maximum so it cannot be
// resized. At scale 1, a text measuring 120 by 16 gives 270 by 46.
TEST_F(ToastTest, SizeFollowsTheText) {
  TooltipsDialog toast;
  EXPECT_EQ(toast.size(), QSize(Trunc(277), Trunc(44)));  // before the first text
  // Masking out the window-type bits leaves only the hint flags, so this checks that frameless is
  // the only hint set.
  EXPECT_EQ(toast.windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
  auto* label = toast.findChild<QLabel*>("label_msg");
  ASSERT_NE(label, nullptr);
  for (const QString& text : {QStringLiteral("最多展示5个在首页"), QStringLiteral("OK"),
                              QStringLiteral("未检测到软件 Xo便签 启动位置，请重新安装。")}) {
    toast.SetText(text);
    EXPECT_EQ(label->text(), text);
    // The text is measured with the label's own font. That is why the point-size check after the
    // loop matters: a measurement taken before the style sheet applied would use another font and
    // give other numbers.
    const QRect bounds = QFontMetrics(label->font()).boundingRect(text);
    EXPECT_EQ(toast.size(), QSize(bounds.width() + Trunc(150), bounds.height() + Trunc(30)))
        << text.toStdString();
    EXPECT_EQ(toast.minimumSize(), toast.maximumSize());
  }
  // The style sheet's 10pt reached the label before it was measured.
  EXPECT_EQ(label->font().pointSize(), 10);
}

// A second notice at 1.5 s restarts the wait. The close must then come no sooner than 2 s after
// that second notice, not 2 s after the first, which would be only about 0.5 s into the second
// wait.
TEST_F(ToastTest, ClosesTwoToThreeSecondsAfterTheLatestNotice) {
  TooltipsDialog toast;
  QElapsedTimer clock;
  toast.SetText("first");
  // Each notice is given as SetText, MarkShown, show. IsChecking is expected to be true from here
  // until the toast has closed itself.
  toast.MarkShown();
  toast.show();
  clock.start();
  EXPECT_TRUE(toast.IsChecking());
  // A second notice 1.5 s later keeps it up for 2 s from then.
  ASSERT_TRUE(WaitFor([&] { return clock.elapsed() >= 1500; }));
  ASSERT_TRUE(toast.isVisible());
  toast.SetText("second");
  toast.MarkShown();
  toast.show();
  QElapsedTimer second;
  second.start();
  // The 8 s bound only limits how long a toast that never closes can hold up the test. The real
  // window is checked by the two time expectations below.
  ASSERT_TRUE(WaitFor([&] { return !toast.isVisible(); }, 8000));
  EXPECT_GE(second.elapsed(), 2000);
  // It closes at the first check after the 2 s, with room for a check that a busy machine runs
  // late.
  EXPECT_LT(second.elapsed(), 3000 + 1500);
  // Once the toast has closed, its checking has stopped as well.
  EXPECT_FALSE(toast.IsChecking());
}

// The toast belongs to the catalogue. It is centred over it and follows it when moved, and it
// hides with it. It is not shown again when the catalogue reappears, though its close timer still
// runs out.
TEST_F(ToastTest, HiddenWithItsOwnerItDoesNotComeBack) {
  XoToolsDialog catalogue;
  catalogue.show();
  catalogue.ShowTooltips("至少展示1个在首页");
  TooltipsDialog* toast = catalogue.Tooltips();
  ASSERT_NE(toast, nullptr);
  ASSERT_TRUE(toast->isVisible());
  // Centred over the catalogue.
  const QPoint corner = catalogue.mapToGlobal(QPoint(0, 0));
  // The offset is half the difference of the sizes, in integer division. With a 600-wide catalogue
  // and a 300-wide toast, the toast sits 150 px right of the catalogue's corner.
  EXPECT_EQ(toast->pos(), corner + QPoint((catalogue.width() - toast->width()) / 2,
                                          (catalogue.height() - toast->height()) / 2));
  // Moving the catalogue moves the toast along.
  catalogue.move(catalogue.pos() + QPoint(40, 30));
  // The move reaches the toast through events, so they are run before its position is read.
  QCoreApplication::processEvents();
  const QPoint moved = catalogue.mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(toast->pos(), moved + QPoint((catalogue.width() - toast->width()) / 2,
                                         (catalogue.height() - toast->height()) / 2));

  catalogue.hide();
  EXPECT_FALSE(toast->isVisible());
  catalogue.show();
  // Any deferred re-show gets 200 ms to happen before the check that none did.
  RunEventsFor(200);
  EXPECT_FALSE(toast->isVisible());
  // Its timer still ends at the next due tick.
  EXPECT_TRUE(WaitFor([&] { return !toast->IsChecking(); }, 8000));
  EXPECT_FALSE(toast->isVisible());
}

class PromoteTest : public CatalogFixture {
 protected:
  // Builds a valid entry with id 7 and a web URL holding non-ASCII text and a space. Its logo is a
  // filled 16x16 image, so a shown logo can be told apart from an empty one.
  static CatalogAppInfo Info(bool installed) {
    CatalogAppInfo info;
    info.valid = true;
    info.id = 7;
    info.app_cname = QStringLiteral("Xo便签");
    info.brief = QStringLiteral("桌面便签，随手记录");
    info.web_url = QStringLiteral("https://notes.example/主页 page");
    info.installed = installed;
    info.logo = QImage(16, 16, QImage::Format_ARGB32);
    info.logo.fill(Qt::red);
    return info;
  }
  // One sig_ExecuteApp emission as the receiver saw it: its three arguments, plus whether the
  // dialog was still visible at that moment.
  struct Emitted {
    int id;
    bool launch_direct;
    bool show_dialog;
    bool dialog_visible;
  };
};

// Names and descriptions from the web service are shown as typed, markup included (a label on one
// line that rendered it would be narrower than the text's own width).
TEST_F(PromoteTest, WebTextIsNeverRichText) {
  // Bold, line-break and image tags: rendered as rich text, the label would show other characters,
  // and a one-line label could measure narrower than the plain string.
  const QString markup = QStringLiteral("<b>Xo</b><br><img src=\"x\">便签");
  PromoteDrainageDialog dialog;
  CatalogAppInfo info = Info(false);
  info.app_cname = markup;
  info.brief = markup;
  dialog.SetAppInfo(info);
  TooltipsDialog toast;
  toast.SetText(markup);
  XoToolsItemWidget row;
  Json::Value entry(Json::objectValue);
  entry["id"] = 3;
  entry["app_cname"] = markup.toStdString();
  entry["brief"] = markup.toStdString();
  row.SetData(entry);
  // Pairs of owner widget and label object name, covering the promotion dialog, the toast and one
  // catalogue row.
  const std::pair<QWidget*, const char*> labels[] = {{&dialog, "label_app_item_name"},
                                                     {&dialog, "label_app_item_describe"},
                                                     {&toast, "label_msg"},
                                                     {&row, "label_item_name"},
                                                     {&row, "label_item_describe"}};
  for (const auto& [owner, name] : labels) {
    auto* label = owner->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->text(), markup) << name;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    // Only one-line labels are width-checked, because a wrapping label's size hint may be narrower
    // than the whole string.
    if (!label->wordWrap()) {
      EXPECT_GE(label->sizeHint().width(), QFontMetrics(label->font()).horizontalAdvance(markup))
          << name;
    }
  }
}

TEST_F(PromoteTest, ShowsTheRowOfButtonsForTheInstallState) {
  // Installed apps show open and the launch-direct box, while apps not installed show install and
  // more. The other pair must be hidden or absent, since visible() treats a missing child as
  // hidden.
  for (bool installed : {false, true}) {
    PromoteDrainageDialog dialog;
    dialog.SetAppInfo(Info(installed));
    dialog.show();
    auto visible = [&](const char* name) {
      QWidget* w = dialog.findChild<QWidget*>(name);
      return w != nullptr && w->isVisible();
    };
    EXPECT_EQ(visible("pushButton_execute"), installed);
    EXPECT_EQ(visible("checkBox_execute_direct"), installed);
    EXPECT_EQ(visible("pushButton_install"), !installed);
    EXPECT_EQ(visible("pushButton_more"), !installed);
    EXPECT_EQ(dialog.findChild<QLabel*>("label_app_item_name")->text(), "Xo便签");
    EXPECT_EQ(dialog.findChild<QLabel*>("label_app_item_describe")->text(), "桌面便签，随手记录");
    EXPECT_FALSE(dialog.findChild<QLabel*>("label_app_item_logo")->pixmap(Qt::ReturnByValue).isNull());
    // The launch-direct box starts unticked in both install states.
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("checkBox_execute_direct")->isChecked());
    // The header-height property is expected to equal the dialog's full height after SetAppInfo.
    EXPECT_EQ(dialog.property(kHeaderHeightProperty).toInt(), dialog.height());
  }
  // A null QImage as logo must leave the logo label with a null pixmap.
  PromoteDrainageDialog empty_logo;
  CatalogAppInfo info = Info(false);
  info.logo = QImage();
  empty_logo.SetAppInfo(info);
  EXPECT_TRUE(empty_logo.findChild<QLabel*>("label_app_item_logo")->pixmap(Qt::ReturnByValue).isNull());
}

// Each button emits sig_ExecuteApp exactly once, carrying the app id, launch_direct from the box,
// and show_dialog set only for install. The dialog is already hidden when the signal arrives, and
// it ends Accepted.
TEST_F(PromoteTest, ButtonsCloseFirstThenHandTheChoiceOn) {
  struct Case {
    const char* button;
    bool installed;
    bool tick;
    Emitted expected;
  };
  // Install gives (7, false, true) and open gives (7, box state, false). Ticking the box before
  // open turns launch_direct to true.
  const Case cases[] = {
      {"pushButton_install", false, false, {7, false, true, false}},
      {"pushButton_execute", true, false, {7, false, false, false}},
      {"pushButton_execute", true, true, {7, true, false, false}},
  };
  for (const Case& c : cases) {
    PromoteDrainageDialog dialog;
    dialog.SetAppInfo(Info(c.installed));
    std::vector<Emitted> emitted;
    // The lambda records isVisible at the moment of emission, which becomes the dialog_visible
    // field.
    QObject::connect(&dialog, &PromoteDrainageDialog::sig_ExecuteApp,
                     [&](int id, bool direct, bool show) {
                       emitted.push_back({id, direct, show, dialog.isVisible()});
                     });
    dialog.show();
    // click() toggles the box, so one click moves it from its unticked start to ticked.
    if (c.tick) dialog.findChild<QCheckBox*>("checkBox_execute_direct")->click();
    dialog.findChild<QPushButton*>(c.button)->click();
    ASSERT_EQ(emitted.size(), 1u) << c.button;
    EXPECT_EQ(emitted[0].id, c.expected.id);
    EXPECT_EQ(emitted[0].launch_direct, c.expected.launch_direct) << c.button;
    EXPECT_EQ(emitted[0].show_dialog, c.expected.show_dialog) << c.button;
    EXPECT_FALSE(emitted[0].dialog_visible) << "the dialog closes before the catalogue acts";
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
}

TEST_F(PromoteTest, MoreOpensTheWebPageAndStaysOpen) {
  std::vector<QUrl> opened;
  // Replaces the shell opener so no browser starts. The lambda records each requested URL and
  // reports success.
  shell::SetOpenerForTesting([&](const shell::ShellRequest& request) {
    opened.push_back(request.url);
    return true;
  });
  PromoteDrainageDialog dialog;
  dialog.SetAppInfo(Info(false));
  QSignalSpy spy(&dialog, &PromoteDrainageDialog::sig_ExecuteApp);
  dialog.show();
  dialog.findChild<QPushButton*>("pushButton_more")->click();
  // Reset right after the click so the lambda, which refers to this test's local vector, is not
  // kept after the test ends.
  shell::SetOpenerForTesting(nullptr);
  ASSERT_EQ(opened.size(), 1u);
  // The raw web_url, with its non-ASCII path and space, parsed tolerantly is the URL the opener is
  // expected to receive.
  EXPECT_EQ(opened[0], QUrl("https://notes.example/主页 page", QUrl::TolerantMode));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(spy.count(), 0);
  // Closing through pushButton_close emits nothing, unlike install and open.
  dialog.findChild<QPushButton*>("pushButton_close")->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(PromoteTest, OpenWithoutTheBoxStoresFalseAndInstallShowsTheCatalogue) {
  XoToolsDialog catalogue;
  // "1" is stored first, so opening without the box ticked has to overwrite it with "0".
  CD->config->set("app_7_launch_direct", "1");
  {
    PromoteDrainageDialog dialog;
    QObject::connect(&dialog, &PromoteDrainageDialog::sig_ExecuteApp, &catalogue,
                     &XoToolsDialog::Slot_ExecuteApp);
    dialog.SetAppInfo(Info(true));
    // exec() runs a modal loop, so the click is queued to run inside it. The accept that follows
    // the click ends exec.
    QTimer::singleShot(0, &dialog, [&] {
      dialog.findChild<QPushButton*>("pushButton_execute")->click();
    });
    dialog.exec();
  }
  // The catalogue reads the choice back from there (ExecuteStoresTheLaunchChoiceAndAppInfoReadsIt).
  EXPECT_EQ(CD->config->get("app_7_launch_direct"), "0");
  // Opening an app does not bring up the catalogue.
  EXPECT_FALSE(catalogue.isVisible());

  bool catalogue_shown = false;
  PromoteDrainageDialog dialog;
  QObject::connect(&dialog, &PromoteDrainageDialog::sig_ExecuteApp, &catalogue,
                   &XoToolsDialog::Slot_ExecuteApp);
  dialog.SetAppInfo(Info(false));
  // Install must hide the promotion dialog and show the catalogue in its own modal loop. The inner
  // 50 ms timer checks that state inside that loop, then rejects the catalogue so both exec calls
  // can return.
  QTimer::singleShot(0, &dialog, [&] {
    // The catalogue's modal loop closes itself once it is up.
    QTimer::singleShot(50, &catalogue, [&] {
      catalogue_shown = catalogue.isVisible() && !dialog.isVisible();
      catalogue.reject();
    });
    dialog.findChild<QPushButton*>("pushButton_install")->click();
  });
  dialog.exec();
  EXPECT_TRUE(catalogue_shown);
  // Install leaves the stored launch choice as it was.
  EXPECT_EQ(CD->config->get("app_7_launch_direct"), "0");
}

}  // namespace
