// Test support: tarsel-tuvo-ls in a devcluster host (see ls_daemon_runner.h).
#include "ls/testing/ls_daemon_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "utils/stats_utils.h"

namespace {

// Zero-pads to 16 hexadecimal digits, so host id 0xa7 becomes "00000000000000a7", the form of the
// command line's ids.
std::string Hex16(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016lx", (unsigned long)v);
  return buf;
}

// Waits at most `ms` for process `pid` to end. 0 once it has, -ETIMEDOUT.
int WaitGone(pid_t pid, int ms) {
  // The pidfd turns readable once the process has ended; a pid that no longer exists (ESRCH)
  // counts as already gone.
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH ? 0 : -errno;
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, ms);
  close(fd);
  return rc > 0 ? 0 : -ETIMEDOUT;
}

constexpr int kStartMs = 60000;  // a server under the sanitizers on a loaded machine
constexpr int kStopMs = 60000;

}  // namespace

std::vector<std::string> LsStartArgv(const DevCluster &c, const LsDaemonArgs &a) {
  std::vector<std::string> argv = {c.Bin("tarsel-tuvo-ls"), "--cluster", c.cluster(), "--host-id", Hex16(a.host_id),
                                   "--share-name", a.share, "--fs-id", Hex16(a.fs_id), "--listen", "0.0.0.0:0",
                                   "--stor-dir", a.stor_dir, "--cluster-version-file",
                                   "/run/tarsel/tuvo/cluster_version"};
  if (a.daemon) argv.push_back("--daemon");
  return argv;
}

int LsReadPortFile(DevCluster &c, const std::string &host, const std::string &share, const char *file,
                   uint16_t *port, pid_t *holder) {
  std::string path = c.HostPath(host, "/run/tarsel/tuvo/ls/" + share + "/" + file);
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -EAGAIN;
  // Locked only once the whole text is written and synced.
  pid_t pid = 0;
  char buf[16] = {};
  int rc = tuvo_port_file_lock(fd, F_GETLK, &pid);
  // The file is read only when F_GETLK names a pid, meaning another process holds the lock; the
  // zeroed 16-byte buffer takes at most 15 bytes, so atoi always sees a terminated string.
  ssize_t n = rc == 0 && pid != 0 ? pread(fd, buf, sizeof buf - 1, 0) : -1;
  close(fd);
  if (n <= 0) return -EAGAIN;
  *port = uint16_t(atoi(buf));
  *holder = pid;
  return 0;
}

LsDaemon::~LsDaemon() {
  // A wait of 0 only checks, so a server that already ended is not signalled.
  if (pid_ > 0 && WaitGone(pid_, 0) != 0) {
    kill(pid_, SIGKILL);
    WaitGone(pid_, kStopMs);
  }
}

int LsDaemon::Start() {
  // Cleared first so that a failed start leaves no earlier pid for Signal or the destructor.
  pid_ = 0;
  proc_ = c_.Exec(host_, LsStartArgv(c_, args_));
  if (!proc_) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (LsReadPortFile(c_, host_, args_.share, TUVO_SERVICE_PORT_FILE, &port_, &pid_) == 0) {
      pid_t prom_holder = 0;
      // The Prometheus port is read once and its failure ignored; prom_port_ then keeps its
      // previous value.
      LsReadPortFile(c_, host_, args_.share, TUVO_PROMETHEUS_LISTEN_FILE, &prom_port_, &prom_holder);
      return 0;
    }
    // Without --daemon the server is the command; with it the command
    // ends with status 0 once detached, and fails otherwise.
    int st = proc_->Wait(0);
    // -ETIMEDOUT means the command still runs, so polling continues.
    if (st != -ETIMEDOUT && (!args_.daemon || st != 0)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

int LsDaemon::Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0 ? 0 : -ESRCH; }

int LsDaemon::Stop(int sig) {
  Signal(sig);
  // Without --daemon the server is proc_, so its exit status comes back: after SIGKILL that is 128
  // + 9 = 137.
  if (!args_.daemon) return proc_->Wait(kStopMs);
  return WaitGone(pid_, kStopMs);
}

std::string LsDaemon::Log() {
  // With --daemon the log is the share's file in the host.
  if (!args_.daemon) return proc_ ? proc_->Output() : "";
  std::string text;
  c_.ReadFile(host_, "/var/log/tarsel/tuvo/ls-" + args_.share + ".log", &text);
  return text;
}
