/*
 * Builds the settings dialog in code. Form creates a title bar, a column of tab buttons and a
 * two-page stack: this PC's switches and device name, and the secondary screen's sliders and audio
 * switch. It names every object so that connectSlotsByName wires the on_<object>_<signal> slots at
 * the end of the file. The constructor builds the form, runs the frame sequence and shares the
 * dialog's sheet with some children. Initialize then loads the current values from the application
 * object and hides the unused controls. Switch clicks reach the application at once; the device
 * name is saved only through the close button, and only when it changed.
 */
#include "UI/settings/setting-dialog.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "UI/settings/settings-resources.h"
#include "UI/widgets/slider-button.h"
#include "UI/widgets/suspend-tooltips-dialog.h"
#include "UI/xes-app.h"

namespace {

// The hint's design size, times GetDpiScale(); it hangs this far (unscaled) below the button.
constexpr int kHintWidth = 125;
constexpr int kHintHeight = 50;
constexpr int kHintGap = 10;

// qobject_cast yields null when there is no application object or it is not an XESApp; every
// caller below checks for that.
XESApp* App() { return qobject_cast<XESApp*>(QCoreApplication::instance()); }

// The context "SettingDialog" selects this dialog's translations; without a loaded translation the
// Chinese source text is shown as it is.
QString Tr(const char* text) { return QCoreApplication::translate("SettingDialog", text); }

// Expands sideways and not upwards, so whatever follows it in a row is pushed to the row's right
// edge; w and h are only its size hint.
QSpacerItem* HSpacer(int w = 40, int h = 20) {
  return new QSpacerItem(w, h, QSizePolicy::Expanding, QSizePolicy::Minimum);
}
// Expands downwards, pushing the rows above it to the top of their column.
QSpacerItem* VSpacer(int w, int h) {
  return new QSpacerItem(w, h, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Object names are not cosmetic: connectSlotsByName matches the slot names against them, so
// renaming an object silently unhooks its slot.
template <typename T>
T* Named(T* object, const char* name) {
  object->setObjectName(QString::fromLatin1(name));
  return object;
}

}  // namespace

// The form as the designer lays it out (679 x 345; the frame makes the dialog 500 x 283 times the
// factor).
struct SettingDialog::Form {
  // All null until setupUi. The widgets and layouts belong to their Qt parents, so destroying the
  // Form deletes none of them.
  QVBoxLayout* verticalLayout_2 = nullptr;
  QWidget* widget_setting_title = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QWidget* widget_left_spacer = nullptr;
  QLabel* label_title_name = nullptr;
  QPushButton* pushButton_setting_close = nullptr;
  QWidget* widget_setting_main = nullptr;
  QHBoxLayout* horizontalLayout_5 = nullptr;
  QFrame* frame_selections = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QPushButton* pushButton_host = nullptr;
  QPushButton* pushButton_exScn = nullptr;
  QStackedWidget* stackedWidget = nullptr;

  QWidget* page_host = nullptr;
  QVBoxLayout* verticalLayout_4 = nullptr;
  QHBoxLayout* horizontalLayout_13 = nullptr;
  QLabel* label_can_search = nullptr;
  QHBoxLayout* horizontalLayout_4 = nullptr;
  QPushButton* pushButton_can_search = nullptr;
  QHBoxLayout* horizontalLayout_14 = nullptr;
  QLabel* label_ask_before_connect = nullptr;
  QHBoxLayout* horizontalLayout_15 = nullptr;
  QPushButton* pushButton_ask_before_connect = nullptr;
  QHBoxLayout* horizontalLayout_11 = nullptr;
  QLabel* label_device_name = nullptr;
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QFrame* frame_input_device_name = nullptr;
  QHBoxLayout* horizontalLayout_10 = nullptr;
  QLineEdit* lineEdit_host_device_name = nullptr;
  QPushButton* pushButton_device_name_clear = nullptr;
  QPushButton* pushButton_host_what_is = nullptr;
  QHBoxLayout* horizontalLayout_12 = nullptr;
  QLabel* label_display_setting = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QPushButton* pushButton_display_setting = nullptr;

  QWidget* page_exScn = nullptr;
  QGridLayout* gridLayout_2 = nullptr;
  QScrollArea* scrollArea = nullptr;
  QWidget* scrollAreaWidgetContents = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QGridLayout* gridLayout_3 = nullptr;
  QLabel* label_contrast = nullptr;
  QHBoxLayout* horizontalLayout_7 = nullptr;
  QLabel* label_8 = nullptr;
  QSlider* horizontalSlider_contrast = nullptr;
  QLabel* label_9 = nullptr;
  QLabel* label_brightness = nullptr;
  QHBoxLayout* horizontalLayout_8 = nullptr;
  QLabel* label_10 = nullptr;
  QSlider* horizontalSlider_brightness = nullptr;
  QLabel* label_11 = nullptr;
  QLabel* label_image_quality = nullptr;
  QHBoxLayout* horizontalLayout_9 = nullptr;
  QLabel* label_12 = nullptr;
  QSlider* horizontalSlider_image_quality = nullptr;
  QLabel* label_13 = nullptr;
  QHBoxLayout* horizontalLayout_6 = nullptr;
  QLabel* label_exScn_play_audio = nullptr;
  SliderButton* widget_exScn_play_audio = nullptr;

  // A framed panel; the two frames made with it are the tab column and the device-name box.
  static QFrame* StyledFrame(QWidget* parent, const char* name) {
    auto* frame = Named(new QFrame(parent), name);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
  }

  // One switch row of the host page: caption, then a spacer and the checkable switch.
  void SwitchRow(QHBoxLayout** row, const char* row_name, QLabel** caption,
                 const char* caption_name, QHBoxLayout** inner, const char* inner_name,
                 QPushButton** button, const char* button_name) {
    *row = Named(new QHBoxLayout(), row_name);
    (*row)->setSpacing(5);
    *caption = Named(new QLabel(page_host), caption_name);
    (*row)->addWidget(*caption);
    *inner = Named(new QHBoxLayout(), inner_name);
    (*inner)->setSpacing(5);
    (*inner)->addItem(HSpacer());
    *button = Named(new QPushButton(page_host), button_name);
    (*button)->setCheckable(true);
    (*inner)->addWidget(*button);
    (*row)->addLayout(*inner);
    // Rows are stacked in call order, so verticalLayout_4 and page_host must exist before the
    // first call, as setupUi arranges.
    verticalLayout_4->addLayout(*row);
  }

  // One row of the secondary-screen grid: caption, then left caption, slider and right caption.
  void SliderRow(int row, QLabel** caption, const char* caption_name, QHBoxLayout** layout,
                 const char* layout_name, QLabel** left, const char* left_name, QSlider** slider,
                 const char* slider_name, QLabel** right, const char* right_name) {
    *caption = Named(new QLabel(scrollAreaWidgetContents), caption_name);
    // Column 0 holds the caption and column 1 the slider with its two side captions; `row` picks
    // the grid row.
    gridLayout_3->addWidget(*caption, row, 0);
    *layout = Named(new QHBoxLayout(), layout_name);
    (*layout)->setSpacing(10);
    *left = Named(new QLabel(scrollAreaWidgetContents), left_name);
    (*layout)->addWidget(*left);
    *slider = Named(new QSlider(Qt::Horizontal, scrollAreaWidgetContents), slider_name);
    (*layout)->addWidget(*slider);
    *right = Named(new QLabel(scrollAreaWidgetContents), right_name);
    (*layout)->addWidget(*right);
    gridLayout_3->addLayout(*layout, row, 1);
  }

  // Builds the widget tree top-down; each parent widget must exist before its children and layouts
  // are made.
  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("SettingDialog"));
    // Design size only; the frame sequence in the constructor resizes the dialog afterwards.
    dialog->resize(679, 345);
    verticalLayout_2 = Named(new QVBoxLayout(dialog), "verticalLayout_2");
    verticalLayout_2->setSpacing(0);
    // Zero spacing and margins let the title bar and the main area reach the dialog's edges.
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    widget_setting_title = Named(new QWidget(dialog), "widget_setting_title");
    horizontalLayout = Named(new QHBoxLayout(widget_setting_title), "horizontalLayout");
    horizontalLayout->setContentsMargins(20, 0, 20, 0);
    widget_left_spacer = Named(new QWidget(widget_setting_title), "widget_left_spacer");
    horizontalLayout->addWidget(widget_left_spacer);
    // The spacers of 260 and 259 on either side of the title label keep it roughly centred between
    // the left spacer widget and the close button.
    horizontalLayout->addItem(HSpacer(260, 20));
    label_title_name = Named(new QLabel(widget_setting_title), "label_title_name");
    horizontalLayout->addWidget(label_title_name);
    horizontalLayout->addItem(HSpacer(259, 20));
    pushButton_setting_close =
        Named(new QPushButton(widget_setting_title), "pushButton_setting_close");
    horizontalLayout->addWidget(pushButton_setting_close);
    verticalLayout_2->addWidget(widget_setting_title);

    widget_setting_main = Named(new QWidget(dialog), "widget_setting_main");
    horizontalLayout_5 = Named(new QHBoxLayout(widget_setting_main), "horizontalLayout_5");
    horizontalLayout_5->setSpacing(0);
    horizontalLayout_5->setContentsMargins(0, 0, 0, 0);
    frame_selections = StyledFrame(widget_setting_main, "frame_selections");
    verticalLayout = Named(new QVBoxLayout(frame_selections), "verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    pushButton_host = Named(new QPushButton(frame_selections), "pushButton_host");
    verticalLayout->addWidget(pushButton_host);
    pushButton_exScn = Named(new QPushButton(frame_selections), "pushButton_exScn");
    verticalLayout->addWidget(pushButton_exScn);
    // Pushes the two tab buttons to the top of the column.
    verticalLayout->addItem(VSpacer(20, 253));
    horizontalLayout_5->addWidget(frame_selections);
    stackedWidget = Named(new QStackedWidget(widget_setting_main), "stackedWidget");

    // Page 0: this PC.
    page_host = Named(new QWidget(), "page_host");
    // Each row is 30 apart, with a 20 margin around the page.
    verticalLayout_4 = Named(new QVBoxLayout(page_host), "verticalLayout_4");
    verticalLayout_4->setSpacing(30);
    verticalLayout_4->setContentsMargins(20, 20, 20, 20);
    // Both switch rows: caption on the left, switch pushed to the right.
    SwitchRow(&horizontalLayout_13, "horizontalLayout_13", &label_can_search, "label_can_search",
              &horizontalLayout_4, "horizontalLayout_4", &pushButton_can_search,
              "pushButton_can_search");
    SwitchRow(&horizontalLayout_14, "horizontalLayout_14", &label_ask_before_connect,
              "label_ask_before_connect", &horizontalLayout_15, "horizontalLayout_15",
              &pushButton_ask_before_connect, "pushButton_ask_before_connect");

    // Device-name row: caption, then a spacer, the framed line edit with its clear button, and the
    // what-is button. The frame and the button are both watched in eventFilter.
    horizontalLayout_11 = Named(new QHBoxLayout(), "horizontalLayout_11");
    horizontalLayout_11->setSpacing(5);
    label_device_name = Named(new QLabel(page_host), "label_device_name");
    horizontalLayout_11->addWidget(label_device_name);
    horizontalLayout_3 = Named(new QHBoxLayout(), "horizontalLayout_3");
    horizontalLayout_3->setSpacing(10);
    horizontalLayout_3->addItem(HSpacer());
    frame_input_device_name = StyledFrame(page_host, "frame_input_device_name");
    horizontalLayout_10 = Named(new QHBoxLayout(frame_input_device_name), "horizontalLayout_10");
    horizontalLayout_10->setSpacing(3);
    horizontalLayout_10->setContentsMargins(5, 0, 5, 0);
    lineEdit_host_device_name =
        Named(new QLineEdit(frame_input_device_name), "lineEdit_host_device_name");
    horizontalLayout_10->addWidget(lineEdit_host_device_name);
    // Keeps the clear button at the right edge of the frame, however short the name.
    horizontalLayout_10->addItem(HSpacer());
    pushButton_device_name_clear =
        Named(new QPushButton(frame_input_device_name), "pushButton_device_name_clear");
    horizontalLayout_10->addWidget(pushButton_device_name_clear);
    horizontalLayout_3->addWidget(frame_input_device_name);
    pushButton_host_what_is = Named(new QPushButton(page_host), "pushButton_host_what_is");
    horizontalLayout_3->addWidget(pushButton_host_what_is);
    horizontalLayout_11->addLayout(horizontalLayout_3);
    verticalLayout_4->addLayout(horizontalLayout_11);

    horizontalLayout_12 = Named(new QHBoxLayout(), "horizontalLayout_12");
    horizontalLayout_12->setSpacing(5);
    label_display_setting = Named(new QLabel(page_host), "label_display_setting");
    horizontalLayout_12->addWidget(label_display_setting);
    horizontalLayout_2 = Named(new QHBoxLayout(), "horizontalLayout_2");
    horizontalLayout_2->setSpacing(5);
    horizontalLayout_2->addItem(HSpacer());
    pushButton_display_setting = Named(new QPushButton(page_host), "pushButton_display_setting");
    horizontalLayout_2->addWidget(pushButton_display_setting);
    horizontalLayout_12->addLayout(horizontalLayout_2);
    verticalLayout_4->addLayout(horizontalLayout_12);
    // Holds the rows at the top of the page.
    verticalLayout_4->addItem(VSpacer(20, 40));
    // Index 0 of the stack; the tab button group uses the same numbers as its ids.
    stackedWidget->addWidget(page_host);

    // Page 1: the secondary screen (its tab stays hidden).
    page_exScn = Named(new QWidget(), "page_exScn");
    gridLayout_2 = Named(new QGridLayout(page_exScn), "gridLayout_2");
    gridLayout_2->setSpacing(0);
    gridLayout_2->setContentsMargins(0, 0, 1, 1);
    scrollArea = Named(new QScrollArea(page_exScn), "scrollArea");
    // Lets the contents follow the viewport's width instead of keeping their own size.
    scrollArea->setWidgetResizable(true);
    // Made without a parent; setWidget below hands it to the scroll area.
    scrollAreaWidgetContents = Named(new QWidget(), "scrollAreaWidgetContents");
    verticalLayout_3 = Named(new QVBoxLayout(scrollAreaWidgetContents), "verticalLayout_3");
    verticalLayout_3->setSpacing(30);
    verticalLayout_3->setContentsMargins(50, 25, 30, 20);
    gridLayout_3 = Named(new QGridLayout(), "gridLayout_3");
    gridLayout_3->setHorizontalSpacing(20);
    gridLayout_3->setVerticalSpacing(30);
    // Rows 0 to 2 of the grid, in this order: contrast, brightness, image quality.
    SliderRow(0, &label_contrast, "label_contrast", &horizontalLayout_7, "horizontalLayout_7",
              &label_8, "label_8", &horizontalSlider_contrast, "horizontalSlider_contrast",
              &label_9, "label_9");
    SliderRow(1, &label_brightness, "label_brightness", &horizontalLayout_8, "horizontalLayout_8",
              &label_10, "label_10", &horizontalSlider_brightness, "horizontalSlider_brightness",
              &label_11, "label_11");
    SliderRow(2, &label_image_quality, "label_image_quality", &horizontalLayout_9,
              "horizontalLayout_9", &label_12, "label_12", &horizontalSlider_image_quality,
              "horizontalSlider_image_quality", &label_13, "label_13");
    verticalLayout_3->addLayout(gridLayout_3);
    horizontalLayout_6 = Named(new QHBoxLayout(), "horizontalLayout_6");
    label_exScn_play_audio = Named(new QLabel(scrollAreaWidgetContents), "label_exScn_play_audio");
    horizontalLayout_6->addWidget(label_exScn_play_audio);
    horizontalLayout_6->addItem(HSpacer());
    widget_exScn_play_audio =
        Named(new SliderButton(scrollAreaWidgetContents), "widget_exScn_play_audio");
    horizontalLayout_6->addWidget(widget_exScn_play_audio);
    verticalLayout_3->addLayout(horizontalLayout_6);
    verticalLayout_3->addItem(VSpacer(20, 37));
    scrollArea->setWidget(scrollAreaWidgetContents);
    gridLayout_2->addWidget(scrollArea, 0, 0);
    // Index 1 of the stack, reached through tab id 1.
    stackedWidget->addWidget(page_exScn);

    horizontalLayout_5->addWidget(stackedWidget);
    verticalLayout_2->addWidget(widget_setting_main);

    // Texts are set before the slots are connected, and connecting comes last so that every named
    // child already exists when connectSlotsByName searches for it.
    retranslateUi(dialog);
    // Always opens on this PC's page.
    stackedWidget->setCurrentIndex(0);
    QMetaObject::connectSlotsByName(dialog);
  }

  // Sets every visible text; the slider captions come in left and right pairs, one pair for each
  // of the three rows.
  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(Tr("Dialog"));
    label_title_name->setText(Tr("设置"));
    pushButton_host->setText(Tr("本机设置"));
    pushButton_exScn->setText(Tr("副屏设置"));
    label_can_search->setText(Tr("允许被搜索"));
    label_ask_before_connect->setText(Tr("连接前询问"));
    label_device_name->setText(Tr("本机设备名"));
    label_display_setting->setText(Tr("显示设置"));
    label_contrast->setText(Tr("对比度"));
    label_8->setText(Tr("弱"));
    label_9->setText(Tr("强"));
    label_brightness->setText(Tr("亮度"));
    label_10->setText(Tr("弱"));
    label_11->setText(Tr("强"));
    label_image_quality->setText(Tr("画面质量"));
    label_12->setText(Tr("低"));
    label_13->setText(Tr("高"));
    label_exScn_play_audio->setText(Tr("允许副屏播放主屏音频"));
  }
};

// The order matters: the form must exist before the frame sequence and before its pages can take
// the sheet, and Initialize needs both.
SettingDialog::SettingDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  InitSettingsResources();
  ui_->setupUi(this);
  RunFrameSequence(this, "SettingDialog");
  // These children draw with the dialog's (already scaled) sheet too.
  const QString sheet = styleSheet();
  for (QWidget* w : {ui_->page_host, ui_->page_exScn, ui_->scrollAreaWidgetContents,
                     static_cast<QWidget*>(ui_->frame_input_device_name)}) {
    w->setStyleSheet(sheet);
  }
  // Runs last, once the sheets are in place.
  Initialize();
}

SettingDialog::~SettingDialog() = default;

// The hint is made only once, so another call reuses it; the other steps are done again.
void SettingDialog::Initialize() {
  if (hint_ == nullptr) {
    hint_ = new SuspendTooltipsDialog(this);
    hint_->SetText(Tr("可修改本机设备名\n修改后需重启软件生效"));
    const double s = GetDpiScale();
    // At a factor of 1.5 the hint is 187 x 75 (125 x 1.5 = 187.5, cut off to 187).
    hint_->setFixedSize(static_cast<int>(kHintWidth * s), static_cast<int>(kHintHeight * s));
  }
  // Hidden until the pointer enters the name frame (see eventFilter).
  ui_->pushButton_device_name_clear->hide();
  ui_->pushButton_can_search->setCheckable(true);
  // The tabs become checkable so that the exclusive button group keeps exactly one of them
  // checked.
  ui_->pushButton_host->setCheckable(true);
  ui_->pushButton_exScn->setCheckable(true);

  // Ids equal stack indexes, so clicking pushButton_exScn (id 1) shows page_exScn.
  auto* group = new QButtonGroup(this);
  group->addButton(ui_->pushButton_host, 0);
  group->addButton(ui_->pushButton_exScn, 1);
  connect(group, &QButtonGroup::idClicked, this,
          [this](int id) { ui_->stackedWidget->setCurrentIndex(id); });
  ui_->pushButton_host->setChecked(true);
  ui_->stackedWidget->setCurrentIndex(0);

  // The audio switch is only logged; it changes no setting.
  connect(ui_->widget_exScn_play_audio, &SliderButton::sig_CheckedChanged, this,
          [](bool checked) { qDebug() << "[允许副屏播放主屏音频]:" << checked; });
  // Both objects' events reach eventFilter before the objects themselves see them.
  ui_->frame_input_device_name->installEventFilter(this);
  ui_->pushButton_host_what_is->installEventFilter(this);

  // Only page 0 can be reached, and its display-setting row stays hidden.
  ui_->pushButton_exScn->hide();
  ui_->label_display_setting->hide();
  ui_->pushButton_display_setting->hide();

  XESApp* app = App();
  // Kept so that closing can tell whether the name changed; it is empty when there is no
  // application object.
  device_name_at_opening_ = app != nullptr ? app->device_name_ : QString();
  ui_->lineEdit_host_device_name->setText(device_name_at_opening_);
  // Only ever set, never cleared: both switches start unchecked from the form. setChecked emits no
  // clicked signal, so loading does not call SetBroadcast or SetAskBeforeConnect.
  if (app != nullptr && app->broadcast_) ui_->pushButton_can_search->setChecked(true);
  if (app != nullptr && app->ask_before_connect_) {
    ui_->pushButton_ask_before_connect->setChecked(true);
  }
}

// Handles only hover on the name frame and on the what-is button; everything else goes to the base
// class.
bool SettingDialog::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // Returning true consumes Enter and Leave, so the frame itself never receives them.
  if (watched == ui_->frame_input_device_name && (type == QEvent::Enter || type == QEvent::Leave)) {
    ui_->pushButton_device_name_clear->setVisible(type == QEvent::Enter);
    return true;
  }
  if (watched == ui_->pushButton_host_what_is && hint_ != nullptr) {
    if (type == QEvent::Leave) {
      hint_->hide();
      return true;
    }
    if (type == QEvent::Enter) {
      QPushButton* button = ui_->pushButton_host_what_is;
      // The button's pos is relative to page_host, its parent, so the page maps it to screen
      // coordinates.
      const QPoint p = ui_->page_host->mapToGlobal(button->pos());
      // Centres the hint under the button. With a hint 125 wide and a button 25 wide, x = p.x() -
      // 50 and y is the button's bottom plus 10.
      hint_->move(p.x() - (hint_->width() - button->width()) / 2,
                  p.y() + button->height() + kHintGap);
      hint_->show();
      return true;
    }
  }
  // Other events, and the button's events while there is no hint, pass on unchanged.
  return QDialog::eventFilter(watched, event);
}

// The three slider slots only log their value; no setting changes.
void SettingDialog::on_horizontalSlider_contrast_valueChanged(int value) {
  qDebug() << "[对比度]:" << value;
}

void SettingDialog::on_horizontalSlider_brightness_valueChanged(int value) {
  qDebug() << "[亮度]:" << value;
}

void SettingDialog::on_horizontalSlider_image_quality_valueChanged(int value) {
  qDebug() << "[画面质量]:" << value;
}

// Focus returns to the field so that a new name can be typed right away.
void SettingDialog::on_pushButton_device_name_clear_clicked() {
  ui_->lineEdit_host_device_name->clear();
  ui_->lineEdit_host_device_name->setFocus(Qt::OtherFocusReason);
}

void SettingDialog::on_pushButton_setting_close_clicked() {
  const QString name = ui_->lineEdit_host_device_name->text();
  XESApp* app = App();
  // An empty name, an unchanged one, or no application object leaves the stored name as it is; for
  // example, clearing the field and then closing keeps the old name.
  if (!name.isEmpty() && name != device_name_at_opening_ && app != nullptr) {
    app->SetDeviceName(name);
  }
  // Other ways of closing the dialog do not pass through this slot, so they keep the old name.
  close();
}

void SettingDialog::on_pushButton_can_search_clicked(bool checked) {
  qDebug() << "[允许被搜索]:" << checked;
  // Applied on each click, with no confirmation, so the dialog needs no saving step for it.
  if (XESApp* app = App()) app->SetBroadcast(checked);
}

void SettingDialog::on_pushButton_ask_before_connect_clicked(bool checked) {
  qDebug() << "[连接前询问]:" << checked;
  // Applied at once, in the same way as the search switch.
  if (XESApp* app = App()) app->SetAskBeforeConnect(checked);
}
