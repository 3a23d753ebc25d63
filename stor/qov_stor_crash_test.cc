// Crash harness: a child process runs random inserts, value changes and
// deletes on a store, one committed transaction at a time, reporting each
// over a pipe, and is killed with SIGKILL after a random number of them.
// A second child then reopens the store, runs the integrity checker (node
// checksums, key order, levels, allocator bitmap equal to the reachable
// nodes) and compares every key with the reported history. The parent
// never runs an event loop, so forking is safe. STOR_CRASH_ITERS sets the
// number of rounds (a short run by default; hundreds for a soak).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>

#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "qov_stor_bts.h"
#include "qov_test_tmpdir.h"
#include "testing/store_test_util.h"
#include "testing/btree_test_util.h"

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
  std::string legacy, index, prefix;
};

int OpenStore(qov_stor_bts *s, const Paths &ps, qov_process *p, bool create) {
  qov_stor_clnt c;
  qov_stor_clnt_init(&c, nullptr, nullptr);
  qov_btree_descr d = Descr();
  int rc = qov_stor_bts_open(s, ps.legacy.c_str(), ps.prefix.c_str(), ps.index.c_str(), nullptr, &d, 1, nullptr, &c,
                             p, nullptr, create ? QOV_STOR_BTS_CREATE : 0);
  qov_stor_clnt_fini(&c);
  return rc;
}


std::string Key(uint32_t k) { return "key-" + std::to_string(k) + std::string(k % 23, 'x'); }
std::string Value(uint32_t k, uint32_t gen) {
  std::string v = std::to_string(k) + ":" + std::to_string(gen) + ":";
  v.resize(v.size() + (k * 7 + gen) % 200, char('a' + gen % 26));
  return v;
}

// Writer: forever, one operation per transaction; "B op key gen\n" before,
// "C\n" once durable. Never returns.
[[noreturn]] void Writer(const Paths &ps, int fd, uint32_t seed, bool create) {
  int rc = WithLoop([&](qov_process *p) {
    qov_stor_bts s;
    if (OpenStore(&s, ps, p, create) < 0) return 2;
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
      if (write(fd, line, size_t(n)) != n) return 6;
      qov_stor_clnt_data_dirty(&w.cl, c.dirty_sn);
      qov_stor_clnt_release_blks(&c);
      qov_stor_clnt_data_ignore_dirty(&c);
      if (w.Wait(qov_stor_blk_cache_commit(&s.cache, &w.cl)) != 0) return 7;
      if (write(fd, "C\n", 2) != 2) return 8;
      if (gen % 37 == 0) qov_stor_blk_cache_chkpoint(&s.cache);
    }
  });
  _exit(rc);
}

// Checker: the store opens, the tree and allocator are sound, and every
// key holds what the history says, except keys whose last operation was
// never confirmed (it may or may not have happened).
int Check(const Paths &ps, const std::map<uint32_t, uint32_t> &model, const std::set<uint32_t> &unknown) {
  return WithLoop([&](qov_process *p) {
    qov_stor_bts s;
    if (OpenStore(&s, ps, p, false) < 0) return 20;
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
      for (auto &[k, v] : want)
        if (!got.count(k) || got[k] != v) {
          fprintf(stderr, "checker: first difference at %s\n", k.c_str());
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

TEST(StoreCrash, KilledWriterLosesNothingCommitted) {
  QovTmpDir dir;
  Paths ps{dir.path("ls_btstor.data"), dir.path("ls_btstor.index"), dir.path("ls_btstor")};
  const char *env = getenv("STOR_CRASH_ITERS");
  int iters = env ? atoi(env) : 4;
  std::mt19937 rng(1234);
  std::map<uint32_t, uint32_t> model;  // key -> generation of its value
  std::set<uint32_t> unknown;          // last operation unconfirmed
  for (int it = 0; it < iters; it++) {
    SCOPED_TRACE("round " + std::to_string(it));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(ps, fds[1], uint32_t(it + 1), it == 0);
    }
    close(fds[1]);
    // Read the history until the kill point.
    int kill_after = 20 + int(rng() % 300), commits = 0;
    int amb_key = -1;
    char amb_op = 0;
    uint32_t amb_gen = 0;
    std::string buf;
    char chunk[256];
    bool killed = false;
    while (!killed) {
      ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;  // the writer died on its own
      buf.append(chunk, size_t(n));
      size_t nl;
      while (!killed && (nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line[0] == 'B') {
          unsigned k, g;
          char op;
          ASSERT_EQ(sscanf(line.c_str(), "B %c %u %u", &op, &k, &g), 3);
          amb_key = int(k), amb_op = op, amb_gen = g;
        } else {
          unknown.erase(uint32_t(amb_key));
          if (amb_op == 'D')
            model.erase(uint32_t(amb_key));
          else
            model[uint32_t(amb_key)] = amb_gen;
          amb_key = -1;
          if (++commits == kill_after) {
            kill(pid, SIGKILL);
            killed = true;
          }
        }
      }
    }
    close(fds[0]);
    if (amb_key >= 0) unknown.insert(uint32_t(amb_key));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    pid_t cp = fork();
    ASSERT_GE(cp, 0);
    if (cp == 0) _exit(Check(ps, model, unknown));
    ASSERT_EQ(waitpid(cp, &status, 0), cp);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "checker failed after " << commits << " commits";
  }
}

}  // namespace
