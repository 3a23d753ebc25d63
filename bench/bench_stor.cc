// Durable key-value operations through the store against SQLite (WAL,
// synchronous=FULL, 32 KiB pages) and LMDB (default, synced commits), all
// on the same file system (a fresh directory under /var/tmp per run),
// for one client and for kManyClients concurrent clients.
//
// Each benchmark is one iteration over a fresh database:
//   insert   n keys (41 bytes) with values of 16..1024 bytes, each its own
//            durable transaction (the store: a commit per insert; the
//            concurrent clients share commits, group commit)
//   lookup   4n random existing keys
//   scan     n/4 scans of kScanLen keys in order from a random key
//   delete   every key, each its own durable transaction
// and reports each phase's operations per second as a counter. Keys,
// value sizes and the order of lookups come from fixed seeds, so every
// engine does the same work.
//
// The store's clients are coroutines on one loop; SQLite's and LMDB's are
// threads with one connection / environment handle each. SQLite has one
// writer at a time: its writers take a mutex around each write transaction
// so that they queue instead of backing off on SQLITE_BUSY (LMDB does the
// same internally).
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <random>

#include "bench/bench_common.h"
#include "qov_io/co_sync.h"
#include "stor/qov_stor_bts.h"
#include "stor/qov_stor_clnt_waiter.h"
#include "stor/qov_stor_data.h"

namespace {

constexpr uint32_t kKeyLen = 41;
constexpr uint32_t kMaxValue = 1024;
constexpr uint32_t kMinValue = 16;
constexpr uint32_t kScanLen = 100;
constexpr uint32_t kManyClients = 64;
constexpr uint32_t kOpsOne = 1000;      // keys for one client
constexpr uint32_t kOpsMany = 64 * 64;  // keys for kManyClients clients

qov_process *g_p;

// ---- Work shared by every engine -----------------------------------------------------

struct workload {
  std::vector<std::string> keys;  // kKeyLen bytes each, in insertion order
  std::vector<uint32_t> vlen;
  std::vector<uint32_t> lookups;  // indexes into keys
  std::vector<uint32_t> scans;    // start keys
  std::string value;              // kMaxValue bytes of filler
};

workload make_workload(uint32_t n) {
  workload w;
  std::mt19937_64 rng(0x5eed0000 + n);
  std::uniform_int_distribution<uint32_t> vd(kMinValue, kMaxValue);
  char buf[kKeyLen + 1];
  for (uint32_t i = 0; i < n; i++) {
    // A random 16-hex-digit head spreads the inserts over the tree.
    snprintf(buf, sizeof(buf), "%016llx%025u", (unsigned long long)rng(), i);
    w.keys.emplace_back(buf, kKeyLen);
    w.vlen.push_back(vd(rng));
  }
  std::uniform_int_distribution<uint32_t> kd(0, n - 1);
  for (uint32_t i = 0; i < 4 * n; i++) w.lookups.push_back(kd(rng));
  for (uint32_t i = 0; i < n / 4; i++) w.scans.push_back(kd(rng));
  w.value.resize(kMaxValue);
  for (auto &ch : w.value) ch = char('a' + rng() % 26);
  return w;
}

// Phases, in order; each runs over indexes [0, count) split among clients.
enum phase { P_INSERT, P_LOOKUP, P_SCAN, P_DELETE, P_COUNT };
const char *const kPhaseName[P_COUNT] = {"inserts", "lookups", "scans", "deletes"};

uint32_t phase_count(const workload &w, int ph) {
  switch (ph) {
    case P_INSERT:
    case P_DELETE:
      return uint32_t(w.keys.size());
    case P_LOOKUP:
      return uint32_t(w.lookups.size());
    default:
      return uint32_t(w.scans.size());
  }
}

// A fresh directory under /var/tmp, removed with its contents on destruction.
struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/var/tmp/bench_stor.XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("bench_stor: mkdtemp");
      exit(1);
    }
    path = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

double seconds_since(uint64_t t0) { return double(bench_now_ns() - t0) / 1e9; }

// Runs `op(client, index)` for every index of the phase on `clients`
// threads (index i goes to client i % clients); its operations per second.
template <class Op>
double run_threads(uint32_t clients, uint32_t count, Op &&op) {
  uint64_t t0 = bench_now_ns();
  std::vector<std::thread> th;
  for (uint32_t c = 0; c < clients; c++)
    th.emplace_back([&, c] {
      for (uint32_t i = c; i < count; i += clients) op(c, i);
    });
  for (auto &t : th) t.join();
  return count / seconds_since(t0);
}

// The frame of every benchmark: one iteration over a fresh directory.
// `run(dir, wl, rate)` measures every phase into rate[] and returns NULL,
// or what failed; the rates become the benchmark's counters.
template <class Run>
void bench_frame(benchmark::State &state, uint32_t nkeys, Run &&run) {
  workload wl = make_workload(nkeys);
  double rate[P_COUNT] = {};
  const char *failed = nullptr;
  for (auto _ : state) {
    // Every engine starts with nothing of the previous one's left to write
    // back: its late writeback would compete with this engine's syncs.
    sync();
    temp_dir dir;
    failed = run(dir, wl, rate);
  }
  if (failed) state.SkipWithError(failed);
  for (int ph = 0; ph < P_COUNT; ph++) state.counters[kPhaseName[ph]] = rate[ph];
}

// ---- The store -----------------------------------------------------------------------

qov_btree_descr store_descr() {
  // One slot per item, sized for the largest value.
  qov_btree_descr d{0, 15, kKeyLen, kMaxValue, 0, 0, 1, 1, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
  return d;
}

// A store client on its own coroutine; see run_store_op.
struct store_client {
  qov_stor_clnt_waiter w;
  qov_stor_bts *s = nullptr;
  const workload *wl = nullptr;
  uint32_t id = 0, clients = 1;
  int ph = 0;
};

// Repeats `op` (answering the client's status) while the client goes
// pending, waiting for its continuation in between. The final status.
template <class Op>
int run_store_op(qov_stor_clnt_waiter &w, Op &&op) {
  for (;;) {
    int rc = op();
    qov_stor_clnt_release_blks(&w.cl);
    if (rc != QOV_STOR_CLNT_PENDING) return rc;
    if (w.wait(rc) < 0) return -1;
  }
}

// Makes the client's changes durable, then leaves it clean for the next
// operation. 0 or -1.
int store_commit(store_client *sc) {
  int rc = sc->w.wait(qov_stor_blk_cache_commit(&sc->s->cache, &sc->w.cl));
  qov_stor_clnt_data_ignore_dirty(&sc->w.cl);  // durable by now
  return rc;
}

// Visit of a scan: counts items and keeps the last key seen, where the
// next leaf's walk starts (strictly above it).
struct scan_state {
  uint32_t seen = 0;
  char last[kKeyLen];
  uint32_t last_len = 0;
};

int scan_visit(const void *prefix, uint32_t plen, const void *key, uint32_t klen, const void *,
               void *user) {
  auto *ss = static_cast<scan_state *>(user);
  if (plen + klen <= kKeyLen) {
    if (plen) memcpy(ss->last, prefix, plen);
    memcpy(ss->last + plen, key, klen);
    ss->last_len = plen + klen;
  }
  ss->seen++;  // the count passed to the walk ends it at kScanLen
  return 0;
}

int store_one(store_client *sc, uint32_t i) {
  qov_btree *t = &sc->s->trees[0];
  qov_stor_clnt *c = &sc->w.cl;
  const workload &wl = *sc->wl;
  switch (sc->ph) {
    case P_INSERT: {
      const std::string &k = wl.keys[i];
      uint32_t len = wl.vlen[i];
      int rc = run_store_op(sc->w, [&] {
        auto *v = static_cast<uint8_t *>(qov_btree_insert_vkey(t, c, k.data(), kKeyLen, len));
        if (v) memcpy(v + 2, wl.value.data(), len);
        return c->status;
      });
      return rc < 0 ? rc : store_commit(sc);
    }
    case P_LOOKUP: {
      const std::string &k = wl.keys[wl.lookups[i]];
      return run_store_op(sc->w, [&] {
        void *v = qov_btree_lookup_vkey(t, c, k.data(), kKeyLen);
        return v ? 0 : c->status;
      });
    }
    case P_SCAN: {
      scan_state ss;
      memcpy(ss.last, wl.keys[wl.scans[i]].data(), kKeyLen);
      ss.last_len = kKeyLen;
      qov_btree_scan_ops ops{nullptr, nullptr, scan_visit, &ss};
      bool first = true;
      while (ss.seen < kScanLen) {
        int rc = run_store_op(sc->w, [&] {
          return qov_btree_next_vkey(t, c, ss.last, ss.last_len, first ? 0 : 1, &ops,
                                     kScanLen - ss.seen);
        });
        first = false;
        if (rc == -1 && c->error == QOV_STOR_ERR_NOT_FOUND) break;  // end of the tree
        if (rc < 0) return rc;
      }
      return 0;
    }
    default: {
      const std::string &k = wl.keys[i];
      int rc = run_store_op(sc->w, [&] { return qov_btree_delete_vkey(t, c, k.data(), kKeyLen); });
      return rc < 0 ? rc : store_commit(sc);
    }
  }
}

int store_client_run(void *arg) {
  auto *sc = static_cast<store_client *>(arg);
  uint32_t n = phase_count(*sc->wl, sc->ph);
  for (uint32_t i = sc->id; i < n; i += sc->clients)
    if (store_one(sc, i) < 0) return -1;
  return 0;
}

// On the store's loop: creates the store in `dir`, runs every phase with
// `clients` coroutines into rate[], stops and closes it. NULL, or what failed.
const char *store_phases(const temp_dir &dir, const workload &wl, double *rate, uint32_t clients) {
  std::string legacy = dir.path + "/bench.data", index = dir.path + "/bench.index",
              prefix = dir.path + "/bench";
  qov_btree_descr d = store_descr();
  if (qov_btree_init_descr(&d) < 0) return "unusable tree descriptor";
  qov_stor_bts s;
  qov_stor_clnt oc;
  qov_stor_clnt_init(&oc, nullptr, nullptr);
  int rc = qov_stor_bts_open(&s, legacy.c_str(), prefix.c_str(), index.c_str(), nullptr, &d, 1,
                             nullptr, &oc, g_p, nullptr, QOV_STOR_BTS_CREATE);
  qov_stor_clnt_fini(&oc);
  if (rc < 0) return "store open failed";
  const char *failed = nullptr;
  {
    qov_stor_clnt_waiter w;
    if (w.wait(qov_stor_bts_wait_ready(&s, &w.cl)) != 0) failed = "store start-up commit failed";
  }
  std::vector<store_client> cl(clients);
  for (uint32_t c = 0; c < clients; c++)
    cl[c].s = &s, cl[c].wl = &wl, cl[c].id = c, cl[c].clients = clients;
  for (int ph = 0; ph < P_COUNT && !failed; ph++) {
    uint64_t t0 = bench_now_ns();
    std::vector<qov_co *> cos(clients, nullptr);
    for (uint32_t c = 0; c < clients; c++) {
      cl[c].ph = ph;
      if (qov_co_create(g_p, store_client_run, &cl[c], nullptr, &cos[c]) < 0)
        failed = "coroutine start failed";
    }
    for (auto *co : cos)
      if (co && qov_co_join(co) < 0) failed = "store operation failed";
    rate[ph] = phase_count(wl, ph) / seconds_since(t0);
  }
  // Stop refuses while a commit or checkpoint is in flight: let it finish.
  while (qov_stor_bts_stop(&s) < 0) qov_co_yield();
  qov_stor_bts_close(&s);
  return failed;
}

void bench_store(benchmark::State &state, uint32_t clients, uint32_t nkeys) {
  bench_frame(
      state, nkeys, [&](const temp_dir &dir, const workload &wl, double *rate) -> const char * {
        const char *failed = nullptr;
        int rc = bench_run_in_co(g_p, [&] { failed = store_phases(dir, wl, rate, clients); });
        return rc < 0 ? "qov_co_spawn failed" : failed;
      });
}

// ---- SQLite --------------------------------------------------------------------------

struct sqlite_conn {
  sqlite3 *db = nullptr;
  sqlite3_stmt *ins = nullptr, *get = nullptr, *scan = nullptr, *del = nullptr;
  ~sqlite_conn() {
    for (auto *st : {ins, get, scan, del}) sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

bool sqlite_exec(sqlite3 *db, const char *sql) {
  char *msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  fprintf(stderr, "bench_stor: sqlite: %s: %s\n", sql, msg ? msg : "?");
  sqlite3_free(msg);
  return false;
}

bool sqlite_open(sqlite_conn *c, const std::string &path, bool create) {
  if (sqlite3_open_v2(path.c_str(), &c->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return false;
  sqlite3_busy_timeout(c->db, 10000);
  // The page size must be set before the database has its first page.
  if (create && !sqlite_exec(c->db, "PRAGMA page_size=32768")) return false;
  if (!sqlite_exec(c->db, "PRAGMA journal_mode=WAL") ||
      !sqlite_exec(c->db, "PRAGMA synchronous=FULL"))
    return false;
  if (create && !sqlite_exec(c->db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID"))
    return false;
  return sqlite3_prepare_v2(c->db, "INSERT INTO kv VALUES(?1, ?2)", -1, &c->ins, nullptr) ==
             SQLITE_OK &&
         sqlite3_prepare_v2(c->db, "SELECT v FROM kv WHERE k=?1", -1, &c->get, nullptr) ==
             SQLITE_OK &&
         sqlite3_prepare_v2(c->db, "SELECT k, v FROM kv WHERE k>=?1 ORDER BY k LIMIT ?2", -1,
                            &c->scan, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(c->db, "DELETE FROM kv WHERE k=?1", -1, &c->del, nullptr) == SQLITE_OK;
}

// Steps `st` to its end; the rows it returned, or -1 on an error.
int sqlite_run(sqlite3_stmt *st) {
  int rows = 0, rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    (void)sqlite3_column_blob(st, sqlite3_column_count(st) - 1);
    rows++;
  }
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? rows : -1;
}

void bench_sqlite(benchmark::State &state, uint32_t clients, uint32_t nkeys) {
  bench_frame(
      state, nkeys, [&](const temp_dir &dir, const workload &wl, double *rate) -> const char * {
        std::atomic<bool> failed{false};
        std::string path = dir.path + "/bench.sqlite";
        std::vector<sqlite_conn> conns(clients);
        for (uint32_t c = 0; c < clients; c++)
          if (!sqlite_open(&conns[c], path, c == 0)) failed = true;
        if (failed) return "sqlite open failed";
        std::mutex writer;
        auto op = [&](int ph, uint32_t c, uint32_t i) {
          sqlite_conn &cn = conns[c];
          int rc = 0;
          switch (ph) {
            case P_INSERT: {
              sqlite3_bind_blob(cn.ins, 1, wl.keys[i].data(), kKeyLen, SQLITE_STATIC);
              sqlite3_bind_blob(cn.ins, 2, wl.value.data(), int(wl.vlen[i]), SQLITE_STATIC);
              std::lock_guard lk(writer);
              rc = sqlite_run(cn.ins);
              break;
            }
            case P_LOOKUP:
              sqlite3_bind_blob(cn.get, 1, wl.keys[wl.lookups[i]].data(), kKeyLen, SQLITE_STATIC);
              rc = sqlite_run(cn.get) == 1 ? 0 : -1;
              break;
            case P_SCAN:
              sqlite3_bind_blob(cn.scan, 1, wl.keys[wl.scans[i]].data(), kKeyLen, SQLITE_STATIC);
              sqlite3_bind_int(cn.scan, 2, kScanLen);
              rc = sqlite_run(cn.scan);
              break;
            default: {
              sqlite3_bind_blob(cn.del, 1, wl.keys[i].data(), kKeyLen, SQLITE_STATIC);
              std::lock_guard lk(writer);
              rc = sqlite_run(cn.del);
              break;
            }
          }
          if (rc < 0) failed = true;
        };
        for (int ph = 0; ph < P_COUNT; ph++)
          rate[ph] = run_threads(clients, phase_count(wl, ph),
                                 [&](uint32_t c, uint32_t i) { op(ph, c, i); });
        return failed ? "sqlite failed" : nullptr;
      });
}

// ---- LMDB ----------------------------------------------------------------------------

void bench_lmdb(benchmark::State &state, uint32_t clients, uint32_t nkeys) {
  bench_frame(state, nkeys,
              [&](const temp_dir &dir, const workload &wl, double *rate) -> const char * {
                std::atomic<bool> failed{false};
                MDB_env *env = nullptr;
                MDB_dbi dbi = 0;
                MDB_txn *txn = nullptr;
                // MDB_NOTLS: read transactions belong to the caller, not the thread
                // slot.
                if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t(1) << 30) ||
                    mdb_env_set_maxreaders(env, 256) ||
                    mdb_env_open(env, dir.path.c_str(), MDB_NOTLS, 0644) ||
                    mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, 0, &dbi) ||
                    mdb_txn_commit(txn)) {
                  if (env) mdb_env_close(env);
                  return "lmdb open failed";
                }
                auto op = [&](int ph, uint32_t, uint32_t i) {
                  MDB_txn *t = nullptr;
                  bool write = ph == P_INSERT || ph == P_DELETE;
                  if (mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &t)) {
                    failed = true;
                    return;
                  }
                  int rc = 0;
                  MDB_val k, v;
                  switch (ph) {
                    case P_INSERT:
                      k = {kKeyLen, const_cast<char *>(wl.keys[i].data())};
                      v = {wl.vlen[i], const_cast<char *>(wl.value.data())};
                      rc = mdb_put(t, dbi, &k, &v, 0);
                      break;
                    case P_LOOKUP:
                      k = {kKeyLen, const_cast<char *>(wl.keys[wl.lookups[i]].data())};
                      rc = mdb_get(t, dbi, &k, &v);
                      break;
                    case P_SCAN: {
                      MDB_cursor *cur = nullptr;
                      k = {kKeyLen, const_cast<char *>(wl.keys[wl.scans[i]].data())};
                      rc = mdb_cursor_open(t, dbi, &cur);
                      if (rc == 0) rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
                      for (uint32_t n = 1; rc == 0 && n < kScanLen; n++)
                        rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
                      if (rc == MDB_NOTFOUND) rc = 0;
                      if (cur) mdb_cursor_close(cur);
                      break;
                    }
                    default:
                      k = {kKeyLen, const_cast<char *>(wl.keys[i].data())};
                      rc = mdb_del(t, dbi, &k, nullptr);
                      break;
                  }
                  if (write) {
                    if (rc == 0)
                      rc = mdb_txn_commit(t);
                    else
                      mdb_txn_abort(t);
                  } else {
                    mdb_txn_abort(t);
                  }
                  if (rc) failed = true;
                };
                for (int ph = 0; ph < P_COUNT; ph++)
                  rate[ph] = run_threads(clients, phase_count(wl, ph),
                                         [&](uint32_t c, uint32_t i) { op(ph, c, i); });
                mdb_env_close(env);
                return failed ? "lmdb failed" : nullptr;
              });
}

// ---- Registration and figures --------------------------------------------------------

void stor_1(benchmark::State &s) { bench_store(s, 1, kOpsOne); }
void stor_many(benchmark::State &s) { bench_store(s, kManyClients, kOpsMany); }
void sqlite_1(benchmark::State &s) { bench_sqlite(s, 1, kOpsOne); }
void sqlite_many(benchmark::State &s) { bench_sqlite(s, kManyClients, kOpsMany); }
void lmdb_1(benchmark::State &s) { bench_lmdb(s, 1, kOpsOne); }
void lmdb_many(benchmark::State &s) { bench_lmdb(s, kManyClients, kOpsMany); }

// One iteration each: an iteration is a whole run over a fresh database.
BENCHMARK(sqlite_1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(lmdb_1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stor_1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sqlite_many)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(lmdb_many)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stor_many)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_figures(bench_reporter &rep) {
  struct {
    const char *suffix, *stor, *sqlite, *lmdb;
  } sets[] = {{"1c", "stor_1", "sqlite_1", "lmdb_1"},
              {"64c", "stor_many", "sqlite_many", "lmdb_many"}};
  for (auto &set : sets) {
    const bench_result *st = rep.find(set.stor);
    if (!st) continue;
    for (const auto &[base_name, tag] :
         {std::pair{set.sqlite, "sqlite"}, std::pair{set.lmdb, "lmdb"}}) {
      const bench_result *b = rep.find(base_name);
      if (!b) continue;
      for (int ph = 0; ph < P_COUNT; ph++) {
        char name[96], unit[32];
        snprintf(name, sizeof(name), "stor_%s_%s_vs_%s", kPhaseName[ph], set.suffix, tag);
        snprintf(unit, sizeof(unit), "%s/s", kPhaseName[ph]);
        bench_print_figure(name, st->counters.at(kPhaseName[ph]), unit,
                           b->counters.at(kPhaseName[ph]), unit);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  char config[160];
  snprintf(config, sizeof(config),
           "dir=/var/tmp key=%u value=%u..%u scan=%u keys: 1 client %u, %u "
           "clients %u",
           kKeyLen, kMinValue, kMaxValue, kScanLen, kOpsOne, kManyClients, kOpsMany);
  return bench_main(argc, argv, "bench_stor", config, 4, &g_p, print_figures);
}
