// The runner of outside programs against small shell scripts: exit codes,
// signals, programs that cannot run, standard error cut into lines, a
// background process that keeps the pipe, the descriptors and environment
// a program gets, and the signal mask it starts with.
#include "common/tuvo_subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/tuvo_test_util.h"

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class SubprocessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(tuvo_subprocess_set_program_dir(dir_.path().c_str()), 0);
  }
  void TearDown() override { tuvo_subprocess_set_program_dir("/nonexistent"); }

  // Program `name`: a bash script with `body`, executable unless told.
  void Script(const std::string &name, const std::string &body, mode_t mode = 0755) {
    std::string path = dir_.path(name);
    std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Runs `name`; its status, or the runner's error as a negative number
  // below -1000.
  int Run(const std::string &name, const char *const *env = nullptr) {
    int status = 0;
    int rc = tuvo_subprocess_run(name.c_str(), env, &status);
    return rc < 0 ? rc - 1000 : status;
  }

  TuvoTestDir dir_;
};

TEST_F(SubprocessTest, StatusOfTheProgram) {
  Script("exit3", "exit 3");
  Script("ok", "exit 0");
  Script("noexec", "exit 0", 0644);
  Script("killed", "kill -KILL $$");
  struct {
    const char *what, *name;
    int status;
    const char *line;
  } cases[] = {
      {"exit code", "exit3", 3, "Subprocess exit3 exited with code 3"},
      {"success", "ok", 0, "Subprocess ok exited with code 0"},
      {"death by signal", "killed", -SIGKILL, "Subprocess killed terminated by signal 9"},
      {"not executable", "noexec", 1, "noexec: execve: Permission denied"},
      {"missing", "missing", 1, "missing: execve: No such file or directory"},
  };
  for (auto &c : cases) {
    TuvoLogCapture log(QOV_LOG_INFO);
    EXPECT_EQ(Run(c.name), c.status) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.all();
  }
}

// The caller's blocked signals (the daemon blocks its termination signals
// in every thread) do not reach the program.
TEST_F(SubprocessTest, ProgramStartsWithNoSignalBlocked) {
  Script("term", "kill -TERM $$\nexit 0");
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  EXPECT_EQ(Run("term"), -SIGTERM);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(SubprocessTest, StandardErrorIsLoggedInLines) {
  std::string a120(120, 'a'), b300(300, 'b');
  Script("lines", "printf 'one\\ntwo\\n' >&2\n"
                  "printf '%s\\n' " + b300 + " >&2\n"
                  "printf '%s\\n' " + a120 + " >&2\n"
                  "for i in 1 2 3; do printf 'slow'; sleep 0.01; done >&2\n"
                  "printf ' end\\npartial' >&2\n"
                  "echo to-stdout");
  TuvoLogCapture log(QOV_LOG_WARN);
  EXPECT_EQ(Run("lines"), 0);
  std::vector<std::string> want = {"lines: one",
                                   "lines: two",
                                   "lines: " + b300.substr(0, 120),
                                   "lines: " + b300.substr(120, 120),
                                   "lines: " + b300.substr(240),
                                   "lines: " + a120,  // its newline adds no empty line
                                   "lines: slowslowslow end",
                                   "lines: partial"};
  std::string all;
  for (auto &w : want) all += w + "\n";
  EXPECT_EQ(log.all(), all);
}

// Processes the program left behind hold standard error open, one of them
// writing to it without end: the wait ends with the program, not with them.
TEST_F(SubprocessTest, BackgroundProcessHoldingStandardErrorIsNotWaitedFor) {
  std::string pidfile = dir_.path("bg.pid");
  Script("bg", "echo before >&2\nsleep 600 &\necho $! >" + pidfile +
                   "\nyes spam >&2 &\necho $! >>" + pidfile + "\necho after >&2\nsleep 0.05\nexit 4");
  TuvoLogCapture log(QOV_LOG_WARN);
  auto run = std::async(std::launch::async, [&] { return Run("bg"); });
  bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::istringstream pids(ReadFile(pidfile));
  for (pid_t bg; pids >> bg;) kill(bg, SIGKILL);  // also ends a wait that hung
  EXPECT_TRUE(ended) << "the wait held on until the background process ended";
  EXPECT_EQ(run.get(), 4);
  EXPECT_TRUE(log.has("bg: before")) << log.all();
  EXPECT_TRUE(log.has("bg: after")) << log.all();
}

// The program gets descriptors 0-2 only, even where the caller has
// descriptors without close-on-exec (the RPC engine's sockets); kill
// reaches a running program and is a no-op once it has exited.
TEST_F(SubprocessTest, ProgramSeesOnlyStandardDescriptors) {
  int leak_sock = socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC
  int leak_pipe[2];
  ASSERT_GE(leak_sock, 0);
  ASSERT_EQ(pipe(leak_pipe), 0);
  std::string pidfile = dir_.path("fds.pid");
  Script("fds", "echo $$ >" + pidfile + "\nexec sleep 600");
  tuvo_subprocess *p = nullptr;
  ASSERT_EQ(tuvo_subprocess_start("fds", nullptr, &p), 0);
  std::string pid;
  for (int i = 0; i < 2000; i++) {  // until the shell has become sleep
    pid = ReadFile(pidfile);
    if (!pid.empty() && pid.back() == '\n') {
      pid.pop_back();
      if (ReadFile("/proc/" + pid + "/comm") == "sleep\n") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::set<std::string> fds;
  for (auto &e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) fds.insert(e.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  EXPECT_EQ(tuvo_subprocess_kill(p, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(tuvo_subprocess_wait(p, &status), 0);
  EXPECT_EQ(status, -SIGKILL);
  EXPECT_EQ(tuvo_subprocess_kill(p, SIGKILL), 0) << "exited: nothing to signal";
  tuvo_subprocess_close(p);
  close(leak_sock);
  close(leak_pipe[0]);
  close(leak_pipe[1]);
}

// An entry the caller passes replaces an inherited one of the same name:
// the program would read the first of two.
TEST_F(SubprocessTest, ExtraEnvironmentReplacesInheritedEntries) {
  Script("env", "echo \"$VDISK_ID $(tr '\\0' '\\n' </proc/$$/environ | grep -c '^VDISK_ID=') $KEEP\" >&2");
  setenv("VDISK_ID", "00000000000000aa", 1);
  setenv("KEEP", "kept", 1);
  const char *env[] = {"VDISK_ID=00000000000000bb", nullptr};
  TuvoLogCapture log(QOV_LOG_WARN);
  EXPECT_EQ(Run("env", env), 0);
  unsetenv("VDISK_ID");
  unsetenv("KEEP");
  EXPECT_TRUE(log.has("env: 00000000000000bb 1 kept")) << log.all();
}

TEST_F(SubprocessTest, PathsTooLongAreRefused) {
  std::string dir(TUVO_SUBPROCESS_DIR_MAX + 1, 'd');
  EXPECT_EQ(tuvo_subprocess_set_program_dir(dir.c_str()), -ENAMETOOLONG);
  std::string name(5000, 'n');
  int status;
  EXPECT_EQ(tuvo_subprocess_run(name.c_str(), nullptr, &status), -ENAMETOOLONG);
}

}  // namespace
