// The program's resources: every sheet of the window table, every picture the sheets name (from
// the shared resources or a component's own), and a CJK font behind the forms' font family.
#include <gtest/gtest.h>

#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QMovie>
#include <QRegularExpression>

#include "UI/about/about-names.h"
#include "UI/catalog/catalog-resources.h"
#include "UI/frame/window-frame.h"
#include "UI/main-window-resources/main-window-resources.h"
#include "UI/resources/ui-resources.h"
#include "UI/settings/settings-resources.h"
#include "UI/widgets/widgets-resources.h"

namespace {

TEST(UiResources, EverySheetAndEveryPictureItNamesExists) {
  // The components register their own pictures as the program's main does.
  InitWidgetsResources();
  InitMainWindowResources();
  InitAboutResources();
  InitCatalogResources();
  InitSettingsResources();
  const QRegularExpression url(QStringLiteral("url\\((:/[^)]+)\\)"));
  for (const WindowFrame& frame : WindowFrames()) {
    if (frame.style_sheet == nullptr) continue;
    QFile sheet(QString::fromLatin1(frame.style_sheet));
    ASSERT_TRUE(sheet.open(QIODevice::ReadOnly)) << frame.style_sheet;
    const QString text = QString::fromUtf8(sheet.readAll());
    auto it = url.globalMatch(text);
    while (it.hasNext()) {
      const QString path = it.next().captured(1);
      EXPECT_FALSE(QImage(path).isNull()) << path.toStdString() << " in " << frame.style_sheet;
    }
  }
  QMovie loading(QStringLiteral(":/image/loading.gif"));
  EXPECT_TRUE(loading.isValid());
  EXPECT_GT(loading.frameCount(), 1);
}

TEST(UiResources, TheFormsFontRendersChinese) {
  const QString cjk = CjkFontFamily();
  ASSERT_FALSE(cjk.isEmpty()) << "no CJK font installed (fonts-wqy-microhei)";
  QFont form_font(QStringLiteral("Microsoft YaHei"), 12);
  EXPECT_EQ(QFontInfo(form_font).family(), cjk);
  const QFontMetrics metrics(form_font);
  for (const QChar c : QStringLiteral("电脑端已更新请扫码"))
    EXPECT_TRUE(metrics.inFont(c)) << c.unicode();
}

}  // namespace
