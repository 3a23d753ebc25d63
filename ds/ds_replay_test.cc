// The data journal through tarsel-tuvo-ds in a simulated host: what the
// handlers journal, the replay at mount after a crash (TEST opcode 2, or
// SIGKILL, before any checkpoint), a damaged journal under each
// journal_error_mode, and a mount while the cluster version is unknown.
//
// A crash of the process keeps what the kernel holds, so a change it made
// is still in the file; the tests take such a change back by hand, as a
// power loss would, and then see whether the replay brings it again.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ring_journal/ringj_test_util.h"
#include "ds/ds_attrs.h"
#include "ds/ds_data_path.h"
#include "ds/journal/ds_journal.h"
#include "ds/journal/ds_journal_format.h"
#include "ds/testing/ds_daemon_fixture.h"

namespace {

constexpr uint64_t kA = 0xa1, kB = 0xb2, kC = 0xc3;
const std::pair<std::string, std::string> kPreheated = {"ds/control/preheated", ""};
const std::pair<std::string, std::string> kReplicated = {"ds/control/replicated", ""};

// A record as the journal holds it.
struct Rec {
  uint64_t lsn;
  std::string bytes;
  ds_jrec rec;  // points into `bytes`: valid while the vector is not copied
};

class DsReplayTest : public DsDaemonTest {
 protected:
  // A vDisk with a journal, preheated and cleanly unmounted before.
  void MakeJournaledImage(uint64_t id) {
    MakeImage(id, {kPreheated, kReplicated});
    MakeJournal(id);
  }
  // The daemon with `config`, checkpoints far apart.
  bool Start(const std::string &config = "") {
    WriteConfig("journal_checkpoint_interval_ms = 600000\n" + config);
    return StartDaemon();
  }
  // TEST opcode 2: the daemon exits at once, status 1.
  void Crash() {
    Raw({"test", "op=2"});
    EXPECT_EQ(ds_->Wait(kStartMs), 1) << ds_->Output();
  }

  uint32_t SetAttr(uint64_t vdisk, uint64_t file, const ds_wire_set_attrs &set) {
    ds_wcc_data wcc;
    return Call([&](ds_call *c) { ds_set_attrs_async(c, vdisk, file, &creds_, &set, nullptr, &wcc); });
  }
  uint32_t SetMode(uint64_t vdisk, uint64_t file, uint32_t mode) {
    ds_wire_set_attrs set = {};
    set.mask = DS_SET_MODE;
    set.mode = mode;
    return SetAttr(vdisk, file, set);
  }
  uint32_t SetXattr(uint64_t vdisk, uint64_t file, const char *name, const std::string &value) {
    return Call([&](ds_call *c) {
      ds_set_xattr_async(c, vdisk, file, &creds_, name, value.data(), uint32_t(value.size()), 0);
    });
  }
  uint32_t Remove(uint64_t vdisk, uint64_t file) {
    return Call([&](ds_call *c) { ds_remove_async(c, vdisk, file, &creds_); });
  }

  static std::string DataDir(uint64_t vdisk, uint64_t file) {
    char dir[DS_DATA_FILE_PATH_SIZE];
    make_data_file_path_ex(file, dir, sizeof dir, true);
    return MountPoint(vdisk) + "/ds/data/" + dir;
  }
  static std::string DataFile(uint64_t vdisk, uint64_t file) {
    char rel[DS_DATA_FILE_PATH_SIZE];
    make_data_file_path_ex(file, rel, sizeof rel, false);
    return MountPoint(vdisk) + "/ds/data/" + rel;
  }
  static uint32_t Mode(uint64_t vdisk, uint64_t file) {
    struct stat st;
    return stat(DataFile(vdisk, file).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static uint64_t Revision(uint64_t vdisk, uint64_t file) {
    uint64_t be = 0;
    return getxattr(DataFile(vdisk, file).c_str(), DS_REVISION_NAME, &be, sizeof be) == sizeof be ? be64toh(be) : 0;
  }

  // The records of vDisk `id`'s journal (the daemon may hold it open).
  std::vector<Rec> Records(uint64_t id) {
    std::vector<Rec> out;
    int dirfd = open(JournalDir(id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dirfd, 0);
    ringj *j = nullptr;
    EXPECT_EQ(ringj_test_open(dirfd, "ds.rjournal", true, nullptr, nullptr, &j), 0);
    std::vector<ringj_test_record> raw;
    if (j) {
      EXPECT_EQ(ringj_replay(j, ringj_test_collect, &raw), 0);
    }
    ringj_close(j);
    close(dirfd);
    out.reserve(raw.size());
    for (auto &r : raw) {
      out.push_back({r.lsn, r.data, {}});
      EXPECT_GE(ds_jrec_decode(out.back().bytes.data(), uint32_t(out.back().bytes.size()), &out.back().rec), 0);
    }
    return out;
  }
  // Appends `bytes` as a record to the journal of a vDisk nobody mounts.
  void AppendRecord(uint64_t id, const std::string &bytes) {
    int dirfd = open(JournalDir(id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    ringj *j = nullptr;
    ASSERT_EQ(ringj_test_open(dirfd, "ds.rjournal", false, nullptr, nullptr, &j), 0);
    uint64_t lsn = 0;
    EXPECT_EQ(ringj_add_record(j, bytes.data(), bytes.size(), &lsn), 0);
    ringj_close(j);
    close(dirfd);
  }
};

// Changes journaled while the journal is open, replayed once at the next
// mount: a mode change is applied and the file's revision is the record's
// LSN; a second mount does not apply it again. A time set to "now" is
// replayed as the time it was set to; a file made again after its
// journaled removal stays; a record of type 9 is skipped; an extended
// attribute too large for a record is synced instead of journaled.
TEST_F(DsReplayTest, ReplayAppliesWhatAFileLacksOnce) {
  if (!InHost()) return RunInHost();
  MakeJournaledImage(kA);
  ASSERT_TRUE(Start("log_level = 4\n"));
  ASSERT_EQ(Mount({kA}), 0u);
  ASSERT_EQ(Create(kA, 1, 0644), 0u);
  ASSERT_EQ(Create(kA, 7, 0644), 0u);
  ASSERT_EQ(SetMode(kA, 1, 0600), 0u);
  ds_wire_set_attrs now = {};
  now.mask = DS_SET_MTIME_NOW;
  ASSERT_EQ(SetAttr(kA, 1, now), 0u);
  struct stat st;
  ASSERT_EQ(stat(DataFile(kA, 1).c_str(), &st), 0);
  const timespec mtime = st.st_mtim;
  ASSERT_EQ(SetXattr(kA, 1, "small", "s"), 0u);
  ASSERT_EQ(SetXattr(kA, 1, "large", std::string(2000, 'L')), 0u);
  EXPECT_TRUE(ds_->WaitOutput("Failed to write to journal, falling back to fsync: Argument list too long (errno 7)", kStartMs));
  ASSERT_EQ(Remove(kA, 7), 0u);
  ASSERT_EQ(Create(kA, 7, 0640), 0u);
  Crash();

  std::vector<Rec> recs = Records(kA);
  ASSERT_EQ(recs.size(), 4u) << "mode, mtime, the small attribute and the removal; no large one";
  EXPECT_EQ(recs[0].rec.type, DS_JREC_SET_ATTR);
  EXPECT_EQ(recs[0].bytes.size(), DS_JREC_SETATTR_SIZE);
  EXPECT_EQ(recs[1].rec.set.mask, DS_SET_MTIME) << "a time set to now is journaled as the time it set";
  EXPECT_EQ(recs[1].rec.set.mtime.sec, uint64_t(mtime.tv_sec));
  EXPECT_EQ(recs[1].rec.set.mtime.nsec, uint32_t(mtime.tv_nsec));
  EXPECT_EQ(recs[2].rec.type, DS_JREC_SET_XATTR);
  EXPECT_EQ(recs[3].rec.type, DS_JREC_REMOVE);
  EXPECT_EQ(recs[3].rec.file_id, 7u);
  EXPECT_GE(Revision(kA, 7), recs[3].lsn) << "made again after the removal";
  const uint64_t last = recs[2].lsn;
  EXPECT_EQ(Revision(kA, 1), last) << "the large attribute's sync raised the revision to the journal's last LSN";

  // What a power loss could have taken back: the mode, the time and the
  // revision the large attribute's sync wrote; and a record of a later
  // release behind the others.
  ASSERT_EQ(chmod(DataFile(kA, 1).c_str(), 0644), 0);
  const timespec old_times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, DataFile(kA, 1).c_str(), old_times, 0), 0);
  ASSERT_EQ(removexattr(DataFile(kA, 1).c_str(), DS_REVISION_NAME), 0);
  std::string type9(DS_JREC_HDR_SIZE, '\0');
  ds_jrec_put_header(9, 1, type9.data());
  AppendRecord(kA, type9);

  ASSERT_TRUE(Start("log_level = 4\n"));
  ASSERT_EQ(Mount({kA}), 0u) << ds_->Output();
  EXPECT_EQ(Mode(kA, 1), 0600u);
  ASSERT_EQ(stat(DataFile(kA, 1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec) << "the time it was set to, not the replay's";
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
  EXPECT_EQ(Revision(kA, 1), last) << "the last record of file 1 applied";
  EXPECT_EQ(Mode(kA, 7), 0640u) << "the new file 7 stays";
  std::string out = ds_->Output();
  EXPECT_NE(out.find("File inode=7 vdisk_id=00000000000000a1 was replaced after REMOVE, skipping replay"),
            std::string::npos);
  EXPECT_NE(out.find("Skipping journal record of type 9"), std::string::npos);
  EXPECT_NE(out.find("Journal replay for vDisk 00000000000000a1 completed successfully"), std::string::npos);

  // Again a crash without a checkpoint: the records are still there, and
  // a file that holds them already gets none of them again.
  EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(chmod(DataFile(kA, 1).c_str(), 0644), 0);
  ASSERT_TRUE(Start());
  ASSERT_EQ(Mount({kA}), 0u);
  EXPECT_EQ(Mode(kA, 1), 0644u) << "applied again";

  // A REMOVE of a file whose directory was never made (the image has its
  // "preheated" marker, not the directories): journaled, and the checkpoint
  // finds no directory to sync, which is no failure.
  const uint64_t kNever = 0x5eed;
  ASSERT_NE(access(DataDir(kA, kNever).c_str(), F_OK), 0);
  ASSERT_EQ(Remove(kA, kNever), 0u);
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
  out = ds_->Output();
  EXPECT_EQ(out.find("Failed to create final checkpoint"), std::string::npos) << out;
  EXPECT_EQ(Records(kA).size(), 0u) << "the final checkpoint dropped every record";
}

// One flipped byte in a record under each journal_error_mode: the mount
// fails; the vDisk serves reads only; or a new empty journal takes the
// place of the damaged one and the record is lost.
TEST_F(DsReplayTest, DamagedJournalByErrorMode) {
  if (!InHost()) return RunInHost();
  struct {
    const char *mode;
    uint64_t vdisk;
    uint32_t mount_status;
  } cases[] = {
      {"fail", kA, DS_ERR_SERVER_FAULT},
      {"read-only", kB, 0},
      {"reset", kC, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string config = std::string("journal_error_mode = ") + c.mode + "\n";
    MakeJournaledImage(c.vdisk);
    ASSERT_TRUE(Start(config));
    ASSERT_EQ(Mount({c.vdisk}), 0u);
    ASSERT_EQ(Create(c.vdisk, 1, 0644), 0u);
    ASSERT_EQ(SetMode(c.vdisk, 1, 0600), 0u);
    Crash();
    ASSERT_EQ(chmod(DataFile(c.vdisk, 1).c_str(), 0644), 0);
    // The only record lies at the end of the first data block.
    const off_t at = DS_JOURNAL_BLOCK_SIZE + DS_JOURNAL_BLOCK_SIZE - DS_JREC_SETATTR_SIZE + DS_JREC_SETATTR_OFF_ATTRS;
    int fd = open(JournalFile(c.vdisk).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, at), 1);
    EXPECT_EQ(b, DS_SET_MODE) << "the change's mask";
    b ^= 0x40;
    ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);

    ASSERT_TRUE(Start(config));
    EXPECT_EQ(Mount({c.vdisk}), c.mount_status) << ds_->Output();
    EXPECT_TRUE(ds_->WaitOutput("Failed to replay journal for vDisk " + Hex(c.vdisk) +
                                 ": journal file is corrupted", kStartMs))
        << ds_->Output();
    ds_wire_attrs a = {};
    if (std::string(c.mode) == "fail") {
      EXPECT_EQ(GetAttr(c.vdisk, 1, &a), uint32_t(DS_ERR_NOT_MOUNTED));
      EXPECT_FALSE(Mounted(c.vdisk)) << "the failed mount unmounts";
    } else if (std::string(c.mode) == "read-only") {
      EXPECT_EQ(GetAttr(c.vdisk, 1, &a), 0u);
      EXPECT_EQ(a.mode, 0644u) << "nothing replayed";
      EXPECT_EQ(SetMode(c.vdisk, 1, 0640), uint32_t(DS_ERR_DELAY)) << "no changes";
    } else {
      EXPECT_TRUE(ds_->WaitOutput("Resetting corrupted journal", kStartMs));
      EXPECT_EQ(GetAttr(c.vdisk, 1, &a), 0u);
      EXPECT_EQ(a.mode, 0644u) << "the damaged record is lost";
      EXPECT_EQ(SetMode(c.vdisk, 1, 0640), 0u);
      std::vector<Rec> recs = Records(c.vdisk);
      ASSERT_EQ(recs.size(), 1u) << "a new journal";
      EXPECT_GT(recs[0].lsn, 42u) << "above the old journal's LSNs";
    }
    if (std::string(c.mode) == "fail") {
      EXPECT_EQ(StopDaemon(), 0) << ds_->Output();
    } else {
      EXPECT_EQ(PullAllAndStop({c.vdisk}), 0) << ds_->Output();
    }
  }
}

// A journal made anew, here after its file was lost, goes on above the
// LSNs of the old one: a file whose revision came from the old journal
// still gets the new journal's change at the replay after a power loss.
TEST_F(DsReplayTest, JournalMadeAnewReplaysOverOldRevisions) {
  if (!InHost()) return RunInHost();
  MakeJournaledImage(kA);
  ASSERT_TRUE(Start());
  ASSERT_EQ(Mount({kA}), 0u);
  ASSERT_EQ(Create(kA, 1, 0644), 0u);
  ASSERT_EQ(SetMode(kA, 1, 0600), 0u);
  ASSERT_EQ(SetXattr(kA, 1, "large", std::string(2000, 'L')), 0u);  // synced, with the last LSN
  Crash();
  const uint64_t revision = Revision(kA, 1);
  std::vector<Rec> recs = Records(kA);
  ASSERT_FALSE(recs.empty());
  ASSERT_GE(revision, recs.back().lsn);
  ASSERT_EQ(unlink(JournalFile(kA).c_str()), 0);

  ASSERT_TRUE(Start());
  ASSERT_EQ(Mount({kA}), 0u) << ds_->Output();
  ASSERT_EQ(SetMode(kA, 1, 0640), 0u);
  Crash();
  recs = Records(kA);
  ASSERT_EQ(recs.size(), 1u) << "a new journal";
  EXPECT_GT(recs[0].lsn, revision);
  // What a power loss could have taken back: the mode.
  ASSERT_EQ(Revision(kA, 1), revision);
  ASSERT_EQ(chmod(DataFile(kA, 1).c_str(), 0600), 0);

  ASSERT_TRUE(Start());
  ASSERT_EQ(Mount({kA}), 0u) << ds_->Output();
  EXPECT_EQ(Mode(kA, 1), 0640u) << "the change journaled in the new journal is replayed";
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

// While the cluster version is unknown the journal is not replayed, and
// its records stay for a later mount: changes made meanwhile are fsynced
// with the journal's last LSN as their revision, so that the later replay
// applies the old records to the files that lack them and to no other.
TEST_F(DsReplayTest, ReplaySkippedWhileTheClusterVersionIsUnknown) {
  if (!InHost()) return RunInHost();
  MakeJournaledImage(kA);
  ASSERT_TRUE(Start());
  ASSERT_EQ(Mount({kA}), 0u);
  for (uint64_t f : {1, 2}) {
    ASSERT_EQ(Create(kA, f, 0644), 0u);
    ASSERT_EQ(SetMode(kA, f, 0600), 0u);
  }
  Crash();
  const std::vector<Rec> before = Records(kA);
  ASSERT_EQ(before.size(), 2u);
  for (uint64_t f : {1, 2}) ASSERT_EQ(chmod(DataFile(kA, f).c_str(), 0644), 0);

  // No version: every request is taken, the replay waits. A checkpoint
  // interval short enough to run several times meanwhile.
  std::ofstream(kClusterVersion) << "0\n";
  WriteConfig("journal_checkpoint_interval_ms = 50\n");
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  EXPECT_TRUE(ds_->WaitOutput("Skipping journal replay for vDisk 00000000000000a1 because cluster update is not "
                               "complete", kStartMs));
  EXPECT_EQ(Mode(kA, 1), 0644u) << "not replayed";
  ASSERT_EQ(SetMode(kA, 2, 0640), 0u);
  EXPECT_EQ(Revision(kA, 2), before.back().lsn) << "fsynced with the journal's last LSN";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Crash();
  EXPECT_EQ(Records(kA).size(), 2u) << "the records stay";

  std::ofstream(kClusterVersion) << "2\n";
  ASSERT_TRUE(Start());
  ASSERT_EQ(Mount({kA}), 0u);
  EXPECT_EQ(Mode(kA, 1), 0600u) << "replayed at last";
  EXPECT_EQ(Mode(kA, 2), 0640u) << "the newer change stays";
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

// A replay that finds the queue full cannot wait for the metadata server
// (the vDisk is not served yet): it applies the change all the same, and
// the mount runs a replication recovery, which finds the files, even when
// "replicated" is there (as a clean unmount after a skipped replay leaves
// it).
TEST_F(DsReplayTest, ReplayThatCannotQueueRunsRecovery) {
  if (!InHost()) return RunInHost();
  MakeJournaledImage(kA);
  const std::string config = "replication_vdisk_qlen_limit = 2\n";
  ASSERT_TRUE(Start(config));
  ASSERT_EQ(Mount({kA}), 0u);
  uint64_t cookie = 0;
  for (uint64_t f = 1; f <= 4; f++) {
    ASSERT_EQ(Create(kA, f, 0644), 0u);
    ASSERT_EQ(SetMode(kA, f, 0600), 0u);
    if (f % 2 == 0) PullAll(kA, &cookie);  // room for the next two
  }
  Crash();
  for (uint64_t f = 1; f <= 4; f++) ASSERT_EQ(chmod(DataFile(kA, f).c_str(), 0644), 0);
  std::ofstream(MountPoint(kA) + "/ds/control/replicated");

  ASSERT_TRUE(Start(config));
  ASSERT_EQ(Mount({kA}), 0u) << ds_->Output();
  for (uint64_t f = 1; f <= 4; f++) EXPECT_EQ(Mode(kA, f), 0600u) << f;
  std::string out = ds_->Output();
  EXPECT_NE(out.find("No room to queue the change of inode=3 vdisk_id=00000000000000a1 in replay"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("vDisk 00000000000000a1 replayed changes it could not queue, starting replication recovery"),
            std::string::npos)
      << out;
  EXPECT_TRUE(ds_->WaitOutput("Replication recovery: waiting for MDS snapshot", kStartMs)) << out;
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
  EXPECT_NE(access((MountPoint(kA) + "/ds/control/replicated").c_str(), F_OK), 0) << "the recovery did not end";
}

}  // namespace
