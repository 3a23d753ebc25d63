// tarsel-tuvo-mds end to end in a simulated host, with stand-in data
// servers and the key-value service (mds/testing/mds_daemon_fixture.h):
// start and restart, one instance per volume, signals, configuration
// errors, fencing.
#include <set>

#include "mds/testing/mds_daemon_fixture.h"

namespace {

// Every request of the daemon's client, on every fake, carries `epoch`.
void ExpectOnlyEpoch(MdsDaemonTest *t, uint32_t epoch) {
  // seen stops a vacuous pass: if neither fake recorded any request, the check fails.
  size_t seen = 0;
  for (size_t i = 0; i < 2; i++)
    for (uint32_t e : t->RequestEpochs(i)) {
      EXPECT_EQ(e, epoch) << "fake " << i;
      seen++;
    }
  EXPECT_GT(seen, 0u);
}

// The requests of one type, summed over both fakes.
size_t Count(MdsDaemonTest *t, uint32_t type) { return t->RequestEpochs(0, type).size() + t->RequestEpochs(1, type).size(); }

TEST_F(MdsDaemonTest, StartFencesWithANewEpochAndServesAfterRecovery) {
  if (!InHost()) return RunInHost();
  // The fence waits on one data server: the recovery runs meanwhile.
  fake_ds_step hold;
  // The first DS_NOOP on fake 0 is held for 1500 ms.
  hold.delay_ms = 1500;
  fake_ds_push(fakes_[0], DS_NOOP, hold);
  // So do the first usage polls: no figures yet.
  hold.times = 2;
  for (fake_ds *f : fakes_) fake_ds_push(f, DS_VDISK_USAGE_CTL, hold);
  ASSERT_TRUE(StartDaemon());
  // The plain calls arrive while the fence is held and expect MDS_ERR_DELAY; the CallReady calls
  // below expect status 0 after that.
  EXPECT_EQ(Call("lookup", {"path=/"}).status(), MDS_ERR_DELAY);
  EXPECT_EQ(Call("get_fs_info").status(), MDS_ERR_DELAY);
  EXPECT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  EXPECT_EQ(CallReady("get_fs_info").status(), 0u);
  // The tree and the removal queue are 0777; the vDisk's root keeps local
  // users out of both.
  struct stat st;
  ASSERT_EQ(stat(MountPoint().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(Tree().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  // The pools fill.
  EXPECT_TRUE(WaitUntil([] { return Entries(FilePoolDir()) == kFilePool && Entries(DirPoolDir()) == kDirPool; }));
  // Each fake records the epoch it saw last, so the larger one is this start's epoch, at least 1.
  uint32_t first = std::max(FakeEpoch(0), FakeEpoch(1));
  EXPECT_GE(first, 1u);
  // Two NOOPs in total across both fakes: one per data vDisk.
  EXPECT_EQ(Count(this, DS_NOOP), 2u) << "one fencing NOOP per data vDisk";
  EXPECT_GE(Count(this, DS_MOUNT), 1u);
  ExpectOnlyEpoch(this, first);
  // Both vDisks mounted, each on one server.
  std::set<uint64_t> mounted;
  // A false insert().second would mean one vDisk was mounted on both servers.
  for (fake_ds *f : fakes_)
    fake_ds_with(f, [&](fake_ds_model &m) {
      for (uint64_t id : m.mounted()) EXPECT_TRUE(mounted.insert(id).second);
    });
  EXPECT_EQ(mounted, (std::set<uint64_t>{kVdisks[0], kVdisks[1]}));

  // A restart raises the epoch before anything is sent.
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
  // The recorded requests are cleared so that the epoch check after the restart sees only the
  // second start's traffic.
  for (fake_ds *f : fakes_) fake_ds_with(f, [](fake_ds_model &m) { m.requests.clear(); });
  ASSERT_TRUE(StartDaemon());
  EXPECT_EQ(CallReady("get_fs_info").status(), 0u);
  // If the first start used epoch 1, every request of the restart must carry 2.
  ExpectOnlyEpoch(this, first + 1);
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

TEST_F(MdsDaemonTest, ASecondInstanceForTheVolumeExitsAtOnce) {
  if (!InHost()) return RunInHost();
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("get_fs_info").status(), 0u);
  uint32_t epoch = std::max(FakeEpoch(0), FakeEpoch(1));
  auto second = DevHostProcess::Start(DaemonArgv());
  ASSERT_TRUE(second);
  // Status 2 is the configuration-error exit that the bad-configuration cases below also expect.
  EXPECT_EQ(second->Wait(kStartMs), 2) << second->Output();
  EXPECT_NE(second->Output().find("is served by another process"), std::string::npos) << second->Output();
  // The first keeps serving; no new epoch reached the data servers.
  EXPECT_EQ(Call("get_fs_info").status(), 0u);
  // An unchanged epoch shows the second process raised no epoch before it exited.
  EXPECT_EQ(std::max(FakeEpoch(0), FakeEpoch(1)), epoch);
  ExpectOnlyEpoch(this, epoch);
  // The first instance still holds the port file's lock.
  EXPECT_GT(LockedPort(), 0);
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

TEST_F(MdsDaemonTest, HangUpReloadsTheClusterVersionAndTwoStopSignalsStopOnce) {
  if (!InHost()) return RunInHost();
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("get_fs_info").status(), 0u);
  // After SIGHUP the daemon must log the reloaded cluster version within kStartMs and keep
  // answering.
  ASSERT_EQ(daemon()->Signal(SIGHUP), 0);
  EXPECT_TRUE(daemon()->WaitOutput("New cluster version: 2", kStartMs)) << daemon()->Output();
  EXPECT_EQ(Call("get_fs_info").status(), 0u);
  client_.reset();
  ASSERT_EQ(daemon()->Signal(SIGTERM), 0);
  // SIGINT follows at once; exactly one "shutting down..." line and exit status 0 are required
  // below.
  daemon()->Signal(SIGINT);
  EXPECT_EQ(daemon()->Wait(kStartMs), 0) << daemon()->Output();
  std::string out = daemon()->Output();
  size_t first = out.find("shutting down...");
  ASSERT_NE(first, std::string::npos) << out;
  // A second match, searched for past the first, must not exist.
  EXPECT_EQ(out.find("shutting down...", first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("Service shutdown complete"), std::string::npos) << out;
  // After the exit the port file is no longer locked.
  EXPECT_EQ(LockedPort(), 0);
}

TEST_F(MdsDaemonTest, ADataServerThatReportsThisInstanceFencedEndsIt) {
  if (!InHost()) return RunInHost();
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("get_fs_info").status(), 0u);
  // The usage polls go on about once a second.
  fake_ds_step fenced;
  // Both fakes answer the usage poll with DS_ERR_STALE_EPOCH; the daemon must exit with status 1
  // and log "zombie".
  fenced.status = DS_ERR_STALE_EPOCH;
  fenced.times = 0;
  for (fake_ds *f : fakes_) fake_ds_push(f, DS_VDISK_USAGE_CTL, fenced);
  EXPECT_EQ(daemon()->Wait(kStartMs), 1) << daemon()->Output();
  EXPECT_NE(daemon()->Output().find("zombie"), std::string::npos) << daemon()->Output();
}

TEST_F(MdsDaemonTest, BadCommandLinesAndConfigurations) {
  if (!InHost()) return RunInHost();
  std::vector<std::string> base = DaemonArgv();
  // The option and the value after it are dropped: the i++ skips the value, so
  // without("--host-id") removes both words.
  auto without = [&](const std::string &opt) {
    std::vector<std::string> a;
    for (size_t i = 0; i < base.size(); i++) {
      if (base[i] == opt) {
        i++;
        continue;
      }
      a.push_back(base[i]);
    }
    return a;
  };
  // Extra arguments go after the whole base command line.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::string conf = "/etc/tarsel/tuvo/test-mds.config";
  // 255 is the parse-time exit after the usage text; 2 is the exit for a configuration that parsed
  // but cannot be used.
  struct Case {
    const char *what;
    std::vector<std::string> argv;
    std::string daemon_conf;  // written to `conf` first ("" : none)
    std::string volume_extra;  // lines added to volume.conf
    int status;
    const char *text;
  } cases[] = {
      {"unknown option", with({"--bogus"}), "", "", 255, "Usage:"},
      {"help", with({"-h"}), "", "", 255, "Usage:"},
      {"bad host id", with({"--host-id", "12zz"}), "", "", 255, "ERROR: Invalid local host ID"},
      {"bad listen address", with({"--listen", "nowhere"}), "", "", 255, "ERROR: Invalid listen address"},
      {"no host id", without("--host-id"), "", "", 2, "Local host ID is not configured"},
      {"host id 0", with({"--host-id", "0"}), "", "", 2, "Local host ID is not configured"},
      {"no cluster", without("--cluster"), "", "", 2, "Cluster name is not configured"},
      {"no volume configuration", without("--volume-config"), "", "", 2,
       "Volume configuration path is not configured"},
      {"named configuration file missing", with({"-c", conf + ".missing"}), "", "", 2, "Fatal error, exiting..."},
      {"unknown journal error mode", with({"-c", conf}), "journal_error_mode = sometimes\n", "", 2,
       "Failed to find or parse \"journal_error_mode\" in config file"},
      {"journal of 0 bytes", with({"-c", conf}), "journal_size = 0\n", "", 2,
       "Failed to find or parse \"journal_size\""},
      {"file pool of 0 entries", with({"-c", conf}), "create_ahead_file_pool_size = 0\n", "", 2,
       "Failed to find or parse \"create_ahead_file_pool_size\""},
      {"old pool key of 0 entries", with({"-c", conf}), "create_ahead_pool_size = 0\n", "", 2,
       "Failed to find or parse \"create_ahead_pool_size\""},
      {"directory pool of 0 entries", with({"-c", conf}), "create_ahead_dir_pool_size = 0\n", "", 2,
       "Failed to find or parse \"create_ahead_dir_pool_size\""},
      {"no create-ahead workers", with({"-c", conf}), "create_ahead_workers = 0\n", "", 2,
       "Failed to find or parse \"create_ahead_workers\""},
      {"volume of 0 bytes", base, "", "size = 0\n", 2, "Failed to find or parse \"size\""},
      {"volume pool of 0 entries", base, "", "create_ahead_dir_pool_size = 0\n", 2,
       "Failed to find or parse \"create_ahead_dir_pool_size\""},
      {"volume without a data vDisk list", base, "", "ds_vdisk_list_path = /nonexistent/list\n", 2,
       "Failed to load DS vDisk list from /nonexistent/list"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty daemon_conf leaves the file from an earlier case, which only matters to cases that
    // pass "-c conf".
    if (!c.daemon_conf.empty()) std::ofstream(conf) << c.daemon_conf;
    // volume.conf is rewritten for every case, so one case's volume_extra never reaches the next.
    WriteVolumeConf(c.volume_extra);
    DevHostProcess *d = Spawn(c.argv);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Wait(kStartMs), c.status) << d->Output();
    EXPECT_NE(d->Output().find(c.text), std::string::npos) << d->Output();
    // No failing start may leave the port file locked.
    EXPECT_EQ(LockedPort(), 0);
  }
  // A volume configuration without its list path names the key.
  WriteVolumeConf("");
  std::string text = ReadText(VolumeConf());
  // The length runs from the key to its line's newline, inclusive, so the whole
  // "ds_vdisk_list_path = ..." line goes.
  text.erase(text.find("ds_vdisk_list_path"), text.find('\n', text.find("ds_vdisk_list_path")) -
                                                  text.find("ds_vdisk_list_path") + 1);
  std::ofstream(VolumeConf()) << text;
  DevHostProcess *d = Spawn();
  EXPECT_EQ(d->Wait(kStartMs), 2) << d->Output();
  EXPECT_NE(d->Output().find("Failed to find or parse \"ds_vdisk_list_path\""), std::string::npos) << d->Output();
  // Nothing reached the data servers.
  EXPECT_EQ(RequestEpochs(0).size() + RequestEpochs(1).size(), 0u);
}

}  // namespace

namespace {

// --daemon: the command returns once the daemon detached; the daemon logs
// to its own file, publishes its port and stops on a signal.
TEST_F(MdsDaemonTest, DaemonModeDetachesAndLogsToItsFile) {
  if (!InHost()) return RunInHost();
  std::vector<std::string> argv = DaemonArgv();
  argv.push_back("--daemon");
  DevHostProcess *d = Spawn(argv);
  ASSERT_TRUE(d);
  // The launching process returns 0 once the daemon detaches, while the daemon keeps running.
  EXPECT_EQ(d->Wait(kStartMs), 0) << d->Output();
  int port = 0;
  // The port is read inside the predicate, and polling continues until a locked port file appears.
  ASSERT_TRUE(WaitUntil([&] { return (port = LockedPort()) != 0; }, kStartMs));
  ASSERT_TRUE(Connect(port));
  EXPECT_EQ(CallReady("get_fs_info").status(), 0u);
  // The holder of the port file's lock is the daemon.
  std::string path = std::string(kRunDir) + "/" + TUVO_SERVICE_PORT_FILE;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // F_GETLK with a read lock reports the owner of any conflicting lock and leaves l_type at
  // F_UNLCK if there is none; this gives the detached daemon's pid, which the test cannot learn
  // from the process it started.
  struct flock lk = {};
  lk.l_type = F_RDLCK;
  ASSERT_EQ(fcntl(fd, F_GETLK, &lk), 0);
  close(fd);
  ASSERT_NE(lk.l_type, F_UNLCK);
  client_.reset();
  // The daemon is stopped through the pid from the lock, and its release of the port file marks
  // the exit.
  ASSERT_EQ(kill(lk.l_pid, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([] { return LockedPort() == 0; }, kStartMs));
  // The log file's name carries kShare.
  std::string log = ReadText(std::string("/var/log/tarsel/tuvo/mds-") + kShare + ".log");
  EXPECT_NE(log.find("tarsel-tuvo-mds started"), std::string::npos) << log;
  EXPECT_NE(log.find("Service shutdown complete"), std::string::npos) << log;
}

}  // namespace
