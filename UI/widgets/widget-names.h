// Object and slot names of the custom widgets that are connected or looked up by name
// (QMetaObject::connectSlotsByName joins "on_<object>_<signal>"; the switch's timer calls its
// tick slot): renaming either side silently disconnects it, so the names live here and a test
// resolves each through the meta-object.
#pragma once

namespace widget_names {

// SliderButton
inline constexpr char kSlotSliderTick[] = "slot_UpdateValue()";

// SuspendTooltipsDialog
inline constexpr char kHintLayout[] = "gridLayout";
inline constexpr char kHintText[] = "label_tooltips";

// FirstTooltipsForm
inline constexpr char kFirstTipsText[] = "label_ftip_text";
inline constexpr char kFirstTipsClose[] = "pushButton_ftip_close";
inline constexpr char kSlotFirstTipsClose[] = "on_pushButton_ftip_close_clicked()";

}  // namespace widget_names
