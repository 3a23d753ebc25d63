// Outside programs of the services (see tuvo_subprocess.h).
#include "common/tuvo_subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "qov_io/log.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char **environ;

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage.
int pidfd_open(pid_t pid, unsigned flags) { return int(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) { return int(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::mutex g_dir_mu;
std::string g_dir = "/nonexistent";  // guarded by g_dir_mu

// What the child reports through the status pipe before it exits with 1.
struct child_failure {
  int32_t step;  // index into k_steps
  int32_t err;   // errno
};
const char *const k_steps[] = {"sigprocmask", "dup2", "close_range", "execve"};
enum { STEP_SIGMASK, STEP_DUP2, STEP_CLOSE_RANGE, STEP_EXECVE };

// The child's side of the fork: async-signal-safe calls only.
[[noreturn]] void child_fail(int status_fd, int step) {
  child_failure f = {step, errno};
  ssize_t ignored = write(status_fd, &f, sizeof f);
  (void)ignored;
  _exit(1);
}

[[noreturn]] void child_exec(const char *path, char *const *argv, char *const *envp, int err_fd, int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  // The daemon blocks its termination signals in every thread; a hook
  // must be stoppable by them.
  if (sigprocmask(SIG_SETMASK, &none, nullptr) < 0) child_fail(status_fd, STEP_SIGMASK);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  if (dup2(err_fd, STDERR_FILENO) < 0) child_fail(status_fd, STEP_DUP2);
  // Both pipe ends lie above 2 (start() saw to it); keep the status pipe
  // (close-on-exec) at 3 and close everything above.
  if (status_fd != 3) {
    if (dup3(status_fd, 3, O_CLOEXEC) < 0) child_fail(status_fd, STEP_DUP2);
    status_fd = 3;
  }
  if (close_range(4, ~0u, 0) < 0) child_fail(status_fd, STEP_CLOSE_RANGE);
  execve(path, argv, envp);
  child_fail(status_fd, STEP_EXECVE);
}

// `fd` moved to a number above 2, close-on-exec: the child's dup2 onto 2
// must not meet a pipe end at 0-2. -errno with `fd` closed on failure.
int above_stdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int n = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int err = errno;
  close(fd);
  return n < 0 ? -err : n;
}

// A pipe whose ends both lie above 2. 0 or -errno.
int make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) < 0) return -errno;
  fds[0] = above_stdio(fds[0]);
  fds[1] = above_stdio(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return 0;
  int rc = fds[0] < 0 ? fds[0] : fds[1];
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  return rc;
}

// The process's environment without the entries whose names `extra`
// sets, then `extra`.
std::vector<std::string> build_env(const char *const *extra) {
  std::vector<std::string> names, env;
  for (const char *const *e = extra; e && *e; e++) {
    const char *eq = strchr(*e, '=');
    names.emplace_back(*e, eq ? size_t(eq - *e) : strlen(*e));
  }
  for (char **e = environ; e && *e; e++) {
    bool replaced = false;
    for (const auto &n : names)
      if (strncmp(*e, n.c_str(), n.size()) == 0 && (*e)[n.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(*e);
  }
  for (const char *const *e = extra; e && *e; e++) env.emplace_back(*e);
  return env;
}

// Logs standard error in lines of at most TUVO_SUBPROCESS_LINE_MAX bytes.
struct line_logger {
  const char *name;
  char buf[TUVO_SUBPROCESS_LINE_MAX];
  size_t used = 0;
  bool after_piece = false;  // the last line logged was a piece of a longer one

  void emit(const char *text, size_t len) { qov_log(QOV_LOG_WARN, "%s: %.*s", name, int(len), text); }

  // Takes the bytes just read into buf[used..used+n).
  void took(size_t n) {
    used += n;
    size_t start = 0;
    for (size_t i = 0; i < used; i++) {
      if (buf[i] != '\n') continue;
      // The newline that ends a line logged in pieces is no line of its own.
      if (!(after_piece && i == start)) emit(buf + start, i - start);
      after_piece = false;
      start = i + 1;
    }
    memmove(buf, buf + start, used - start);
    used -= start;
    if (used == sizeof buf) {
      emit(buf, used);
      used = 0;
      after_piece = true;
    }
  }
  void flush() {
    if (used) emit(buf, used);
    used = 0;
  }
};

}  // namespace

struct tuvo_subprocess {
  std::string name;
  pid_t pid = -1;
  int pidfd = -1;
  int err_fd = -1;  // read end of the child's standard error
  std::mutex mu;
  bool exited = false;  // guarded by mu
};

int tuvo_subprocess_set_program_dir(const char *path) {
  if (strlen(path) > TUVO_SUBPROCESS_DIR_MAX) return -ENAMETOOLONG;
  std::lock_guard<std::mutex> g(g_dir_mu);
  g_dir = path;
  return 0;
}

int tuvo_subprocess_start(const char *name, const char *const *extra_env, tuvo_subprocess **out) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_dir_mu);
    path = g_dir + "/" + name;
  }
  if (path.size() >= PATH_MAX) return -ENAMETOOLONG;
  qov_log(QOV_LOG_INFO, "Running subprocess %s", path.c_str());

  // Everything the child needs, made before the fork.
  auto *p = new (std::nothrow) tuvo_subprocess;
  if (!p) return -ENOMEM;
  p->name = name;
  std::vector<std::string> env = build_env(extra_env);
  std::vector<char *> envp, argv = {path.data(), nullptr};
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errp[2], statusp[2];
  int rc = make_pipe(errp);
  if (rc == 0) {
    rc = make_pipe(statusp);
    if (rc < 0) {
      close(errp[0]);
      close(errp[1]);
    }
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create pipe: %s (errno %d)", strerror(-rc), -rc);
    delete p;
    return rc;
  }
  pid_t pid = fork();
  if (pid == 0) child_exec(path.c_str(), argv.data(), envp.data(), errp[1], statusp[1]);
  rc = pid < 0 ? -errno : 0;
  close(errp[1]);
  close(statusp[1]);
  if (rc == 0) {
    p->pid = pid;
    p->pidfd = pidfd_open(pid, 0);  // the child is ours until reaped: no reuse yet
    if (p->pidfd < 0) {
      rc = -errno;
      qov_log(QOV_LOG_ERROR, "Failed to open pidfd of subprocess %s: %s (errno %d)", name, strerror(-rc), -rc);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } else {
    qov_log(QOV_LOG_ERROR, "Failed to fork: %s (errno %d)", strerror(-rc), -rc);
  }
  if (rc < 0) {
    close(errp[0]);
    close(statusp[0]);
    delete p;
    return rc;
  }
  // The status pipe closes at the exec, or carries the step that failed.
  child_failure f;
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = read(statusp[0], reinterpret_cast<char *>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(statusp[0]);
  if (got == sizeof f && f.step >= 0 && size_t(f.step) < sizeof k_steps / sizeof k_steps[0])
    qov_log(QOV_LOG_WARN, "%s: %s: %s", name, k_steps[f.step], strerror(f.err));
  p->err_fd = errp[0];
  qov_log(QOV_LOG_DEBUG, "Started subprocess %s with pid %u", name, unsigned(pid));
  *out = p;
  return 0;
}

namespace {

// Reads and logs the child's standard error until every writer closed the
// pipe, or until the child has exited: then what the pipe holds is read
// (at most its capacity: a process the program left behind may go on
// writing) and no more. That process is not waited for.
void log_stderr(tuvo_subprocess *p) {
  line_logger lines;
  lines.name = p->name.c_str();
  pollfd fds[2] = {{p->err_fd, POLLIN, 0}, {p->pidfd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[1].revents) {
      int left = fcntl(p->err_fd, F_GETPIPE_SZ);
      if (fcntl(p->err_fd, F_SETFL, O_NONBLOCK) < 0) break;
      ssize_t r;
      do {
        r = read(p->err_fd, lines.buf + lines.used, sizeof lines.buf - lines.used);
        if (r > 0) lines.took(size_t(r));
        left -= int(r);
      } while (r > 0 && left > 0);
      break;
    }
    ssize_t r = read(p->err_fd, lines.buf + lines.used, sizeof lines.buf - lines.used);
    if (r > 0) {
      lines.took(size_t(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      qov_log(QOV_LOG_ERROR, "Failed to read from pipe: %s (errno %d)", strerror(errno), errno);
      break;
    }
  }
  lines.flush();
}

}  // namespace

int tuvo_subprocess_wait(tuvo_subprocess *p, int *status) {
  log_stderr(p);
  siginfo_t si = {};
  int rc;
  // Two steps: the process is marked exited before its pid is freed.
  while ((rc = waitid(idtype_t(P_PIDFD), id_t(p->pidfd), &si, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (rc == 0) {
    std::lock_guard<std::mutex> g(p->mu);
    p->exited = true;
  }
  if (rc == 0)
    while ((rc = waitid(idtype_t(P_PIDFD), id_t(p->pidfd), &si, WEXITED)) < 0 && errno == EINTR) {
    }
  if (rc < 0) {
    rc = -errno;
    qov_log(QOV_LOG_ERROR, "Failed to wait for child process: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  const char *name = p->name.c_str();
  switch (si.si_code) {
    case CLD_EXITED:
      *status = si.si_status;
      qov_log(si.si_status == 0 ? QOV_LOG_INFO : QOV_LOG_WARN, "Subprocess %s exited with code %d", name,
              si.si_status);
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      *status = -si.si_status;
      qov_log(QOV_LOG_ERROR, "Subprocess %s terminated by signal %d", name, si.si_status);
      break;
    default:
      *status = 1;
      qov_log(QOV_LOG_ERROR, "Subprocess %s terminated abnormally", name);
  }
  return 0;
}

int tuvo_subprocess_kill(tuvo_subprocess *p, int sig) {
  std::lock_guard<std::mutex> g(p->mu);
  if (p->exited) return 0;
  qov_log(QOV_LOG_DEBUG, "Killing subprocess %s (pid %u) with signal %d", p->name.c_str(), unsigned(p->pid), sig);
  if (pidfd_send_signal(p->pidfd, sig) == 0) return 0;
  int rc = -errno;
  qov_log(QOV_LOG_WARN, "Failed to kill subprocess %s: %s (errno %d)", p->name.c_str(), strerror(-rc), -rc);
  return rc;
}

void tuvo_subprocess_close(tuvo_subprocess *p) {
  if (!p) return;
  if (p->err_fd >= 0) close(p->err_fd);
  if (p->pidfd >= 0) close(p->pidfd);
  delete p;
}

int tuvo_subprocess_run(const char *name, const char *const *extra_env, int *status) {
  tuvo_subprocess *p = nullptr;
  int rc = tuvo_subprocess_start(name, extra_env, &p);
  if (rc == 0) rc = tuvo_subprocess_wait(p, status);
  tuvo_subprocess_close(p);
  return rc;
}
