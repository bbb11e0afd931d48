#include "UI/login/qrcode-widget.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMovie>
#include <QPainter>
#include <QPaintEvent>
#include <QShowEvent>
#include <QSpacerItem>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <mutex>
#include <string>

#include "UI/frame/window-frame.h"
#include "platform/kx/log.h"
#include "platform/kxnet/xo-client.h"

namespace {

const QColor kOutline(0xEE, 0xEE, 0xEE);

size_t AppendChunk(const void* data, size_t size, size_t count,
                   Xo_Client::XoNet::DownCb* record) {
  auto* buffer = static_cast<QByteArray*>(record->user_data);
  // The library caps the body; a chunk that cannot be counted in an int is refused, which
  // aborts the transfer instead of wrapping the buffer's size.
  const uint64_t bytes = static_cast<uint64_t>(size) * static_cast<uint64_t>(count);
  if (bytes > static_cast<uint64_t>(INT32_MAX - buffer->size())) return 0;
  buffer->append(static_cast<const char*>(data), static_cast<int>(bytes));
  return static_cast<size_t>(bytes);
}

}  // namespace

// The widget as seen from download tasks: null once the widget is destroyed. The lock is held
// while a task posts to the widget, so a post never races the destructor.
struct QRCodeWidget::Guard {
  std::mutex mutex;
  QRCodeWidget* widget = nullptr;
};

// The form as the designer lays it out (design size 195 x 170).
struct QRCodeWidget::Form {
  QHBoxLayout* horizontalLayout = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QLabel* label_gif = nullptr;
  QToolButton* toolButton_login_qrcodeRefresh = nullptr;
  QLabel* label_note = nullptr;

  void setupUi(QWidget* form) {
    if (form->objectName().isEmpty()) form->setObjectName(QStringLiteral("QRCodeWidget"));
    form->resize(195, 170);
    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->addItem(new QSpacerItem(20, 18, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    label_gif = new QLabel(form);
    label_gif->setObjectName(QStringLiteral("label_gif"));
    label_gif->setAlignment(Qt::AlignCenter);
    horizontalLayout_2->addWidget(label_gif, 0, Qt::AlignHCenter);
    toolButton_login_qrcodeRefresh = new QToolButton(form);
    toolButton_login_qrcodeRefresh->setObjectName(QStringLiteral("toolButton_login_qrcodeRefresh"));
    toolButton_login_qrcodeRefresh->setIconSize(QSize(12, 12));
    toolButton_login_qrcodeRefresh->setCursor(Qt::PointingHandCursor);
    horizontalLayout_2->addWidget(toolButton_login_qrcodeRefresh, 0, Qt::AlignHCenter);
    verticalLayout->addLayout(horizontalLayout_2);
    label_note = new QLabel(form);
    label_note->setObjectName(QStringLiteral("label_note"));
    label_note->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label_note);
    verticalLayout->addItem(new QSpacerItem(20, 18, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout->addLayout(verticalLayout);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    retranslateUi(form);
    QMetaObject::connectSlotsByName(form);
  }

  void retranslateUi(QWidget* form) {
    form->setWindowTitle(QCoreApplication::translate("QRCodeWidget", "Form"));
    label_note->setText(QCoreApplication::translate("QRCodeWidget", "点击刷新"));
  }
};

QRCodeWidget::QRCodeWidget(QWidget* parent)
    : QWidget(parent), ui_(new Form), guard_(std::make_shared<Guard>()) {
  ui_->setupUi(this);
  RunFrameSequence(this, "QRCodeWidget");
  loading_ = new QMovie(QStringLiteral(":/image/loading.gif"), QByteArray(), this);
  guard_->widget = this;
}

QRCodeWidget::~QRCodeWidget() {
  std::lock_guard<std::mutex> lock(guard_->mutex);
  guard_->widget = nullptr;
}

void QRCodeWidget::SetState(int state, const QString& url) {
  switch (state) {
    case kStateLoading:
      state_ = state;
      update();
      ui_->label_gif->setMovie(loading_);
      loading_->start();
      // The main window keeps its login dialog, hidden, from the start: an animation nobody
      // sees would wake the program every frame for as long as it runs.
      if (!isVisible()) loading_->setPaused(true);
      ui_->label_gif->setVisible(true);
      update();
      break;
    case kStateShown:
      // Loading until the image has arrived; ShowQRCode makes it 3.
      state_ = kStateLoading;
      if (url.startsWith(QLatin1String("http"), Qt::CaseInsensitive)) StartDownload(url);
      break;
    case kStateExpired:
      state_ = state;
      qr_image_ = QPixmap();
      // Also the end of a login that failed while loading: the spinner must not go on.
      ui_->label_gif->setVisible(false);
      loading_->stop();
      update();
      break;
    default:
      state_ = state;
      break;
  }
}

void QRCodeWidget::StartDownload(const QString& url) {
  const std::string address = url.toUtf8().toStdString();
  std::shared_ptr<Guard> guard = guard_;
  const int download = ++downloads_;
  QThreadPool::globalInstance()->start([address, guard, download] {
    QByteArray body;
    Xo_Client::XoNet::DownCb record;
    record.write = &AppendChunk;
    record.user_data = &body;
    const Xo_Client::XoResponse response = Xo_Client::XoNet::downLoad(address, &record, 0, 0);
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (response.status_code != 200) {
      XO_LOGE("图片下载失败：%s", address.c_str());
      // No code to show: the square offers a refresh instead of loading for ever.
      if (QRCodeWidget* const widget = guard->widget) {
        QMetaObject::invokeMethod(
            widget, [widget, download] { widget->ShowDownloadFailed(download); },
            Qt::QueuedConnection);
      }
      return;
    }
    if (guard->widget == nullptr) return;
    QMetaObject::invokeMethod(guard->widget, "SetQRCodeData", Qt::QueuedConnection,
                              Q_ARG(QByteArray, body));
    QMetaObject::invokeMethod(guard->widget, "ShowQRCode", Qt::QueuedConnection);
  });
}

void QRCodeWidget::SetQRCodeData(const QByteArray& bytes) {
  // A body that does not decode leaves no image rather than the previous, stale code.
  qr_image_ = QPixmap();
  if (qr_image_.loadFromData(bytes)) qDebug() << "图片加载成功！";
}

void QRCodeWidget::ShowDownloadFailed(int download) {
  if (download == downloads_ && state_ == kStateLoading) SetState(kStateExpired, QString());
}

void QRCodeWidget::ShowQRCode() {
  ui_->label_gif->setVisible(false);
  loading_->stop();
  state_ = kStateShown;
  emit sigState(0);
  update();
}

void QRCodeWidget::on_toolButton_login_qrcodeRefresh_clicked() { emit sigRefresh(); }

void QRCodeWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loading_->state() == QMovie::Paused) loading_->setPaused(false);
}

void QRCodeWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (loading_->state() == QMovie::Running) loading_->setPaused(true);
}

void QRCodeWidget::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  switch (state_) {
    case kStateLoading:
    case kStateExpired:
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(kOutline);
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
      if (state_ == kStateExpired) ui_->label_note->setVisible(true);
      break;
    case kStateShown:
      if (!qr_image_.isNull()) painter.drawPixmap(rect(), qr_image_);
      break;
    default:
      painter.fillRect(rect(), Qt::white);
      break;
  }
  if (state_ != kStateExpired) ui_->label_note->setVisible(false);
  ui_->toolButton_login_qrcodeRefresh->setVisible(state_ == kStateExpired);
}
