// Crash harness: a child process runs random inserts, value changes and
// deletes on a store, one committed transaction at a time, reporting each
// over a pipe, and stops at a random point: killed with SIGKILL on real
// files (the kernel keeps every write), or, on the in-memory files
// (testing/stor_test_util.h), by a simulated power loss that keeps only
// what was synced plus a random part of the later writes, saved back into
// the directory. A second child then reopens the store on the real files,
// runs the integrity checker (node checksums, key order, levels, allocator
// bitmap equal to the reachable nodes) and compares every key with the
// reported history. The parent never runs an event loop, so forking is
// safe. STOR_CRASH_ITERS sets the number of rounds of each form (a short
// run by default; hundreds for a soak).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "qov_stor_bts.h"
#include "qov_test_tmpdir.h"
#include "testing/btree_test_util.h"
#include "testing/stor_test_util.h"
#include "testing/store_test_util.h"
namespace {

qov_btree_descr Descr() {
  qov_btree_descr d{0, 12, 40, 48, 0, 0, 1, 4, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
  qov_btree_init_descr(&d);
  return d;
}

// Runs fn in a fiber of a fresh event-loop process; returns its result.
int WithLoop(const std::function<int(qov_process *)> &fn) {
  qov_process *p = nullptr;
  if (qov_process_alloc_(&p) < 0) return 100;
  qov_process_set_file_jobs(p, 4);
  if (qov_process_start(p, "crash-evloop") < 0) return 101;
  std::function<int()> body = [&] { return fn(p); };
  int rc = 102;
  if (qov_move_to_coroutine(p) == 0) {
    qov_co *co = nullptr;
    int r = qov_co_create(
        p, [](void *a) { return (*static_cast<std::function<int()> *>(a))(); }, &body, nullptr, &co);
    rc = r < 0 ? 103 : qov_co_join(co);
    qov_move_from_coroutine();
  }
  qov_process_free(p);
  return rc;
}

struct Paths {
  std::string dir, legacy, index, prefix;
};

int OpenStore(qov_stor_bts *s, const Paths &ps, const qov_stor_files *files, qov_process *p, bool create) {
  qov_stor_clnt c;
  qov_stor_clnt_init(&c, nullptr, nullptr);
  qov_btree_descr d = Descr();
  int rc = qov_stor_bts_open_files(s, files, ps.legacy.c_str(), ps.prefix.c_str(), ps.index.c_str(), nullptr, &d, 1,
                                   nullptr, &c, p, nullptr, create ? QOV_STOR_BTS_CREATE : 0);
  qov_stor_clnt_fini(&c);
  return rc;
}


std::string Key(uint32_t k) { return "key-" + std::to_string(k) + std::string(k % 23, 'x'); }
std::string Value(uint32_t k, uint32_t gen) {
  std::string v = std::to_string(k) + ":" + std::to_string(gen) + ":";
  v.resize(v.size() + (k * 7 + gen) % 200, char('a' + gen % 26));
  return v;
}

// The writer's end of the pipe. Reports go out from the writer's fiber;
// the syncs that make a commit durable run where the in-memory files are
// called (the loop for commits, the log's thread for its control block),
// and a commit's completion reaches the fiber only after its sync
// returned. The simulated crash takes `mu` for good before it takes the
// image, so no commit is reported after the image, and every commit
// reported before it was durable in it, whichever thread reports.
struct Reporter {
  int fd;
  std::mutex mu;
  bool Send(const char *line, size_t n) {
    std::lock_guard<std::mutex> g(mu);
    return write(fd, line, n) == ssize_t(n);
  }
};

// Writer: forever, one operation per transaction; "B op key gen\n" before,
// "C\n" once durable. Never returns.
[[noreturn]] void Writer(const Paths &ps, const qov_stor_files *files, Reporter *rep, uint32_t seed, bool create) {
  int rc = WithLoop([&](qov_process *p) {
    qov_stor_bts s;
    if (OpenStore(&s, ps, files, p, create) < 0) return 2;
    ClntWaiter w;
    if (w.Wait(qov_stor_bts_wait_ready(&s, &w.cl)) != 0) return 3;
    std::mt19937 rng(seed);
    qov_stor_clnt c;
    qov_stor_clnt_init(&c, nullptr, nullptr);
    for (uint32_t gen = seed * 100000;; gen++) {
      uint32_t k = rng() % 3000;
      std::string key = Key(k), val = Value(k, gen);
      char line[64];
      auto *v = static_cast<uint8_t *>(qov_btree_lookup_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size())));
      char op;
      if (!v) {
        op = 'I';
        v = static_cast<uint8_t *>(
            qov_btree_insert_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size()), uint32_t(val.size())));
      } else if (rng() % 3) {
        op = 'U';
        int32_t delta = int32_t(val.size()) - int32_t(v[0] | v[1] << 8);
        v = static_cast<uint8_t *>(qov_btree_modify_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size()), delta));
      } else {
        op = 'D';
        if (qov_btree_delete_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size())) != 0) return 4;
      }
      if (op != 'D') {
        if (!v) return 5;
        memcpy(v + 2, val.data(), val.size());
      }
      int n = snprintf(line, sizeof line, "B %c %u %u\n", op, k, gen);
      if (!rep->Send(line, size_t(n))) return 6;
      qov_stor_clnt_data_dirty(&w.cl, c.dirty_sn);
      qov_stor_clnt_release_blks(&c);
      qov_stor_clnt_data_ignore_dirty(&c);
      if (w.Wait(qov_stor_blk_cache_commit(&s.cache, &w.cl)) != 0) return 7;
      qov_stor_clnt_data_ignore_dirty(&w.cl);  // committed: clean for the next transaction
      if (!rep->Send("C\n", 2)) return 8;
      if (gen % 37 == 0) qov_stor_blk_cache_chkpoint(&s.cache);
    }
  });
  _exit(rc);
}

constexpr int kCrashed = 42;  // the writer's exit status after a simulated crash

// The writer on in-memory files loaded from the directory. The first file
// operation on the loop (never the log's checkpoint thread) once
// `crash_at` operations have started takes the crash image with
// `crash_seed`, reports "X op path" and saves the image into the directory.
[[noreturn]] void CrashingWriter(const Paths &ps, Reporter *rep, uint32_t seed, bool create, uint64_t crash_at,
                                 uint32_t crash_seed) {
  auto *fs = new MemFs;  // lives until _exit
  if (fs->LoadDir(ps.dir) < 0) _exit(10);
  std::atomic<uint64_t> ops{0};
  fs->before_op = [&](const char *op, const std::string &path, uint64_t) {
    if (++ops < crash_at) return;
    qov_process *p = qov_current_process();
    if (!qov_in_coroutine() && !(p && qov_process_on_loop_thread(p))) return;
    rep->mu.lock();  // held until _exit
    std::string line = std::string("X ") + op + " " + path.substr(path.rfind('/') + 1) + "\n";
    if (write(rep->fd, line.data(), line.size()) < 0) _exit(12);
    _exit(fs->Crash(crash_seed)->SaveDir(ps.dir) < 0 ? 11 : kCrashed);
  };
  Writer(ps, fs->files(), rep, seed, create);
}

// Checker: the store opens, the tree and allocator are sound, and every
// key holds what the history says, except keys whose last operation was
// never confirmed (it may or may not have happened).
int Check(const Paths &ps, const std::map<uint32_t, uint32_t> &model, const std::set<uint32_t> &unknown) {
  return WithLoop([&](qov_process *p) {
    qov_stor_bts s;
    if (OpenStore(&s, ps, qov_stor_files_local(), p, false) < 0) return 20;
    qov_stor_clnt c;
    qov_stor_clnt_init(&c, nullptr, nullptr);
    auto image_of = [&](uint64_t id) {
      qov_stor_blk *b = qov_stor_clnt_get_blk(&c, &s.ialloc.ops, id, s.blk_size, QOV_STOR_GET_READ);
      return b ? b->image : nullptr;
    };
    BtreeCheck chk = CheckBtree(&s.trees[0], image_of, s.trees[0].root->id);
    int rc = 0;
    if (!chk.error.empty()) {
      fprintf(stderr, "checker: %s\n", chk.error.c_str());
      rc = 21;
    }
    std::set<uint64_t> used;
    int is_region;
    for (uint64_t id = qov_stor_blk_allocator_next_used(&s.ialloc, QOV_STOR_BLK_NONE, &is_region);
         id != QOV_STOR_BLK_NONE; id = qov_stor_blk_allocator_next_used(&s.ialloc, id, &is_region))
      if (!is_region) used.insert(id);
    if (!rc && used != chk.nodes) {
      fprintf(stderr, "checker: %zu units in use, %zu nodes\n", used.size(), chk.nodes.size());
      rc = 22;
    }
    std::set<std::string> skip;
    for (uint32_t k : unknown) skip.insert(Key(k));
    std::map<std::string, std::string> want, got;
    for (auto &[k, g] : model)
      if (!skip.count(Key(k))) want[Key(k)] = Value(k, g);
    for (auto &[k, v] : chk.items)
      if (!skip.count(k)) got[k] = v;
    if (!rc && got != want) {
      fprintf(stderr, "checker: %zu keys, %zu expected\n", got.size(), want.size());
      // Values start "key:generation:".
      auto head = [](const std::map<std::string, std::string> &m, const std::string &k) {
        auto i = m.find(k);
        return i == m.end() ? std::string("(none)") : i->second.substr(0, i->second.find(':', i->second.find(':') + 1));
      };
      std::set<std::string> keys;
      for (auto *m : {&want, &got})
        for (auto &kv : *m) keys.insert(kv.first);
      for (auto &k : keys)
        if (head(want, k) != head(got, k) || (want.count(k) && got[k] != want[k])) {
          fprintf(stderr, "checker: first difference at %s: want %s, got %s\n", k.c_str(), head(want, k).c_str(),
                  head(got, k).c_str());
          break;
        }
      rc = 23;
    }
    qov_stor_clnt_release_blks(&c);
    qov_stor_clnt_fini(&c);
    ClntWaiter w;
    if (w.Wait(qov_stor_bts_wait_ready(&s, &w.cl)) != 0 && !rc) rc = 24;
    while (qov_stor_bts_stop(&s) != 0) qov_co_yield();
    qov_stor_bts_close(&s);
    return rc;
  });
}

// The parent's view of the history: the committed value of every key, and
// the keys whose last operation was begun but never confirmed (it may or
// may not have happened).
struct History {
  std::map<uint32_t, uint32_t> model;  // key -> generation of its value
  std::set<uint32_t> unknown;
  int amb_key = -1;
  char amb_op = 0;
  uint32_t amb_gen = 0;
  std::string crash_point;  // "op file" of a simulated crash

  // One report line; true when it confirmed a commit.
  bool Feed(const std::string &line) {
    unsigned k, g;
    char op;
    if (line[0] == 'X') {
      crash_point = line.substr(2);
    } else if (line[0] == 'B') {
      EXPECT_EQ(sscanf(line.c_str(), "B %c %u %u", &op, &k, &g), 3) << line;
      amb_key = int(k), amb_op = op, amb_gen = g;
    } else if (line == "C" && amb_key >= 0) {
      unknown.erase(uint32_t(amb_key));
      if (amb_op == 'D')
        model.erase(uint32_t(amb_key));
      else
        model[uint32_t(amb_key)] = amb_gen;
      amb_key = -1;
      return true;
    } else {
      ADD_FAILURE() << "bad report: " << line;
    }
    return false;
  }
  void EndRound() {
    if (amb_key >= 0) unknown.insert(uint32_t(amb_key));
    amb_key = -1;
  }
};

// Reads reports until the writer's end closes; after `stop_after` commits
// (> 0) kills the writer with SIGKILL. What it reported before it died
// still counts: its next transaction may have begun, even committed.
// Returns the commits.
int ReadReports(int fd, History *h, pid_t pid, int stop_after) {
  std::string buf;
  char chunk[256];
  int commits = 0;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return commits;  // the writer ended
    buf.append(chunk, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (h->Feed(line) && ++commits == stop_after) kill(pid, SIGKILL);
    }
  }
}

bool IsLink(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Removes every file and link of `dir`. 0 or -errno.
int RemoveFiles(const std::string &dir) {
  return ForEachDirEntry(
      dir, [](const std::string &path, const struct stat &) { return unlink(path.c_str()) < 0 ? -errno : 0; });
}

enum class Stop { kSigkill, kPowerLoss };

// Runs the rounds of one form; see the header comment.
void RunRounds(Stop how) {
  QovTmpDir dir;
  Paths ps{dir.path(""), dir.path("ls_btstor.data"), dir.path("ls_btstor.index"), dir.path("ls_btstor")};
  while (ps.dir.size() > 1 && ps.dir.back() == '/') ps.dir.pop_back();
  const char *env = getenv("STOR_CRASH_ITERS");
  int iters = env ? atoi(env) : 4;
  std::mt19937 rng(how == Stop::kSigkill ? 1234 : 4321);
  History h;
  int total = 0, unfinished = 0;
  std::map<std::string, int> points;
  for (int it = 0; it < iters; it++) {
    SCOPED_TRACE("round " + std::to_string(it));
    // Now and then a power loss hits a store being made: start over.
    if (how == Stop::kPowerLoss && it > 0 && rng() % 8 == 0) {
      ASSERT_EQ(RemoveFiles(ps.dir), 0);
    }
    // No link: the store never completed (S1 of the store) and is created
    // anew, empty.
    bool create = !IsLink(ps.legacy);
    if (create) h = History{};
    int kill_after = 20 + int(rng() % 300);
    // One round in four crashes within the first operations: the open,
    // the replay, the start-up commit.
    uint64_t crash_at = 1 + rng() % (rng() % 4 == 0 ? 60 : 1500);
    uint32_t crash_seed = uint32_t(rng());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Reporter rep{fds[1], {}};
      if (how == Stop::kSigkill) Writer(ps, qov_stor_files_local(), &rep, uint32_t(it + 1), create);
      CrashingWriter(ps, &rep, uint32_t(it + 1), create, crash_at, crash_seed);
    }
    close(fds[1]);
    h.crash_point.clear();
    int commits = ReadReports(fds[0], &h, pid, how == Stop::kSigkill ? kill_after : 0);
    close(fds[0]);
    h.EndRound();
    total += commits;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (how == Stop::kSigkill) {
      // Our kill, not an abort of the writer after fewer commits.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && commits >= kill_after)
          << "writer ended with status " << status << " after " << commits << " commits";
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCrashed)
          << "writer ended with status " << status << " after " << commits << " commits";
      points[h.crash_point]++;
    }
    if (!IsLink(ps.legacy)) {
      // Crashed before the start-up commit was durable: nothing was confirmed.
      ASSERT_EQ(commits, 0);
      unfinished++;
      continue;
    }
    pid_t cp = fork();
    ASSERT_GE(cp, 0);
    if (cp == 0) _exit(Check(ps, h.model, h.unknown));
    ASSERT_EQ(waitpid(cp, &status, 0), cp);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "checker failed after " << commits << " commits"
                                      << (h.crash_point.empty() ? "" : ", crash at " + h.crash_point);
  }
  printf("%d rounds, %d commits, %d before the store was complete\n", iters, total, unfinished);
  for (auto &[point, n] : points) printf("  crash at %-28s %d\n", point.c_str(), n);
}

TEST(StoreCrash, KilledWriterLosesNothingCommitted) { RunRounds(Stop::kSigkill); }

TEST(StoreCrash, PowerLossLosesNothingCommitted) { RunRounds(Stop::kPowerLoss); }

}  // namespace
