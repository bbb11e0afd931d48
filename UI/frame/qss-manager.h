// QssManager: scales a window's layouts by the DPI factor and applies the window's style sheet
// with its pixel values scaled.
//
// Owned by its window through the QObject parent link and deleted with it; keeps no state of its
// own. GUI thread only. The factor is computed afresh (ComputeDpiScale) at each use, so a window
// built after a DPI change follows it; nothing re-scales an existing window.
#pragma once

#include <QObject>
#include <QString>

class QLayout;
class QWidget;

class QssManager : public QObject {
  Q_OBJECT

 public:
  // scale_layouts: scale the parent's layouts at once (every window passes true, after setupUi).
  QssManager(QWidget* parent, bool scale_layouts);
  ~QssManager() override;
  QssManager(const QssManager&) = delete;
  QssManager& operator=(const QssManager&) = delete;

  // Reads a style sheet (a resource path) as UTF-8 and applies it. A path that cannot be opened
  // leaves the window without a sheet, silently.
  void LoadStyleSheet(const QString& path);
  // Sets the scaled sheet on the parent when the parent is a widget; otherwise does nothing.
  void ApplyStyleSheet(const QString& sheet);

  // The sheet with every "<number>px;" value multiplied by ComputeDpiScale() when the factor is
  // above 1; at or below 1 the sheet comes back unchanged.
  static QString ScaleStyleSheet(const QString& sheet);
  // The same with a given factor. Whole and decimal numbers are scaled as one value ("1.5px;"
  // stays a valid length); values in other units, and px values not ending a declaration, stay.
  static QString ScaleStyleSheet(const QString& sheet, double factor);

  // Scales the widget's layout and, recursively, those of its child widgets, except children
  // that have a QssManager of their own (they scale themselves). Null is ignored.
  static void ScaleWidget(QWidget* widget);
  // Scales contents margins and spacing (truncated), then the nested layouts. Null is ignored.
  static void ScaleLayout(QLayout* layout);
  // The same with a given factor (tests and callers that already hold one).
  static void ScaleWidget(QWidget* widget, double factor);
  static void ScaleLayout(QLayout* layout, double factor);
};
