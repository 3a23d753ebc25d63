// The served share end to end: tarsel-tuvo-mds and tarsel-tuvo-ds in a
// host of the devcluster helper, started and registered as their start
// programs do (devcluster/share_demo/served_share.h), used through the
// client library by tuvo-example and tuvo-share-client, run in the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/share_demo/served_share.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

class ServedShareTest : public testing::Test {
 protected:
  void SetUp() override {
    // Above 2^63: a file-system id read or printed as a signed number
    // shows.
    s_.fs_id = 0xf5eed0000000a001ull;
    s_.mib = 8;
    s_.journal = Journal();
    ASSERT_TRUE(served_share_store(&s_));
    ASSERT_TRUE(served_share_data_server(&s_));
    ASSERT_TRUE(served_share_metadata_server(&s_));
    ASSERT_TRUE(served_share_ready(&s_));
  }
  void TearDown() override { EXPECT_TRUE(served_share_down(&s_)); }
  virtual bool Journal() const { return false; }

  // tuvo-share-client in the host; its result line ("status N ..."), or
  // all it printed when there is none. Its log and error lines go between.
  std::string Client(std::vector<std::string> args) {
    args.insert(args.begin(),
                {s_.cluster.Bin("tuvo-share-client"), "--cluster", SERVED_SHARE_CLUSTER, "--share", SERVED_SHARE_NAME});
    std::string out;
    served_share_run(&s_, args, &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("status ", 0) == 0) return line;
    return out;
  }

  // Waits (at most 60 s) until `pred` holds.
  static bool Eventually(const std::function<bool()> &pred) {
    for (int i = 0; i < 600 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pred();
  }

  // Once the metadata server's removal queue has drained, the data server
  // holds a data file for exactly every regular file of the tree and of
  // the file pool (a data file's name is the file id, the metadata
  // server's inode number, in 16 hex digits).
  bool DataMatchesTree(std::string *why) {
    std::string mp = served_share_metadata_mount(), tree, data, queue;
    if (!served_share_sh(&s_, "ls -A " + mp + "/mds/journals/remove/q | wc -l", &queue) || queue != "0\n") {
      *why = "the removal queue holds " + queue;
      return false;
    }
    if (!served_share_sh(&s_, "find " + mp + "/t " + mp + "/mds/pools/create_ahead/pool -type f -printf '%i\\n'",
                         &tree) ||
        !served_share_sh(&s_, "find /mnt/vdisks/tarsel/tuvo/ds/*/ds/data -type f -printf '%f\\n'", &data))
      return false;
    std::set<uint64_t> in_tree, on_ds;
    std::istringstream t(tree), d(data);
    for (std::string line; std::getline(t, line);) in_tree.insert(strtoull(line.c_str(), nullptr, 10));
    for (std::string line; std::getline(d, line);) on_ds.insert(strtoull(line.c_str(), nullptr, 16));
    if (in_tree == on_ds && !in_tree.empty()) return true;  // the pool is never empty for long
    std::ostringstream o;
    o << "tree and pool:";
    for (uint64_t i : in_tree) o << " " << i;
    o << "; data server:";
    for (uint64_t i : on_ds) o << " " << i;
    *why = o.str();
    return false;
  }
  void ExpectDataMatchesTree() {
    std::string why;
    EXPECT_TRUE(Eventually([&] { return DataMatchesTree(&why); })) << why;
  }

  served_share s_;
};

// The share's report names the file-system id of "volume.conf"; the
// example's directory and files go through both servers; a create repeated
// with its verifier finds its own file, with another one the name is
// taken; written data shows in the size the metadata server has and in
// the share's usage.
TEST_F(ServedShareTest, ReportExampleCreatesSizeAndUsage) {
  std::string conf;
  ASSERT_EQ(s_.cluster.ReadFile(SERVED_SHARE_HOST, served_share_volume_conf(), &conf), 0);
  size_t at = conf.find("\nfs_id = ");
  ASSERT_NE(at, std::string::npos) << conf;
  uint64_t conf_fs_id = strtoull(conf.c_str() + at + 9, nullptr, 16);
  EXPECT_EQ(conf_fs_id, s_.fs_id);
  std::string output;
  std::map<std::string, uint64_t> before = served_share_report(&s_, &output);
  ASSERT_EQ(before.count("fs_id"), 1u) << output;
  EXPECT_EQ(before["fs_id"], conf_fs_id) << output;

  EXPECT_TRUE(served_share_example(&s_));
  ExpectDataMatchesTree();  // the example removed what it made

  const struct {
    const char *name, *mode, *verifier, *want;
  } creates[] = {
      {"exclusive", "3", "77", "status 0 flags 1"},
      {"exclusive", "3", "77", "status 0 flags 1"},  // resent: the same file
      {"exclusive", "3", "78", "status 1 flags 0"},  // another create's name
      {"guarded", "2", "5", "status 0 flags 1"},
      {"guarded", "2", "5", "status 0 flags 1"},
      {"guarded", "2", "6", "status 1 flags 0"},
  };
  for (const auto &c : creates) {
    SCOPED_TRACE(std::string(c.name) + " verifier " + c.verifier);
    EXPECT_EQ(Client({"create", c.name, c.mode, c.verifier}), c.want);
  }

  ASSERT_EQ(Client({"write", "data", "8"}), "status 0");
  EXPECT_EQ(Client({"read", "data", "8"}), "status 0 same");
  // The metadata server learns the size from the data server.
  std::string want_size = "status 0 size " + std::to_string(8 * kMiB) + " data-server-size " + std::to_string(8 * kMiB);
  std::string got;
  EXPECT_TRUE(Eventually([&] { return (got = Client({"stat", "data"})) == want_size; })) << got;
  // And the share's usage the data vDisks' blocks.
  std::map<std::string, uint64_t> after;
  ASSERT_NE(before["fragment_size"], 0u);
  uint64_t blocks = 8 * kMiB / before["fragment_size"];
  EXPECT_TRUE(Eventually([&] {
    after = served_share_report(&s_);
    return after.count("free_space") && after["free_space"] + blocks <= before["free_space"];
  })) << "free " << before["free_space"] << " before, " << after["free_space"] << " after, " << blocks
       << " blocks written";
}

// The data server killed and started again knows no vDisk: the client's
// next read finds its vDisk unmounted, reports it, the metadata server has
// it mounted again, and the read succeeds with the data synced before.
TEST_F(ServedShareTest, ReadAfterDataServerKilledAndRestarted) {
  ASSERT_EQ(Client({"write", "data", "8"}), "status 0");
  ASSERT_TRUE(served_share_sh(&s_, std::string("p=$(cat ") + SERVED_SHARE_DS_PID_FILE +
                                       ") && kill -KILL $p && while kill -0 $p 2>/dev/null; do sleep 0.05; done"));
  ASSERT_TRUE(served_share_start_data_server(&s_));
  EXPECT_EQ(Client({"read", "data", "8"}), "status 0 same");
  EXPECT_EQ(Client({"write", "after", "4"}), "status 0");
  EXPECT_EQ(Client({"read", "after", "4"}), "status 0 same");
  ExpectDataMatchesTree();
}

// A failover that left the first metadata server running: a copy of its
// vDisk served by a second instance in host2. The newer one raises the
// epoch and fences the data server off for the older one, which ends at
// its next request there; the share then serves through the newer one.
TEST_F(ServedShareTest, NewerMetadataServerFencesTheOlderOff) {
  const char *kHost2 = "host2";
  ASSERT_EQ(Client({"write", "data", "4"}), "status 0");
  pid_t old_pid = served_share_metadata_server_pid(&s_);
  ASSERT_NE(old_pid, 0);
  std::string mp = served_share_metadata_mount(), id = mp.substr(mp.rfind('/') + 1), copy = s_.images + "/copy.img";
  // A copy as after a crash: the file system frozen while it is copied.
  ASSERT_TRUE(served_share_sh(&s_, "fsfreeze -f " + mp));
  int rc = system(("cp --sparse=always " + s_.images + "/" + id + ".img " + copy).c_str());
  ASSERT_TRUE(served_share_sh(&s_, "fsfreeze -u " + mp));
  ASSERT_EQ(rc, 0);

  // The second instance as the start program runs it, in host2.
  ASSERT_EQ(s_.cluster.Up(kHost2), 0);
  std::string conf = served_share_volume_conf(), list = conf.substr(0, conf.rfind('/')) + "/data_vdisk_list";
  std::string conf_text, list_text, host2_id;
  ASSERT_EQ(s_.cluster.ReadFile(SERVED_SHARE_HOST, conf, &conf_text), 0);
  ASSERT_EQ(s_.cluster.ReadFile(SERVED_SHARE_HOST, list, &list_text), 0);
  ASSERT_EQ(s_.cluster.WriteFile(kHost2, conf, conf_text, 0600), 0);
  ASSERT_EQ(s_.cluster.WriteFile(kHost2, list, list_text, 0600), 0);
  ASSERT_EQ(s_.cluster.ReadFile(kHost2, "/etc/tarsel/host_id", &host2_id), 0);
  host2_id = host2_id.substr(0, host2_id.find_first_of(" \n"));
  auto in_host2 = [&](const std::vector<std::string> &argv) {
    DevHostResult r = s_.cluster.Run(kHost2, argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0;
  };
  ASSERT_TRUE(in_host2({"sh", "-c", "mkdir -p " + mp + " && mount -o loop " + copy + " " + mp}));
  ASSERT_TRUE(in_host2({s_.cluster.Bin("tarsel-tuvo-mds"), "--cluster", SERVED_SHARE_CLUSTER, "--host-id", host2_id,
                        "--listen", "0.0.0.0:0", "--volume-config", conf, "--cluster-version-file",
                        "/run/tarsel/tuvo/cluster_version", "--daemon"}));
  int port = 0;
  pid_t new_pid = 0;
  EXPECT_TRUE(Eventually([&] { return (new_pid = served_share_metadata_server_pid(&s_, kHost2, &port)) != 0; }));

  // The older one still holds the record: a create through it takes a
  // file from its pool, whose refill asks the data server, which refuses
  // the stale epoch. Whatever the create answers, the older one ends.
  served_share_sh(&s_, "timeout 10 " + s_.cluster.Bin("tuvo-share-client") + " --cluster " SERVED_SHARE_CLUSTER
                       " --share " SERVED_SHARE_NAME " create after-failover 2 1 || true");
  EXPECT_TRUE(Eventually([&] { return kill(old_pid, 0) != 0; })) << "the older metadata server still runs";
  std::string log;
  s_.cluster.ReadFile(SERVED_SHARE_HOST, "/var/log/tarsel/tuvo/mds-" SERVED_SHARE_NAME ".log", &log);
  EXPECT_NE(log.find("DS reported this process is a zombie"), std::string::npos) << log;

  // The record moves to the newer one; the data written before reads back
  // through it.
  std::vector<std::string> svcdirctl = {s_.cluster.Bin("svcdirctl"), "--cluster", SERVED_SHARE_CLUSTER, "--ns",
                                        "tuvo/mds"};
  auto with = [&](std::vector<std::string> v, const std::vector<std::string> &args) {
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  EXPECT_TRUE(served_share_run(&s_, with(svcdirctl, {"unregister", "--id", SERVED_SHARE_NAME})));
  s_.mds_registered = false;
  EXPECT_TRUE(in_host2(with(svcdirctl, {"register", "--name", "mds", "--id", SERVED_SHARE_NAME, "--host", host2_id,
                                        "--port", std::to_string(port), "--tag", "fsname:" SERVED_SHARE_NAME,
                                        "--tag", "fsid:" + conf_text.substr(conf_text.find("fs_id = 0x") + 10, 16)})));
  EXPECT_EQ(Client({"read", "data", "4"}), "status 0 same");

  // Host2 taken down as the start program's cleanup does.
  if (new_pid) kill(new_pid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !new_pid || kill(new_pid, 0) != 0; }));
  in_host2(with(svcdirctl, {"unregister", "--id", SERVED_SHARE_NAME}));
  in_host2({"umount", mp});
  EXPECT_EQ(s_.cluster.Down(kHost2), 0);
}

// The metadata server killed (kill -9) and, every other round, after a
// power loss of its vDisk and journal, and started again as its start
// program does: it raises the epoch and fences the data server, which
// still serves the data vDisks. Nothing it acknowledged is lost: every
// file written in a round before reads back whole, and a create resent
// with its verifier finds the file it made. Rounds: SHARE_CRASH_ROUNDS
// (2; scripts/soak.sh runs many).
class ServedShareCrashTest : public ServedShareTest, public testing::WithParamInterface<bool> {
  bool Journal() const override { return GetParam(); }
};

TEST_P(ServedShareCrashTest, MetadataServerKilledAndPowerLoss) {
  const char *env = getenv("SHARE_CRASH_ROUNDS");
  int rounds = env ? atoi(env) : 2;
  std::vector<std::string> files;
  for (int r = 0; r < rounds; r++) {
    bool power_loss = r % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(r) + (power_loss ? ", power loss" : ", kill -9"));
    std::string file = "before-" + std::to_string(r);
    ASSERT_EQ(Client({"create", file + ".x", "3", "4242"}), "status 0 flags 1");
    ASSERT_EQ(Client({"write", file, "4"}), "status 0");
    files.push_back(file);
    ASSERT_TRUE(power_loss ? served_share_power_loss_metadata_vdisk(&s_)
                           : served_share_kill_metadata_server(&s_, SIGKILL));
    ASSERT_TRUE(served_share_start_metadata_server(&s_));
    ASSERT_TRUE(served_share_ready(&s_));
    for (const std::string &f : files) {
      EXPECT_EQ(Client({"read", f, "4"}), "status 0 same") << f;
      EXPECT_EQ(Client({"create", f + ".x", "3", "4242"}), "status 0 flags 1") << f;
    }
    ExpectDataMatchesTree();
  }
}

INSTANTIATE_TEST_SUITE_P(Journal, ServedShareCrashTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Journal" : "NoJournal"; });

}  // namespace
