// Control files of a vDisk on a scratch directory: the epoch from every
// kind of stored text, the "replicated" marker, and pre-heating that is
// cancelled, already done, or fails.
#include "ds/ds_vdisk_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/tuvo_test_util.h"
#include "ds/ds_internal.h"

namespace {

std::string Read(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class VdiskControlTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char *d : {"control", "data"}) ASSERT_EQ(mkdir(dir_.path(d).c_str(), 0755), 0);
    control_fd_ = open(dir_.path("control").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    data_fd_ = open(dir_.path("data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(control_fd_, 0);
    ASSERT_GE(data_fd_, 0);
  }
  void TearDown() override {
    close(control_fd_);
    close(data_fd_);
  }
  std::string Control(const std::string &name) { return dir_.path("control/" + name); }

  TuvoTestDir dir_;
  int control_fd_ = -1, data_fd_ = -1;
};

TEST_F(VdiskControlTest, EpochIsRaisedFromWhatIsStored) {
  const struct {
    const char *what;
    const char *stored;  // nullptr: no file
    uint64_t epoch;
  } cases[] = {
      {"missing", nullptr, 1},
      {"empty", "", 1},
      {"a number and a newline", "41\n", 42},
      {"a number without newline", "7", 8},
      {"not a number", "abc", 1},
      {"a sign", "-5\n", 1},
      {"larger than 64 bits", "18446744073709551616\n", 1},
      {"the largest but one", "18446744073709551614\n", 18446744073709551615ull},
  };
  for (const auto &c : cases) {
    unlink(Control(DS_VDISK_EPOCH_FILE).c_str());
    if (c.stored) std::ofstream(Control(DS_VDISK_EPOCH_FILE)) << c.stored;
    uint64_t epoch = 0;
    ASSERT_EQ(ds_vdisk_update_epoch(control_fd_, &epoch), 0) << c.what;
    EXPECT_EQ(epoch, c.epoch) << c.what;
    EXPECT_EQ(Read(Control(DS_VDISK_EPOCH_FILE)), std::to_string(c.epoch) + "\n") << c.what;
  }
  // A temporary file left by a crash in the middle of a replace is just
  // overwritten; only the whole file counts.
  std::ofstream(Control("vdisk_epoch.tmp")) << "junk";
  std::ofstream(Control(DS_VDISK_EPOCH_FILE)) << "5\n";
  uint64_t epoch = 0;
  ASSERT_EQ(ds_vdisk_update_epoch(control_fd_, &epoch), 0);
  EXPECT_EQ(epoch, 6u);
  EXPECT_NE(access(Control("vdisk_epoch.tmp").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat(Control(DS_VDISK_EPOCH_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Unreadable: the mount fails rather than starting the epoch over.
  unlink(Control(DS_VDISK_EPOCH_FILE).c_str());
  ASSERT_EQ(mkdir(Control(DS_VDISK_EPOCH_FILE).c_str(), 0755), 0);
  EXPECT_EQ(ds_vdisk_update_epoch(control_fd_, &epoch), -EISDIR);
}

TEST_F(VdiskControlTest, ReplicatedMarker) {
  bool found = true;
  ASSERT_EQ(ds_vdisk_take_replicated_marker(control_fd_, &found), 0);
  EXPECT_FALSE(found);
  ASSERT_EQ(ds_vdisk_put_replicated_marker(control_fd_), 0);
  EXPECT_EQ(Read(Control(DS_REPLICATED_FILE)), "");
  ASSERT_EQ(ds_vdisk_take_replicated_marker(control_fd_, &found), 0);
  EXPECT_TRUE(found);
  EXPECT_NE(access(Control(DS_REPLICATED_FILE).c_str(), F_OK), 0);
}

TEST_F(VdiskControlTest, PreheatingThatDoesNotRun) {
  tuvo_cancel_ctrl *cancel = tuvo_cancel_ctrl_create();
  // Cancelled before it began: nothing made, no marker.
  {
    TuvoLogCapture log;
    tuvo_cancel_ctrl_cancel(cancel);
    ds_vdisk_preheat(0xab, data_fd_, control_fd_, tuvo_cancel_ctrl_get_token(cancel));
    EXPECT_TRUE(log.has("Pre-heating cancelled, vDisk 00000000000000ab")) << log.all();
    EXPECT_NE(access(Control(DS_PREHEATED_FILE).c_str(), F_OK), 0);
    EXPECT_NE(access(dir_.path("data/ff/ff").c_str(), F_OK), 0);
    tuvo_cancel_ctrl_reset(cancel);
  }
  // A plain file where the first directory goes: pre-heating fails and
  // says so; the marker is not made.
  {
    TuvoLogCapture log;
    std::ofstream(dir_.path("data/ff")) << "x";
    ds_vdisk_preheat(0xab, data_fd_, control_fd_, tuvo_cancel_ctrl_get_token(cancel));
    EXPECT_TRUE(log.contains("Failed to create directory ff/ff")) << log.all();
    EXPECT_TRUE(log.has("Pre-heating failed, vDisk 00000000000000ab")) << log.all();
    EXPECT_NE(access(Control(DS_PREHEATED_FILE).c_str(), F_OK), 0);
  }
  // Marked as pre-heated: nothing more is done.
  {
    TuvoLogCapture log;
    std::ofstream(Control(DS_PREHEATED_FILE));
    ds_vdisk_preheat(0xab, data_fd_, control_fd_, tuvo_cancel_ctrl_get_token(cancel));
    EXPECT_EQ(log.all(), "Pre-heating DS vDisk 00000000000000ab\n");
  }
  tuvo_cancel_ctrl_destroy(cancel);
}

}  // namespace
