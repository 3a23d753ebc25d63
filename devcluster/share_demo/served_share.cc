// The served share's steps (served_share.h).
#include "devcluster/share_demo/served_share.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

constexpr const char *kHost = SERVED_SHARE_HOST;
constexpr const char *kCluster = SERVED_SHARE_CLUSTER;
constexpr const char *kShare = SERVED_SHARE_NAME;
constexpr uint64_t kDataVdisks[] = {0xd5000001, 0xd5000002};
constexpr uint64_t kMetaVdisk = 0xd5000000;
constexpr int kDsPort = 30720;
constexpr const char *kDsConfig = "/etc/tarsel/tuvo/ds.config";
constexpr const char *kDsPidFile = SERVED_SHARE_DS_PID_FILE;
constexpr const char *kClusterVersion = "/run/tarsel/tuvo/cluster_version";
constexpr const char *kDsMounts = "/mnt/vdisks/tarsel/tuvo/ds";
constexpr const char *kMdsMounts = "/mnt/vdisks/tarsel/tuvo/mds";
constexpr const char *kDsScripts = "/run/tarsel/tuvo/ds/scripts";
constexpr const char *kMdsRun = "/run/tarsel/tuvo/mds";
// The share's journal directory when it has one: an ext4 image of its own.
constexpr const char *kJournalDir = "/mnt/vdisks/tarsel/tuvo/mds-journal/" SERVED_SHARE_NAME;
constexpr uint64_t kShareSize = 8ull << 30;

static std::string hex16(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

bool served_share_run(served_share *d, const std::vector<std::string> &argv, std::string *out) {
  DevHostResult r = d->cluster.Run(kHost, argv);
  if (out) *out = r.output;
  if (r.status != 0) {
    std::string line;
    for (const std::string &a : argv) line += " " + a;
    fprintf(stderr, "  failed (status %d):%s\n%s", r.status, line.c_str(), r.output.c_str());
  }
  return r.status == 0;
}

bool served_share_sh(served_share *d, const std::string &cmd, std::string *out) {
  return served_share_run(d, {"sh", "-c", cmd}, out);
}

static std::vector<std::string> svcdirctl(served_share *d, const char *ns, std::vector<std::string> args) {
  args.insert(args.begin(), {d->cluster.Bin("svcdirctl"), "--cluster", kCluster, "--ns", ns});
  return args;
}

// ---- 1. The store ------------------------------------------------------------------

bool served_share_store(served_share *d) {
  if (d->cluster.Create() < 0 || d->cluster.Up(kHost) < 0 || d->cluster.StartKvStore(kHost) < 0) return false;
  std::string id, version;
  if (d->cluster.ReadFile(kHost, "/etc/tarsel/host_id", &id) < 0 ||
      d->cluster.ReadFile(kHost, kClusterVersion, &version) < 0 || version != "2\n")
    return false;
  d->host_id = strtoull(id.c_str(), nullptr, 16);
  printf("  cluster %s in %s, host %s at %s (host id %s), key-value store at %s, cluster version 2\n", kCluster,
         d->cluster.state_dir().c_str(), kHost, d->cluster.Addr(kHost).c_str(), hex16(d->host_id).c_str(),
         d->cluster.kvstore()->address().c_str());
  return true;
}

// ---- 2. The data server --------------------------------------------------------------

bool served_share_data_server(served_share *d) {
  d->images = d->cluster.state_dir() + "/images";
  if (mkdir(d->images.c_str(), 0755) < 0 ||
      d->cluster.WriteFile(kHost, "/etc/tarsel/devcluster/vdisk_image_dir", d->images + "\n") < 0)
    return false;
  for (uint64_t id : kDataVdisks)
    if (d->cluster.MakeImage(d->images + "/" + hex16(id) + ".img", "", 4ull << 30) < 0) return false;
  // What the data-server start program does: the hooks' link, the
  // registration, then the daemon, detached.
  if (d->cluster.LinkDsScripts(kHost) < 0 || d->cluster.WriteFile(kHost, kDsConfig, "# tarsel-tuvo-ds\n") < 0)
    return false;
  std::string id = hex16(d->host_id);
  if (!served_share_run(
          d, svcdirctl(d, "tuvo/ds",
                       {"register", "--name", "ds", "--host", id, "--id", id, "--port", std::to_string(kDsPort)})))
    return false;
  d->ds_registered = true;
  if (!served_share_start_data_server(d)) return false;
  printf("  tarsel-tuvo-ds on port %d, registered in tuvo/ds as ds/%s; data vDisk images", kDsPort, id.c_str());
  for (uint64_t v : kDataVdisks) printf(" %s", hex16(v).c_str());
  printf(" (hooks through %s)\n", kDsScripts);
  return true;
}

bool served_share_start_data_server(served_share *d) {
  return served_share_run(
      d, {d->cluster.Bin("tarsel-tuvo-ds"), "--config", kDsConfig, "--host-id", hex16(d->host_id), "--listen",
          "0.0.0.0:" + std::to_string(kDsPort), "--cluster-version-file", kClusterVersion, "--daemon"});
}

// ---- 3. The metadata server -----------------------------------------------------------

static std::string mds_mount_point() { return std::string(kMdsMounts) + "/" + hex16(kMetaVdisk); }
static std::string mds_run_dir() { return std::string(kMdsRun) + "/" + kShare; }
std::string served_share_metadata_mount() { return mds_mount_point(); }
std::string served_share_volume_conf() { return mds_run_dir() + "/volume.conf"; }

// The process that holds the lock of the daemon's ".service_port" and the
// port written in it; pid 0 while no process holds it. The hosts share the
// harness's process ids.
struct service_port {
  pid_t pid = 0;
  int port = 0;
};
static service_port locked_service_port(served_share *d, const char *host = kHost) {
  service_port sp;
  std::string path = d->cluster.HostPath(host, mds_run_dir() + "/.service_port");
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sp;
  // A read lock tested on a read-only descriptor conflicts with the
  // holder's write lock, so F_GETLK names the holder.
  struct flock lk = {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  char buf[16] = {};
  if (fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK && pread(fd, buf, sizeof buf - 1, 0) > 0) {
    sp.pid = lk.l_pid;
    sp.port = atoi(buf) & 0xffff;  // atoi skips the leading blanks; the low 16 bits, as the start program reads it
  }
  close(fd);
  return sp;
}

// The metadata vDisk's image loop-mounted, ".mounted" written.
static bool mount_metadata_vdisk(served_share *d) {
  std::string image = d->images + "/" + hex16(kMetaVdisk) + ".img", mp = mds_mount_point();
  return served_share_sh(d, "mkdir -p " + mp + " && mount -o loop " + image + " " + mp + " && printf 1 > " + mp +
                                "/.mounted");
}

// The journal's image loop-mounted on kJournalDir.
static bool mount_journal(served_share *d) {
  return served_share_sh(d, std::string("mkdir -p ") + kJournalDir + " && mount -o loop " + d->images +
                                "/journal.img " + kJournalDir);
}

// The share's metadata server as its start program brings it up:
//  - an image for the metadata vDisk kMetaVdisk, loop-mounted on
//    "/mnt/vdisks/tarsel/tuvo/mds/<id, 16 hex digits>" with ".mounted";
//  - the run directory "/run/tarsel/tuvo/mds/<share>" (0755) with
//    "data_vdisk_list" and "volume.conf" (0600) as that program writes
//    them, the data vDisks kDataVdisks in the list; "mds_journal_path"
//    only when the share has a journal (its own image on kJournalDir);
//  - tarsel-tuvo-mds with "--cluster", "--host-id", "--listen 0.0.0.0:0",
//    "--volume-config", "--cluster-version-file" and "--daemon";
//  - once "/run/tarsel/tuvo/mds/<share>/.service_port" is locked by the
//    daemon, its port registered in tuvo/mds: name "mds", instance id the
//    share, this host, tags "fsname:<share>" and "fsid:<fs id, 16 hex>";
//    d->mds_registered set.
// The metadata server then has the data server mount the data vDisks.
bool served_share_metadata_server(served_share *d) {
  std::string run_dir = mds_run_dir();
  if (d->cluster.MakeImage(d->images + "/" + hex16(kMetaVdisk) + ".img") < 0 || !mount_metadata_vdisk(d) ||
      !served_share_sh(d, "mkdir -p -m 0755 " + run_dir))
    return false;
  if (d->journal && (d->cluster.MakeImage(d->images + "/journal.img", "", 256ull << 20) < 0 || !mount_journal(d)))
    return false;
  std::string list = "# This is a generated file. Do not edit.\n# List of data vDisks.\n";
  for (uint64_t v : kDataVdisks) list += hex16(v) + "\n";
  std::string conf = "# This is a generated file. Do not edit.\n# Volume configuration for MDS.\n";
  conf += "volume_name = " + std::string(kShare) + "\n";
  conf += "fs_id = 0x" + hex16(d->fs_id) + "\n";
  conf += "size = " + std::to_string(kShareSize) + "\n";
  conf += "mds_vdisk_id = 0x" + hex16(kMetaVdisk) + "\n";
  if (d->journal) conf += std::string("mds_journal_path = ") + kJournalDir + "\n";
  conf += "ds_vdisk_list_path = " + run_dir + "/data_vdisk_list\n";
  conf += "case_insensitive = 0\n";
  if (d->cluster.WriteFile(kHost, run_dir + "/data_vdisk_list", list, 0600) < 0 ||
      d->cluster.WriteFile(kHost, run_dir + "/volume.conf", conf, 0600) < 0)
    return false;
  if (d->journal) printf("  the share's journal directory %s on an image of its own\n", kJournalDir);
  return served_share_start_metadata_server(d);
}

bool served_share_start_metadata_server(served_share *d) {
  std::string run_dir = mds_run_dir();
  if (!served_share_run(d, {d->cluster.Bin("tarsel-tuvo-mds"), "--cluster", kCluster, "--host-id", hex16(d->host_id),
                            "--listen", "0.0.0.0:0", "--volume-config", run_dir + "/volume.conf",
                            "--cluster-version-file", kClusterVersion, "--daemon"}))
    return false;
  // As the start program's back-off: up to 180 s for the locked port file.
  service_port sp;
  for (int i = 0; i < 1800 && !(sp = locked_service_port(d)).pid; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!sp.pid) {
    std::string log;
    served_share_sh(d, "tail -n 40 /var/log/tarsel/tuvo/mds-" + std::string(kShare) + "* 2>/dev/null", &log);
    fprintf(stderr, "  tarsel-tuvo-mds did not lock %s/.service_port in 180 s; its log:\n%s", run_dir.c_str(),
            log.c_str());
    return false;
  }
  if (!served_share_run(d, svcdirctl(d, "tuvo/mds",
                                     {"register", "--name", "mds", "--id", kShare, "--host", hex16(d->host_id),
                                      "--port", std::to_string(sp.port), "--tag", std::string("fsname:") + kShare,
                                      "--tag", "fsid:" + hex16(d->fs_id)})))
    return false;
  d->mds_registered = true;
  printf("  metadata vDisk %s on %s; tarsel-tuvo-mds (pid %d) on port %d, registered in tuvo/mds as mds/%s\n",
         hex16(kMetaVdisk).c_str(), mds_mount_point().c_str(), int(sp.pid), sp.port, kShare);
  return true;
}

pid_t served_share_metadata_server_pid(served_share *d, const char *host, int *port) {
  service_port sp = locked_service_port(d, host);
  if (port) *port = sp.port;
  return sp.pid;
}

bool served_share_kill_metadata_server(served_share *d, int sig) {
  service_port sp = locked_service_port(d);
  if (!sp.pid || kill(sp.pid, sig) < 0) return true;  // none runs
  for (int i = 0; i < 300 && locked_service_port(d).pid == sp.pid; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return locked_service_port(d).pid != sp.pid;
}

bool served_share_power_loss_metadata_vdisk(served_share *d) {
  std::string mp = mds_mount_point();
  if (d->cluster.PowerLoss(kHost, mp) < 0 || (d->journal && d->cluster.PowerLoss(kHost, kJournalDir) < 0) ||
      !served_share_kill_metadata_server(d, SIGKILL) || !served_share_sh(d, "umount " + mp) ||
      (d->journal && !served_share_sh(d, std::string("umount ") + kJournalDir)))
    return false;
  return mount_metadata_vdisk(d) && (!d->journal || mount_journal(d));
}

// Its counterpart in step 6, as the metadata-server start program's
// cleanup, after the daemon is stopped (SIGTERM, SIGKILL after 30 s): the
// metadata vDisk unmounted (whatever is mounted in the group), the journal
// too, and the run directory removed.
static bool stop_metadata_server(served_share *d) {
  bool ok = served_share_kill_metadata_server(d, SIGTERM);
  if (!ok) {
    fprintf(stderr, "  tarsel-tuvo-mds did not stop in 30 s\n");
    served_share_kill_metadata_server(d, SIGKILL);
  }
  ok &= served_share_sh(d, std::string("for m in ") + kMdsMounts + "/* " + kJournalDir +
                               "; do [ ! -d \"$m\" ] || ! mountpoint -q \"$m\" || umount \"$m\" || exit 1; done");
  ok &= served_share_sh(d, "rm -rf " + mds_run_dir());
  return ok;
}

// ---- 4. Ready --------------------------------------------------------------------------

// sharereportctl until it answers with bit 0 of its flags clear (recovery
// done); bit 1 (recovery failed) fails the demo. Up to two minutes.
std::map<std::string, uint64_t> served_share_report(served_share *d, std::string *output) {
  std::map<std::string, uint64_t> numbers;
  DevHostResult r = d->cluster.Run(
      kHost, {d->cluster.Bin("sharereportctl"), "--cluster", kCluster, "--name", kShare, "--format", "json"});
  if (output) *output = r.output;
  size_t json = r.output.find("{\n");  // after the log lines
  if (r.status != 0 || json == std::string::npos) return numbers;
  json_object *o = json_tokener_parse(r.output.c_str() + json);
  if (o && json_object_is_type(o, json_type_object)) {
    json_object_object_foreach(o, key, value) {
      if (json_object_is_type(value, json_type_int)) numbers[key] = json_object_get_uint64(value);
    }
  }
  json_object_put(o);
  return numbers;
}

bool served_share_ready(served_share *d) {
  for (int i = 0; i < 120; i++) {
    std::string output;
    std::map<std::string, uint64_t> report = served_share_report(d, &output);
    if (report.count("flags")) {
      uint64_t flags = report["flags"];
      if (flags & 2) {
        fprintf(stderr, "  the share's recovery failed:\n%s", output.c_str());
        return false;
      }
      if (!(flags & 1)) {
        printf("  sharereportctl: ready after %d polls\n", i + 1);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  fprintf(stderr, "  the share did not get ready in two minutes\n");
  return false;
}

// ---- 5. The example ---------------------------------------------------------------------

bool served_share_example(served_share *d) {
  std::string out;
  bool ok = served_share_run(
      d, {d->cluster.Bin("tuvo-example"), "--cluster", kCluster, "--share", kShare, "--mib", std::to_string(d->mib)},
      &out);
  if (ok) printf("%s", out.c_str());
  return ok;
}

// ---- 6. Down ---------------------------------------------------------------------------

// SIGTERM to the detached data server, SIGKILL after 30 s.
static bool stop_data_server(served_share *d) {
  return served_share_sh(
      d, std::string("[ -f ") + kDsPidFile + " ] || exit 0; p=$(cat " + kDsPidFile +
             "); kill -TERM $p 2>/dev/null || exit 0; for i in $(seq 300); do kill -0 $p 2>/dev/null || "
             "exit 0; sleep 0.1; done; kill -KILL $p; exit 1");
}

// Each taken down whatever the others gave; false when one failed or
// something is left.
bool served_share_down(served_share *d) {
  bool ok = true;
  if (d->cluster.Addr(kHost).empty() || !d->host_id) return d->cluster.Destroy() == 0;
  // The metadata server first: its shutdown still talks to the data server.
  ok &= stop_metadata_server(d);
  ok &= stop_data_server(d);
  // The data-server start program's cleanup: the hook unmounts every vDisk
  // of the group, each of which detaches its loop device.
  ok &= served_share_sh(d, std::string("for m in ") + kDsMounts +
                               "/*; do [ -d \"$m\" ] || continue; VDISK_ID=$(basename $m) " + kDsScripts +
                               "/ds-vdisk-umount || exit 1; done");
  if (d->mds_registered) ok &= served_share_run(d, svcdirctl(d, "tuvo/mds", {"unregister", "--id", kShare}));
  if (d->ds_registered) ok &= served_share_run(d, svcdirctl(d, "tuvo/ds", {"unregister", "--id", hex16(d->host_id)}));
  std::string mounts;
  ok &= served_share_sh(d, "grep ' /mnt/vdisks/' /proc/self/mounts || true", &mounts);
  if (!mounts.empty()) {
    fprintf(stderr, "  still mounted:\n%s", mounts.c_str());
    ok = false;
  }
  ok &= d->cluster.Destroy() == 0;  // the store and the host
  // No loop device may hold an image after its host is gone.
  for (uint64_t v : kDataVdisks) {
    std::string image = d->images + "/" + hex16(v) + ".img";
    FILE *p = popen(("losetup -n -O NAME -j " + image).c_str(), "r");
    char line[256];
    bool held = p && fgets(line, sizeof line, p);
    if (p) pclose(p);
    if (held) {
      fprintf(stderr, "  a loop device still holds %s: %s", image.c_str(), line);
      ok = false;
    }
  }
  if (ok) printf("  nothing mounted, no loop device left\n");
  return ok;
}
