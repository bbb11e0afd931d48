#include "UI/resources/ui-resources.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QString>
#include <QStringList>

namespace {

// The forms name the family the program was designed with; Debian ships none of that name.
constexpr const char* kFormFamilies[] = {"Microsoft YaHei", "微软雅黑"};
// Installed CJK families, best first (fonts-wqy-microhei is the one the setup script installs).
constexpr const char* kCjkFamilies[] = {"WenQuanYi Micro Hei", "Noto Sans CJK SC",
                                        "WenQuanYi Zen Hei", "Droid Sans Fallback"};
// Loaded directly when fontconfig does not list it (a minimal container, an odd FONTCONFIG_FILE).
constexpr char kCjkFontFile[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

}  // namespace

// Outside the anonymous namespace: the macro declares the generated initialiser, which has
// external linkage in the global namespace.
static void RegisterResources() { Q_INIT_RESOURCE(ui_resources); }

QString CjkFontFamily() {
  if (QGuiApplication::instance() == nullptr) return QString();
  const QStringList families = QFontDatabase().families();
  for (const char* family : kCjkFamilies) {
    if (families.contains(QString::fromUtf8(family), Qt::CaseInsensitive)) {
      return QString::fromUtf8(family);
    }
  }
  const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kCjkFontFile));
  if (id < 0) return QString();
  const QStringList loaded = QFontDatabase::applicationFontFamilies(id);
  return loaded.isEmpty() ? QString() : loaded.first();
}

void InitUiResources() {
  RegisterResources();
  const QString cjk = CjkFontFamily();
  if (cjk.isEmpty()) return;
  for (const char* family : kFormFamilies) {
    QFont::removeSubstitutions(QString::fromUtf8(family));
    QFont::insertSubstitution(QString::fromUtf8(family), cjk);
  }
  // Texts without a family of their own (most labels) fall back to the CJK font too.
  QFont font = QGuiApplication::font();
  if (font.family() != cjk) {
    font.setFamily(cjk);
    QGuiApplication::setFont(font);
  }
}
