#pragma once

// The process-wide levelled log and fatal-error facility of the thread base.
//
// Levels are plain integers; the default sink knows 10 (to standard error), 20, 30 and 40 (to
// standard output) and drops every other level. Handlers are process-wide and meant to be
// installed before other threads log; they are stored atomically so a late change is never a data
// race, but a handler and its user value are two stores.
//
// Fatal() never returns. Under the default handler it prints the message and a line feed on
// standard error and ends the process with kFatalExitCode; a fatal error raised while another is
// being handled prints "Crashed in the crash handler" and ends the process with
// kCrashInCrashHandlerExitCode. The process ends with _Exit after flushing the C streams: another
// thread may still be running, so static destructors are not run.

#include <cstdarg>

namespace vm_base {

using LogHandler = void (*)(int level, const char* format, va_list args, void* user);
using FatalHandler = void (*)(const char* format, va_list args, void* user);

inline constexpr int kFatalExitCode = 1;
inline constexpr int kCrashInCrashHandlerExitCode = 2;

void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// A null handler installs the default again.
void SetLogHandler(LogHandler handler, void* user);
void SetFatalHandler(FatalHandler handler, void* user);

[[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The defaults; they may also be installed or called directly. `user` is ignored.
void DefaultLogSink(int level, const char* format, va_list args, void* user = nullptr)
    __attribute__((format(printf, 2, 0)));
[[noreturn]] void DefaultFatalHandler(const char* format, va_list args, void* user)
    __attribute__((format(printf, 1, 0)));

}  // namespace vm_base
