// The run of a stand-in server program (tuvo-kvstore, tuvo-fake-ds): an
// event loop that gets SIGINT and SIGTERM, the server made in the loop's
// context, and with --control-stdin a reader of test controls that
// answers each line on standard output and stops the program at the end
// of its input, so that a test that dies takes its servers along.
//
//   standin_daemon d;
//   if (d.start("x-evloop", "tuvo-x") < 0) return 1;
//   d.in_loop([&] { rc = x_create(d.loop(), cfg, &srv); ... "listening" ... });
//   if (rc < 0) ... (d.~standin_daemon frees the loop)
//   d.run(control, [&](const std::string &l) { return x_control(srv, l); },
//         [&] { x_destroy(srv); });
//
// The stop function runs once, in the loop's context, on the first signal
// or at the end of the control input; run() returns after it and after the
// reader has ended (a thread that entered a loop that has ended would wait
// for ever).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

class standin_daemon {
 public:
  using control_fn = std::function<std::string(const std::string &)>;

  standin_daemon() = default;
  ~standin_daemon() {
    qov_process_free(p_);
    for (int fd : {done_[0], done_[1]})
      if (fd >= 0) close(fd);
  }
  standin_daemon(const standin_daemon &) = delete;
  standin_daemon &operator=(const standin_daemon &) = delete;

  // Starts the loop `loop_name`; failures are printed with `program`.
  // 0 or -1.
  int start(const char *loop_name, const char *program) {
    program_ = program;
    if (pipe2(done_, O_CLOEXEC) < 0) {
      fprintf(stderr, "%s: cannot make a pipe: %s\n", program_, strerror(errno));
      return -1;
    }
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    if (qov_process_alloc_(&p_) < 0 || qov_process_set_signal_handler(p_, &sigs, on_signal, this) < 0 ||
        qov_process_start(p_, loop_name) < 0) {
      fprintf(stderr, "%s: cannot start the event loop\n", program_);
      return -1;
    }
    return 0;
  }

  qov_process *loop() const { return p_; }

  // Runs fn in the loop's context, unless the loop is gone.
  template <typename F>
  void in_loop(F fn) {
    if (qov_move_to_coroutine(p_) < 0) return;
    fn();
    qov_move_from_coroutine();
  }

  // Serves until a signal or the end of the control input; see above.
  void run(bool control_stdin, control_fn control, std::function<void()> stop) {
    control_ = std::move(control);
    stop_ = std::move(stop);
    int stop_pipe[2] = {-1, -1};
    std::thread reader;
    if (control_stdin) {
      if (pipe2(stop_pipe, O_CLOEXEC) < 0) {
        fprintf(stderr, "%s: cannot make a pipe: %s\n", program_, strerror(errno));
        in_loop([&] { stop_in_loop(); });
      } else {
        reader = std::thread([this, fd = stop_pipe[0]] { control_loop(fd); });
      }
    }
    char byte;
    while (read(done_[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (reader.joinable()) {
      if (write(stop_pipe[1], "x", 1) < 0) perror(program_);
      reader.join();
    }
    for (int fd : stop_pipe)
      if (fd >= 0) close(fd);
  }

 private:
  // In loop context: stops the server once and tells run().
  void stop_in_loop() {
    if (stopped_ || !stop_) return;
    stopped_ = true;
    stop_();
    if (write(done_[1], "x", 1) < 0) qov_log(QOV_LOG_ERROR, "%s: cannot signal the end", program_);
  }

  static int stop_co(void *arg) {
    static_cast<standin_daemon *>(arg)->stop_in_loop();
    return 0;
  }

  static void on_signal(qov_process *p, int, void *arg) { qov_co_spawn(p, stop_co, arg, nullptr); }

  // Controls from standard input until its end or until `stop_fd` is
  // readable (the server was stopped by a signal).
  void control_loop(int stop_fd) {
    std::string buf;
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) return;
      char chunk[4096];
      ssize_t n = read(0, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl), res = "error stopping";
        buf.erase(0, nl + 1);
        in_loop([&] {
          if (!stopped_) res = control_(line);
        });
        printf("%s\n", res.c_str());
        fflush(stdout);
      }
    }
    in_loop([&] { stop_in_loop(); });
  }

  const char *program_ = "";
  qov_process *p_ = nullptr;
  int done_[2] = {-1, -1};
  control_fn control_;
  std::function<void()> stop_;
  bool stopped_ = false;  // loop context only
};
