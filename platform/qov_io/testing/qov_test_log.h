// Test support: collects the log lines written while it lives (the
// platform log's handler hook), at `level` and below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qov_io/log.h"

class QovLogCapture {
 public:
  explicit QovLogCapture(int level = QOV_LOG_INFO) : old_level_(qov_get_log_level()) {
    clear();
    qov_set_log_level(level);
    qov_set_log_handler(on_line);
  }
  ~QovLogCapture() {
    qov_set_log_handler(nullptr);
    qov_set_log_level(old_level_);
    clear();
  }
  QovLogCapture(const QovLogCapture &) = delete;
  QovLogCapture &operator=(const QovLogCapture &) = delete;

  // Whether a line containing `text` was logged.
  bool contains(const std::string &text) const {
    std::lock_guard<std::mutex> g(mu());
    for (const auto &l : store())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Whether exactly this line was logged.
  bool has(const std::string &line) const {
    std::lock_guard<std::mutex> g(mu());
    for (const auto &l : store())
      if (l == line) return true;
    return false;
  }
  // Waits until a line containing `text` was logged; false after `timeout`.
  bool wait_for(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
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
