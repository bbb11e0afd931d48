// Structured log lines of the program, through the bridge library's logger.
//
// XO_LOGE/XO_LOGW/XO_LOGI/XO_LOGD("message %s", arg) writes, while CD is set, one line
//   <MMDD-HH:MM:SS>[E][kx] <file base name> <line, left-aligned in 4>: "<message>"\n
// with levels 2, 3, 4 and 5. The format is checked at compile time; while CD is null nothing is
// written.
#pragma once

#include "platform/kx/interface.h"

namespace kx {

// The offset of the base name in path: scanning from index, a '/' or '\\' sets last to its
// index, the terminating NUL gives last + 1. Called with index 0 and last -1; a path without
// separators gives 0, one ending in a separator gives its length.
constexpr int BaseNameOffset(const char* path, int index, int last) {
  for (;; ++index) {
    const char c = path[index];
    if (c == '\0') return last + 1;
    if (c == '/' || c == '\\') last = index;
  }
}

constexpr char kLogTimeFormat[] = "%m%d-%H:%M:%S";

}  // namespace kx

// One line through `logger_ptr` (a kx::Logger*), whoever owns it.
#define XO_LOG_TO_(logger_ptr, level, letter, fmt, ...)                                    \
  do {                                                                                     \
    constexpr int xo_log_base_ = ::kx::BaseNameOffset(__FILE__, 0, -1);                    \
    (logger_ptr)                                                                           \
        ->log(level, "kx", "%s[" letter "][kx] %s %-4d: \"" fmt "\"\n",                    \
              ::kx::Clock().format(::kx::kLogTimeFormat).c_str(), &__FILE__[xo_log_base_], \
              __LINE__, ##__VA_ARGS__);                                                    \
  } while (0)

#define XO_LOG_AT_(level, letter, fmt, ...)                              \
  do {                                                                   \
    ::kx::Interface* const xo_log_cd_ = CD;                              \
    if (xo_log_cd_ != nullptr) {                                         \
      XO_LOG_TO_(xo_log_cd_->logger, level, letter, fmt, ##__VA_ARGS__); \
    }                                                                    \
  } while (0)

#define XO_LOGE(fmt, ...) XO_LOG_AT_(::kx::kLogError, "E", fmt, ##__VA_ARGS__)
#define XO_LOGW(fmt, ...) XO_LOG_AT_(::kx::kLogWarning, "W", fmt, ##__VA_ARGS__)
#define XO_LOGI(fmt, ...) XO_LOG_AT_(::kx::kLogInfo, "I", fmt, ##__VA_ARGS__)
#define XO_LOGD(fmt, ...) XO_LOG_AT_(::kx::kLogDebug, "D", fmt, ##__VA_ARGS__)
