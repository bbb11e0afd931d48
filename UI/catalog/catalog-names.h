// Names that the catalogue's forms and workers use to reach slots: renaming either side silently
// disconnects a button or drops a worker's report, so they live here and a test resolves each
// through the meta-object.
#pragma once

namespace catalog_names {

// Slots that worker threads and tasks invoke by name on a row or the catalogue.
inline constexpr char kSlotDownloadProgress[] = "OnDownloadProgress";
inline constexpr char kSlotDownloadCompleted[] = "OnDownloadCompleted";
inline constexpr char kSlotDownloadError[] = "OnDownloadError";
inline constexpr char kSlotInstallCompleted[] = "OnInstallCompleted";
inline constexpr char kSlotUpdateAppIcon[] = "OnUpdateAppIcon";
inline constexpr char kSlotUpdateAppList[] = "UpdateAppList";
inline constexpr char kSlotExecuteApp[] = "Slot_ExecuteApp";

// Configuration keys.
inline constexpr char kSelectAppListKey[] = "select_app_list";
inline constexpr char kLaunchDirectKeyPattern[] = "app_%1_launch_direct";

// The path of the app list below the API base URL (the application information "host").
inline constexpr char kAppListPath[] = "/appPublicList";

}  // namespace catalog_names
