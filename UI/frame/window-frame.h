// The frame of every top-level window: frameless flags, a fixed size at the design size times the
// DPI factor, the title strip's height, the window's own style sheet and the three header
// properties that the service module reads when it receives the frame-setup command.
//
// The values of each window are data (kWindowFrames); RunFrameSequence applies one row in the
// order the window constructors need. GUI thread only.
#pragma once

#include <QSize>
#include <Qt>
#include <initializer_list>
#include <vector>

class QssManager;
class QWidget;

// Names of the dynamic properties that carry the header description.
inline constexpr char kHeaderButtonsProperty[] = "header_btns";
inline constexpr char kHeaderVisibleProperty[] = "header_visible";
inline constexpr char kHeaderHeightProperty[] = "header_height";

// How the design size turns into the window's size.
enum class FrameSize {
  kNone,                     // size left to the form / the window
  kTruncated,                // setFixedSize(int(w * s), int(h * s))
  kRounded,                  // setFixedSize(QSize(w, h) * s): each side rounded
  kFixedHeightMinimumWidth,  // setFixedHeight(int(h * s)), setMinimumWidth(int(w * s))
  kFixedWidth,               // setFixedWidth(int(w * s))
};

// What "header_height" reports; kNotSet leaves the header properties unset except those the row
// asks for.
enum class HeaderHeight {
  kNotSet,
  kTitleStrip,  // the title strip's height after scaling
  kWindow,      // the window's height after scaling
  kZero,
};

struct WindowFrame {
  const char* window;    // the class name, also the translation context of the title
  const char* title;     // null: the form's title stays
  bool translate_title;  // through tr() in the window's context
  bool set_flags;        // false: the flags stay as they are
  Qt::WindowFlags flags;
  FrameSize size_rule;
  int width;  // design values at 96 dpi
  int height;
  const char* title_strip;                  // object name, null when the window has none
  int title_strip_height;                   // design value
  const char* style_sheet;                  // resource path, null when the window applies its own
  bool set_header_buttons;                  // false: "header_btns" is not set
  std::vector<const char*> header_buttons;  // object names, in order
  bool set_header_visible;                  // "header_visible" (always false when set)
  HeaderHeight header_height;
  bool frame_setup_command;     // ends with the service module's frame-setup command
  bool translucent_background;  // Qt::WA_TranslucentBackground beside the flags
};

// Every window's row. The windows look their row up by class name.
const std::vector<WindowFrame>& WindowFrames();
// The row of a window class, or null.
const WindowFrame* FindWindowFrame(const char* window);

// Runs the frame sequence on a window whose form is set up: title, flags, size, title strip,
// a QssManager (layouts scaled, sheet loaded), header properties, frame-setup command. Returns
// the manager, owned by the window. A missing title strip or header control is skipped.
QssManager* RunFrameSequence(QWidget* window, const WindowFrame& frame);
// The same by class name; null when no row has that name.
QssManager* RunFrameSequence(QWidget* window, const char* window_class);

// Sends the frame-setup command for a window (no callback; the result is dropped). Does nothing
// while the bridge library is not initialised.
void SendFrameSetup(QWidget* window);
