/*
 * Log and Fatal go through process-wide atomic handler pointers, each paired with a user value,
 * and a null handler passed to a setter puts the matching default back. Fatal lets only the first
 * caller reach the handler, and whatever the handler does, the process ends through EndProcess.
 */
#include "core/base/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vm_base {

namespace {

std::atomic<LogHandler> g_log_handler{&DefaultLogSink};
std::atomic<void*> g_log_user{nullptr};
std::atomic<FatalHandler> g_fatal_handler{&DefaultFatalHandler};
std::atomic<void*> g_fatal_user{nullptr};
// The first Fatal sets this and nothing clears it, so any later Fatal, on any thread, takes the
// crash-in-crash-handler path.
std::atomic<bool> g_in_fatal{false};

[[noreturn]] void EndProcess(int code) {
  // A null argument flushes every open output stream; _Exit does not flush, so buffered log lines
  // would otherwise be lost.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, format, args);
  va_end(args);
}

void LogV(int level, const char* format, va_list args) {
  LogHandler handler = g_log_handler.load(std::memory_order_acquire);
  handler(level, format, args, g_log_user.load(std::memory_order_acquire));
}

void SetLogHandler(LogHandler handler, void* user) {
  // The user value is stored before the handler. A LogV that loads the new handler therefore never
  // pairs it with the older user value.
  g_log_user.store(user, std::memory_order_release);
  g_log_handler.store(handler != nullptr ? handler : &DefaultLogSink, std::memory_order_release);
}

void SetFatalHandler(FatalHandler handler, void* user) {
  g_fatal_user.store(user, std::memory_order_release);
  g_fatal_handler.store(handler != nullptr ? handler : &DefaultFatalHandler,
                        std::memory_order_release);
}

void Fatal(const char* format, ...) {
  if (g_in_fatal.exchange(true)) {
    std::fputs("Crashed in the crash handler", stderr);
    EndProcess(kCrashInCrashHandlerExitCode);
  }
  va_list args;
  va_start(args, format);
  g_fatal_handler.load(std::memory_order_acquire)(format, args,
                                                  g_fatal_user.load(std::memory_order_acquire));
  va_end(args);
  // A handler that returns has still seen a fatal error: never report it as success.
  EndProcess(kFatalExitCode);
}

void DefaultLogSink(int level, const char* format, va_list args, void* /*user*/) {
  FILE* stream = nullptr;
  switch (level) {
    case 10:
      stream = stderr;
      break;
    case 20:
    case 30:
    case 40:
      stream = stdout;
      break;
    default:
      return;
  }
  // Each message is flushed as soon as it is written, so it reaches its stream when logged rather
  // than when the buffer fills.
  std::vfprintf(stream, format, args);
  std::fputs("\n", stream);
  std::fflush(stream);
}

void DefaultFatalHandler(const char* format, va_list args, void* /*user*/) {
  std::vfprintf(stderr, format, args);
  std::fputs("\n", stderr);
  EndProcess(kFatalExitCode);
}

}  // namespace vm_base
