// Helpers for the tests of the common library (header-only, tests only).
//
// TuvoTestDir: the platform's scratch directory (qov_test_tmpdir.h).
// TuvoFileTest: a fixture with such a directory and a file in it.
// TuvoLogCapture: collects the log lines written while it lives.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qov_io/log.h"
#include "qov_test_tmpdir.h"

using TuvoTestDir = QovTmpDir;

// A fixture with a scratch directory and a read-write file "f" in it.
class TuvoFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(dir_.fd(), 0);
    fd_ = openat(dir_.fd(), "f", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  TuvoTestDir dir_;
  int fd_ = -1;
};

class TuvoLogCapture {
 public:
  explicit TuvoLogCapture(int level = QOV_LOG_INFO) : old_level_(qov_get_log_level()) {
    qov_set_log_level(level);
    qov_set_log_handler(on_line);
  }
  ~TuvoLogCapture() {
    qov_set_log_handler(nullptr);
    qov_set_log_level(old_level_);
    std::lock_guard<std::mutex> g(mu());
    store().clear();
  }
  TuvoLogCapture(const TuvoLogCapture &) = delete;
  TuvoLogCapture &operator=(const TuvoLogCapture &) = delete;

  // Whether a line containing `text` was logged.
  bool contains(const std::string &text) const {
    std::lock_guard<std::mutex> g(mu());
    for (const auto &l : store())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Waits until a line containing `text` was logged; false after `timeout`.
  bool wait_for(const std::string &text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> g(mu());
    return cv().wait_for(g, timeout, [&] {
      for (const auto &l : store())
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::string all() const {
    std::lock_guard<std::mutex> g(mu());
    std::string s;
    for (const auto &l : store()) s += l + "\n";
    return s;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu());
    store().clear();
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &store() {
    static std::vector<std::string> v;
    return v;
  }
  static std::condition_variable &cv() {
    static std::condition_variable c;
    return c;
  }
  static void on_line(int, const char *text, size_t len) {
    std::lock_guard<std::mutex> g(mu());
    store().emplace_back(text, len);
    cv().notify_all();
  }
  int old_level_;
};
