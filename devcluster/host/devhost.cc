/*
 * Drives the tuvo-devhost program from C++, running it once per operation. DevCluster builds each
 * argument list, and DevHostProcess spawns the child with stdin from /dev/null and stdout and
 * stderr on one pipe. A reader thread per process appends the pipe's bytes to a buffer under a
 * mutex and wakes waiters. Wait reaps the child through its pidfd and joins that thread. For Exec
 * the child turns into nsenter, so signals go to nsenter's child, found through /proc. Host files
 * are reached through an O_PATH descriptor of the host's root and openat2 with RESOLVE_IN_ROOT, so
 * links inside resolve as the host sees them.
 */
#include "devcluster/host/devhost.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

// Passed to posix_spawn so every child gets the test process's environment.
extern char **environ;

#ifndef TUVO_DEVHOST_BIN_DIR
#error "TUVO_DEVHOST_BIN_DIR must name the build's bin directory"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 with errno set on failure, as syscall does.
int pidfd_open(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "made\n/tmp/x\n" is trimmed to "made\n/tmp/x", whose last newline leaves "/tmp/x"; text without
// a newline comes back whole.
std::string last_line(const std::string &s) {
  std::string t = trim(s);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Opens `path` below `root` as if `root` were "/": absolute symbolic links
// inside stay inside (a host's "/var/run" leads to its own "/run").
int open_in_root(int root, const std::string &path, uint64_t flags, mode_t mode) {
  open_how how = {};
  how.flags = flags | O_CLOEXEC;
  // openat2 refuses a nonzero mode without O_CREAT, so the mode is passed only when creating.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT;
  for (;;) {
    int fd = int(syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how)));
    // EAGAIN comes from a rename or mount racing the in-root lookup, so the open is tried again;
    // other failures come back as -errno for callers to return as they are.
    if (fd >= 0 || errno != EAGAIN) return fd < 0 ? -errno : fd;
  }
}

// Opens the directory `dir` below `root`, making what is missing (0755).
// Each step resolves from `root` again, so that a link on the way (a
// host's "/var/run") stays inside too.
int open_dir_made(int root, const std::string &dir) {
  int fd = open_in_root(root, "/", O_PATH | O_DIRECTORY, 0);
  std::string sofar = "/";
  std::stringstream parts(dir);
  std::string part;
  // For "/run/tarsel/tuvo/ds" the empty first part is skipped and sofar grows "/run/",
  // "/run/tarsel/", and so on; a failed reopen leaves fd negative, which ends the loop and is
  // returned.
  while (fd >= 0 && std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    // EEXIST is accepted, also for a link such as "/var/run", which the reopen of sofar then
    // follows inside the root.
    if (mkdirat(fd, part.c_str(), 0755) < 0 && errno != EEXIST) {
      int rc = -errno;
      close(fd);
      return rc;
    }
    sofar += part + "/";
    close(fd);
    fd = open_in_root(root, sofar, O_PATH | O_DIRECTORY, 0);
  }
  return fd;
}

}  // namespace

// ---- DevHostProcess -----------------------------------------------------------

std::unique_ptr<DevHostProcess> DevHostProcess::Start(const std::vector<std::string> &argv) {
  std::unique_ptr<DevHostProcess> p(new DevHostProcess);
  if (p->Spawn(argv) < 0) return nullptr;
  return p;
}

int DevHostProcess::Spawn(const std::vector<std::string> &argv) {
  int out[2];
  // Both ends are close-on-exec; the dup2 actions give the child fds 1 and 2 without that flag, so
  // they are the only pipe ends it keeps.
  if (pipe2(out, O_CLOEXEC) < 0) return -errno;
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go, or the reader would never see the end of the output.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    return -rc;
  }
  // The child is not yet reaped, so its pid cannot be reused before the pidfd is taken.
  pidfd_ = pidfd_open(pid_);
  if (pidfd_ < 0) {
    rc = -errno;
    // Killed and reaped so that a failed start leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(out[0]);
    return rc;
  }
  // The thread uses this object; the destructor and Wait join it before the members go.
  reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
  return 0;
}

// Gathers the output until its end, or until the command has ended and
// nothing more is waiting: a process the command left running in the host
// may hold the pipe for ever.
void DevHostProcess::ReadOutput(int fd) {
  bool ended = false;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    // While the child runs, both are awaited without limit; once it has ended, the pipe is polled
    // with timeout 0, so the loop stops when nothing more is waiting.
    int n = poll(p, ended ? 1 : 2, ended ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // ended and drained
    if (p[1].revents) ended = true;
    if (!p[0].revents) continue;
    char buf[4096];
    ssize_t r = read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    // Zero means every writer has closed the pipe.
    if (r <= 0) break;
    std::lock_guard<std::mutex> g(mu_);
    out_.append(buf, size_t(r));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> g(mu_);
  eof_ = true;
  cv_.notify_all();
}

// Finds the command inside the host: the child of nsenter, which
// tuvo-devhost becomes once it has found the host.
int DevHostProcess::FindCommand(int timeout_ms) {
  if (cmd_pidfd_ >= 0) return 0;
  if (!entered_) {  // started here: the command is the child itself
    // A duplicate, so that cmd_pidfd_ and pidfd_ are closed independently.
    cmd_pidfd_ = fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    return cmd_pidfd_ < 0 ? -errno : 0;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string self = "/proc/" + std::to_string(pid_);
  for (;;) {
    std::string comm, children;
    // Until tuvo-devhost has exec'd nsenter, comm differs and the loop keeps polling.
    std::ifstream(self + "/comm") >> comm;
    if (comm == "nsenter") {
      // The file lists child pids separated by spaces; >> takes the first, and stol converts it.
      std::ifstream(self + "/task/" + std::to_string(pid_) + "/children") >> children;
      if (!children.empty()) {
        cmd_pidfd_ = pidfd_open(pid_t(std::stol(children)));
        if (cmd_pidfd_ >= 0) return 0;
      }
    }
    pollfd p = {pidfd_, POLLIN, 0};
    // The poll also spaces the tries 10 ms apart; a readable pidfd means the child ended before a
    // command was found.
    if (status_ >= 0 || poll(&p, 1, 10) == 1) return -ESRCH;  // ended
    if (Clock::now() > deadline) return -ETIMEDOUT;
  }
}

int DevHostProcess::Signal(int sig) {
  int rc = FindCommand(5000);
  if (rc < 0) return rc;
  // Once the command has ended, the kernel reports ESRCH, which comes back as -ESRCH.
  return syscall(SYS_pidfd_send_signal, cmd_pidfd_, sig, nullptr, 0) < 0 ? -errno : 0;
}

int DevHostProcess::Wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  pollfd p = {pidfd_, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n == 0) return -ETIMEDOUT;
  int st = 0;
  // The pidfd was readable, so the child has exited and waitpid only reaps it.
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A command killed by SIGKILL (9) gives 137; "exit 7" gives 7.
  status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::string DevHostProcess::Output() {
  std::lock_guard<std::mutex> g(mu_);
  return out_;
}

bool DevHostProcess::WaitOutput(const std::string &text, int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate also stops at the end of output; the second find tells finding the text apart
  // from ending without it.
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                      [&] { return out_.find(text) != std::string::npos || eof_; }) &&
         out_.find(text) != std::string::npos;
}

DevHostProcess::~DevHostProcess() {
  // Only a child that was started and not yet reaped needs ending.
  if (pid_ > 0 && status_ < 0) {
    // The command first: ending nsenter would leave it running in the host.
    if (FindCommand(1000) == 0) syscall(SYS_pidfd_send_signal, cmd_pidfd_, SIGKILL, nullptr, 0);
    // If nsenter or tuvo-devhost is still there after five seconds, it is killed and waited for
    // without limit.
    if (Wait(5000) == -ETIMEDOUT) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  if (reader_.joinable()) reader_.join();
  if (cmd_pidfd_ >= 0) close(cmd_pidfd_);
  if (pidfd_ >= 0) close(pidfd_);
}

// ---- DevCluster ------------------------------------------------------------------

DevCluster::DevCluster() : DevCluster(Options()) {}

DevCluster::DevCluster(Options opts) : opts_(std::move(opts)) {
  if (opts_.bin_dir.empty()) opts_.bin_dir = TUVO_DEVHOST_BIN_DIR;
}

DevCluster::~DevCluster() { Destroy(); }

std::string DevCluster::DsScriptsDir() const {
  // bin_dir "/b/bin" gives "/b/libexec/tarsel-tuvo/ds/scripts".
  return (std::filesystem::path(opts_.bin_dir).parent_path() / "libexec/tarsel-tuvo/ds/scripts").string();
}

DevHostResult DevCluster::Devhost(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {Bin("tuvo-devhost")};
  // Before Create has set state_, the program runs without --state.
  if (!state_.empty()) argv.insert(argv.end(), {"--state", state_});
  argv.insert(argv.end(), args.begin(), args.end());
  DevHostProcess p;
  DevHostResult r;
  int rc = p.Spawn(argv);
  // A failed spawn records its -errno as the status, with empty output.
  r.status = rc < 0 ? rc : p.Wait();
  r.output = p.Output();
  if (r.status != 0) {
    std::string words;
    for (auto &a : args) words += " " + a;
    fprintf(stderr, "tuvo-devhost%s: status %d: %s\n", words.c_str(), r.status, trim(r.output).c_str());
  }
  return r;
}

int DevCluster::DevhostStatus(const std::vector<std::string> &args) { return Devhost(args).status == 0 ? 0 : -EIO; }

int DevCluster::Create() {
  if (!state_.empty()) return -EALREADY;
  // Set first so that init gets --state for a chosen directory; an empty one passes none.
  state_ = opts_.state_dir;
  std::vector<std::string> args = {"init", "--cluster", opts_.cluster};
  if (opts_.cluster_version) args.insert(args.end(), {"--cluster-version", std::to_string(opts_.cluster_version)});
  DevHostResult r = Devhost(args);
  // The last line of init's output is the state directory.
  state_ = r.status == 0 ? last_line(r.output) : "";
  if (state_.empty()) return -EIO;
  // The guard ends the cluster when this lock goes, with the process.
  owner_fd_ = open((state_ + "/owner").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (owner_fd_ < 0 || flock(owner_fd_, LOCK_EX) < 0) {
    int rc = -errno;
    // state_ is set by now, so Destroy runs down for the half-made cluster.
    Destroy();
    return rc;
  }
  return DevhostStatus({"guard"});
}

int DevCluster::Destroy() {
  if (state_.empty()) return 0;
  // The key-value daemon stops while its host still exists.
  kv_.reset();
  int rc = DevhostStatus({"down"});
  state_.clear();
  if (owner_fd_ >= 0) close(owner_fd_);
  owner_fd_ = -1;
  return rc;
}

int DevCluster::Up(const std::string &name, uint64_t host_id) {
  std::vector<std::string> args = {"up", name};
  if (host_id) {
    char hex[17];
    // 0xa1 becomes "00000000000000a1"; 16 digits and the NUL fit in 17 bytes. A host_id of 0
    // passes no flag at all.
    snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)host_id);
    args.insert(args.end(), {"--host-id", hex});
  }
  return DevhostStatus(args);
}

int DevCluster::Down(const std::string &name) { return DevhostStatus({"down", name}); }

std::string DevCluster::Addr(const std::string &name) {
  DevHostResult r = Devhost({"addr", name});
  return r.status == 0 ? trim(r.output) : "";
}

std::unique_ptr<DevHostProcess> DevCluster::Exec(const std::string &name, const std::vector<std::string> &argv) {
  std::vector<std::string> all = {Bin("tuvo-devhost"), "--state", state_, "exec", name, "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  std::unique_ptr<DevHostProcess> p = DevHostProcess::Start(all);
  // Marks that pid_ is tuvo-devhost entering a host, so FindCommand looks for nsenter's child.
  if (p) p->entered_ = true;
  return p;
}

DevHostResult DevCluster::Run(const std::string &name, const std::vector<std::string> &argv) {
  DevHostResult r;
  auto p = Exec(name, argv);
  // Status stays -1 when the command cannot start.
  if (!p) return r;
  r.status = p->Wait();
  r.output = p->Output();
  return r;
}

std::string DevCluster::HostPath(const std::string &name, const std::string &path) {
  DevHostResult r = Devhost({"root", name});
  return r.status == 0 ? trim(r.output) + path : "";
}

int DevCluster::WriteFile(const std::string &name, const std::string &path, const std::string &text, mode_t mode) {
  int root = OpenRoot(name);
  if (root < 0) return root;
  // Parents are made first; the file is then opened from the root again, so its path resolves
  // inside the host too.
  int fd = open_dir_made(root, std::filesystem::path(path).parent_path().string());
  if (fd >= 0) {
    close(fd);
    fd = open_in_root(root, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  }
  close(root);
  if (fd < 0) return fd;
  int rc = 0;
  // fchmod sets the mode even when the umask masked it at creation or the file already existed.
  if (fchmod(fd, mode) < 0) {
    rc = -errno;
  } else {
    ssize_t n = write(fd, text.data(), text.size());
    // A short write counts as -EIO.
    rc = n < 0 ? -errno : n != ssize_t(text.size()) ? -EIO : 0;
  }
  close(fd);
  return rc;
}

int DevCluster::OpenRoot(const std::string &name) {
  std::string root = HostPath(name, "/");
  if (root.empty()) return -ENOENT;
  // Opened as the test process sees it; later opens resolve relative to it with RESOLVE_IN_ROOT.
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

int DevCluster::ReadFile(const std::string &name, const std::string &path, std::string *text) {
  int root = OpenRoot(name);
  if (root < 0) return root;
  int fd = open_in_root(root, path, O_RDONLY, 0);
  close(root);
  if (fd < 0) return fd;
  text->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text->append(buf, size_t(n));
  int rc = n < 0 ? -errno : 0;
  close(fd);
  return rc;
}

int DevCluster::LinkDsScripts(const std::string &name) {
  int root = OpenRoot(name);
  if (root < 0) return root;
  int dir = open_dir_made(root, "/run/tarsel/tuvo/ds");
  close(root);
  if (dir < 0) return dir;
  // An existing entry is left as it is, so a second call returns 0.
  int rc = symlinkat(DsScriptsDir().c_str(), dir, "scripts") < 0 && errno != EEXIST ? -errno : 0;
  close(dir);
  return rc;
}

int DevCluster::StartKvStore(const std::string &name) {
  if (kv_) return -EALREADY;
  std::string dir = state_ + "/kv", addr = Addr(name);
  if (addr.empty()) return -ENOENT;
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return -errno;
  KvDaemonOptions o;
  // The prefix makes the daemon run inside host `name`.
  o.launcher = {Bin("tuvo-devhost"), "--state", state_, "exec", name, "--"};
  o.listen_ip = addr;
  o.key_file = "/etc/tarsel/tuvo/cluster.key";
  kv_ = std::make_unique<KvDaemon>(Bin("tuvo-kvstore"), dir, opts_.cluster, o);
  int rc = kv_->Start();
  if (rc < 0) {
    kv_.reset();
    return rc;
  }
  // KvDaemon wrote the configuration in its directory; every host gets it.
  return DevhostStatus({"conf", dir + "/" + opts_.cluster + ".conf"});
}

int DevCluster::PowerLoss(const std::string &name, const std::string &path) {
  DevHostResult r = Run(name, {Bin("tuvo-fs-shutdown"), path});
  if (r.status != 0) fprintf(stderr, "tuvo-fs-shutdown %s: %s", path.c_str(), r.output.c_str());
  // Exit status 3 of tuvo-fs-shutdown becomes -EOPNOTSUPP; any other nonzero status, -1 included,
  // becomes -EIO.
  return r.status == 0 ? 0 : r.status == 3 ? -EOPNOTSUPP : -EIO;
}

int DevCluster::MakeImage(const std::string &path, const std::string &from_dir, uint64_t size) {
  std::vector<std::string> args = {"mkimage", path, "--size", std::to_string(size)};
  if (!from_dir.empty()) args.insert(args.end(), {"--from", from_dir});
  return DevhostStatus(args);
}
