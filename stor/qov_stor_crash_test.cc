// Crash harness: a child process runs random inserts, value changes and
// deletes on a store, one committed transaction at a time, reporting each
// over a pipe, and stops at a random point: killed with SIGKILL on real
// files (the kernel keeps every write), or, on the in-memory files
// (testing/stor_test_util.h), by a simulated power loss that keeps only
// what was synced plus a random part of the later writes, saved back into
// the directory. A second child then reopens the store on the real files,
// runs the integrity checker (node checksums, key order, levels, allocator
// bitmap equal to the reachable nodes, data references) and compares every
// key with the reported history. The parent never runs an event loop, so
// forking is safe. STOR_CRASH_ITERS sets the number of rounds of each form
// (a short run by default; hundreds for a soak).
//
// The store has the lock server's two data pools (8 KiB and 16 KiB units).
// Most values of a third of the keys are payloads (200 bytes to a full
// 16 KiB unit) kept the way the lock server keeps large data: the B-tree value is the u64 data reference, the data block
// holds a u32 length and the payload. A changed payload is rewritten in
// its block when it fits, or moved to a new block with the old one
// released, at random; a delete releases the block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "stor/qov_stor_bts.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "stor/testing/btree_test_util.h"
#include "stor/testing/stor_test_util.h"
#include "stor/qov_stor_clnt_waiter.h"
#include "stor/qov_stor_data.h"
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
  qov_stor_data_descr data = qov_stor_data_ls_descr();
  int rc = qov_stor_bts_open_files(s, files, ps.legacy.c_str(), ps.prefix.c_str(), ps.index.c_str(), nullptr, &d, 1,
                                   &data, &c, p, nullptr, create ? QOV_STOR_BTS_CREATE : 0);
  qov_stor_clnt_fini(&c);
  return rc;
}


std::string Key(uint32_t k) { return "key-" + std::to_string(k) + std::string(k % 23, 'x'); }

constexpr uint32_t kPayloadHdr = 4;  // u32 payload length at the start of a data block

// Whether generation `gen` of key k is a payload in a data block: mostly
// for a third of the keys, so payloads are changed as well as added and
// dropped.
bool InBlock(uint32_t k, uint32_t gen) { return (k % 3 == 0) != (gen % 7 == 0); }

// "key:generation:" and filler: up to 200 bytes inline; a payload of 200
// bytes up to a full 16 KiB unit, so both pools serve, and the filler
// changes every 512 bytes so a torn or stale block shows.
std::string Value(uint32_t k, uint32_t gen) {
  std::string v = std::to_string(k) + ":" + std::to_string(gen) + ":";
  size_t n = InBlock(k, gen) ? 200 + (k * 7919u + gen * 104729u) % (16384 - kPayloadHdr - 200 - v.size() + 1)
                             : (k * 7 + gen) % 200;
  for (size_t i = 0; i < n; i++) v.push_back(char('a' + (gen + i / 512) % 26));
  return v;
}

// A B-tree value that is a data reference: 8 bytes with bit 63 set (an
// inline value is text).
bool IsRef(const void *val, size_t len) { return len == 8 && static_cast<const uint8_t *>(val)[7] & 0x80; }
uint64_t RefOf(const void *val) {
  uint64_t ref;
  memcpy(&ref, val, 8);
  return ref;
}
// Block size of a reference: its pool's unit.
uint32_t BlkSize(const qov_stor_data_allocator *a, uint64_t ref) { return a->pools[qov_stor_blk_id_pool(ref)]->unit; }

// Stores the payload `val` the lock server's way and returns its reference
// (`old`: the key's current one, or NONE): rewritten in the old block
// when it fits and `in_place`, else in a new block, the old one released
// before or after the allocation (`release_first`); *rewritten tells which.
// NONE when a block read failed.
uint64_t PutPayload(qov_stor_bts *s, qov_stor_clnt *c, uint64_t old, const std::string &val, bool in_place,
                    bool release_first, bool *rewritten) {
  uint32_t want = uint32_t(kPayloadHdr + val.size());
  qov_stor_blk *b = nullptr;
  *rewritten = old != QOV_STOR_BLK_NONE && in_place && want <= BlkSize(&s->data, old);
  if (*rewritten) {
    b = qov_stor_data_lookup(&s->data, c, old, BlkSize(&s->data, old));
    if (!b) return QOV_STOR_BLK_NONE;
  } else {
    if (old != QOV_STOR_BLK_NONE && release_first) qov_stor_data_release(&s->data, c, old);
    int pool = qov_stor_pool_index_for_size(&s->data, want, -1);
    b = qov_stor_data_alloc(&s->data, c, want, s->data.pools[pool]->unit, -1);
    if (old != QOV_STOR_BLK_NONE && !release_first) qov_stor_data_release(&s->data, c, old);
  }
  qov_stor_data_dirty(&s->data, c, b);  // before the image changes: a checkpoint may be writing it
  uint32_t n = uint32_t(val.size());
  memcpy(b->image, &n, kPayloadHdr);
  memcpy(b->image + kPayloadHdr, val.data(), n);
  return b->id;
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

// Writer: forever, one operation per transaction; "B op key gen form\n"
// before, "C\n" once durable. Never returns.
[[noreturn]] void Writer(const Paths &ps, const qov_stor_files *files, Reporter *rep, uint32_t seed, bool create) {
  int rc = WithLoop([&](qov_process *p) {
    qov_stor_bts s;
    if (OpenStore(&s, ps, files, p, create) < 0) return 2;
    qov_stor_clnt_waiter w;
    if (w.wait(qov_stor_bts_wait_ready(&s, &w.cl)) != 0) return 3;
    std::mt19937 rng(seed);
    qov_stor_clnt c;
    qov_stor_clnt_init(&c, nullptr, nullptr);
    for (uint32_t gen = seed * 100000;; gen++) {
      uint32_t k = rng() % (rng() % 2 ? 3000 : 200);  // half the operations on a few hot keys
      std::string key = Key(k), val = Value(k, gen);
      char line[64];
      auto *v = static_cast<uint8_t *>(qov_btree_lookup_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size())));
      char op = !v ? 'I' : rng() % 3 ? 'U' : 'D';
      uint32_t old_len = v ? uint32_t(v[0] | v[1] << 8) : 0;
      uint64_t old = v && IsRef(v + 2, old_len) ? RefOf(v + 2) : QOV_STOR_BLK_NONE, ref = QOV_STOR_BLK_NONE;
      bool in_place = rng() % 2, release_first = rng() % 2;
      // The data blocks first, then the item that names them. `form` for
      // the report: "-" no data block, "a<pool>" a new block, "w<pool>"
      // rewritten in place, "m<pool>" moved to a new block, "r" released.
      char form[4] = "-";
      if (op != 'D' && InBlock(k, gen)) {
        bool rewritten;
        ref = PutPayload(&s, &c, old, val, in_place, release_first, &rewritten);
        if (ref == QOV_STOR_BLK_NONE) return 9;
        form[0] = rewritten ? 'w' : old == QOV_STOR_BLK_NONE ? 'a' : 'm';
        form[1] = char('0' + qov_stor_blk_id_pool(ref));
      } else if (old != QOV_STOR_BLK_NONE) {
        qov_stor_data_release(&s.data, &c, old);
        form[0] = 'r';
      }
      uint32_t vlen = ref != QOV_STOR_BLK_NONE ? 8 : uint32_t(val.size());
      if (op == 'I') {
        v = static_cast<uint8_t *>(qov_btree_insert_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size()), vlen));
      } else if (op == 'U') {
        int32_t delta = int32_t(vlen) - int32_t(old_len);
        v = static_cast<uint8_t *>(qov_btree_modify_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size()), delta));
      } else if (qov_btree_delete_vkey(&s.trees[0], &c, key.data(), uint32_t(key.size())) != 0) {
        return 4;
      }
      if (op != 'D') {
        if (!v) return 5;
        if (ref != QOV_STOR_BLK_NONE)
          memcpy(v + 2, &ref, 8);
        else
          memcpy(v + 2, val.data(), val.size());
      }
      int n = snprintf(line, sizeof line, "B %c %u %u %s\n", op, k, gen, form);
      if (!rep->Send(line, size_t(n))) return 6;
      qov_stor_clnt_data_dirty(&w.cl, c.dirty_sn);
      qov_stor_clnt_release_blks(&c);
      qov_stor_clnt_data_ignore_dirty(&c);
      if (w.wait(qov_stor_blk_cache_commit(&s.cache, &w.cl)) != 0) return 7;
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

// The units in use of `a`, its region blocks left out.
std::set<uint64_t> UnitsInUse(qov_stor_blk_allocator *a) {
  std::set<uint64_t> out;
  int is_region;
  for (uint64_t id = qov_stor_blk_allocator_next_used(a, QOV_STOR_BLK_NONE, &is_region); id != QOV_STOR_BLK_NONE;
       id = qov_stor_blk_allocator_next_used(a, id, &is_region))
    if (!is_region) out.insert(id);
  return out;
}

// Checker: the store opens, the tree and allocator are sound, every data
// reference is a unit in use of its pool named by one key only, the pools
// have no other unit in use, and every key holds what the history says
// (a payload as "@" and its bytes), except keys whose last operation was
// never confirmed (it may or may not have happened; their references are
// checked all the same).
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
    std::set<uint64_t> used = UnitsInUse(&s.ialloc);
    if (!rc && used != chk.nodes) {
      fprintf(stderr, "checker: %zu units in use, %zu nodes\n", used.size(), chk.nodes.size());
      rc = 22;
    }
    std::set<uint64_t> units, refs;  // in use in the pools; reachable
    for (uint32_t i = 0; i < s.data.npools; i++) units.merge(UnitsInUse(&s.data.pools[i]->alloc));
    std::set<std::string> skip;
    for (uint32_t k : unknown) skip.insert(Key(k));
    std::map<std::string, std::string> want, got;
    for (auto &[k, g] : model)
      if (!skip.count(Key(k))) want[Key(k)] = (InBlock(k, g) ? "@" : "") + Value(k, g);
    qov_stor_clnt dc;
    qov_stor_clnt_init(&dc, nullptr, nullptr);
    for (auto &[k, v] : chk.items) {
      std::string val = v;
      if (IsRef(v.data(), v.size())) {
        uint64_t ref = RefOf(v.data());
        const char *bad = !units.count(ref)         ? "is not a unit in use"
                          : !refs.insert(ref).second ? "is named by another key too"
                                                     : nullptr;
        qov_stor_blk *b = bad ? nullptr : qov_stor_data_lookup(&s.data, &dc, ref, BlkSize(&s.data, ref));
        uint32_t n = 0;
        if (b) memcpy(&n, b->image, kPayloadHdr);
        if (!bad && (!b || n > b->len - kPayloadHdr)) bad = "names an unreadable block";
        if (bad) {
          if (!rc) fprintf(stderr, "checker: %s: data reference %#llx %s\n", k.c_str(), (unsigned long long)ref, bad);
          rc = rc ? rc : 25;
        } else {
          val = "@" + std::string(reinterpret_cast<const char *>(b->image) + kPayloadHdr, n);
        }
        qov_stor_clnt_release_blks(&dc);
      }
      if (!skip.count(k)) got[k] = val;
    }
    qov_stor_clnt_fini(&dc);
    if (!rc && units != refs) {
      std::vector<uint64_t> leaked;
      std::set_difference(units.begin(), units.end(), refs.begin(), refs.end(), std::back_inserter(leaked));
      fprintf(stderr, "checker: %zu data units in use, %zu reachable; first unreachable %#llx\n", units.size(),
              refs.size(), leaked.empty() ? 0ull : (unsigned long long)leaked[0]);
      rc = 26;
    }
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
    qov_stor_clnt_waiter w;
    if (w.wait(qov_stor_bts_wait_ready(&s, &w.cl)) != 0 && !rc) rc = 24;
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
  std::string amb_form;
  std::map<std::string, int> forms;  // committed operations by data block form
  std::string crash_point;  // "op file" of a simulated crash

  // One report line; true when it confirmed a commit.
  bool Feed(const std::string &line) {
    unsigned k, g;
    char op;
    if (line[0] == 'X') {
      crash_point = line.substr(2);
    } else if (line[0] == 'B') {
      char form[4];
      EXPECT_EQ(sscanf(line.c_str(), "B %c %u %u %3s", &op, &k, &g, form), 4) << line;
      amb_key = int(k), amb_op = op, amb_gen = g, amb_form = form;
    } else if (line == "C" && amb_key >= 0) {
      unknown.erase(uint32_t(amb_key));
      if (amb_op == 'D')
        model.erase(uint32_t(amb_key));
      else
        model[uint32_t(amb_key)] = amb_gen;
      forms[amb_form]++;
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
  int total = 0, unfinished = 0, checked = 0;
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
    if (create) {  // a new history; the counts go on
      h.model.clear();
      h.unknown.clear();
    }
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
    checked++;
  }
  printf("%d rounds, %d checked, %d commits, %d before the store was complete\n", iters, checked, total,
         unfinished);
  // A round that ends before the store was complete has nothing to check;
  // a harness whose rounds mostly end there tests nothing.
  EXPECT_GE(2 * checked, iters) << "rounds that reached the checker";
  printf("  data blocks (a new, w rewritten, m moved, r released; pool):");
  for (auto &[form, n] : h.forms) printf(" %s %d", form.c_str(), n);
  printf("\n");
  for (auto &[point, n] : points) printf("  crash at %-28s %d\n", point.c_str(), n);
}

TEST(StoreCrash, KilledWriterLosesNothingCommitted) { RunRounds(Stop::kSigkill); }

TEST(StoreCrash, PowerLossLosesNothingCommitted) { RunRounds(Stop::kPowerLoss); }

}  // namespace
