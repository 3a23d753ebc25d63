// Test support: a started event-loop process and ways to run test code on
// it, as a fiber or with the test thread entering the loop's context.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "qov_io/coroutine.h"
#include "qov_io/process.h"

class LoopTest : public ::testing::Test {
 public:
  // Coroutine entry that runs a std::function<int()>.
  static int Trampoline(void *arg) { return (*static_cast<std::function<int()> *>(arg))(); }

 protected:
  void SetUp() override {
    ASSERT_EQ(qov_process_alloc_(&p_), 0);
    qov_process_set_file_jobs(p_, file_jobs_);
    ASSERT_EQ(qov_process_start(p_, "test-evloop"), 0);
  }

  void TearDown() override {
    if (p_) {
      EXPECT_EQ(qov_co_count(p_), 0u) << "coroutines left behind";
      qov_process_free(p_);
    }
  }

  // Runs `fn` in a new fiber of the loop and returns its result.
  int RunCo(std::function<int()> fn) {
    int rc = 0;
    InLoop([&] {
      qov_co *co = nullptr;
      int r = qov_co_create(p_, Trampoline, &fn, nullptr, &co);
      rc = r < 0 ? r : qov_co_join(co);
    });
    return rc;
  }

  // Runs `fn` on the test thread inside the loop's context.
  void InLoop(const std::function<void()> &fn) {
    ASSERT_EQ(qov_move_to_coroutine(p_), 0);
    fn();
    qov_move_from_coroutine();
  }

  qov_process *p_ = nullptr;
  unsigned file_jobs_ = 8;
};
