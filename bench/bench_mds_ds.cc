// The metadata server's data side against the bare work it stands on,
// measured in the same run:
//
//   repl_apply       replicated size changes pulled from a stand-in data
//                    server in full batches (43695 changes a REPLICATE),
//                    applied to the files of the tree, synced and
//                    acknowledged: from queueing them at the data server
//                    until its queue is empty.
//   repl_apply_base  the same writes of the files' own attribute
//                    (fsetxattr) in a local loop, one syncfs per batch.
//                    Target: repl_apply at least 0.7x its rate.
//   snapshot_build   a recovery snapshot of the volume's 200,000 files
//                    built (scan, fingerprint reads, writes) and its part
//                    sent to the data server (1.6 MB).
//   snapshot_base    tuvo_find_files over the same tree with one fstatat
//                    per file, the same scan threads. Target:
//                    snapshot_build at least 0.6x its rate.
//   migration        64 vDisks placed on 4 stand-in data servers, a fifth
//                    added: from the new list to the published map
//                    (unmounts, the "vdisk_map" write, mounts).
//   migration_base   two NOOP round trips to each of the 5 data servers,
//                    one after the other. Target: migration at most 3x.
//
// Set-up: the files in 200 directories of the volume's tree on an ext4
// image of its own with 512-byte inodes, so that each file's own attribute
// (56 bytes) lies in its inode: with 256-byte inodes ext4 keeps it in an
// attribute block of its own and shares identical blocks between files,
// and an update then searches the shared blocks (milliseconds each with
// many files), which would measure the file system rather than the server.
// The stand-in data servers run on a loop of their own on loopback. The
// program runs as root (open_by_handle_at, mounts) in its own mount and
// network namespaces.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "bench/bench_common.h"
#include "common/tuvo_co_permit.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_find_files.h"
#include "common/tuvo_tpool.h"
#include "common/tuvo_utils.h"
#include "devcluster/fakeds/fake_ds.h"
#include "mds/attrs.h"
#include "mds/mds_cache.h"
#include "mds/ds_tracker.h"
#include "mds/mds_epoch.h"
#include "mds/mds_fh_encoder.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/mds_repl.h"
#include "mds/mds_repl_recovery.h"
#include "mds/testing/mds_test_env.h"
#include "mds/vdisk_list.h"
#include "mds/vdisk_mgr.h"
#include "qov_auth/auth.h"
#include "qov_io/log.h"

namespace {

constexpr int kDirs = 200, kPerDir = 1000, kFiles = kDirs * kPerDir;
constexpr int kReplFiles = 5000;
constexpr uint32_t kBatch = 43695;  // a full REPLICATE reply
constexpr int kBatches = 3;
constexpr uint32_t kVdisks = 64;
constexpr int kFakes = 5;

// One side of a volume's data: its vDisks, "mds/state", manager, client.
struct data_side {
  QovTmpDir state;
  tuvo_vdisk_list list;
  mds_epoch *epoch = nullptr;
  vdisk_mgr *mgr = nullptr;
  ds_client *client = nullptr;
};

struct rig {
  qov_process *p = nullptr;  // bench_main's: the metadata server's loop
  qov_process *fake_p = nullptr;
  std::vector<fake_ds *> fakes;
  std::unique_ptr<MdsExt4Image> img;
  tuvo_volume vol{};
  std::string tree;
  std::vector<ds_replicated_change> refs;  // of the first kReplFiles files
  std::vector<int> fds;                    // the same files, for the baseline
  tuvo_tpool *aux = nullptr;
  ds_client_factory *factory = nullptr;
  data_side one;   // 1 vDisk: replication and snapshots
  data_side many;  // kVdisks: migration
  tuvo_co_permit_pool permits;
  uint32_t ticket = 0;
  uint64_t round = 0;
} g;

tuvo_ds_list servers(int n) {
  tuvo_ds_list l;
  for (int i = 0; i < n; i++) {
    tuvo_rpc_addr a = fake_ds_addr(g.fakes[size_t(i)]);
    l.entries.push_back({a.host_id, a.ip, a.port, {}});
  }
  tuvo_ds_list_sort(&l);
  return l;
}

// Waits (polling every millisecond) until `pred` holds.
void wait_until(const std::function<bool()> &pred) {
  while (!pred()) usleep(1000);
}

// ---- Replication --------------------------------------------------------------------------

bool queue_empty() {
  bool empty = false;
  fake_ds_with(g.fakes[0], [&](fake_ds_model &m) { empty = m.vdisk(g.one.list.ids[0]).queue.empty(); });
  return empty;
}

void repl_apply(benchmark::State &state) {
  for (auto _ : state) {
    g.round++;
    uint64_t t0 = bench_now_ns();
    fake_ds_with(g.fakes[0], [&](fake_ds_model &m) {
      for (uint32_t i = 0; i < kBatch * kBatches; i++) {
        ds_replicated_change c = g.refs[i % kReplFiles];
        c.size = g.round * 4096 + i;
        c.used = c.size;
        m.queue_change(g.one.list.ids[0], c);
      }
    });
    wait_until(queue_empty);
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
  state.counters["changes"] = benchmark::Counter(kBatch * kBatches, benchmark::Counter::kIsIterationInvariantRate);
}

void repl_apply_base(benchmark::State &state) {
  uint8_t own[MDS_OWN_XATTRS_SIZE] = {};
  for (auto _ : state) {
    g.round++;
    uint64_t t0 = bench_now_ns();
    for (int b = 0; b < kBatches; b++) {
      for (uint32_t i = 0; i < kBatch; i++) {
        uint64_t size = __builtin_bswap64(g.round * 4096 + i);
        memcpy(own + 16, &size, 8);  // the size and the bytes used
        memcpy(own + 24, &size, 8);
        fsetxattr(g.fds[i % kReplFiles], MDS_OWN_XATTRS_NAME, own, sizeof own, 0);
      }
      syncfs(g.fds[0]);
    }
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
  state.counters["changes"] = benchmark::Counter(kBatch * kBatches, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Snapshots ------------------------------------------------------------------------------

void snapshot_build(benchmark::State &state) {
  // The replication worker would answer the tickets too: it goes first.
  bench_run_in_co(g.p, [] {
    mds_repl_mgr_co_destroy(g.vol.repl);
    g.vol.repl = nullptr;
  });
  uint64_t id = g.one.list.ids[0];
  for (auto _ : state) {
    uint32_t ticket = ++g.ticket;
    fake_ds_with(g.fakes[0], [&](fake_ds_model &m) {
      fake_ds_vdisk &v = m.vdisk(id);
      v.ticket = ticket;
      v.snapshot.clear();
      v.snapshot_eof = false;
    });
    int rc = 0;
    uint64_t t0 = bench_now_ns(), t = 0;
    bench_run_in_co(g.p, [&] {
      rc = mds_repl_recovery_co_run(&g.vol, id, ticket);
      t = bench_now_ns() - t0;
    });
    if (rc < 0) state.SkipWithError("recovery failed");
    state.SetIterationTime(double(t) / 1e9);
  }
  state.counters["files"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

int stat_cb(const char *name, int type, uint64_t, const char *, int dir_fd, void *, uint32_t) {
  if (type != TUVO_FILE_TYPE_REG) return 0;
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

void snapshot_base(benchmark::State &state) {
  for (auto _ : state) {
    uint64_t t0 = bench_now_ns();
    if (tuvo_find_files(g.tree.c_str(), tuvo_get_recommended_fs_scan_nthreads(), stat_cb, nullptr) < 0)
      state.SkipWithError("scan failed");
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
  state.counters["files"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Migration ------------------------------------------------------------------------------

void migrate(int n) {
  tuvo_ds_list l = servers(n);
  vdisk_mgr_start_migration(g.many.mgr, &l);
  vdisk_mgr_wait_for_completion(g.many.mgr);
}

void migration(benchmark::State &state) {
  for (auto _ : state) {
    migrate(kFakes - 1);  // back to four, not timed
    uint64_t t0 = bench_now_ns();
    migrate(kFakes);
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
}

void migration_base(benchmark::State &state) {
  tuvo_ds_list l = servers(kFakes);
  for (auto _ : state) {
    uint64_t t0 = bench_now_ns();
    for (const tuvo_ds_info &d : l.entries)
      for (int k = 0; k < 2; k++) {
        ds_call call;
        ds_call_target t{};
        t.kind = DS_TARGET_HOST;
        t.addr = tuvo_ds_info_get_rpc_addr(&d);
        ds_call_init(&call, g.many.client, 0, &t);
        ds_noop_async(&call);
        ds_call_wait_for_result(&call);
        if (call.state != DS_CALL_DONE) state.SkipWithError("NOOP failed");
        ds_call_fini(&call);
      }
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
}

BENCHMARK(repl_apply_base)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(repl_apply)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot_base)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot_build)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(migration_base)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(migration)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// ---- Set-up ---------------------------------------------------------------------------

int tree_setup() {
  g.img = std::make_unique<MdsExt4Image>(4ull << 30, std::vector<std::string>{"-I", "512", "-N", "300000"});
  if (!g.img->mounted()) return -ENODEV;
  g.tree = g.img->mnt() + "/t";
  if (mkdir(g.tree.c_str(), 0777) != 0) return -errno;
  g.vol.tree_fd = open(g.tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (g.vol.tree_fd < 0 || fstat(g.vol.tree_fd, &st) != 0) return -errno;
  g.vol.tree_dev = st.st_dev;
  g.vol.tree_ino = st.st_ino;
  mds_cache_limits none = {0, 0};
  g.vol.cache = mds_cache_create(&none);
  mds_attrs own{};
  own.mask = MDS_OWN_GROUP_REG;
  own.ctime = {1, 0};
  for (int d = 0; d < kDirs; d++) {
    char dir[16];
    snprintf(dir, sizeof dir, "d%03d", d);
    if (mkdirat(g.vol.tree_fd, dir, 0755) != 0) return -errno;
    int dfd = openat(g.vol.tree_fd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kPerDir; i++) {
      char name[16];
      snprintf(name, sizeof name, "f%04d", i);
      int fd = openat(dfd, name, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
      if (fd < 0) return -errno;
      // Every file's record differs, as create verifiers make them: ext4
      // shares identical attribute blocks, and updating one of thousands
      // of sharers costs milliseconds.
      own.verifier = uint64_t(d) * kPerDir + uint64_t(i) + 1;
      int rc = attrs_write(fd, &own, MDS_ATTR_ALL, false, MDS_TYPE_REG);
      if (rc < 0) return rc;
      if (int(g.fds.size()) < kReplFiles) {
        std::string path = std::string(dir) + "/" + name;
        mds_fs_object *o;
        rc = lookup_at(&g.vol, g.vol.tree_fd, path.c_str(), &o);
        if (rc < 0) return rc;
        ds_replicated_change c{};
        c.ino = o->fh.ino;
        encode_mds_ref(&o->fh, c.ref_tail);
        c.mask = DS_CHG_SIZE | DS_CHG_USED;
        g.refs.push_back(c);
        mds_fs_object_unpin(o);
        g.fds.push_back(fd);
      } else {
        close(fd);
      }
    }
    close(dfd);
  }
  sync();
  return 0;
}

int side_setup(data_side *s, uint32_t count, uint64_t client_id) {
  for (uint32_t i = 0; i < count; i++) s->list.ids.push_back((client_id << 16) + i);
  uint32_t e;
  int rc = mds_epoch_storage_open(s->state.fd(), "mds_epoch", &s->epoch);
  if (rc == 0) rc = mds_epoch_start_new(s->epoch, &e);
  if (rc == 0) rc = vdisk_mgr_create(&s->list, s->state.fd(), g.aux, nullptr, nullptr, &s->mgr);
  if (rc == 0) rc = ds_client_factory_create_client(g.factory, s->mgr, client_id, s->epoch, &s->client);
  if (rc == 0) vdisk_mgr_activate(s->mgr, s->client);
  return rc;
}

int data_setup() {
  char tmpl[] = "/run/bench_mds_ds.XXXXXX";  // the private tmpfs
  if (!mkdtemp(tmpl)) return -errno;
  std::string key = std::string(tmpl) + "/cluster.key";
  int rc = qov_auth_write_key_file(key.c_str());
  qov_auth_set_key_file(key.c_str());
  g.fake_p = bench_start_process(1);
  for (int i = 0; rc == 0 && i < kFakes; i++) {
    fake_ds_config cfg;
    qov_parse_netaddr("127.0.0.1:0", 0, &cfg.listen);
    cfg.host_id = 0xa1 + uint64_t(i);
    cfg.record = false;
    cfg.max_wait_ms = 100;
    fake_ds *f = nullptr;
    bench_in_loop(g.fake_p, [&] { rc = fake_ds_create(g.fake_p, cfg, &f); });
    if (rc == 0) g.fakes.push_back(f);
  }
  if (rc == 0) rc = tuvo_tpool_create("mds-aux", 2, &g.aux);
  if (rc == 0) rc = ds_client_factory_create(g.p, DS_CONNS_PER_ADDRESS, &g.factory);
  if (rc == 0) rc = side_setup(&g.one, 1, 0x1);
  if (rc == 0) rc = side_setup(&g.many, kVdisks, 0x2);
  qov_auth_set_key_file(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);  // the domains hold the secret now
  if (rc < 0) return rc;
  for (data_side *s : {&g.one, &g.many}) vdisk_mgr_start_remount_all(s->mgr);
  tuvo_ds_list one = servers(1);
  vdisk_mgr_start_migration(g.one.mgr, &one);
  migrate(kFakes - 1);
  vdisk_mgr_wait_for_completion(g.one.mgr);
  tuvo_volume *v = &g.vol;
  v->vdisks = &g.one.list;
  v->loop = g.p;
  v->ds_client = g.one.client;
  v->vdisk_mgr = g.one.mgr;
  bench_in_loop(g.p, [&] {
    tuvo_co_permit_pool_init(&g.permits, 4);
    mds_repl_recovery_init(&g.permits);
    mds_repl_recovery_set_ttl(0);  // each build anew
    rc = mds_repl_mgr_create(v, &v->repl);
    if (rc == 0) mds_repl_mgr_start_replication(v->repl);
  });
  return rc;
}

bool setup() {
  qov_set_log_level(QOV_LOG_WARN);
  uint64_t limit;
  int rc = tuvo_increase_fd_limit(&limit);  // the files stay open, here and in the cache
  if (rc == 0) rc = mds_test_ns_status();
  if (rc == 0) rc = tree_setup();
  if (rc == 0) rc = data_setup();
  if (rc < 0) fprintf(stderr, "bench_mds_ds: set-up failed: %s (root and ext4 needed)\n", strerror(-rc));
  return rc == 0;
}

void teardown() {
  tuvo_volume *v = &g.vol;
  bench_run_in_co(g.p, [&] {
    if (v->repl) mds_repl_mgr_co_destroy(v->repl);
    mds_repl_recovery_co_fini();
  });
  for (data_side *s : {&g.one, &g.many}) vdisk_mgr_destroy(s->mgr);
  bench_in_loop(g.p, [] {
    for (data_side *s : {&g.one, &g.many}) ds_client_destroy(s->client);
    ds_client_factory_destroy(g.factory);
  });
  for (data_side *s : {&g.one, &g.many}) mds_epoch_storage_close(s->epoch);
  if (g.aux) tuvo_tpool_shutdown(g.aux);
  bench_in_loop(g.fake_p, [] {
    for (fake_ds *f : g.fakes) fake_ds_destroy(f);
  });
  qov_process_free(g.fake_p);
  for (int fd : g.fds) close(fd);
  mds_cache_destroy(g.vol.cache);
  if (g.vol.tree_fd >= 0) close(g.vol.tree_fd);
  g.img.reset();
}

void print_figures(bench_reporter &rep) {
  auto ns = [&](const char *name) {
    const bench_result *r = rep.find(name);
    return r ? r->ns_per_iter : 0.0;
  };
  auto rate = [&](const char *name, const char *run, const char *base, double per_iter, const char *unit) {
    if (ns(run) > 0 && ns(base) > 0)
      bench_print_figure(name, per_iter * 1e9 / ns(run), unit, per_iter * 1e9 / ns(base), unit);
  };
  rate("repl_apply_full_batches", "repl_apply", "repl_apply_base", double(kBatch * kBatches), "changes/s");
  rate("snapshot_build_200000_files", "snapshot_build", "snapshot_base", double(kFiles), "files/s");
  if (ns("migration") > 0 && ns("migration_base") > 0)
    bench_print_figure("migration_64_vdisks_4_to_5_servers", ns("migration") / 1000, "us",
                       ns("migration_base") / 1000, "us (2 NOOPs x 5 servers)");
}

}  // namespace

// Before any thread: the namespaces apply to the threads made afterwards.
MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

int main(int argc, char **argv) {
  mds_test_private_run();
  char config[256];
  snprintf(config, sizeof config,
           "%d files on ext4 (512-byte inodes); %u changes a batch x %d; %u vDisks on %d stand-in data servers on loopback", kFiles,
           kBatch, kBatches, kVdisks, kFakes);
  return bench_main(argc, argv, "bench_mds_ds", config, 8, &g.p, print_figures, setup, teardown);
}
