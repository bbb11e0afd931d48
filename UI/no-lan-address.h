// What the main window and the network test show in place of the LAN address when the PC has
// none (XESApp::local_ip_ empty). GUI thread only.
#pragma once

#include <QString>
#include <vector>

#include "core/system/adapter-info.h"

// "未找到局域网IP".
QString NoLanAddressText();

// The interfaces passed over, by name: "已跳过网卡：lo、docker0"; empty when none was.
QString SkippedAdaptersText(const std::vector<SkippedAdapter>& skipped);
