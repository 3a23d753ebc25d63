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
#include "platform/qov_io/testing/qov_test_log.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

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

using TuvoLogCapture = QovLogCapture;
