// Frameless windows with a rounded or bubble-shaped outline (the first-run hint bubble, the hover
// panel of the download codes) on a private X server, with and without a compositing manager: what
// the screen shows around the outline is what lies below the window, never black, and only where
// no compositing manager runs is the window clipped to its outline.
#include "UI/frame/window-shape.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QFrame>
#include <QTest>
#include <functional>
#include <memory>
#include <string>

#include "UI/qrcode/float-download-code-dialog.h"
#include "UI/resources/ui-resources.h"
#include "UI/widgets/first-tooltips-form.h"
#include "UI/widgets/widgets-resources.h"
#include "tests/support/xvfb/xvfb.h"

// Last: Xlib's macros clash with names in Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

xo_test::Xvfb* g_xvfb = nullptr;

// What the root window shows where no window is.
constexpr unsigned long kRootPixel = 0x40A040;

class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  void PaintRoot() {
    const Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, kRootPixel);
    XClearWindow(display_, root);
    XSync(display_, False);
  }
  QColor Pixel(int x, int y) {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return QColor();
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return QColor(static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
                  static_cast<int>(pixel & 0xFF));
  }
  bool Composited() {
    const Atom selection = XInternAtom(display_, "_NET_WM_CM_S0", False);
    return XGetSelectionOwner(display_, selection) != None;
  }

 private:
  Display* display_;
};

bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(20);
  }
  return true;
}

// A compositing manager for the test's X server, ended by the destructor.
class Compositor {
 public:
  Compositor() {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Compositor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

struct ShapeCase {
  const char* what;
  std::function<std::unique_ptr<QWidget>()> make;
  QPoint outside;  // a point of the window outside its painted outline
  QPoint inside;   // a point of the painted body
};

std::vector<ShapeCase> Cases() {
  return {
      {"hint bubble",
       [] {
         auto bubble = std::make_unique<FirstTooltipsForm>(nullptr);
         bubble->adjustSize();
         return std::unique_ptr<QWidget>(std::move(bubble));
       },
       QPoint(3, 3), QPoint(60, 40)},
      {"download-code panel", [] { return std::make_unique<FloatDownloadCodeDialog>(nullptr); },
       QPoint(0, 0), QPoint(8, 8)},
  };
}

void CheckShapes(bool composited) {
  Screen screen;
  ASSERT_TRUE(screen.ok());
  screen.PaintRoot();
  for (const ShapeCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<QWidget> window = c.make();
    window->move(200, 150);
    const QPoint outside = window->pos() + c.outside;
    const QPoint inside = window->pos() + c.inside;
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_EQ(window->pos(), QPoint(200, 150));
    // Beside the window: what the screen shows where no window is (a compositing manager draws a
    // ground of its own there).
    const QPoint beside = window->pos() - QPoint(4, 4);
    // The body shows, and around it what lies below, not black.
    EXPECT_TRUE(PumpUntil([&] {
      const QColor ground = screen.Pixel(beside.x(), beside.y());
      return ground != QColor(Qt::black) && screen.Pixel(inside.x(), inside.y()) != ground &&
             screen.Pixel(outside.x(), outside.y()) == ground;
    })) << "beside "
        << screen.Pixel(beside.x(), beside.y()).name().toStdString() << ", outside "
        << screen.Pixel(outside.x(), outside.y()).name().toStdString() << ", inside "
        << screen.Pixel(inside.x(), inside.y()).name().toStdString();
    EXPECT_NE(screen.Pixel(inside.x(), inside.y()), QColor(Qt::black));
    // Clipped only where translucency cannot work.
    EXPECT_EQ(window->mask().isEmpty(), composited);
    if (!composited) {
      EXPECT_FALSE(window->mask().contains(c.outside));
      EXPECT_TRUE(window->mask().contains(c.inside));
    }
  }
}

TEST(WindowShapeTest, NoCompositingManagerClipsToTheOutline) {
  if (g_xvfb == nullptr) GTEST_SKIP() << "no private X server could be started";
  Screen screen;
  ASSERT_FALSE(screen.Composited());
  EXPECT_FALSE(WindowTranslucencyWorks());
  CheckShapes(false);
}

TEST(WindowShapeTest, CompositingManagerShowsTheTranslucentSurround) {
  if (g_xvfb == nullptr) GTEST_SKIP() << "no private X server could be started";
  if (system("command -v xcompmgr >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xcompmgr is not installed";
  }
  Compositor compositor;
  Screen screen;
  ASSERT_TRUE(PumpUntil([&] { return screen.Composited(); }));
  EXPECT_TRUE(WindowTranslucencyWorks());
  CheckShapes(true);
}

}  // namespace

int main(int argc, char** argv) {
  // A private X server, so that real window-system behaviour is seen; offscreen without one.
  std::unique_ptr<xo_test::Xvfb> xvfb = std::make_unique<xo_test::Xvfb>("1024x768x24");
  if (xvfb->ok()) {
    setenv("DISPLAY", xvfb->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    g_xvfb = xvfb.get();
  } else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  setenv("QT_FONT_DPI", "96", 0);
  int result = 0;
  {
    QApplication app(argc, argv);
    InitUiResources();
    InitWidgetsResources();
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
