// Test support: tarsel-tuvo-mds in a simulated host (devcluster/host), run
// as its start program runs it, with its peers: the stand-in key-value
// service, stand-in data servers (devcluster/fakeds, in this process on
// 127.0.0.1 and 127.0.0.2) registered under "tuvo/ds", and the test client
// of the metadata protocol (devcluster/mdscall).
//
// A case written as
//   TEST_F(MdsDaemonTest, Name) {
//     if (!InHost()) return RunInHost();
//     ASSERT_TRUE(StartDaemon());
//     EXPECT_EQ(Call("get_fs_info").status(), 0u);
//   }
// runs twice. Outside, it makes a cluster with host "mds1" running
// tuvo-kvstore and runs this test binary inside the host, filtered to the
// one case. Inside, SetUp makes what the start program makes before it
// runs the daemon: the metadata vDisk (a loop-mounted ext4 image at
// /mnt/vdisks/tarsel/tuvo/mds/<id> with ".mounted"), a journal directory
// on an ext4 image of its own, "data_vdisk_list" and "volume.conf" in
// /run/tarsel/tuvo/mds/<share>, and the data servers' records. The cluster
// ends with the case: no mount, loop device or process stays behind.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tuvo_ds_proto.h"
#include "common/tuvo_mds_proto.h"
#include "common/tuvo_utils.h"
#include "devcluster/fakeds/fake_ds.h"
#include "devcluster/host/devhost.h"
#include "devcluster/mdscall/mdscall.h"
#include "discovery/discov.h"
#include "mds/ds_tracker.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_io/alloc.h"
#include "utils/stats_utils.h"

class MdsDaemonTest : public LoopTest {
 public:
  static constexpr const char *kHost = "mds1";
  static constexpr const char *kShare = "share1";
  static constexpr uint64_t kFsId = 0x5eed00000000a001ull;
  static constexpr uint64_t kMdsVdisk = 0xd00000000000a001ull;
  static constexpr uint64_t kVdisks[] = {0x1000, 0x1001};
  static constexpr const char *kRunDir = "/run/tarsel/tuvo/mds/share1";
  static constexpr const char *kClusterVersion = "/run/tarsel/tuvo/cluster_version";
  static constexpr int kStartMs = 60000;
  // Small pools: they fill in a moment.
  static constexpr uint32_t kFilePool = 32;
  static constexpr uint32_t kDirPool = 32;

  static bool InHost() { return getenv("TUVO_MDS_HOST_IMAGES") != nullptr; }

  static std::string Hex(uint64_t v) {
    char b[17];
    snprintf(b, sizeof b, "%016lx", (unsigned long)v);
    return b;
  }
  static int Sh(const std::string &cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  static std::string ReadText(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits (at most `ms`) until `pred` holds.
  static bool WaitUntil(const std::function<bool()> &pred, int ms = 30000) {
    for (int i = 0; i < ms / 10 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }

 public:
  void SetUp() override {
    if (!InHost()) return;
    images_ = getenv("TUVO_MDS_HOST_IMAGES");
    bin_ = getenv("TUVO_MDS_HOST_BIN");
    file_jobs_ = 16;
    LoopTest::SetUp();
    ASSERT_EQ(qov_process_alloc_(&fake_p_), 0);
    ASSERT_EQ(qov_process_start(fake_p_, "fake-ds-loop"), 0);
    ASSERT_EQ(qov_process_alloc_(&client_p_), 0);
    ASSERT_EQ(qov_process_start(client_p_, "test-client"), 0);
    MakeVolume();
    for (int i = 0; i < 2; i++) AddFake("127.0.0." + std::to_string(i + 1));
    InLoop([&] {
      ASSERT_EQ(discov_create("devc", nullptr, 1, p_, &discov_), 0);
      ds_ns_ = discov_narrow_namespace(discov_, TUVO_DS_NAMESPACE);
    });
    for (fake_ds *f : fakes_) Register(f);
  }

  void TearDown() override {
    if (!InHost()) return;
    client_.reset();
    for (auto &d : daemons_) d.reset();  // kills what still runs
    InLoop([&] {
      discov_destroy(ds_ns_);
      discov_destroy(discov_);
    });
    if (qov_move_to_coroutine(fake_p_) == 0) {
      for (fake_ds *f : fakes_) fake_ds_destroy(f);
      qov_move_from_coroutine();
    }
    qov_process_free(fake_p_);
    qov_process_free(client_p_);
    LoopTest::TearDown();
  }

  // The outer half of a case (see the head of this file).
  void RunInHost() {
    DevCluster cluster;
    ASSERT_EQ(cluster.Create(), 0);
    ASSERT_EQ(cluster.Up(kHost), 0);
    ASSERT_EQ(cluster.StartKvStore(kHost), 0);
    QovTmpDir tmp;
    std::string images = tmp.path("images");
    ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    DevHostResult r = cluster.Run(kHost, {"env", "TUVO_MDS_HOST_IMAGES=" + images, "TUVO_MDS_HOST_BIN=" + cluster.Bin(""),
                                          self, std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    EXPECT_EQ(cluster.Down(kHost), 0);  // before the images go
  }

  // ---- The volume as the start program leaves it ------------------------------------

  static std::string MountPoint() { return "/mnt/vdisks/tarsel/tuvo/mds/" + Hex(kMdsVdisk); }
  static std::string Tree(const std::string &rel = "") { return MountPoint() + "/t" + (rel.empty() ? "" : "/" + rel); }
  std::string JournalDir() const { return images_ + "/journal"; }
  std::string VolumeConf() const { return std::string(kRunDir) + "/volume.conf"; }

  void MakeVolume() {
    std::string img = images_ + "/mds.img", jimg = images_ + "/journal.img";
    ASSERT_EQ(Sh(bin_ + "/tuvo-devhost mkimage " + img + " --size 256M >/dev/null"), 0);
    ASSERT_EQ(Sh(bin_ + "/tuvo-devhost mkimage " + jimg + " --size 64M >/dev/null"), 0);
    std::filesystem::create_directories(MountPoint());
    std::filesystem::create_directories(JournalDir());
    ASSERT_EQ(MountVolume(), 0);
    ASSERT_EQ(Sh("mount -o loop " + jimg + " " + JournalDir()), 0);
    std::filesystem::create_directories(kRunDir);
    std::string list = "# This is a generated file. Do not edit.\n# List of data vDisks.\n";
    for (uint64_t id : kVdisks) list += Hex(id) + "\n";
    std::ofstream(std::string(kRunDir) + "/data_vdisk_list") << list;
    WriteVolumeConf("");
  }
  // The metadata vDisk's image, mounted with a long commit interval: what
  // the server does not sync itself stays unwritten until a power loss
  // drops it.
  int MountVolume() {
    int rc = Sh("mount -o loop,commit=600 " + images_ + "/mds.img " + MountPoint());
    if (rc == 0) std::ofstream(MountPoint() + "/.mounted") << "";
    return rc;
  }
  // A simulated power loss of the metadata vDisk (nothing more reaches the
  // image), the daemon killed, the image mounted again as after a reboot.
  void PowerLossAndRemount() {
    ASSERT_EQ(Sh(bin_ + "/tuvo-fs-shutdown " + MountPoint()), 0);
    KillDaemon();
    ASSERT_EQ(Sh("umount " + MountPoint()), 0);
    ASSERT_EQ(MountVolume(), 0);
  }
  void KillDaemon() {
    client_.reset();
    if (daemon()) {
      daemon()->Signal(SIGKILL);
      daemon()->Wait(kStartMs);
    }
  }

  // volume.conf as the start program writes it, with `extra` lines after.
  void WriteVolumeConf(const std::string &extra, bool journal = true) {
    std::ostringstream c;
    c << "# This is a generated file. Do not edit.\n# Volume configuration.\n"
      << "volume_name = " << kShare << "\nfs_id = 0x" << Hex(kFsId) << "\nsize = " << (64ull << 30)
      << "\nmds_vdisk_id = 0x" << Hex(kMdsVdisk) << "\n";
    if (journal) c << "mds_journal_path = " << JournalDir() << "\n";
    c << "ds_vdisk_list_path = " << kRunDir << "/data_vdisk_list\ncase_insensitive = 0\n"
      << "create_ahead_file_pool_size = " << kFilePool << "\ncreate_ahead_dir_pool_size = " << kDirPool << "\n"
      << extra;
    std::ofstream(VolumeConf()) << c.str();
  }

  // ---- Data servers ---------------------------------------------------------------

  void AddFake(const std::string &ip) {
    fake_ds_config cfg;
    ASSERT_EQ(qov_parse_netaddr((ip + ":0").c_str(), 0, &cfg.listen), 0);
    cfg.host_id = 0xa1 + fakes_.size();
    fake_ds *f = nullptr;
    ASSERT_EQ(qov_move_to_coroutine(fake_p_), 0);
    int rc = fake_ds_create(fake_p_, cfg, &f);
    qov_move_from_coroutine();
    ASSERT_EQ(rc, 0);
    fakes_.push_back(f);
  }
  // The fake's record under "tuvo/ds", as the data server's start program
  // registers it.
  void Register(fake_ds *f) {
    tuvo_rpc_addr a = fake_ds_addr(f);
    char ip[INET_ADDRSTRLEN];
    uint32_t be = htonl(a.ip);
    inet_ntop(AF_INET, &be, ip, sizeof ip);
    InLoop([&] {
      discov_svc s;
      discov_svc_init(&s);
      s.instance_id = qov_strdup(Hex(a.host_id).c_str());
      s.name = qov_strdup("ds");
      s.host_id = a.host_id;
      s.addr = qov_strdup(ip);
      s.port = a.port;
      EXPECT_EQ(discov_co_register_svc(ds_ns_, &s), 0);
      discov_svc_fini(&s);
    });
  }
  // The id the daemon's data-server client uses (XXH3 of "<fs id>-MDS").
  static uint64_t DsClientId() {
    std::string text = Hex(kFsId) + "-MDS";
    return XXH3_64bits(text.data(), text.size());
  }
  // The epoch the fakes hold for the daemon's client (0: none seen).
  uint32_t FakeEpoch(size_t i) {
    uint32_t e = 0;
    fake_ds_with(fakes_.at(i), [&](fake_ds_model &m) {
      auto it = m.clients.find(DsClientId());
      if (it != m.clients.end()) e = it->second;
    });
    return e;
  }
  // The epochs of every request the fake received from the daemon's client.
  std::vector<uint32_t> RequestEpochs(size_t i, uint32_t type = 0) {
    std::vector<uint32_t> r;
    fake_ds_with(fakes_.at(i), [&](fake_ds_model &m) {
      for (const fake_ds_request &q : m.requests) {
        if (type && q.type != type) continue;
        uint64_t id = 0;
        uint32_t e = 0;
        memcpy(&id, q.bytes.data() + DS_OFF_CLIENT_ID, 8);
        memcpy(&e, q.bytes.data() + DS_OFF_EPOCH, 4);
        if (id == DsClientId()) r.push_back(e);
      }
    });
    return r;
  }

  // ---- The daemon -------------------------------------------------------------------

  std::vector<std::string> DaemonArgv() const {
    return {bin_ + "/tarsel-tuvo-mds", "--cluster", "devc", "--host-id", Hex(0x11), "--listen", "0.0.0.0:0",
            "--volume-config", VolumeConf(), "--cluster-version-file", kClusterVersion};
  }
  // Starts a daemon (its log on standard error); the last one started is
  // daemon().
  DevHostProcess *Spawn(std::vector<std::string> argv = {}) {
    daemons_.push_back(DevHostProcess::Start(argv.empty() ? DaemonArgv() : argv));
    return daemons_.back().get();
  }
  DevHostProcess *daemon() { return daemons_.empty() ? nullptr : daemons_.back().get(); }

  // The port in ".service_port" while another process holds its lock; 0
  // otherwise.
  static int LockedPort() {
    std::string path = std::string(kRunDir) + "/" + TUVO_SERVICE_PORT_FILE;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    pid_t holder = 0;
    int port = 0;
    // A read lock tested on a read-only descriptor conflicts with the
    // holder's write lock, so F_GETLK names the holder.
    struct flock lk = {};
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK) holder = lk.l_pid;
    char buf[16] = {};
    if (holder && pread(fd, buf, sizeof buf - 1, 0) > 0) port = atoi(buf);
    close(fd);
    return port;
  }

  // Starts the daemon as its start program does and waits until
  // ".service_port" is locked; the client then talks to it.
  bool StartDaemon() {
    DevHostProcess *d = Spawn();
    if (!d) return false;
    int port = 0;
    bool up = WaitUntil([&] { return (port = LockedPort()) != 0 || d->Wait(0) != -ETIMEDOUT; }, kStartMs);
    EXPECT_TRUE(up && port) << d->Output();
    if (!up || !port) return false;
    return Connect(port);
  }
  bool Connect(int port) {
    client_.reset();
    qov_netaddr a{};
    EXPECT_EQ(qov_parse_netaddr(("127.0.0.1:" + std::to_string(port)).c_str(), 0, &a), 0);
    return mdscall_client::create(client_p_, a, &client_) == 0;
  }
  // Signals the last daemon and waits for its exit status.
  int StopDaemon(int sig = SIGTERM) {
    client_.reset();
    if (daemon()->Signal(sig) < 0) return -1;
    return daemon()->Wait(kStartMs);
  }

  // One request of the test client to the volume.
  mdscall_result Call(const std::string &type, std::vector<std::string> fields = {}, uint32_t timeout_ms = 30000) {
    bool has_fs = false;
    for (const auto &f : fields) has_fs |= f.rfind("fs_id=", 0) == 0;
    if (!has_fs) fields.push_back("fs_id=" + std::to_string(kFsId));
    std::vector<uint8_t> msg;
    std::string err;
    EXPECT_EQ(mdscall_build(type, fields, &msg, &err), 0) << err;
    return client_->call(msg, timeout_ms);
  }
  // Repeats the request while it answers "try again later" (status 10).
  mdscall_result CallReady(const std::string &type, std::vector<std::string> fields = {}) {
    mdscall_result r;
    WaitUntil([&] { return (r = Call(type, fields)).status() != MDS_ERR_DELAY; });
    return r;
  }

  // The handle text of an object found by LOOKUP of an absolute path
  // ("/" the root); empty when it is not there.
  static std::string FhText(const mds_fh &fh) {
    char text[2 * sizeof(mds_fh) + 1];
    tuvo_bin_to_hex(&fh, sizeof fh, text, sizeof text);
    return text;
  }
  std::string Fh(const std::string &path, mds_wire_attrs *attrs = nullptr) {
    mdscall_result r = Call("lookup", {"path=" + path});
    if (r.status() != MDS_OK) return "";
    if (attrs) *attrs = r.at<mds_wire_attrs>(offsetof(mds_lookup_reply, attrs));
    return FhText(r.at<mds_fh>(offsetof(mds_lookup_reply, fh)));
  }
  mds_wire_attrs Attrs(const std::string &path) {
    mds_wire_attrs a{};
    EXPECT_NE(Fh(path, &a), "") << path;
    return a;
  }

  // ---- What the tree and the data servers hold --------------------------------------

  static std::string FilePoolDir() { return MountPoint() + "/mds/pools/create_ahead/pool"; }
  static std::string DirPoolDir() { return MountPoint() + "/mds/pools/create_ahead_dirs/pool"; }
  static std::string QueueDir() { return MountPoint() + "/mds/journals/remove/q"; }
  static size_t Entries(const std::string &dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      n++;
    return n;
  }
  // inode -> link count of the regular files below `dir`.
  static void RegularFiles(const std::string &dir, std::map<uint64_t, uint32_t> *out) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) (*out)[st.st_ino] = uint32_t(st.st_nlink);
    }
  }
  // file id -> link count of every data file of the fakes.
  std::map<uint64_t, uint32_t> DataFiles() {
    std::map<uint64_t, uint32_t> r;
    for (fake_ds *f : fakes_)
      fake_ds_with(f, [&](fake_ds_model &m) {
        for (auto &[id, vd] : m.vdisks)
          for (auto &[file, df] : vd.files) r[file] = df.nlink;
      });
    return r;
  }
  // Once the removal queue has drained: the data servers hold a data file
  // for exactly every regular file of the tree and of the file pool, with
  // the tree's link counts.
  bool DataMatchesTree(std::string *why = nullptr) {
    if (Entries(QueueDir()) != 0) {
      if (why) *why = "the removal queue is not empty";
      return false;
    }
    std::map<uint64_t, uint32_t> want;
    RegularFiles(Tree(), &want);
    RegularFiles(FilePoolDir(), &want);
    std::map<uint64_t, uint32_t> got = DataFiles();
    if (got == want) return true;
    if (why) {
      std::ostringstream o;
      o << "tree and pool:";
      for (auto &[i, n] : want) o << " " << i << "/" << n;
      o << "; data servers:";
      for (auto &[i, n] : got) o << " " << i << "/" << n;
      *why = o.str();
    }
    return false;
  }
  void ExpectDataMatchesTree() {
    std::string why;
    EXPECT_TRUE(WaitUntil([&] { return DataMatchesTree(); })) << (DataMatchesTree(&why), why);
  }

  std::string images_, bin_;
  qov_process *fake_p_ = nullptr;
  qov_process *client_p_ = nullptr;
  std::vector<fake_ds *> fakes_;
  discov *discov_ = nullptr;
  discov *ds_ns_ = nullptr;
  std::vector<std::unique_ptr<DevHostProcess>> daemons_;
  std::unique_ptr<mdscall_client> client_;
};
