// The stand-in key-value service run as a child process on 127.0.0.1,
// with its key file and the cluster configuration file that points the
// metadata-service client at it: what the tests and the demo use. The child
// reads its test controls from a pipe and ends when the pipe closes, so a
// parent that dies takes it along; Stop() (and the destructor) waits for it.
// With KvDaemonOptions it runs elsewhere instead: through a launcher (a
// devcluster host), on another address, with the cluster's own key.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qov_auth/auth.h"
#include "qov_client/mds_client.h"

extern char **environ;

struct KvDaemonOptions {
  // Words put before the program's command line: a program that runs it
  // elsewhere and passes standard input and output through. Empty: run here.
  std::vector<std::string> launcher;
  // The address the daemon listens on and the configuration names.
  std::string listen_ip = "127.0.0.1";
  // The key file as the daemon sees it. Empty: a new key in `dir`.
  std::string key_file;
};

class KvDaemon {
 public:
  // `program` is the path of tuvo-kvstore. `dir` must exist; the key (unless
  // given), configuration and data files go there.
  KvDaemon(std::string program, std::string dir, std::string cluster, KvDaemonOptions opts = {})
      : program_(std::move(program)), dir_(std::move(dir)), cluster_(std::move(cluster)), opts_(std::move(opts)) {
    key_ = opts_.key_file;
    if (key_.empty()) {
      key_ = dir_ + "/cluster.key";
      qov_auth_write_key_file(key_.c_str());
    }
  }
  ~KvDaemon() { Stop(); }
  KvDaemon(const KvDaemon &) = delete;
  KvDaemon &operator=(const KvDaemon &) = delete;

  const std::string &key_file() const { return key_; }
  const std::string &conf_dir() const { return dir_; }
  uint16_t port() const { return port_; }
  // "A.B.C.D:PORT" of the running daemon.
  std::string address() const { return opts_.listen_ip + ":" + std::to_string(port_); }

  // Starts the daemon (on the port of the previous start when it had one)
  // and writes the cluster configuration. 0 or -errno.
  int Start(bool persist = true) {
    if (pid_ > 0) return -EALREADY;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0) return -errno;
    if (pipe2(out, O_CLOEXEC) < 0) {
      close(in[0]);
      close(in[1]);
      return -errno;
    }
    std::string listen = address();
    std::string data = dir_ + "/kv.data";
    std::vector<std::string> args = opts_.launcher;
    for (const char *a : {program_.c_str(), "--cluster", cluster_.c_str(), "--listen", listen.c_str(), "--key-file",
                          key_.c_str(), "--host-id", "00000000000000a1", "--control-stdin"})
      args.push_back(a);
    if (persist) {
      args.push_back("--data");
      args.push_back(data);
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(in[1]);
      close(out[0]);
      return -rc;
    }
    ctl_in_ = in[1];
    ctl_out_ = fdopen(out[0], "r");
    std::string line = ReadLine();
    unsigned a, b, c, d, p;
    if (sscanf(line.c_str(), "listening %u.%u.%u.%u:%u", &a, &b, &c, &d, &p) != 5) {
      Stop();
      return -EIO;
    }
    port_ = uint16_t(p);
    return WriteConf("kv_address = " + address() + "\n");
  }

  // Kills the daemon with SIGKILL (a crash) and waits for it.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Stop();
  }

  // Stops the daemon and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    if (ctl_in_ >= 0) close(ctl_in_);
    ctl_in_ = -1;
    // The daemon ends at the end of its input; give it 5 s, then kill it.
    int status;
    int pfd = int(syscall(SYS_pidfd_open, pid_, 0));
    if (pfd >= 0) {
      pollfd p = {pfd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) kill(pid_, SIGKILL);
      close(pfd);
    } else {
      kill(pid_, SIGKILL);
    }
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (ctl_out_) fclose(ctl_out_);
    ctl_out_ = nullptr;
  }

  // Points the metadata-service client of this process at the daemon (its
  // configuration directory and key file); Unuse() restores the defaults.
  void Use() const {
    mds_client_set_conf_dir(dir_.c_str());
    qov_auth_set_key_file(key_.c_str());
  }
  static void Unuse() {
    qov_auth_set_key_file(nullptr);
    mds_client_set_conf_dir(nullptr);
  }

  // One test control; the daemon's answer ("ok ...", "error ...").
  std::string Control(const std::string &cmd) {
    if (ctl_in_ < 0) return "error not running";
    std::string l = cmd + "\n";
    if (write(ctl_in_, l.data(), l.size()) != ssize_t(l.size())) return "error write";
    return ReadLine();
  }

  int WriteConf(const std::string &text) {
    std::string path = dir_ + "/" + cluster_ + ".conf";
    FILE *f = fopen(path.c_str(), "we");
    if (!f) return -errno;
    fputs(text.c_str(), f);
    fclose(f);
    return 0;
  }

 private:
  std::string ReadLine() {
    char buf[512];
    if (!ctl_out_ || !fgets(buf, sizeof(buf), ctl_out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string program_, dir_, cluster_, key_;
  KvDaemonOptions opts_;
  pid_t pid_ = -1;
  int ctl_in_ = -1;
  FILE *ctl_out_ = nullptr;
  uint16_t port_ = 0;
};
