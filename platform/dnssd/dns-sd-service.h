#pragma once

// The DNS-SD daemon as a system service: is it installed, is it running, start it.
//
// On this platform the service is avahi-daemon. It counts as installed when the daemon program
// and the DNS-SD library are both present; it is asked whether it runs and started through the
// daemon's own control options, or through systemd where systemd manages services.
//
// Threads: any; each call blocks while the daemon program runs, at most `timeout_ms`.

#include <string>
#include <vector>

namespace dnssd {

enum class ServiceState { kNotInstalled, kStopped, kRunning };

struct ServiceControl {
  // The daemon program, by name (looked up in PATH, then /usr/sbin and /sbin) or by path.
  std::string daemon_program = "avahi-daemon";
  // How to start it; empty means the platform's way (systemd's unit when systemd runs, else the
  // daemon's own -D).
  std::vector<std::string> start_command;
  int timeout_ms = 10000;
};

ServiceState QueryService(const ServiceControl& control = {});

// Starts the daemon unless it runs; true when it runs afterwards.
bool StartService(const ServiceControl& control = {});

// The commands that start and stop the daemon (the platform's way unless `start_command` is
// set). systemd's unit is used only for the platform's own daemon: a daemon program named
// otherwise is started and stopped by its own options (-D, -k), never the system's service.
std::vector<std::string> StartCommand(const ServiceControl& control = {});
std::vector<std::string> StopCommand(const ServiceControl& control = {});

// Runs `argv` (program and arguments apart, the program looked up like the daemon) for at most
// `timeout_ms`; its exit code, or -1 when it could not start, did not finish (it is killed) or
// did not exit normally.
int RunProgram(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace dnssd
