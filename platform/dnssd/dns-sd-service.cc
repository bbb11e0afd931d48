/*
 * Runs helper programs under a time limit and uses them to query and start the DNS-SD daemon.
 * RunProgram finds a program on PATH plus the sbin folders, spawns it, polls for its exit and
 * kills it at the deadline. QueryService needs both the daemon program and a usable library before
 * asking the daemon itself. StartCommand and StopCommand choose systemctl when systemd manages the
 * default daemon, else the daemon's own flags, and StartService checks the state again after
 * starting.
 */
#include "platform/dnssd/dns-sd-service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/dnssd/dns-sd-library.h"

extern char** environ;

namespace dnssd {
namespace {

bool IsExecutable(const std::string& path) {
  struct stat info {};
  // stat follows links; the target must be a regular file this process may execute.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it has a slash, else the first match in PATH, /usr/sbin,
// /sbin (daemons live in sbin, which a user's PATH may lack). Empty when not found.
std::string FindProgram(const std::string& program) {
  // A path with a slash is taken as is, never searched.
  if (program.find('/') != std::string::npos) return IsExecutable(program) ? program : "";
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  // `<=` also visits an empty last entry; empty entries are skipped rather than meaning the
  // current folder, so "/bin::/usr/bin" tries /bin, then /usr/bin.
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && IsExecutable(folder + "/" + program)) return folder + "/" + program;
    start = end + 1;
  }
  return "";
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, int timeout_ms) {
  if (argv.empty()) return -1;
  const std::string path = FindProgram(argv[0]);
  if (path.empty()) {
    std::fprintf(stderr, "[dnssd] %s not found\n", argv[0].c_str());
    return -1;
  }
  std::vector<char*> args;
  // posix_spawn takes char*; the strings in argv outlive the spawn.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), nullptr, nullptr, args.data(), environ);
  if (spawned != 0) {
    std::fprintf(stderr, "[dnssd] cannot run %s: %s\n", path.c_str(), std::strerror(spawned));
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // An interrupted wait is retried; any other failure gives -1 without killing the child.
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "[dnssd] %s did not finish within %d ms; killed\n", path.c_str(),
                   timeout_ms);
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child so it does not stay a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal gives -1, the same as a failure to run it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServiceState QueryService(const ServiceControl& control) {
  if (FindProgram(control.daemon_program).empty() || !DnsSdLibrary::System().available()) {
    return ServiceState::kNotInstalled;
  }
  // "--check" answers 0 exactly when a daemon runs.
  return RunProgram({control.daemon_program, "--check"}, control.timeout_ms) == 0
             ? ServiceState::kRunning
             : ServiceState::kStopped;
}

namespace {

bool SystemdManages(const ServiceControl& control) {
  // Only the default daemon program is handed to systemctl, and only when systemctl exists and
  // systemd runs.
  return control.daemon_program == ServiceControl().daemon_program &&
         IsExecutable("/bin/systemctl") && access("/run/systemd/system", F_OK) == 0;
}

}  // namespace

std::vector<std::string> StartCommand(const ServiceControl& control) {
  // An explicit start command takes precedence over both defaults.
  if (!control.start_command.empty()) return control.start_command;
  if (SystemdManages(control)) return {"systemctl", "start", "avahi-daemon.service"};
  return {control.daemon_program, "-D"};
}

std::vector<std::string> StopCommand(const ServiceControl& control) {
  if (SystemdManages(control)) return {"systemctl", "stop", "avahi-daemon.service"};
  return {control.daemon_program, "-k"};
}

bool StartService(const ServiceControl& control) {
  const ServiceState state = QueryService(control);
  if (state == ServiceState::kRunning) return true;
  if (state == ServiceState::kNotInstalled) return false;
  const int rc = RunProgram(StartCommand(control), control.timeout_ms);
  if (rc != 0) {
    std::fprintf(stderr, "[dnssd] starting the DNS-SD daemon failed (%d)\n", rc);
    return false;
  }
  // Success means the daemon answers the check afterwards, not merely that the start command
  // exited with 0.
  return QueryService(control) == ServiceState::kRunning;
}

}  // namespace dnssd
