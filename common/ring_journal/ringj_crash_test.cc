// Crash test of the ring journal: a forked writer appends and drops
// records, reports every acknowledged LSN over a pipe and is killed with
// SIGKILL at a random point; the journal must then hold every acknowledged
// record that was not dropped, consecutive, and nothing it never wrote.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/ring_journal/ring_journal.h"
#include "common/ring_journal/ringj_test_util.h"

namespace {

const uint32_t kBs = 4096;
const uint64_t kBlocks = 12;
const uint32_t kMaxRec = 1024;
const uint64_t kKeep = 20;  // the writer keeps at least this many records live
// Why the writer never finds the ring full: before an append it holds at
// most 29 live records (24, plus 5 when a kill lands between an append and
// the drop after it). Every block from head to tail holds at least 6
// records (no 6 consecutive payloads overflow a block; their lengths repeat
// every 1024 LSNs), except the head block, whose older records may be
// dropped, and the part-filled tail block each restart leaves. Filling the
// 11 blocks would take 7 restarts within 29 records, and a run is at least
// 10 appends long (the lowest kill point this seed draws).

// The writer: runs until killed. Reports each LSN after its append
// returned; reports 0 and exits on any error.
[[noreturn]] void writer(int dirfd, int report_fd) {
  ringj_create_params p = {kBs, kBlocks * kBs, 0644};
  ringj_options o = {kMaxRec};
  ringj *j = nullptr;
  uint64_t zero = 0;
  if (ringj_test_open(dirfd, "crash.rjournal", false, &p, &o, &j) < 0) {
    (void)!write(report_fd, &zero, sizeof(zero));
    _exit(1);
  }
  for (;;) {
    uint64_t next = ringj_get_last_lsn(j) ? ringj_get_last_lsn(j) + 1 : 42;
    std::string data = ringj_test_payload(next, kMaxRec);
    uint64_t lsn = 0;
    if (ringj_add_record(j, data.data(), data.size(), &lsn) < 0 || lsn != next) break;
    if (write(report_fd, &lsn, sizeof(lsn)) != sizeof(lsn)) break;
    if (lsn % 5 == 0 && lsn >= 42 + kKeep && ringj_drop_records(j, lsn - kKeep) < 0) break;
  }
  (void)!write(report_fd, &zero, sizeof(zero));
  _exit(1);
}

TEST(RingJournalCrash, KilledWriterLosesNothingAcknowledged) {
  TuvoTestDir dir;
  ASSERT_GE(dir.fd(), 0);
  if (!ringj_test_direct_io_ok(dir.fd()))
    GTEST_SKIP() << "O_DIRECT refused in " << dir.path() << "; set TUVO_TEST_DIR to a disk";
  std::mt19937 rng(20240601);
  uint64_t prev_last = 0;
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      writer(dir.fd(), fds[1]);
    }
    close(fds[1]);
    // Kill after a random number of acknowledgements; the writer runs on
    // meanwhile, so it dies anywhere in an append or a drop.
    const int kill_after = 1 + (int)(rng() % 300);
    uint64_t acked = 0, lsn;
    int n = 0;
    bool killed = false;
    while (read(fds[0], &lsn, sizeof(lsn)) == (ssize_t)sizeof(lsn)) {
      ASSERT_NE(0u, lsn) << "the writer failed";
      ASSERT_EQ(acked ? acked + 1 : std::max<uint64_t>(prev_last + 1, 42), lsn);
      acked = lsn;
      if (++n == kill_after && !killed) {
        kill(child, SIGKILL);
        killed = true;
      }
    }
    close(fds[0]);
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ringj *j = nullptr;
    ASSERT_EQ(0, ringj_test_open(dir.fd(), "crash.rjournal", true, nullptr, nullptr, &j));
    uint64_t last = ringj_get_last_lsn(j);
    // An append may have reached the disk without being reported.
    EXPECT_GE(last, acked);
    EXPECT_LE(last, acked + 1);
    std::vector<ringj_test_record> recs;
    EXPECT_EQ(0, ringj_replay(j, ringj_test_collect, &recs));
    ringj_close(j);
    ASSERT_FALSE(recs.empty());
    // Drops keep the newest kKeep records: all of them must be there.
    EXPECT_LE(recs.front().lsn, acked + 1 - std::min<uint64_t>(kKeep, acked + 1 - 42));
    for (size_t i = 0; i < recs.size(); i++) {
      ASSERT_EQ(recs.front().lsn + i, recs[i].lsn);
      ASSERT_EQ(ringj_test_payload(recs[i].lsn, kMaxRec), recs[i].data) << recs[i].lsn;
    }
    EXPECT_EQ(last, recs.back().lsn);
    prev_last = last;
  }
}

}  // namespace
