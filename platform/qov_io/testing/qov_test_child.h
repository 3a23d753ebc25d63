// Test support: a program run as a child process with its standard output
// and standard error on pipes, and what it left there when it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qov_io/time.h"

// One run: its output and exit status (-1 when a signal ended it).
struct run_result {
  int status = -1;
  std::string out, err;
};

class QovTestChild {
 public:
  // Starts `program` with `args` (argv[0] is the program) in the
  // environment `env` ("NAME=value" each) and standard input closed.
  QovTestChild(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &env) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) < 0) return;
    if (pipe2(e, O_CLOEXEC) < 0) {
      close(o[0]);
      close(o[1]);
      return;
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &v : env) envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
    out_open_ = err_open_ = true;
  }
  ~QovTestChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  QovTestChild(const QovTestChild &) = delete;
  QovTestChild &operator=(const QovTestChild &) = delete;

  // Reads until standard output holds `want` or `ms` passed. True when it
  // does.
  bool ReadUntil(const std::string &want, uint32_t ms) {
    uint64_t end = qov_time_mono_us() + uint64_t(ms) * 1000;
    while (res_.out.find(want) == std::string::npos) {
      uint64_t now = qov_time_mono_us();
      if (now >= end || !Pump(int((end - now) / 1000) + 1)) return false;
    }
    return true;
  }

  // Reads both pipes to their end and reaps the child. A child still
  // running after `ms` is killed (a test must fail, not hang).
  run_result Wait(uint32_t ms = 600000) {
    uint64_t end = qov_time_mono_us() + uint64_t(ms) * 1000;
    for (;;) {
      uint64_t now = qov_time_mono_us();
      if (now >= end) {
        if (pid_ > 0) kill(pid_, SIGKILL);
        end = UINT64_MAX;
      }
      if (!Pump(end == UINT64_MAX ? -1 : int((end - now) / 1000) + 1) && open_ == 0) break;
    }
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) res_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return res_;
  }

  const std::string &out() const { return res_.out; }

 private:
  // Reads what either pipe holds, waiting at most `ms` (-1 for ever).
  // False when nothing came in time or both pipes reached their end.
  bool Pump(int ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    open_ = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
    if (!out_open_) p[0].fd = -1;
    if (!err_open_) p[1].fd = -1;
    if (open_ == 0 || poll(p, 2, ms) < 1) return false;
    for (int i = 0; i < 2; i++) {
      if (!p[i].revents) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i ? res_.err : res_.out).append(buf, size_t(n));
      } else {
        (i ? err_open_ : out_open_) = false;
        open_--;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool out_open_ = false, err_open_ = false;
  int open_ = 0;
  run_result res_;
};
