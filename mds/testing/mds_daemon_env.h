// Test support without a test framework (the benchmark uses it too):
// tarsel-tuvo-mds in a simulated host (devcluster/host), run as its start
// program runs it, with its peers: the stand-in key-value service,
// stand-in data servers (devcluster/fakeds, in this process on 127.0.0.1
// and 127.0.0.2) registered under "tuvo/ds", and the test client of the
// metadata protocol (devcluster/mdscall).
//
// mds_daemon_env_run_self() runs this program again inside host "mds1" of
// a cluster of its own with tuvo-kvstore; inside, Init() makes what the
// start program makes before it runs the daemon: the metadata vDisk (a
// loop-mounted ext4 image at /mnt/vdisks/tarsel/tuvo/mds/<id> with
// ".mounted"), a journal directory on an ext4 image of its own,
// "data_vdisk_list" and "volume.conf" in /run/tarsel/tuvo/mds/<share>, and
// the data servers' records. The cluster ends with the outer run: no
// mount, loop device or process stays behind.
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

#include "common/tuvo_ds_proto.h"
#include "common/tuvo_mds_proto.h"
#include "common/tuvo_utils.h"
#include "devcluster/fakeds/fake_ds.h"
#include "devcluster/host/devhost.h"
#include "devcluster/mdscall/mdscall.h"
#include "discovery/discov.h"
#include "mds/ds_tracker.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_io/alloc.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "utils/stats_utils.h"

class mds_daemon_env {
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

  static constexpr const char *kImagesEnv = "TUVO_MDS_HOST_IMAGES";
  static constexpr const char *kBinEnv = "TUVO_MDS_HOST_BIN";

  static bool InHost() { return getenv(kImagesEnv) != nullptr; }

  // The outer half: this program again, with `args`, in host "mds1" of a
  // cluster of its own with tuvo-kvstore. Its status and output, or
  // status -1 with the reason.
  static DevHostResult RunSelfInHost(const std::vector<std::string> &args) {
    DevHostResult r;
    DevCluster cluster;
    if (cluster.Create() < 0 || cluster.Up(kHost) < 0 || cluster.StartKvStore(kHost) < 0) {
      r.output = "cannot make the cluster";
      return r;
    }
    QovTmpDir tmp;
    std::string images = tmp.path("images");
    mkdir(images.c_str(), 0755);
    std::vector<std::string> argv = {"env", std::string(kImagesEnv) + "=" + images,
                                     std::string(kBinEnv) + "=" + cluster.Bin(""),
                                     std::filesystem::read_symlink("/proc/self/exe")};
    argv.insert(argv.end(), args.begin(), args.end());
    r = cluster.Run(kHost, argv);
    if (cluster.Down(kHost) < 0) r.status = -1;  // before the images go
    return r;
  }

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
  // The answer is that of the last look: a state that held once (the tree
  // and the data servers between two batches of a pool) counts.
  static bool WaitUntil(const std::function<bool()> &pred, int ms = 30000) {
    for (int i = 0;; i++) {
      if (pred()) return true;
      if (i >= ms / 10) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Runs fn in the context of loop `p`.
  static void InLoopOf(qov_process *p, const std::function<void()> &fn) {
    if (qov_move_to_coroutine(p) < 0) return;
    fn();
    qov_move_from_coroutine();
  }

  // Inside the host: the volume, two stand-in data servers and their
  // records; discovery runs on `loop` (started, with the cluster key).
  // 0, or -1 with *why.
  int Init(qov_process *loop, std::string *why) {
    images_ = getenv(kImagesEnv);
    bin_ = getenv(kBinEnv);
    loop_ = loop;
    if (qov_process_alloc_(&fake_p_) < 0 || qov_process_start(fake_p_, "fake-ds-loop") < 0 ||
        qov_process_alloc_(&client_p_) < 0 || qov_process_start(client_p_, "test-client") < 0)
      return fail(why, "no event loops");
    if (MakeVolume() < 0) return fail(why, "cannot make the volume");
    for (int i = 0; i < 2; i++)
      if (AddFake("127.0.0." + std::to_string(i + 1)) < 0) return fail(why, "cannot start a data server");
    int rc = 0;
    InLoopOf(loop_, [&] {
      rc = discov_create("devc", nullptr, 1, loop_, &discov_);
      if (rc == 0) ds_ns_ = discov_narrow_namespace(discov_, TUVO_DS_NAMESPACE);
    });
    if (rc < 0) return fail(why, "no discovery");
    for (fake_ds *f : fakes_)
      if (Register(f) < 0) return fail(why, "cannot register a data server");
    return 0;
  }

  void Fini() {
    client_.reset();
    for (auto &d : daemons_) d.reset();  // kills what still runs
    InLoopOf(loop_, [&] {
      discov_destroy(ds_ns_);
      discov_destroy(discov_);
    });
    ds_ns_ = discov_ = nullptr;
    if (fake_p_) {
      InLoopOf(fake_p_, [&] {
        for (fake_ds *f : fakes_) fake_ds_destroy(f);
      });
      qov_process_free(fake_p_);
    }
    if (client_p_) qov_process_free(client_p_);
    fakes_.clear();
    fake_p_ = client_p_ = nullptr;
  }

  // ---- The volume as the start program leaves it ------------------------------------

  static std::string MountPoint() { return "/mnt/vdisks/tarsel/tuvo/mds/" + Hex(kMdsVdisk); }
  static std::string Tree(const std::string &rel = "") { return MountPoint() + "/t" + (rel.empty() ? "" : "/" + rel); }
  std::string JournalDir() const { return images_ + "/journal"; }
  std::string VolumeConf() const { return std::string(kRunDir) + "/volume.conf"; }

  int MakeVolume() {
    std::string img = images_ + "/mds.img", jimg = images_ + "/journal.img";
    if (Sh(bin_ + "/tuvo-devhost mkimage " + img + " --size 256M >/dev/null") != 0 ||
        Sh(bin_ + "/tuvo-devhost mkimage " + jimg + " --size 64M >/dev/null") != 0)
      return -1;
    std::filesystem::create_directories(MountPoint());
    std::filesystem::create_directories(JournalDir());
    if (MountVolume() != 0 || Sh("mount -o loop " + jimg + " " + JournalDir()) != 0) return -1;
    std::filesystem::create_directories(kRunDir);
    std::string list = "# This is a generated file. Do not edit.\n# List of data vDisks.\n";
    for (uint64_t id : kVdisks) list += Hex(id) + "\n";
    std::ofstream(std::string(kRunDir) + "/data_vdisk_list") << list;
    WriteVolumeConf("");
    return 0;
  }
  // The metadata vDisk's image, mounted with a long commit interval: what
  // the server does not sync itself stays unwritten until a power loss
  // drops it.
  int MountVolume() {
    int rc = Sh("mount -o loop,commit=600 " + images_ + "/mds.img " + MountPoint());
    if (rc == 0) std::ofstream(MountPoint() + "/.mounted") << "";
    return rc;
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

  int AddFake(const std::string &ip) {
    fake_ds_config cfg;
    if (qov_parse_netaddr((ip + ":0").c_str(), 0, &cfg.listen) < 0) return -1;
    cfg.host_id = 0xa1 + fakes_.size();
    fake_ds *f = nullptr;
    int rc = -1;
    InLoopOf(fake_p_, [&] { rc = fake_ds_create(fake_p_, cfg, &f); });
    if (rc < 0) return rc;
    fakes_.push_back(f);
    return 0;
  }
  // The fake's record under "tuvo/ds", as the data server's start program
  // registers it.
  int Register(fake_ds *f) {
    tuvo_rpc_addr a = fake_ds_addr(f);
    char ip[INET_ADDRSTRLEN];
    uint32_t be = htonl(a.ip);
    inet_ntop(AF_INET, &be, ip, sizeof ip);
    int rc = -1;
    InLoopOf(loop_, [&] {
      discov_svc s;
      discov_svc_init(&s);
      s.instance_id = qov_strdup(Hex(a.host_id).c_str());
      s.name = qov_strdup("ds");
      s.host_id = a.host_id;
      s.addr = qov_strdup(ip);
      s.port = a.port;
      rc = discov_co_register_svc(ds_ns_, &s);
      discov_svc_fini(&s);
    });
    return rc;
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

  // Waits until `d` has locked ".service_port": its port, or 0 when it
  // ended (or took too long) first.
  static int WaitPort(DevHostProcess *d) {
    int port = 0;
    WaitUntil([&] { return (port = LockedPort()) != 0 || d->Wait(0) != -ETIMEDOUT; }, kStartMs);
    return port;
  }
  bool Connect(int port) {
    client_.reset();
    qov_netaddr a{};
    if (qov_parse_netaddr(("127.0.0.1:" + std::to_string(port)).c_str(), 0, &a) < 0) return false;
    return mdscall_client::create(client_p_, a, &client_) == 0;
  }
  void KillDaemon() {
    client_.reset();
    if (daemon()) {
      daemon()->Signal(SIGKILL);
      daemon()->Wait(kStartMs);
    }
  }
  // One request of the client to the volume; *err when it cannot be built.
  mdscall_result CallVolume(const std::string &type, std::vector<std::string> fields, uint32_t timeout_ms,
                            std::string *err) const {
    bool has_fs = false;
    for (const auto &f : fields) has_fs |= f.rfind("fs_id=", 0) == 0;
    if (!has_fs) fields.push_back("fs_id=" + std::to_string(kFsId));
    std::vector<uint8_t> msg;
    if (mdscall_build(type, fields, &msg, err) < 0) return {};
    return client_->call(msg, timeout_ms);
  }
  // The handle text of an object found by LOOKUP of an absolute path
  // ("/" the root); empty when it is not there.
  static std::string FhText(const mds_fh &fh) {
    char text[2 * sizeof(mds_fh) + 1];
    tuvo_bin_to_hex(&fh, sizeof fh, text, sizeof text);
    return text;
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
      // inode: links in the tree and the pool / at the data servers (-1: none).
      std::ostringstream o;
      std::map<uint64_t, std::pair<int64_t, int64_t>> diff;
      for (auto &[i, n] : want) diff[i].first = n, diff[i].second = -1;
      for (auto &[i, n] : got) {
        if (!diff.count(i)) diff[i].first = -1;
        diff[i].second = n;
      }
      for (auto &[i, d] : diff)
        if (d.first != d.second) o << " inode " << i << ": " << d.first << "/" << d.second;
      *why = o.str();
    }
    return false;
  }
  std::string images_, bin_;
  qov_process *loop_ = nullptr;
  qov_process *fake_p_ = nullptr;
  qov_process *client_p_ = nullptr;
  std::vector<fake_ds *> fakes_;
  discov *discov_ = nullptr;
  discov *ds_ns_ = nullptr;
  std::vector<std::unique_ptr<DevHostProcess>> daemons_;
  std::unique_ptr<mdscall_client> client_;

 private:
  static int fail(std::string *why, const char *text) {
    if (why) *why = text;
    return -1;
  }
};
