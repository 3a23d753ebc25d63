// Which thread a coroutine runs on, read in optimised code (this file is
// built with -O2): a value of pthread_self() from before a migration must
// not stand in for the thread after it.
#include <gtest/gtest.h>

#include <string>

#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "platform/qov_io/testing/qov_test_loop.h"

namespace {

std::string name_now() {
  char buf[16];
  return qov_thread_name(buf);
}

class ThreadNameTest : public LoopTest {};

}  // namespace

TEST_F(ThreadNameTest, FollowsTheCoroutineAcrossMigrations) {
  std::string on_loop, on_job, back;
  ASSERT_EQ(RunCo([&] {
              on_loop = name_now();
              qov_co_migrate_to_thread(nullptr);
              on_job = name_now();
              qov_co_migrate_from_thread();
              back = name_now();
              return 0;
            }),
            0);
  EXPECT_EQ(on_loop, "test-evloop");
  EXPECT_EQ(on_job.rfind("file-jobs-", 0), 0u) << on_job;
  EXPECT_EQ(back, "test-evloop");
}
