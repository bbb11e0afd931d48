// FloatDownloadCodeDialog: the hover panel with the QR codes of the mobile app's two download
// links, which the main window shows above its download button while the pointer is over it.
//
// Owns its form. The codes are drawn only by UpdateQRCode (when the links arrive), never on
// hover. GUI thread only.
#pragma once

#include <QDialog>
#include <memory>

class QWidget;

class FloatDownloadCodeDialog : public QDialog {
  Q_OBJECT

 public:
  // Framed and hidden; parent is the main window.
  explicit FloatDownloadCodeDialog(QWidget* parent = nullptr);
  ~FloatDownloadCodeDialog() override;
  FloatDownloadCodeDialog(const FloatDownloadCodeDialog&) = delete;
  FloatDownloadCodeDialog& operator=(const FloatDownloadCodeDialog&) = delete;

  // Empties both code labels and fixes them at 100 x 100 times the DPI factor.
  void InitQRCodeLabels();
  // Reads both links from the value store (the home page for a missing one) and shows their
  // codes, stretched to the labels.
  void UpdateQRCode();

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
};
