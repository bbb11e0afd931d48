// Object and slot names of the dialogs that the forms connect by name
// (QMetaObject::connectSlotsByName joins "on_<object>_<signal>"): renaming either side silently
// disconnects a button, so the names live here and a test resolves each through the meta-object.
// Also the names by which the tests find what a dialog shows.
#pragma once

namespace dialog_names {

// MessageBoxDialog
inline constexpr char kMessageBoxOk[] = "pushButton_ok";
inline constexpr char kMessageBoxCancel[] = "pushButton_cancel";
inline constexpr char kMessageBoxClose[] = "pushButton_message_box_close";
inline constexpr char kMessageBoxTitle[] = "widget_message_box_title";
inline constexpr char kMessageBoxText[] = "label_msg";
inline constexpr char kSlotMessageBoxOk[] = "on_pushButton_ok_clicked()";
inline constexpr char kSlotMessageBoxCancel[] = "on_pushButton_cancel_clicked()";
inline constexpr char kSlotMessageBoxClose[] = "on_pushButton_message_box_close_clicked()";

// ConnectApprovalDialog: what it adds to the message box
inline constexpr char kApprovalLogo[] = "label_app_logo";
inline constexpr char kApprovalTitleName[] = "label_title_name";
inline constexpr char kApprovalRows[] = "scrollArea_approval_rows";
inline constexpr char kApprovalRefuseAll[] = "pushButton_refuse_all";
// Beside 拒绝全部: what the last 拒绝全部 refused and what it left
inline constexpr char kApprovalRefusedNote[] = "label_refused_note";
// ConnectApprovalRow: one waiting device; the row carries its session in a dynamic property
inline constexpr char kApprovalRow[] = "widget_approval_row";
inline constexpr char kApprovalRowSession[] = "session";
// ... and, while its device is away, this property set (the sheet greys the row by it)
inline constexpr char kApprovalRowAway[] = "away";
// ... and this one on a row whose device went while the pointer rested on the question (the row
// keeps its place, greyed, until the pointer leaves)
inline constexpr char kApprovalRowGone[] = "gone";
inline constexpr char kApprovalAllow[] = "pushButton_allow";
inline constexpr char kApprovalRefuse[] = "pushButton_refuse";
inline constexpr char kApprovalDeviceName[] = "label_device_name";
inline constexpr char kApprovalAddress[] = "label_device_address";
inline constexpr char kApprovalWaited[] = "label_waited";
inline constexpr char kApprovalCountdown[] = "label_countdown";

// UpdateMobileAppDialog
inline constexpr char kUpdateClose[] = "pushButton_close";
inline constexpr char kUpdateTitleLayout[] = "horizontalLayout_title";
inline constexpr char kUpdateMessageLayout[] = "verticalLayout_message";
inline constexpr char kSlotUpdateClose[] = "on_pushButton_close_clicked()";

}  // namespace dialog_names
