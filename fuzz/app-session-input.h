// The words of the app-session target's input that are not bytes for the wire: which device
// speaks, and what the person at the PC does or how time passes. The target reads them and the
// seed corpus writes them.
#pragma once

#include <cstdint>

namespace xo_fuzz::app_session {

// Chunk tags, besides those that carry what a device sends.
constexpr char kDeviceTag = 'D';     // [index]: the device the next chunks come from
constexpr char kReconnectTag = 'N';  // a newer command connection from that device's address
constexpr char kDropTag = 'X';       // that device's connection closes without a word
constexpr char kPersonTag = 'P';     // [act]: what the person at the PC does (PersonAct)
constexpr char kWaitTag = 'W';       // [ms]: the GUI thread runs on for a while

// Devices an input can be, each from an address of its own (127.0.0.1 onwards): enough for a full
// line, a device in session and one more.
constexpr int kDevices = 34;
// The longest a 'W' chunk waits, in milliseconds.
constexpr int kLongestWaitMs = 250;

enum class PersonAct : uint8_t {
  kAskOn,           // devices wait for an answer
  kAskOff,          // devices are let in unasked
  kRefuseAll,       // 拒绝全部 of the main window
  kDisconnect,      // the open session is ended from the PC
  kRowsRunOutSoon,  // the rows made from now on run out within a tenth of a second
  kTimePasses,      // the line's clock moves past the time a place is kept for a return
  kCount,
};

}  // namespace xo_fuzz::app_session
