/*
 * Runs the catalogue window: it requests the program list from the portal, builds one row widget
 * per program, keeps the user's choice of programs for the home page, and serves the promotion
 * dialog. RequestAppList sends the request, and its reply reaches OnAppListReply through a
 * LifeGuard. OnAppListReply parses the reply and hands the list to UpdateAppList by slot name, so
 * the rows are built in the dialog's thread. select_app_list_ is read from the configuration at
 * construction, can be seeded while rows are added, is limited by ChangeItemSelected, and is
 * written back only when the close button is pressed.
 */
#include "UI/catalog/xo-tools-dialog.h"

#include <json/value.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMetaObject>
#include <QMoveEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStringList>
#include <QVBoxLayout>
#include <map>
#include <optional>
#include <string>

#include "UI/catalog/catalog-names.h"
#include "UI/catalog/tooltips-dialog.h"
#include "UI/catalog/xo-tools-item-widget.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "UI/web-replies/web-replies.h"
#include "platform/kx/config-qt.h"
#include "platform/kx/interface.h"
#include "platform/kx/log.h"
#include "platform/kxportal/portal-commands.h"

namespace {

// One configuration key per program, made from the pattern with the program's id.
QString LaunchDirectKey(int app_id) {
  return QString::fromLatin1(catalog_names::kLaunchDirectKeyPattern).arg(app_id);
}

// A whole number of an entry, also when it comes as text; 0 for anything else.
int JsonInt(const Json::Value& entry, const char* key) {
  // For example, 12 and "12" give 12, while "12a", true and a missing key give 0.
  if (!entry.isObject()) return 0;
  const Json::Value& value = entry[key];
  if (value.isInt()) return value.asInt();
  if (value.isString()) return QString::fromStdString(value.asString()).toInt();
  return 0;
}

// Any value that is not a string, including a missing key, gives an empty text.
QString JsonText(const Json::Value& entry, const char* key) {
  if (!entry.isObject()) return QString();
  const Json::Value& value = entry[key];
  return value.isString() ? QString::fromStdString(value.asString()) : QString();
}

}  // namespace

// The form as the designer lays it out (design size 727 x 522).
struct XoToolsDialog::Form {
  // Only pointers: the widgets and layouts are owned through Qt's parent chain under the dialog.
  QVBoxLayout* verticalLayout = nullptr;
  QWidget* widget_title = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QLabel* label_title = nullptr;
  QPushButton* pushButton_close = nullptr;
  QWidget* widget_main = nullptr;
  QGridLayout* gridLayout = nullptr;
  QListWidget* listWidget = nullptr;

  // The object name pushButton_close is what connects on_pushButton_close_clicked through
  // connectSlotsByName.
  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("XoToolsDialog"));
    dialog->resize(727, 522);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    widget_title = new QWidget(dialog);
    widget_title->setObjectName(QStringLiteral("widget_title"));
    horizontalLayout = new QHBoxLayout(widget_title);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(15, 0, 15, 0);
    label_title = new QLabel(widget_title);
    label_title->setObjectName(QStringLiteral("label_title"));
    horizontalLayout->addWidget(label_title);
    horizontalLayout->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_close = new QPushButton(widget_title);
    pushButton_close->setObjectName(QStringLiteral("pushButton_close"));
    pushButton_close->setFocusPolicy(Qt::NoFocus);
    horizontalLayout->addWidget(pushButton_close);
    verticalLayout->addWidget(widget_title);

    widget_main = new QWidget(dialog);
    widget_main->setObjectName(QStringLiteral("widget_main"));
    gridLayout = new QGridLayout(widget_main);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setSpacing(0);
    gridLayout->setContentsMargins(0, 10, 0, 10);
    listWidget = new QListWidget(widget_main);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    gridLayout->addWidget(listWidget, 0, 0, 1, 1);
    verticalLayout->addWidget(widget_main);

    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(QCoreApplication::translate("XoToolsDialog", "Dialog"));
    label_title->setText(QCoreApplication::translate("XoToolsDialog", "Xo工具集"));
  }
};

XoToolsDialog::XoToolsDialog(QWidget* parent)
    : QDialog(parent), ui_(new Form), guard_(std::make_shared<LifeGuard<XoToolsDialog>>(this)) {
  // Done before anything can invoke a slot with the catalogue's types.
  RegisterCatalogMetaTypes();
  ui_->setupUi(this);
  RunFrameSequence(this, "XoToolsDialog");
  InitDialog();
}

// Pending request callbacks hold their own copy of the shared guard, so the guard can outlive the
// dialog. Release marks it as no longer backed by a dialog.
XoToolsDialog::~XoToolsDialog() { guard_->Release(); }

void XoToolsDialog::InitDialog() {
  // Loaded before any row exists, so AddAppListItem can mark the saved choices as selected.
  LoadSelectAppList();
  ui_->listWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  ui_->listWidget->verticalScrollBar()->setStyleSheet(styleSheet());
  // Created once with the dialog as parent and reused for every notice; it is deleted with the
  // dialog.
  tooltips_ = new TooltipsDialog(this);
}

// Each id is followed by a comma, so {3, 7} becomes "3,7,".
QString XoToolsDialog::SelectionText(const QList<int>& ids) {
  QString text;
  for (int id : ids) text += QStringLiteral("%1,").arg(id);
  return text;
}

// Empty, zero and non-numeric parts are dropped, duplicates are kept, and at most kMaxSelected ids
// are taken. For example, "3,x,3,7," gives {3, 3, 7} when the limit allows.
QList<int> XoToolsDialog::ParseSelection(const QString& text) {
  QList<int> ids;
  for (const QString& part : text.split(QLatin1Char(','))) {
    const int id = part.toInt(nullptr, 10);
    if (id != 0 && ids.size() < kMaxSelected) ids.append(id);
  }
  return ids;
}

void XoToolsDialog::LoadSelectAppList() {
  kx::Interface* const cd = CD;
  // Without the interface the selection stays empty.
  if (cd == nullptr) return;
  const std::string text = cd->config->getString(catalog_names::kSelectAppListKey, "");
  select_app_list_ = ParseSelection(QString::fromUtf8(text.c_str()));
}

void XoToolsDialog::SaveSelectAppList() {
  kx::Interface* const cd = CD;
  if (cd == nullptr) return;
  cd->config->setString(catalog_names::kSelectAppListKey, SelectionText(select_app_list_));
  // Written to storage at once, not left for a later save.
  cd->config->flush();
}

void XoToolsDialog::RequestAppList() {
  kx::Interface* const cd = CD;
  if (cd == nullptr) return;
  const std::string base = cd->appInfo->get("host").toStdString();
  Json::Value request(Json::objectValue);
  request["net_url"] = base + catalog_names::kAppListPath;
  // The callback captures a copy of the shared guard rather than this, so it never holds a raw
  // pointer to the dialog.
  std::shared_ptr<LifeGuard<XoToolsDialog>> guard = guard_;
  cd->call(kxportal::kPortalTarget, kxportal::kPortalCmdAppList,
           kx::Value(request.toStyledString()), [guard](const kx::Value& reply) {
             // A reply after the catalogue is gone is dropped.
             LifeGuard<XoToolsDialog>::Deliver(
                 guard, [reply](XoToolsDialog& dialog) { dialog.OnAppListReply(reply); });
           });
}

void XoToolsDialog::OnAppListReply(const kx::Value& reply) {
  const kx::ValueMap map = reply.toMap();
  const int errcode = map.value("errcode").toInt(-1);
  // Any non-zero errcode logs errmsg and leaves the list as it is.
  if (errcode != 0) {
    const std::string errmsg = map.value("errmsg").toStdString();
    qDebug() << "[errcode]: " << errcode << "\n[errmsg]:" << QString::fromStdString(errmsg);
    XO_LOGE("Get App PublicList Failed! : %s", errmsg.c_str());
    return;
  }
  std::string error;
  const std::optional<Json::Value> list =
      web_replies::ReadAppList(map.value("result").toStdString(), &error);
  if (!list) {
    XO_LOGE("app list not parsed: %s", error.c_str());
    return;
  }
  const Json::Value& apps = *list;
  qDebug() << "[apps_info]:" << QString::fromStdString(apps.toStyledString());
  // When this runs off the dialog's thread, the call is queued, which needs Json::Value known to
  // Qt's meta-type system.
  QMetaObject::invokeMethod(this, catalog_names::kSlotUpdateAppList, Qt::AutoConnection,
                            Q_ARG(Json::Value, apps));
}

// Entries are ordered by order_num through a std::map, so two entries with the same number keep
// only the later one. The entry whose app_name equals this product's name is not listed. Its
// show_ids seed the selection only when nothing was saved.
void XoToolsDialog::UpdateAppList(Json::Value apps_value) {
  kx::Interface* const cd = CD;
  const QString own =
      cd != nullptr ? QString::fromStdString(cd->appInfo->productName()) : QString();
  std::map<int, Json::Value> ordered;
  if (apps_value.isArray()) {
    for (const Json::Value& entry : apps_value) {
      if (!entry.isObject()) continue;
      const int order = JsonInt(entry, "order_num");
      const QString name = JsonText(entry, "app_name");
      if (name != own) {
        ordered[order] = entry;
      } else if (select_app_list_.isEmpty() && entry["show_ids"].isString()) {
        const QString ids = QString::fromStdString(entry["show_ids"].asString());
        for (const QString& part : ids.split(QLatin1Char(','))) {
          const int id = part.toInt(nullptr, 10);
          if (id != 0 && select_app_list_.size() < kMaxSelected) select_app_list_.append(id);
        }
      }
    }
  }
  const int n = select_app_list_.size();
  for (const auto& item : ordered) {
    // n is taken before any row is added. When nothing was selected, rows are selected in list
    // order until the limit is reached; with a limit of 4 and six programs, the first four are
    // selected.
    AddAppListItem(item.second, n == 0 && select_app_list_.size() < kMaxSelected);
  }
  XO_LOGE("AppList Count: %d", ui_->listWidget->count());
  // Lets the main window read the selection again.
  emit sig_UpdateAppList();
}

void XoToolsDialog::AddAppListItem(Json::Value entry, bool add_direct) {
  const double s = ComputeDpiScale();
  auto* item = new QListWidgetItem(ui_->listWidget);
  // Each row is 60 pixels tall, scaled for the screen. The item's own width of 0 leaves its width
  // to the list.
  item->setSizeHint(QSize(0, static_cast<int>(60 * s)));
  auto* row = new XoToolsItemWidget();
  connect(row, &XoToolsItemWidget::sig_ChangeSelected, this, &XoToolsDialog::ChangeItemSelected);
  connect(row, &XoToolsItemWidget::sig_ShowTooltips, this, &XoToolsDialog::ShowTooltips);
  row->SetListItem(item);
  row->SetData(entry);
  ui_->listWidget->setItemWidget(item, row);
  // The id is only known after SetData has read the entry.
  const int id = row->id();
  if (add_direct && !select_app_list_.contains(id)) select_app_list_.append(id);
  if (select_app_list_.contains(id)) row->SetSelected(true);
}

XoToolsItemWidget* XoToolsDialog::RowAt(int index) const {
  // qobject_cast gives null when the item holds no XoToolsItemWidget, so callers must check.
  return qobject_cast<XoToolsItemWidget*>(ui_->listWidget->itemWidget(ui_->listWidget->item(index)));
}

QList<XoToolsItemWidget*> XoToolsDialog::Rows() const {
  QList<XoToolsItemWidget*> rows;
  for (int i = 0; i < ui_->listWidget->count(); ++i) {
    if (XoToolsItemWidget* row = RowAt(i)) rows.append(row);
  }
  return rows;
}

// type is the row's new state. The limits are checked against the count before the change: with a
// limit of 4 and four programs selected, selecting a fifth reverts that row and shows a toast.
// Otherwise the selection is rebuilt from all rows in list order, without duplicates, rather than
// in click order.
void XoToolsDialog::ChangeItemSelected(bool type) {
  auto* row = qobject_cast<XoToolsItemWidget*>(sender());
  if (row == nullptr) return;
  const int n = select_app_list_.size();
  if (n >= kMaxSelected && type) {
    row->SetSelected(false);
    ShowTooltips(tr("最多展示%1个在首页").arg(kMaxSelected));
  } else if (n <= kMinSelected && !type) {
    row->SetSelected(true);
    ShowTooltips(tr("至少展示%1个在首页").arg(kMinSelected));
  } else {
    QList<int> ids;
    for (XoToolsItemWidget* each : Rows()) {
      if (each->IsSelected() && !ids.contains(each->id())) ids.append(each->id());
    }
    select_app_list_ = ids;
  }
}

// Only the first row with the id is pressed. The launch-direct setting is stored even when no row
// matches.
void XoToolsDialog::Slot_ExecuteApp(int app_id, bool launch_direct, bool show_dialog) {
  for (XoToolsItemWidget* row : Rows()) {
    if (row->id() == app_id) {
      row->on_pushButton_install_open_clicked();
      break;
    }
  }
  if (kx::Interface* const cd = CD) {
    cd->config->setBool(LaunchDirectKey(app_id).toUtf8().constData(), launch_direct);
    cd->config->flush();
  }
  if (show_dialog) exec();
}

void XoToolsDialog::on_pushButton_close_clicked() {
  // Saving happens only here; closing the dialog any other way keeps the new selection in memory
  // only.
  SaveSelectAppList();
  emit sig_UpdateAppList();
  accept();
}

TooltipsDialog* XoToolsDialog::Tooltips() const { return tooltips_; }

QList<int> XoToolsDialog::GetSelectAppList() const { return select_app_list_; }

// When no row has the id, valid stays false. launch_direct is true only when the key exists and
// holds "1".
CatalogAppInfo XoToolsDialog::GetAppInfo(int app_id) const {
  CatalogAppInfo info;
  for (XoToolsItemWidget* row : Rows()) {
    if (row->id() != app_id) continue;
    info.valid = true;
    info.id = row->id();
    info.app_cname = row->app_cname();
    info.brief = row->brief();
    info.logo = row->logo();
    info.web_url = row->web_url();
    info.installed = row->IsInstalled();
    if (kx::Interface* const cd = CD) {
      bool found = false;
      const std::string value = cd->config->get(LaunchDirectKey(app_id).toUtf8().constData(), &found);
      info.launch_direct = found && value == "1";
    }
    break;
  }
  return info;
}

void XoToolsDialog::CentreTooltips() {
  TooltipsDialog* toast = tooltips_;
  const QPoint corner = mapToGlobal(QPoint(0, 0));
  // The toast is a window of its own, so it is placed in screen coordinates. A 727 x 522 dialog at
  // (100, 100) puts a 385 x 45 toast at (271, 338).
  toast->move(corner + QPoint((width() - toast->width()) / 2, (height() - toast->height()) / 2));
}

void XoToolsDialog::ShowTooltips(QString msg) {
  if (!tooltips_) return;
  // SetText must come first because centring uses the toast's new size, and MarkShown restarts its
  // two-second count.
  tooltips_->SetText(msg);
  CentreTooltips();
  tooltips_->MarkShown();
  tooltips_->show();
}

void XoToolsDialog::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // Keeps a visible toast centred over the dialog while the dialog is dragged.
  if (tooltips_ && tooltips_->isVisible()) CentreTooltips();
}

void XoToolsDialog::hideEvent(QHideEvent* event) {
  // The toast is a separate window, so it would otherwise stay on screen after the catalogue
  // hides.
  if (tooltips_ && tooltips_->isVisible()) tooltips_->hide();
  QDialog::hideEvent(event);
}
