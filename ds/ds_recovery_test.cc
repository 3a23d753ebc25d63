// Replication recovery through tarsel-tuvo-ds in a simulated host, with a
// stand-in metadata server (devcluster/fake_mds) that pulls the changes
// and pushes its snapshot: the data server lost its queue in a crash, the
// next mount announces the recovery, takes the snapshot in pieces (in
// order, repeated, overlapping, refused), and queues the files whose times
// the metadata server does not know; a clean unmount afterwards leaves the
// marker, and the next mount runs none.
#include <string>
#include <vector>

#include "devcluster/fake_mds/fake_mds.h"
#include "ds/testing/ds_daemon_fixture.h"

namespace {

constexpr uint64_t kA = 0xa1;
const std::pair<std::string, std::string> kPreheated = {"ds/control/preheated", ""};
const std::pair<std::string, std::string> kReplicated = {"ds/control/replicated", ""};

class DsRecoveryTest : public DsDaemonTest {
 protected:
  FakeMdsPeer Mds(uint64_t vdisk) {
    return FakeMdsPeer(vdisk, [this](const std::function<void(ds_call *)> &send) { return Call(send); });
  }
  uint32_t SetMode(uint64_t vdisk, uint64_t file, uint32_t mode) {
    ds_wire_set_attrs set = {};
    set.mask = DS_SET_MODE;
    set.mode = mode;
    return Call([&](ds_call *c) { ds_set_attrs_async(c, vdisk, file, &creds_, &set, nullptr, nullptr); });
  }
  uint32_t Remove(uint64_t vdisk, uint64_t file) {
    return Call([&](ds_call *c) { ds_remove_async(c, vdisk, file, &creds_); });
  }
  // Files 1..n created on `vdisk`, known to `mds`.
  void CreateFiles(FakeMdsPeer *mds, uint64_t vdisk, uint64_t n) {
    for (uint64_t f = 1; f <= n; f++) {
      ds_wire_attrs a = {};
      ASSERT_EQ(Create(vdisk, f, 0644, &a), 0u);
      mds->Learn(f, a);
    }
  }
  // After a crash: the daemon again, the vDisk mounted, its recovery
  // waiting for the snapshot.
  void RestartIntoRecovery(uint64_t vdisk) {
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(Mount({vdisk}), 0u);
    ASSERT_TRUE(ds_->WaitOutput("Replication recovery: waiting for MDS snapshot", kStartMs)) << ds_->Output();
  }
};

TEST_F(DsRecoveryTest, CrashedQueueIsRecoveredFromTheMetadataServersSnapshot) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  FakeMdsPeer mds = Mds(kA);
  CreateFiles(&mds, kA, 6);
  ASSERT_EQ(SetMode(kA, 1, 0600), 0u);
  EXPECT_EQ(mds.PullAll(), 1u) << "the metadata server knows the change of file 1";
  EXPECT_FALSE(mds.recovery());
  // Changes it never pulls: the queue goes with the process.
  for (uint64_t f : {3, 4, 6}) ASSERT_EQ(SetMode(kA, f, 0600), 0u);
  EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);

  FakeMdsPeer mds2 = mds;  // what the metadata server knows, a new puller
  RestartIntoRecovery(kA);
  // Every reply announces the recovery with the vDisk epoch (2: the second
  // mount) as its ticket.
  for (int i = 0; i < 2; i++) {
    std::vector<ds_replicated_change> got;
    ASSERT_EQ(mds2.Pull(1000, &got), 0u);
    EXPECT_TRUE(mds2.recovery()) << i;
    EXPECT_EQ(mds2.ticket(), 2u) << i;
    EXPECT_TRUE(got.empty());
  }
  // Removed between the scan and the queueing: skipped.
  ASSERT_EQ(Remove(kA, 6), 0u);

  // A snapshot of 3 MiB (the files of other vDisks fill it) in pieces of
  // 1 MiB: in order, repeated, overlapping; out of order refused.
  constexpr uint32_t M = FakeMdsPeer::kPieceSize;
  std::vector<uint8_t> snap = mds2.Snapshot((3 * M - DS_RECOVERY_HEADER_SIZE) / 8 - 6);
  ASSERT_EQ(snap.size(), 3u * M);
  const uint8_t *s = snap.data();
  const uint32_t wrong = mds2.ticket() + 1;
  struct {
    const char *what;
    uint64_t offset;
    uint32_t size;
    bool eof;
    const uint32_t *ticket;
    uint32_t status;
    const char *log;
  } pieces[] = {
      {"the first", 0, M, false, nullptr, 0, nullptr},
      {"from the future", 2 * M, M, false, nullptr, DS_ERR_INVAL,
       "MDS snapshot data from the future: offset=2097152, expected=1048576"},
      {"the first again", 0, M, false, nullptr, 0, nullptr},
      {"overlapping by half", M / 2, M, false, nullptr, 0, nullptr},
      {"from the past", 0, M, false, nullptr, DS_ERR_INVAL,
       "MDS snapshot data from the past: offset=0 (size=1048576), expected=1572864"},
      {"with another ticket", M, M, false, &wrong, DS_ERR_INVAL,
       "Invalid replication recovery ticket 3 for vDisk 00000000000000a1, expected 2, ignoring"},
      {"the second, its first half repeated", M, M, false, nullptr, 0, nullptr},
      {"the last", 2 * M, M, true, nullptr, 0, nullptr},
  };
  for (const auto &p : pieces) {
    EXPECT_EQ(mds2.SendPiece(s + p.offset, p.offset, p.size, p.eof, p.ticket), p.status) << p.what;
    if (p.log) {
      EXPECT_TRUE(ds_->WaitOutput(p.log, kStartMs)) << p.what;
    }
  }
  ASSERT_TRUE(ds_->WaitOutput("Replication recovery: completed with rc=0", kStartMs)) << ds_->Output();
  std::string out = ds_->Output();
  EXPECT_NE(out.find("Loaded 393214 fingerprints from MDS snapshot"), std::string::npos) << out;
  EXPECT_NE(out.find("Found 6 file(s) in vDisk snapshot, 3 inconsistent file(s)"), std::string::npos) << out;

  // The metadata server pulls the full changes of 3 and 4, and learns.
  std::vector<ds_replicated_change> got;
  for (int i = 0; i < 10 && got.size() < 2; i++) ASSERT_EQ(mds2.Pull(2000, &got), 0u);
  ASSERT_EQ(got.size(), 2u);
  for (const auto &c : got) {
    EXPECT_TRUE(c.ino == 3 || c.ino == 4) << c.ino;
    EXPECT_EQ(c.mode, 0600u);
    EXPECT_EQ(c.mask, uint32_t(DS_CHG_MODE | DS_CHG_UID | DS_CHG_GID | DS_CHG_SIZE | DS_CHG_USED | DS_CHG_MTIME |
                               DS_CHG_CTIME));
  }
  for (uint64_t f : {1, 2, 5}) EXPECT_EQ(mds2.Fingerprint(f), mds.Fingerprint(f)) << f;
  for (uint64_t f : {3, 4}) EXPECT_NE(mds2.Fingerprint(f), mds.Fingerprint(f)) << "caught up with " << f;
  EXPECT_EQ(mds2.Pull(100), 0u);
  EXPECT_FALSE(mds2.recovery()) << "over";
  EXPECT_EQ(mds2.ticket(), 0u);
  EXPECT_EQ(mds2.SendPiece(s, 0, 16, true), uint32_t(DS_ERR_INVAL)) << "no recovery runs";
  EXPECT_TRUE(ds_->WaitOutput("Replication recovery is not running for vDisk 00000000000000a1", kStartMs));

  // A clean stop with every change pulled leaves the marker: the next
  // mount runs none.
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
  EXPECT_TRUE(ds_->WaitOutput("vDisk is fully replicated", kStartMs));
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  EXPECT_EQ(mds2.Pull(100), 0u);
  EXPECT_FALSE(mds2.recovery());
  EXPECT_EQ(ds_->Output().find("not fully replicated"), std::string::npos) << ds_->Output();
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

// The last piece resent (the call engine resends after a lost reply) while
// the run queues its changes: answered at once, although the run cannot
// end before the metadata server pulls; the server outlives the run.
TEST_F(DsRecoveryTest, LastPieceResentWhileTheRunQueues) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  // Two changes fill the queue; the recovery pauses above one.
  WriteConfig("replication_vdisk_qlen_limit = 2\n");
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  FakeMdsPeer mds = Mds(kA);
  CreateFiles(&mds, kA, 4);
  EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);

  RestartIntoRecovery(kA);
  ASSERT_EQ(mds.Pull(100), 0u);
  ASSERT_TRUE(mds.recovery());
  // A snapshot of none of the files: all four are queued again.
  FakeMdsPeer empty = Mds(kA);
  std::vector<uint8_t> snap = empty.Snapshot();
  ASSERT_EQ(mds.SendPiece(snap.data(), 0, uint32_t(snap.size()), true), 0u);
  ASSERT_TRUE(ds_->WaitOutput("Replication recovery: adding inconsistent files to replication queue", kStartMs));
  EXPECT_EQ(mds.SendPiece(snap.data(), 0, uint32_t(snap.size()), true), 0u) << "a repeat, answered at once";
  EXPECT_EQ(ds_->Output().find("Replication recovery: completed"), std::string::npos) << "still queueing";
  EXPECT_EQ(mds.PullAll(), 4u);
  ASSERT_TRUE(ds_->WaitOutput("Replication recovery: completed with rc=0", kStartMs)) << ds_->Output();
  EXPECT_EQ(mds.SendPiece(snap.data(), 0, uint32_t(snap.size()), true), uint32_t(DS_ERR_INVAL)) << "over";
  EXPECT_EQ(Raw({"noop"}).status, 0u);
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

}  // namespace
