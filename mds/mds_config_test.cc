// The metadata server's configuration files: which key wins, what the
// volume inherits from the daemon, and the values refused at load (the
// whole daemon runs in mds_daemon_test.cc).
#include "mds/mds_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

class MdsConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string &name, const std::string &text) {
    std::string p = dir_.path(name);
    std::ofstream(p) << text;
    return p;
  }
  // The daemon file `text` merged over the defaults: its result.
  int Daemon(const std::string &text) {
    mds_config_init(&cfg_);
    mds_config_merge_defaults(&cfg_);
    return mds_config_merge_config_file(&cfg_, Write("mds.config", text).c_str());
  }
  // volume.conf with the required keys and `extra`.
  int Volume(const std::string &extra) {
    std::string list = Write("list", "# comment\n0000000000001001\n0000000000001000\n");
    std::string text = "volume_name = v\nfs_id = 0xabc\nsize = 1048576\nds_vdisk_list_path = " + list + "\n" + extra;
    return tuvo_volume_config_load(Write("volume.conf", text).c_str(), &vol_, &cfg_);
  }

  QovTmpDir dir_;
  mds_config cfg_;
  tuvo_volume_config vol_;
};

TEST_F(MdsConfigTest, ThePoolKeyOfOldIsReadOnlyWithoutTheNewOne) {
  ASSERT_EQ(Daemon("create_ahead_pool_size = 10\n"), 0);
  EXPECT_EQ(cfg_.vol.create_ahead_file_pool_size, 10u);
  ASSERT_EQ(Daemon("create_ahead_file_pool_size = 20\ncreate_ahead_pool_size = 10\n"), 0);
  EXPECT_EQ(cfg_.vol.create_ahead_file_pool_size, 20u);
  ASSERT_EQ(Daemon("journal_error_mode = reset\njournal_size = 4M\n"), 0);
  EXPECT_EQ(cfg_.vol.journal_error_mode, uint32_t(MDS_JOURNAL_ERROR_RESET));
  EXPECT_EQ(cfg_.vol.journal_size, 4ull << 20);
}

TEST_F(MdsConfigTest, TheVolumeInheritsAndOverridesTheDaemonsValues) {
  ASSERT_EQ(Daemon("cache_max_size_mb = 7\njournal_error_mode = fail\ncreate_ahead_dir_pool_size = 99\n"), 0);
  ASSERT_EQ(Volume("create_ahead_dir_pool_size = 33\ncase_insensitive = 1\nmds_journal_path = /j\n"), 0);
  EXPECT_EQ(vol_.name, "v");
  EXPECT_EQ(vol_.fs_id, 0xabcu);
  EXPECT_EQ(vol_.size, 1048576u);
  EXPECT_TRUE(vol_.case_insensitive);
  EXPECT_EQ(vol_.journal_path, "/j");
  EXPECT_EQ(vol_.vol.cache_max_size_mb, 7u);
  EXPECT_EQ(vol_.vol.journal_error_mode, uint32_t(MDS_JOURNAL_ERROR_FAIL));
  EXPECT_EQ(vol_.vol.create_ahead_dir_pool_size, 33u);
  EXPECT_EQ(vol_.vdisks.ids, (std::vector<uint64_t>{0x1000, 0x1001}));
  // Without an id of its own the metadata vDisk is named by the fs id.
  EXPECT_EQ(vol_.mds_vdisk_id, 0u);
}

// Values that would trip the pools and the usage monitor later are refused
// at load, as values that do not parse are.
TEST_F(MdsConfigTest, ValuesRefusedAtLoad) {
  const char *daemon_cases[] = {
      "create_ahead_file_pool_size = 0\n", "create_ahead_pool_size = 0\n", "create_ahead_dir_pool_size = 0\n",
      "create_ahead_workers = 0\n",        "journal_size = 0\n",           "journal_error_mode = sometimes\n",
      "log_level = many\n",
  };
  for (const char *c : daemon_cases) EXPECT_EQ(Daemon(c), -EINVAL) << c;
  ASSERT_EQ(Daemon(""), 0);
  const char *volume_cases[] = {
      "size = 0\n", "create_ahead_dir_pool_size = 0\n", "fs_id = x\n", "journal_size = 0\n",
  };
  for (const char *c : volume_cases) EXPECT_EQ(Volume(c), -EINVAL) << c;
  // Required keys.
  std::string list = Write("list", "0000000000001000\n");
  EXPECT_EQ(tuvo_volume_config_load(Write("v1", "fs_id = 1\nds_vdisk_list_path = " + list + "\n").c_str(), &vol_, &cfg_),
            -EINVAL);
  EXPECT_EQ(tuvo_volume_config_load(Write("v2", "size = 1\nds_vdisk_list_path = " + list + "\n").c_str(), &vol_, &cfg_),
            -EINVAL);
  EXPECT_EQ(tuvo_volume_config_load(Write("v3", "size = 1\nfs_id = 1\n").c_str(), &vol_, &cfg_), -EINVAL);
  // A list that cannot be read fails the load with its error.
  EXPECT_EQ(tuvo_volume_config_load(Write("v4", "size = 1\nfs_id = 1\nds_vdisk_list_path = /nonexistent\n").c_str(),
                                    &vol_, &cfg_),
            -ENOENT);
}

TEST_F(MdsConfigTest, CommandLine) {
  struct {
    std::vector<const char *> argv;
    int rc;
  } cases[] = {
      {{"mds", "-C", "c", "-H", "0x1f", "-L", "1.2.3.4:5", "-V", "/v", "-r", "/r", "-c", "/c", "-D"}, 0},
      {{"mds", "--host-id", "12zz"}, 255},
      {{"mds", "--listen", "nowhere"}, 255},
      {{"mds", "--bogus"}, 255},
      {{"mds", "-h"}, 255},
      {{"mds", "extra"}, 255},
  };
  for (auto &c : cases) {
    mds_cli_args cli;
    std::vector<char *> argv;
    for (const char *a : c.argv) argv.push_back(const_cast<char *>(a));
    EXPECT_EQ(mds_parse_cli_args(int(argv.size()), argv.data(), &cli), c.rc) << c.argv[1];
    if (c.rc == 0) {
      EXPECT_EQ(cli.host_id, 0x1fu);
      EXPECT_TRUE(cli.daemon);
      mds_config cfg;
      mds_config_init(&cfg);
      mds_config_merge_defaults(&cfg);
      mds_config_merge_cli_args(&cfg, &cli);
      EXPECT_EQ(mds_config_validate(&cfg), 0);
      EXPECT_EQ(cfg.listen.port, 5);
    }
  }
  // Validation names the first item missing.
  mds_config cfg;
  mds_config_init(&cfg);
  mds_config_merge_defaults(&cfg);
  EXPECT_EQ(mds_config_validate(&cfg), -EINVAL);
}

}  // namespace
