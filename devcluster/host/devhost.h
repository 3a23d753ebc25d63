// Tests' side of the one-machine cluster: simulated hosts of tuvo-devhost
// (devcluster/host/tuvo-devhost, which says what a host is) driven from C++.
// Every operation runs that program; nothing here knows namespaces.
//
//   DevCluster c;                       // a cluster under /tmp, key, cluster version 2
//   ASSERT_EQ(c.Create(), 0);
//   ASSERT_EQ(c.Up("ds1"), 0);          // 198.18.0.1
//   auto ds = c.Exec("ds1", {c.Bin("tarsel-tuvo-ds"), ...});
//   ds->Signal(SIGKILL); ds->Wait();
//   c.Down("ds1");                      // processes, mounts and loop devices gone
//
// The cluster ends with the object. Should the test process die first, a
// guard process ends it as soon as the process is gone; `tuvo-devhost
// --state DIR down` does so by hand.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/kvstore/kv_daemon.h"

// A command running in a host (or tuvo-devhost itself), with its standard
// output and standard error gathered in one text. Standard input is
// /dev/null. The destructor kills what still runs and waits for it.
class DevHostProcess {
 public:
  // Runs `argv` here, outside every host (argv[0] a path); nullptr when it
  // cannot be started.
  static std::unique_ptr<DevHostProcess> Start(const std::vector<std::string> &argv);
  ~DevHostProcess();
  DevHostProcess(const DevHostProcess &) = delete;
  DevHostProcess &operator=(const DevHostProcess &) = delete;

  // Sends `sig` to the command itself (for DevCluster::Exec, not to the
  // program that entered the host for it). 0, or -ESRCH once it has ended.
  int Signal(int sig);
  // Waits at most `timeout_ms` (-1: no limit) for the end. The exit status,
  // 128 + the signal for a command killed by one, or -ETIMEDOUT.
  int Wait(int timeout_ms = -1);
  // The output so far.
  std::string Output();
  // Waits at most `timeout_ms` for `text` to appear in the output. False
  // when it does not, also when the command ends without it.
  bool WaitOutput(const std::string &text, int timeout_ms);

 private:
  friend class DevCluster;
  DevHostProcess() = default;
  // 0 or -errno; stdin is /dev/null, stdout and stderr go to one pipe.
  int Spawn(const std::vector<std::string> &argv);
  int FindCommand(int timeout_ms);
  void ReadOutput(int fd);

  pid_t pid_ = -1;      // the child: tuvo-devhost, nsenter once exec'd
  int pidfd_ = -1;      // of pid_
  int cmd_pidfd_ = -1;  // of the command inside the host, once found
  int status_ = -1;     // once waited for
  bool entered_ = false;  // pid_ is tuvo-devhost entering a host (Exec)
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;    // guarded by mu_
  bool eof_ = false;   // guarded by mu_
};

// What Run() returns.
struct DevHostResult {
  int status = -1;  // as DevHostProcess::Wait
  std::string output;
};

class DevCluster {
 public:
  struct Options {
    std::string cluster = "devc";
    // Empty: a new directory under /tmp.
    std::string state_dir;
    // Written to /run/tarsel/tuvo/cluster_version of every host at its
    // start; 0: none.
    int cluster_version = 2;
    // The build's bin/ directory (tuvo-devhost, tuvo-kvstore, the daemons).
    // Empty: this build's.
    std::string bin_dir;
  };

  DevCluster();
  explicit DevCluster(Options opts);
  ~DevCluster();  // Destroy()
  DevCluster(const DevCluster &) = delete;
  DevCluster &operator=(const DevCluster &) = delete;

  // Makes the cluster (state directory, key, network) and its guard.
  // 0 or -errno (the program's message on stderr).
  int Create();
  // Ends every host and the cluster; the state directory is removed.
  int Destroy();

  const std::string &state_dir() const { return state_; }
  const std::string &cluster() const { return opts_.cluster; }
  // The cluster key, as every host has it in /etc/tarsel/tuvo/cluster.key.
  std::string KeyFile() const { return state_ + "/cluster.key"; }
  // A program of the build's bin/ directory.
  std::string Bin(const std::string &program) const { return opts_.bin_dir + "/" + program; }
  // The mount hooks' directory: what "/run/tarsel/tuvo/ds/scripts" links to.
  std::string DsScriptsDir() const;

  // Starts host `name` (host id: `host_id`, else its number; a restart
  // keeps the first one). 0 or -errno.
  int Up(const std::string &name, uint64_t host_id = 0);
  // Ends host `name`: its processes, mounts and loop devices. 0 or -errno.
  int Down(const std::string &name);
  // The host's address, "198.18.0.N"; empty for an unknown host.
  std::string Addr(const std::string &name);

  // Runs `argv` in host `name` to its end.
  DevHostResult Run(const std::string &name, const std::vector<std::string> &argv);
  // Starts `argv` in host `name`; nullptr when it cannot be started.
  std::unique_ptr<DevHostProcess> Exec(const std::string &name, const std::vector<std::string> &argv);

  // `path` of host `name` as the test process reaches it (through the
  // host's root); empty while the host is down. Absolute symbolic links in
  // it resolve outside the host.
  std::string HostPath(const std::string &name, const std::string &path);
  // Writes a file in host `name`, its missing parents made 0755. 0 or -errno.
  int WriteFile(const std::string &name, const std::string &path, const std::string &text, mode_t mode = 0644);
  // 0 with *text set, or -errno.
  int ReadFile(const std::string &name, const std::string &path, std::string *text);
  // Makes "/run/tarsel/tuvo/ds/scripts" in host `name` link to the stand-in
  // mount hooks, as the data server's start program does. 0 or -errno.
  int LinkDsScripts(const std::string &name);

  // Starts tuvo-kvstore in host `name` and points every host's cluster
  // configuration at it (also hosts started later). 0 or -errno.
  int StartKvStore(const std::string &name);
  KvDaemon *kvstore() { return kv_.get(); }

  // Simulated power loss of the file system holding `path` in host `name`
  // (tuvo-fs-shutdown). 0, -EOPNOTSUPP when the file system or kernel
  // cannot do it, -EIO.
  int PowerLoss(const std::string &name, const std::string &path);

  // A sparse ext4 image of `size` bytes (lazy init), holding a copy of
  // `from_dir` when given. 0 or -errno.
  int MakeImage(const std::string &path, const std::string &from_dir = "", uint64_t size = 1ull << 30);

 private:
  // Runs tuvo-devhost with `args`; its status and output.
  DevHostResult Devhost(const std::vector<std::string> &args);
  int DevhostStatus(const std::vector<std::string> &args);
  // An O_PATH descriptor of the host's root, or -errno.
  int OpenRoot(const std::string &name);

  Options opts_;
  std::string state_;
  int owner_fd_ = -1;  // the lock the guard waits on
  std::unique_ptr<KvDaemon> kv_;
};
