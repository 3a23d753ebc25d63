// Crash test of the metadata journal with the removal queue and the file
// pool: a child process runs a volume on two ext4 images of its own (the
// metadata vDisk and the journal's file system, both mounted commit=600)
// against a stand-in data server in the test process. It recovers (remove
// queue, replay, pool clearing), waits until the queue has drained and the
// pool is full, and reports; the harness checks; then 16 threads of the
// child make journaled changes: a CREATE moves a pool entry to a new name,
// a REMOVE takes a name of this run away through the remove manager. Each
// change is reported before it starts ("S") and once answered ("A"). The
// harness kills the child with SIGKILL at a random moment; every other
// round it first shuts both file systems down without writing their logs
// (a power loss), then remounts them.
//
// Rounds by number: 4k+2 run a 64 KiB ring without checkpoints (it fills:
// appends fall back to syncs; the crash comes before any checkpoint);
// 4k+3 open the journal with the "reset" mode after the replay, take no
// checkpoint and are killed after a few changes; the others a 1 MiB ring checkpointed every
// 50 ms.
//
// "Nothing lost", checked after each recovery:
//   - the replay answers 0;
//   - a name whose CREATE was answered is in the tree unless a REMOVE of
//     it was sent; one whose REMOVE was answered is gone; a change that
//     was not answered is there wholly or not at all; no name appears that
//     no CREATE sent; each file has one link and one name;
//   - a state seen at one check holds at every later one (changes touch
//     only names of their own run);
//   - the remove queue has drained, and the data server holds a data file
//     for exactly the regular files of the tree and of the pool, each with
//     link count 1: pool leftovers went with their data files.
// MDS_JOURNAL_CRASH_ROUNDS sets the number of rounds (scripts/soak.sh runs
// many), MDS_JOURNAL_CRASH_SEED the seed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_fs.h"
#include "common/tuvo_tpool.h"
#include "mds/create_ahead/ca_file_pool.h"
#include "mds/create_ahead/ca_pool.h"
#include "mds/ds_tracker.h"
#include "mds/inode_usage.h"
#include "mds/journal/mds_journal.h"
#include "mds/journal/mds_journal_change.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_epoch.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "mds/remove.h"
#include "mds/testing/mds_journal_env.h"
#include "mds/vdisk_list.h"
#include "mds/vdisk_mgr.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_auth/auth.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

namespace {

constexpr int kDirs = 4;
constexpr int kThreads = 16;
constexpr uint32_t kPoolSize = 64;
constexpr uint32_t kVdisks = 2;
constexpr uint64_t kVolumeId = 7;
constexpr int kReportFd = 3;

// ---- The child ----------------------------------------------------------------------------

struct child {
  tuvo_volume v = {};
  tuvo_vdisk_list list;
  int base = -1, state = -1, remove = -1, jdir = -1, pooldir = -1;
  mds_fs_object *dirs[kDirs] = {};
  std::string run;  // the round, in the names
};
child *g_child = nullptr;

const wire_credentials kCreds = {0, 0, {}, 0, {}};
const mds_wire_set_attrs kNoAttrs = {};

[[noreturn]] void die(int code, const char *what) {
  dprintf(2, "journal crash child: %s\n", what);
  _exit(code);
}

void report(const std::string &line) {
  std::string l = line + "\n";
  if (write(kReportFd, l.data(), l.size()) != ssize_t(l.size())) _exit(9);
}

// A pool entry to `name` in `dir`, journaled (in a replay: with its LSN).
int do_create(mds_fs_object *dir, const char *name, ca_entry *e, uint64_t replay_lsn) {
  tuvo_volume *v = &g_child->v;
  uint64_t ino = e->ino;
  mds_fs_object_lock(dir);
  int rc = ca_pool_move(v->file_pool, e, dir->fd, name);
  if (rc == 0) {
    mds_jrec rec;
    if (!replay_lsn && mds_jrec_build_create(&rec, &kCreds, &dir->fh, name, &kNoAttrs, 0644, 0, ino) < 0)
      die(10, "record");
    mds_journal_change c = mds_test_change_of(dir, &rec, 0, replay_lsn);
    rc = mds_journal_commit_change(v, &c);
  }
  mds_fs_object_unlock(dir);
  return rc;
}

int do_remove(mds_fs_object *dir, const char *name, uint64_t replay_lsn) {
  tuvo_volume *v = &g_child->v;
  qov_list pending;
  qov_list_init(&pending);
  mds_fs_object_lock(dir);
  int rc = rm_mgr_unlink(v->rm, dir->fd, name, &pending);
  if (rc == 0) {
    mds_jrec rec;
    if (!replay_lsn && mds_jrec_build_remove(&rec, &kCreds, &dir->fh, name) < 0) die(10, "record");
    mds_journal_change c = mds_test_change_of(dir, &rec, 0, replay_lsn);
    rc = mds_journal_commit_change(v, &c);
  }
  mds_fs_object_unlock(dir);
  rm_mgr_finish_unlink(v->rm, &pending);
  return rc;
}

// The redo of a record. A CREATE whose entry has left the pool reached
// the tree before (-ENOENT); a REMOVE of a name that is gone too.
int redo_synth(mds_fs_object *dir, const mds_jrec_view &view, uint64_t lsn) {
  if (view.type != MDS_JREC_CREATE) return do_remove(dir, view.name, lsn);
  ca_entry *e = nullptr;
  int rc = ca_pool_recover(g_child->v.file_pool, view.ino, &e);
  return rc < 0 ? rc : do_create(dir, view.name, e, lsn);
}

int replay_synth(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v) {
  return mds_test_replay_synth(rec, len, lsn, v, redo_synth);
}

const mds_replay_ops kSynthOps = {replay_synth, replay_synth, nullptr, nullptr};

int open_at(int dirfd, const char *rel) {
  int fd = -1;
  if (tuvo_mkpath_at(dirfd, rel, 0755, true) < 0 || tuvo_open_at(dirfd, rel, O_RDONLY | O_DIRECTORY, &fd) < 0)
    die(2, rel);
  return fd;
}

uint64_t env_u64(const char *name) {
  const char *s = getenv(name);
  if (!s) die(2, name);
  return strtoull(s, nullptr, 0);
}

void noop_relocated(void *, uint64_t) {}

// The data side: epoch, vDisk manager, client; the vDisks placed on the
// stand-in data server.
void start_data_side(child *c, qov_process *p, tuvo_tpool *aux) {
  for (uint32_t i = 0; i < kVdisks; i++) c->list.ids.push_back(0x1000 + i);
  mds_epoch *epoch = nullptr;
  uint32_t e;
  if (mds_epoch_storage_open(c->state, "mds_epoch", &epoch) < 0 || mds_epoch_start_new(epoch, &e) < 0)
    die(3, "epoch");
  vdisk_mgr *mgr = nullptr;
  ds_client_factory *factory = nullptr;
  ds_client *client = nullptr;
  if (vdisk_mgr_create(&c->list, c->state, aux, noop_relocated, nullptr, &mgr) < 0 ||
      ds_client_factory_create(p, DS_CONNS_PER_ADDRESS, &factory) < 0 ||
      ds_client_factory_create_client(factory, mgr, 0x5eed, epoch, &client) < 0)
    die(3, "data side");
  vdisk_mgr_activate(mgr, client);
  vdisk_mgr_start_remount_all(mgr);
  tuvo_ds_list l;
  l.entries.push_back({env_u64("MJC_DS_HOST"), uint32_t(env_u64("MJC_DS_IP")), uint16_t(env_u64("MJC_DS_PORT")), {}});
  vdisk_mgr_start_migration(mgr, &l);
  vdisk_mgr_wait_for_completion(mgr);
  if (!vdisk_mgr_get_map(mgr)) die(3, "placement");
  c->v.vdisks = &c->list;
  c->v.loop = p;
  c->v.ds_client = client;
  c->v.vdisk_mgr = mgr;
}

bool queue_empty(int qfd) {
  int fd = openat(qfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fdopendir(fd);
  bool empty = true;
  while (dirent *de = readdir(d))
    if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) empty = false;
  closedir(d);
  return empty;
}

// Recovery as the volume's runs it: the queue, the replay, the journal
// reopened, the pool cleared and started, the checkpointer.
void recover(child *c) {
  tuvo_volume *v = &c->v;
  mds_set_crit_error_mode(MDS_CRIT_RETURN);
  if (rm_mgr_create(c->remove, v, &v->rm) < 0 || rm_mgr_recover(v->rm) < 0) die(4, "remove manager");
  ca_pool_entry_type *t;
  ca_pool_config cfg = {kPoolSize, kVolumeId};
  if (ca_pool_create_file_entry_type(v->journal, v->vdisks, v->ds_client, CA_FILE_POOL_DS_RETRY_MS, kVolumeId, &t) <
          0 ||
      ca_pool_create(&cfg, t, c->pooldir, v->ca, v->rm, v->inode_usage, &v->file_pool) < 0)
    die(4, "pool");
  mds_journal_set_replay_ops(&kSynthOps);
  int rc = mds_journal_open(v->journal, c->jdir, MDS_JOURNAL_NAME, MDS_JOURNAL_READ);
  if (rc == 0) {
    rc = mds_journal_replay(v->journal, mds_journal_replay_record, v, nullptr);
    mds_journal_close(v->journal);
  } else if (rc == -ENOENT) {
    rc = 0;
  }
  report("R " + std::to_string(rc));
  bool reset = env_u64("MJC_RESET") != 0;
  if (reset && syncfs(v->tree_fd) != 0) die(4, "syncfs");  // the replayed changes, before their records go
  if (mds_journal_open(v->journal, c->jdir, MDS_JOURNAL_NAME, reset ? MDS_JOURNAL_RECREATE : MDS_JOURNAL_OPEN_OR_CREATE) <
      0)
    die(4, "journal open");
  mds_set_crit_error_mode(MDS_CRIT_FATAL);
  if (ca_pool_clear(v->file_pool) < 0) die(4, "pool clear");
  ca_pool_start(v->file_pool);
  mds_journal_start_checkpointer(v->journal, v->cache);
  for (;;) {
    ca_pool_stats s;
    ca_pool_get_stats(v->file_pool, &s);
    if (s.ready == kPoolSize && s.workers == 0 && queue_empty(rm_mgr_queue_dir(v->rm))) break;
    usleep(10000);
  }
  report("Q");
}

void workload(child *c, int k) {
  std::mt19937 rnd(k * 7919 + getpid());
  std::vector<std::pair<int, std::string>> mine;  // answered CREATEs not yet removed
  for (int n = 0;; n++) {
    if (!mine.empty() && rnd() % 3 == 0) {
      size_t i = rnd() % mine.size();
      auto [d, name] = mine[i];
      mine.erase(mine.begin() + long(i));
      report("S R " + std::to_string(d) + " " + name);
      int rc = do_remove(c->dirs[d], name.c_str(), 0);
      if (rc < 0) die(6, ("remove: " + std::to_string(rc)).c_str());
      report("A R " + std::to_string(d) + " " + name);
      continue;
    }
    int d = int(rnd() % kDirs);
    std::string name = "r" + c->run + "_t" + std::to_string(k) + "_" + std::to_string(n);
    ca_entry *e = nullptr;
    if (ca_pool_reserve(c->v.file_pool, 60000, nullptr, &e) < 0) die(5, "reserve");
    report("S C " + std::to_string(d) + " " + name);
    int rc = do_create(c->dirs[d], name.c_str(), e, 0);
    if (rc < 0) die(6, ("create: " + std::to_string(rc)).c_str());
    report("A C " + std::to_string(d) + " " + name);
    mine.emplace_back(d, name);
  }
}

[[noreturn]] void child_main() {
  auto *c = new child;
  g_child = c;
  c->run = getenv("MJC_ROUND");
  qov_auth_set_key_file(getenv("MJC_KEY"));
  if (tuvo_load_cluster_version(getenv("MJC_CLUSTER_VERSION")) < 0) die(2, "cluster version");
  qov_process *p = nullptr;
  if (qov_process_alloc_(&p) < 0 || qov_process_start(p, "jcrash-loop") < 0) die(2, "loop");
  int base = open(getenv("MJC_BASE"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int jbase = open(getenv("MJC_JBASE"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0 || jbase < 0) die(2, "bases");
  tuvo_volume *v = &c->v;
  v->id = kVolumeId;
  v->name = const_cast<char *>("vol");
  v->tmp_fd = -1;
  v->tree_fd = open_at(base, "t");
  c->state = open_at(base, "mds/state");
  c->remove = open_at(base, "mds/journals/remove");
  c->pooldir = open_at(base, CA_FILE_POOL_DIR);
  c->jdir = open_at(jbase, "j");
  struct stat st;
  if (fstat(v->tree_fd, &st) != 0) die(2, "tree");
  v->tree_dev = st.st_dev;
  v->tree_ino = st.st_ino;
  mds_cache_limits limits = {0, 0};
  v->cache = mds_cache_create(&limits);
  if (tuvo_tpool_create("mds-aux", 2, &v->aux) < 0 || tuvo_tpool_create("mds-ca", 4, &v->ca) < 0) die(2, "pools");
  if (inode_usage_mon_create(v->tree_fd, &v->inode_usage) < 0) die(2, "inode usage");
  mds_journal_config jcfg = {env_u64("MJC_JSIZE"), uint32_t(env_u64("MJC_INTERVAL")), c->state};
  if (mds_journal_create_instance(&jcfg, &v->journal) < 0) die(2, "journal");
  start_data_side(c, p, v->aux);
  recover(c);
  char go[8];
  if (read(0, go, sizeof go) <= 0) _exit(0);
  for (int d = 0; d < kDirs; d++) {
    std::string name = "d" + std::to_string(d);
    if (lookup_at(v, v->tree_fd, name.c_str(), &c->dirs[d]) < 0) die(2, "directory");
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; k++) threads.emplace_back(workload, c, k);
  for (auto &t : threads) t.join();
  _exit(0);
}

// The child is this binary run again with MJC_CHILD set: it becomes the
// child before any test runs, in the harness's namespaces.
class child_environment : public testing::Environment {
 public:
  void SetUp() override {
    if (getenv("MJC_CHILD")) child_main();
  }
};
[[maybe_unused]] testing::Environment *const g_child_env = testing::AddGlobalTestEnvironment(new child_environment);

}  // namespace

// ---- The harness ----------------------------------------------------------------------------

#include "mds/testing/mds_ds_env.h"
#include "mds/testing/mds_test_env.h"

[[maybe_unused]] static const int g_namespaces = getenv("MJC_CHILD") ? 0 : mds_test_enter_namespaces(CLONE_NEWNET);

namespace {

enum class state { unknown, present, absent };

struct name_model {
  int dir = 0;
  bool create_answered = false;
  bool remove_sent = false, remove_answered = false;
  state seen = state::unknown;  // at an earlier check
};

int env_int(const char *name, int def) {
  const char *s = getenv(name);
  return s && atoi(s) > 0 ? atoi(s) : def;
}

class JournalCrashTest : public MdsDsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    MdsDsTest::SetUp();
    ASSERT_TRUE(meta_.mounted());
    ASSERT_TRUE(jfs_.mounted());
    AddFake();
    std::string t = meta_.mnt() + "/t";
    ASSERT_EQ(mkdir(t.c_str(), 0777), 0);
    for (int d = 0; d < kDirs; d++) ASSERT_EQ(mkdir((t + "/d" + std::to_string(d)).c_str(), 0777), 0);
    sync();
    version_ = dir_.path("cluster_version");
    int fd = open(version_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_EQ(write(fd, "2\n", 2), 2);
    close(fd);
  }

  // Starts the child of round `r`; its pid, the report pipe and its input.
  pid_t Spawn(int r, bool reset, uint64_t jsize, uint32_t interval) {
    tuvo_rpc_addr a = fake_ds_addr(fakes_[0]);
    std::vector<std::string> env = {"MJC_CHILD=1",
                                    "MJC_ROUND=" + std::to_string(r),
                                    "MJC_KEY=" + key_,
                                    "MJC_CLUSTER_VERSION=" + version_,
                                    "MJC_BASE=" + meta_.mnt(),
                                    "MJC_JBASE=" + jfs_.mnt(),
                                    "MJC_DS_HOST=" + std::to_string(a.host_id),
                                    "MJC_DS_IP=" + std::to_string(a.ip),
                                    "MJC_DS_PORT=" + std::to_string(a.port),
                                    "MJC_JSIZE=" + std::to_string(jsize),
                                    "MJC_INTERVAL=" + std::to_string(interval),
                                    "MJC_RESET=" + std::string(reset ? "1" : "0")};
    for (const char *keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (getenv(keep)) env.push_back(std::string(keep) + "=" + getenv(keep));
    std::vector<char *> envp;
    for (auto &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    int rep[2], in[2];
    if (pipe2(rep, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (dup2(rep[1], kReportFd) < 0 || dup2(in[0], 0) < 0) _exit(127);
      execve(self, argv, envp.data());
      _exit(127);
    }
    close(rep[1]);
    close(in[0]);
    reports_ = fdopen(rep[0], "r");
    input_ = in[1];
    return pid;
  }

  // The next report line; "" at the end of the pipe.
  std::string Next() {
    char buf[256];
    if (!fgets(buf, sizeof buf, reports_)) return "";
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

  // Takes one change report into the model.
  void Take(const std::string &line) {
    std::istringstream in(line);
    std::string what, op, name;
    int d = 0;
    in >> what >> op >> d >> name;
    ASSERT_TRUE(what == "S" || what == "A") << line;
    name_model &m = model_[name];
    m.dir = d;
    if (op == "C" && what == "A") m.create_answered = true;
    if (op == "R") (what == "S" ? m.remove_sent : m.remove_answered) = true;
  }

  // The regular files of a directory: name -> inode, with one link each.
  std::map<std::string, uint64_t> Files(const std::string &path) {
    std::map<std::string, uint64_t> r;
    DIR *d = opendir(path.c_str());
    EXPECT_TRUE(d) << path;
    if (!d) return r;
    while (dirent *de = readdir(d)) {
      if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
      struct stat st;
      EXPECT_EQ(fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path << "/" << de->d_name;
      EXPECT_EQ(st.st_nlink, 1u) << path << "/" << de->d_name;
      r[de->d_name] = st.st_ino;
    }
    closedir(d);
    return r;
  }

  void Check(int round) {
    SCOPED_TRACE("check before round " + std::to_string(round));
    std::string t = meta_.mnt() + "/t/d";
    std::map<std::string, int> where;
    std::set<uint64_t> tree_inos;
    for (int d = 0; d < kDirs; d++)
      for (auto &[name, ino] : Files(t + std::to_string(d))) {
        where[name] = d;
        EXPECT_TRUE(tree_inos.insert(ino).second) << "inode " << ino << " under two names";
      }
    for (auto &[name, m] : model_) {
      auto it = where.find(name);
      bool present = it != where.end();
      if (present) {
        EXPECT_EQ(it->second, m.dir) << name;
      }
      if (m.remove_answered) {
        EXPECT_FALSE(present) << name << ": answered REMOVE undone";
      } else if (m.create_answered && !m.remove_sent) {
        EXPECT_TRUE(present) << name << ": answered CREATE lost";
      }
      if (m.seen != state::unknown) {
        EXPECT_EQ(m.seen == state::present, present) << name << ": changed later";
      }
      m.seen = present ? state::present : state::absent;
    }
    for (auto &[name, d] : where) EXPECT_TRUE(model_.count(name)) << name << ": never created";
    EXPECT_TRUE(Files(meta_.mnt() + "/mds/journals/remove/q").empty()) << "the remove queue drained";
    std::set<uint64_t> pool_inos;
    for (auto &[name, ino] : Files(meta_.mnt() + "/" + CA_FILE_POOL_DIR + "/pool")) pool_inos.insert(ino);
    std::set<uint64_t> want = tree_inos;
    want.insert(pool_inos.begin(), pool_inos.end());
    EXPECT_EQ(want.size(), tree_inos.size() + pool_inos.size());
    std::set<uint64_t> data;
    fake_ds_with(fakes_[0], [&](fake_ds_model &fm) {
      for (uint32_t i = 0; i < kVdisks; i++)
        for (auto &[id, f] : fm.vdisk(0x1000 + i).files) {
          EXPECT_TRUE(data.insert(id).second) << "data file " << id << " on two vDisks";
          EXPECT_EQ(f.nlink, 1u) << "data file " << id;
        }
    });
    EXPECT_EQ(data, want) << "data files for exactly the files of the tree and the pool";
  }

  MdsExt4Image meta_{256ull << 20, {"-I", "512"}};
  MdsExt4Image jfs_{64ull << 20};
  std::string version_;
  std::map<std::string, name_model> model_;
  FILE *reports_ = nullptr;
  int input_ = -1;
};

TEST_F(JournalCrashTest, NothingLost) {
  const int rounds = env_int("MDS_JOURNAL_CRASH_ROUNDS", 4);
  std::mt19937 rnd(env_int("MDS_JOURNAL_CRASH_SEED", 5));
  for (int r = 0; r <= rounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    bool filling = r % 4 == 2, reset = r % 4 == 3, power_loss = r % 2 == 1;
    pid_t pid = Spawn(r, reset, filling ? 64 << 10 : 1 << 20, filling || reset ? 3600000 : 50);
    ASSERT_GT(pid, 0);
    std::string l = Next();
    EXPECT_EQ(l, "R 0") << "the replay";
    if (l.rfind("R ", 0) == 0) l = Next();
    EXPECT_EQ(l, "Q");
    if (l == "Q") Check(r);
    bool last = r == rounds || HasFailure();
    if (!last) {
      ASSERT_EQ(write(input_, "go\n", 3), 3);
      int want = reset ? 5 + int(rnd() % 20) : 50 + int(rnd() % 400);
      for (int answered = 0; answered < want;) {
        l = Next();
        if (l.empty()) break;
        Take(l);
        if (l[0] == 'A') answered++;
      }
      if (power_loss) {
        EXPECT_EQ(meta_.shutdown_no_log_flush(), 0);
        EXPECT_EQ(jfs_.shutdown_no_log_flush(), 0);
      }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (!(l = Next()).empty()) Take(l);
    fclose(reports_);
    close(input_);
    if (power_loss && !last) {
      meta_.umount_image();
      jfs_.umount_image();
      ASSERT_TRUE(meta_.mount_image());
      ASSERT_TRUE(jfs_.mount_image());
    }
    if (last) break;
  }
}

}  // namespace
