// The metadata journal, the removal queue and the file pool against the
// bare work they stand on, measured in the same run:
//
//   append_1t        one 300-byte CREATE record appended and durable, one
//                    thread at a time.
//   pwrite_1t        a 4 KiB pwrite with O_DSYNC | O_DIRECT on the same
//                    file system. Target: append_1t at most 1.2x its time.
//   append_64t       the same appends from 64 threads at once (gathered
//                    into shared block writes). Target: at least 4x the
//                    rate of append_1t.
//   checkpoint       a checkpoint of kDirs directories, each changed and
//                    marked dirty by a journaled change.
//   fsync_dirs       the same changes, then one fsync per directory.
//                    Target: checkpoint at most 1.2x its time.
//   queue_drain      kQueued files just queued (renamed into the removal
//                    queue) removed on the stand-in data server and
//                    unlinked, one at a time.
//   remove_rtt       as many REMOVE round trips, one after the other.
//                    Target: queue_drain at least 0.8x its rate.
//   pool_refill      a file pool of kPool entries filled from empty.
//   pool_base        the same local work in a loop (O_TMPFILE, two
//                    fsetxattr, linkat, a directory fsync per 16) and one
//                    CREATE round trip per 16. Target: pool_refill at
//                    least 0.7x its rate.
//
// Set-up: the volume's tree and the journal (a 4 MiB ring, written twice
// round before the runs) on one ext4 image (512-byte inodes); a stand-in data server holding two data vDisks on a loop of its
// own on loopback. Runs as root in its own mount and network namespaces.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "common/tuvo_cluster_version.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_fs.h"
#include "common/tuvo_tpool.h"
#include "devcluster/fakeds/fake_ds.h"
#include "mds/attrs.h"
#include "mds/create_ahead/ca_file_pool.h"
#include "mds/create_ahead/ca_pool.h"
#include "mds/ds_tracker.h"
#include "mds/inode_usage.h"
#include "mds/journal/mds_journal.h"
#include "mds/journal/mds_journal_checkpointer.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/mds_cache.h"
#include "mds/mds_epoch.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/remove.h"
#include "mds/testing/mds_test_env.h"
#include "mds/vdisk_list.h"
#include "mds/vdisk_mgr.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_auth/auth.h"
#include "qov_io/log.h"

namespace {

constexpr int kAppends = 2000;    // per iteration of append_1t
constexpr int kThreads = 64;
constexpr int kPerThread = 100;   // appends per thread of append_64t
constexpr int kDirs = 256;
constexpr int kQueued = 10000;
constexpr uint32_t kPool = 1024;
constexpr uint32_t kVdisks = 2;
// The ring (1024 blocks; some 13 records a block): an iteration of either
// append benchmark fits.
constexpr uint64_t kRing = 4ull << 20;

struct rig {
  qov_process *p = nullptr;
  qov_process *fake_p = nullptr;
  fake_ds *fake = nullptr;
  std::unique_ptr<MdsExt4Image> img;
  tuvo_volume vol{};
  int base = -1, state = -1, jdir = -1, remove = -1, pooldir = -1, scratch = -1;
  tuvo_vdisk_list list;
  mds_epoch *epoch = nullptr;
  vdisk_mgr *mgr = nullptr;
  ds_client_factory *factory = nullptr;
  ds_client *client = nullptr;
  std::vector<mds_fs_object *> dirs;
  mds_jrec rec;
  uint64_t round = 0;
} g;

int open_dir(int dirfd, const char *rel) {
  int fd = -1;
  int rc = tuvo_mkpath_at(dirfd, rel, 0755, true);
  if (rc == 0) rc = tuvo_open_at(dirfd, rel, O_RDONLY | O_DIRECTORY, &fd);
  return rc < 0 ? rc : fd;
}

// Polls every `us` microseconds until `pred` holds. Each look at the
// stand-in server takes its lock, which its loop needs for every request.
void wait_until(const std::function<bool()> &pred, useconds_t us = 200) {
  while (!pred()) usleep(us);
}

// ---- Appends ------------------------------------------------------------------------------

void append_some(int n) {
  for (int i = 0; i < n; i++) {
    uint64_t lsn;
    if (mds_journal_add_recordv(g.vol.journal, g.rec.nparts, g.rec.parts, &lsn, nullptr) < 0) abort();
    mds_journal_release_lsn(g.vol.journal, lsn);
  }
}

// Keeps the ring from filling: what was appended needs no sync here.
void drop_all() { mds_journal_drop_records(g.vol.journal, mds_journal_get_last_lsn(g.vol.journal)); }

void append_1t(benchmark::State &state) {
  for (auto _ : state) {
    uint64_t t0 = bench_now_ns();
    append_some(kAppends);
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
    drop_all();
  }
  state.counters["appends"] = benchmark::Counter(kAppends, benchmark::Counter::kIsIterationInvariantRate);
}

void append_64t(benchmark::State &state) {
  for (auto _ : state) {
    uint64_t t0 = bench_now_ns();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) ts.emplace_back(append_some, kPerThread);
    for (auto &t : ts) t.join();
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
    drop_all();
  }
  state.counters["appends"] =
      benchmark::Counter(kThreads * kPerThread, benchmark::Counter::kIsIterationInvariantRate);
}

void pwrite_1t(benchmark::State &state) {
  int fd = openat(g.scratch, "raw", O_CREAT | O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC, 0644);
  void *buf = nullptr;
  if (fd < 0 || posix_memalign(&buf, 4096, 4096) != 0) {
    state.SkipWithError("raw file");
    return;
  }
  memset(buf, 0x5a, 4096);
  for (auto _ : state) {
    uint64_t t0 = bench_now_ns();
    for (int i = 0; i < kAppends; i++)
      if (pwrite(fd, buf, 4096, off_t(i % 256) * 4096) != 4096) abort();
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
  free(buf);
  close(fd);
  state.counters["appends"] = benchmark::Counter(kAppends, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Checkpoints ----------------------------------------------------------------------------

// One change in every directory (a new name and its revision), journaled
// and marked dirty unless `journal` is false.
void change_dirs(bool journal) {
  g.round++;
  for (mds_fs_object *d : g.dirs) {
    char name[32];
    snprintf(name, sizeof name, "f%lu", (unsigned long)g.round);
    int fd = openat(d->fd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    close(fd);
    if (!journal) {
      xattr_write_revision(d->fd, g.round);  // the same metadata to sync
      continue;
    }
    uint64_t lsn;
    if (mds_journal_add_recordv(g.vol.journal, g.rec.nparts, g.rec.parts, &lsn, nullptr) < 0) abort();
    xattr_write_revision(d->fd, lsn);
    mds_journal_mark_dirty(g.vol.journal, g.vol.cache, d, lsn);
  }
}

void checkpoint(benchmark::State &state) {
  uint64_t last_dropped = 0;
  for (auto _ : state) {
    change_dirs(true);
    uint64_t t0 = bench_now_ns();
    if (mds_journal_checkpoint(g.vol.journal, g.vol.cache, &last_dropped) < 0) state.SkipWithError("checkpoint");
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
  state.counters["dirs"] = benchmark::Counter(kDirs, benchmark::Counter::kIsIterationInvariantRate);
}

void fsync_dirs(benchmark::State &state) {
  for (auto _ : state) {
    change_dirs(false);
    uint64_t t0 = bench_now_ns();
    for (mds_fs_object *d : g.dirs) fsync(d->fd);
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
  state.counters["dirs"] = benchmark::Counter(kDirs, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- The removal queue ----------------------------------------------------------------------

// kQueued files of the tree with their data files on the stand-in server.
int make_files(const char *dir) {
  int dfd = open_dir(g.vol.tree_fd, dir);
  if (dfd < 0) return dfd;
  mds_attrs a{};
  a.mask = MDS_ATTR_VDISK;
  std::vector<uint64_t> inos;
  for (int i = 0; i < kQueued; i++) {
    std::string n = std::to_string(i);
    int fd = openat(dfd, n.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || attrs_write(fd, &a, MDS_ATTR_VDISK, true, MDS_TYPE_REG) < 0 || fstat(fd, &st) != 0) return -EIO;
    close(fd);
    inos.push_back(st.st_ino);
  }
  fake_ds_with(g.fake, [&](fake_ds_model &m) {
    for (uint64_t ino : inos) m.vdisk(g.list.ids[0]).files[ino].ino = ino;
  });
  return dfd;
}

size_t data_files() {
  size_t n = 0;
  fake_ds_with(g.fake, [&](fake_ds_model &m) {
    for (uint64_t id : g.list.ids) n += m.vdisk(id).files.size();
  });
  return n;
}

void queue_drain(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    size_t before = data_files();
    int dfd = make_files("q_src");
    if (dfd < 0) {
      state.SkipWithError("files");
      return;
    }
    // Queued at once (renames into the queue directory), then drained.
    if (rm_mgr_unlink_all_sync(g.vol.rm, dfd) != kQueued) state.SkipWithError("unlink");
    state.ResumeTiming();
    uint64_t t0 = bench_now_ns();
    wait_until([&] { return data_files() == before; }, 5000);
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
    close(dfd);
  }
  state.counters["files"] = benchmark::Counter(kQueued, benchmark::Counter::kIsIterationInvariantRate);
}

void remove_rtt(benchmark::State &state) {
  mds_attrs a{};
  a.mask = MDS_ATTR_VDISK;
  for (auto _ : state) {
    state.PauseTiming();
    fake_ds_with(g.fake, [&](fake_ds_model &m) {
      for (int i = 0; i < kQueued; i++) m.vdisk(g.list.ids[0]).files[1000000 + uint64_t(i)].ino = 1;
    });
    state.ResumeTiming();
    uint64_t t0 = bench_now_ns();
    for (int i = 0; i < kQueued; i++)
      if (remove_on_ds(&g.vol, 1000000 + uint64_t(i), &a, nullptr, 0, nullptr) < 0) state.SkipWithError("remove");
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
  }
  state.counters["files"] = benchmark::Counter(kQueued, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- The file pool ----------------------------------------------------------------------------

void pool_refill(benchmark::State &state) {
  for (auto _ : state) {
    ca_pool_entry_type *t;
    ca_pool_config cfg = {kPool, g.vol.id};
    if (ca_pool_create_file_entry_type(g.vol.journal, &g.list, g.client, CA_FILE_POOL_DS_RETRY_MS, g.vol.id, &t) < 0 ||
        ca_pool_create(&cfg, t, g.pooldir, g.vol.ca, g.vol.rm, g.vol.inode_usage, &g.vol.file_pool) < 0) {
      state.SkipWithError("pool");
      return;
    }
    uint64_t t0 = bench_now_ns();
    ca_pool_start(g.vol.file_pool);
    wait_until([&] {
      ca_pool_stats s;
      ca_pool_get_stats(g.vol.file_pool, &s);
      return s.ready == kPool && s.workers == 0;
    });
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
    state.PauseTiming();
    ca_pool_destroy(g.vol.file_pool);
    g.vol.file_pool = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(g.img->mnt() + "/" + CA_FILE_POOL_DIR + "/pool", ec);
    fake_ds_with(g.fake, [&](fake_ds_model &m) {
      for (uint64_t id : g.list.ids) m.vdisk(id).files.clear();
    });
    state.ResumeTiming();
  }
  state.counters["entries"] = benchmark::Counter(kPool, benchmark::Counter::kIsIterationInvariantRate);
}

// One CREATE round trip, as a batch's finalisation sends them.
void create_rtt(uint64_t ino) {
  ds_call call;
  ds_call_target target{};
  target.kind = DS_TARGET_VDISK;
  target.vdisk_index = 0;
  ds_call_init(&call, g.client, 1000, &target);
  wire_credentials none{};
  ds_wire_set_attrs set{};
  set.mask = DS_SET_MODE | DS_SET_NLINK;
  set.mode = 0644;
  set.nlink = 1;
  uint8_t tail[24] = {};
  ds_wire_attrs attrs;
  ds_create_file_async(&call, g.list.ids[0], ino, &none, ino, tail, &set, &attrs);
  ds_call_wait_for_result(&call);
  ds_call_fini(&call);
}

void pool_base(benchmark::State &state) {
  for (auto _ : state) {
    int dfd = open_dir(g.scratch, "base_pool");
    uint8_t own[MDS_OWN_XATTRS_SIZE] = {};
    uint64_t t0 = bench_now_ns();
    for (uint32_t i = 0; i < kPool; i++) {
      int fd = openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
      struct stat st;
      if (fd < 0 || fsetxattr(fd, MDS_OWN_XATTRS_NAME, own, sizeof own, 0) != 0 ||
          fsetxattr(fd, "user.tuvo-own.rev", "0", 1, 0) != 0 || fstat(fd, &st) != 0 ||
          linkat(fd, "", dfd, std::to_string(st.st_ino).c_str(), AT_EMPTY_PATH) != 0)
        abort();
      close(fd);
      if (i % 16 == 15) {
        fsync(dfd);
        create_rtt(2000000 + i);
      }
    }
    state.SetIterationTime(double(bench_now_ns() - t0) / 1e9);
    close(dfd);
    std::error_code ec;
    std::filesystem::remove_all(g.img->mnt() + "/scratch/base_pool", ec);
  }
  state.counters["entries"] = benchmark::Counter(kPool, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(pwrite_1t)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(append_1t)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(append_64t)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(fsync_dirs)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(checkpoint)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(remove_rtt)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(queue_drain)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(pool_base)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(pool_refill)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Set-up ------------------------------------------------------------------------------------

int volume_setup() {
  g.img = std::make_unique<MdsExt4Image>(2ull << 30, std::vector<std::string>{"-I", "512"});
  if (!g.img->mounted()) return -ENODEV;
  g.base = open(g.img->mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  tuvo_volume *v = &g.vol;
  v->id = 7;
  v->name = const_cast<char *>("bench");
  v->tmp_fd = -1;
  v->tree_fd = open_dir(g.base, "t");
  g.state = open_dir(g.base, "mds/state");
  g.jdir = open_dir(g.base, "j");
  g.remove = open_dir(g.base, "mds/journals/remove");
  g.pooldir = open_dir(g.base, CA_FILE_POOL_DIR);
  g.scratch = open_dir(g.base, "scratch");
  struct stat st;
  if (v->tree_fd < 0 || fstat(v->tree_fd, &st) != 0) return -EIO;
  v->tree_dev = st.st_dev;
  v->tree_ino = st.st_ino;
  mds_cache_limits none = {0, 0};
  v->cache = mds_cache_create(&none);
  mds_journal_config jcfg = {kRing, 3600000, g.state};
  int rc = mds_journal_create_instance(&jcfg, &v->journal);
  if (rc == 0) rc = mds_journal_open(v->journal, g.jdir, MDS_JOURNAL_NAME, MDS_JOURNAL_OPEN_OR_CREATE);
  for (int i = 0; rc == 0 && i < kDirs; i++) {
    char n[16];
    snprintf(n, sizeof n, "d%d", i);
    rc = tuvo_mkdir_at(v->tree_fd, n, 0755);
    mds_fs_object *d = nullptr;
    if (rc == 0) rc = lookup_at(v, v->tree_fd, n, &d);
    if (rc == 0) g.dirs.push_back(d);
  }
  if (rc < 0) return rc;
  wire_credentials creds{};
  mds_wire_set_attrs attrs{};
  mds_fh fh = g.dirs[0]->fh;
  static const std::string name(40, 'n');
  rc = mds_jrec_build_create(&g.rec, &creds, &fh, name.c_str(), &attrs, 0644, 1, 2);
  // Twice round the ring first: a served journal has wrapped long ago,
  // while a first write into a block of a new file also allocates it.
  for (int round = 0; rc == 0 && round < 4; round++) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) ts.emplace_back(append_some, kPerThread);
    for (auto &t : ts) t.join();
    drop_all();
  }
  if (rc == 0) rc = tuvo_tpool_create("mds-aux", 2, &v->aux);
  if (rc == 0) rc = tuvo_tpool_create("mds-ca", 8, &v->ca);
  if (rc == 0) rc = inode_usage_mon_create(v->tree_fd, &v->inode_usage);
  sync();
  return rc;
}

int data_setup() {
  char tmpl[] = "/run/bench_mds_journal.XXXXXX";  // the private tmpfs
  if (!mkdtemp(tmpl)) return -errno;
  std::string key = std::string(tmpl) + "/cluster.key";
  int rc = qov_auth_write_key_file(key.c_str());
  qov_auth_set_key_file(key.c_str());
  g.fake_p = bench_start_process(1);
  fake_ds_config cfg;
  qov_parse_netaddr("127.0.0.1:0", 0, &cfg.listen);
  cfg.host_id = 0xa1;
  cfg.record = false;
  if (rc == 0) bench_in_loop(g.fake_p, [&] { rc = fake_ds_create(g.fake_p, cfg, &g.fake); });
  for (uint32_t i = 0; i < kVdisks; i++) g.list.ids.push_back(0x1000 + i);
  uint32_t e;
  if (rc == 0) rc = mds_epoch_storage_open(g.state, "mds_epoch", &g.epoch);
  if (rc == 0) rc = mds_epoch_start_new(g.epoch, &e);
  if (rc == 0) rc = vdisk_mgr_create(&g.list, g.state, g.vol.aux, nullptr, nullptr, &g.mgr);
  if (rc == 0) rc = ds_client_factory_create(g.p, DS_CONNS_PER_ADDRESS, &g.factory);
  if (rc == 0) rc = ds_client_factory_create_client(g.factory, g.mgr, 0x5eed, g.epoch, &g.client);
  qov_auth_set_key_file(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);  // the domains hold the secret now
  if (rc < 0) return rc;
  vdisk_mgr_activate(g.mgr, g.client);
  vdisk_mgr_start_remount_all(g.mgr);
  tuvo_ds_list l;
  tuvo_rpc_addr a = fake_ds_addr(g.fake);
  l.entries.push_back({a.host_id, a.ip, a.port, {}});
  vdisk_mgr_start_migration(g.mgr, &l);
  vdisk_mgr_wait_for_completion(g.mgr);
  tuvo_volume *v = &g.vol;
  v->vdisks = &g.list;
  v->loop = g.p;
  v->ds_client = g.client;
  v->vdisk_mgr = g.mgr;
  rc = rm_mgr_create(g.remove, v, &v->rm);
  if (rc == 0) rc = rm_mgr_recover(v->rm);
  return rc;
}

bool setup() {
  qov_set_log_level(QOV_LOG_WARN);
  char vpath[] = "/run/bench_mds_journal_version.XXXXXX";
  int vfd = mkstemp(vpath);
  if (vfd >= 0) {
    if (write(vfd, "2\n", 2) != 2) vfd = -1;
    close(vfd);
  }
  int rc = mds_test_ns_status();
  if (rc == 0) rc = vfd < 0 ? -EIO : tuvo_load_cluster_version(vpath);
  unlink(vpath);
  if (rc == 0) rc = volume_setup();
  if (rc == 0) rc = data_setup();
  if (rc < 0) fprintf(stderr, "bench_mds_journal: set-up failed: %s (root and ext4 needed)\n", strerror(-rc));
  return rc == 0;
}

void teardown() {
  tuvo_volume *v = &g.vol;
  ca_pool_destroy(v->file_pool);
  rm_mgr_destroy(v->rm);
  if (g.mgr) vdisk_mgr_destroy(g.mgr);
  bench_in_loop(g.p, [] {
    ds_client_destroy(g.client);
    ds_client_factory_destroy(g.factory);
  });
  mds_epoch_storage_close(g.epoch);
  for (tuvo_tpool *t : {v->aux, v->ca})
    if (t) tuvo_tpool_shutdown(t);
  inode_usage_mon_destroy(v->inode_usage);
  bench_in_loop(g.fake_p, [] { fake_ds_destroy(g.fake); });
  qov_process_free(g.fake_p);
  // Clean before the cache goes: what was marked dirty is synced now.
  uint64_t dropped = 0;
  mds_journal_checkpoint(v->journal, v->cache, &dropped);
  for (mds_fs_object *d : g.dirs) mds_fs_object_unpin(d);
  mds_journal_close(v->journal);
  mds_journal_destroy_instance(v->journal);
  mds_cache_destroy(v->cache);
  for (int fd : {v->tree_fd, g.base, g.state, g.jdir, g.remove, g.pooldir, g.scratch})
    if (fd >= 0) close(fd);
  g.img.reset();
}

void print_figures(bench_reporter &rep) {
  auto ns = [&](const char *name) {
    const bench_result *r = rep.find(name);
    return r ? r->ns_per_iter : 0.0;
  };
  auto rate = [&](const char *name, const char *run, const char *base, double run_per_iter, double base_per_iter,
                  const char *unit) {
    if (ns(run) > 0 && ns(base) > 0)
      bench_print_figure(name, run_per_iter * 1e9 / ns(run), unit, base_per_iter * 1e9 / ns(base), unit);
  };
  auto time = [&](const char *name, const char *run, const char *base, double per_iter, const char *unit) {
    if (ns(run) > 0 && ns(base) > 0)
      bench_print_figure(name, ns(run) / per_iter / 1000, unit, ns(base) / per_iter / 1000, unit);
  };
  time("append_latency_1_thread", "append_1t", "pwrite_1t", kAppends, "us");
  rate("append_rate_64_threads", "append_64t", "append_1t", kThreads * kPerThread, kAppends, "appends/s");
  time("checkpoint_256_dirs", "checkpoint", "fsync_dirs", 1, "us");
  rate("queue_drain_10000_files", "queue_drain", "remove_rtt", kQueued, kQueued, "files/s");
  rate("pool_refill_1024_files", "pool_refill", "pool_base", kPool, kPool, "entries/s");
}

}  // namespace

// Before any thread: the namespaces apply to the threads made afterwards.
MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

int main(int argc, char **argv) {
  mds_test_private_run();
  char config[256];
  snprintf(config, sizeof config,
           "journal and tree on ext4 (512-byte inodes); %d dirs per checkpoint; %d queued files; pool of %u; "
           "a stand-in data server on loopback",
           kDirs, kQueued, kPool);
  return bench_main(argc, argv, "bench_mds_journal", config, 8, &g.p, print_figures, setup, teardown);
}
