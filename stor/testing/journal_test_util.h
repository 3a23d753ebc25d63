// Journal test helpers: write transactions through the commit path and
// replay files, on a started loop (LoopTest).
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "stor/journal.h"
#include "stor/journal_format.h"
#include "qov_io/co_sync.h"
#include "platform/qov_io/testing/qov_test_loop.h"

using Tx = std::vector<std::string>;

// Sets or clears QOV_JOURNAL_LZ4 for the life of the object.
class Lz4Env {
 public:
  explicit Lz4Env(const char *value) {
    const char *old = getenv("QOV_JOURNAL_LZ4");
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value)
      setenv("QOV_JOURNAL_LZ4", value, 1);
    else
      unsetenv("QOV_JOURNAL_LZ4");
  }
  ~Lz4Env() {
    if (had_)
      setenv("QOV_JOURNAL_LZ4", old_.c_str(), 1);
    else
      unsetenv("QOV_JOURNAL_LZ4");
  }

 private:
  bool had_;
  std::string old_;
};

// Collects commit callbacks; Wait() suspends until `n` have arrived.
struct CommitLog {
  struct Entry {
    int status;
    std::string body;
  };
  std::vector<Entry> got;
  size_t want = 0;
  qov_co_event ev;
  CommitLog() { qov_co_event_init(&ev); }
  ~CommitLog() { qov_co_event_fini(&ev); }
  static void Cb(journal *, void *arg, int status, const void *body, uint32_t len) {
    auto *c = static_cast<CommitLog *>(arg);
    c->got.push_back({status, std::string(static_cast<const char *>(body), len)});
    if (c->got.size() >= c->want) qov_co_event_set(&c->ev);
  }
  // Inside the loop's context.
  void Wait(size_t n) {
    want = n;
    if (got.size() < n) {
      qov_co_event_reset(&ev);
      qov_co_event_wait(&ev);
    }
  }
};

struct ReplayOut {
  int rc = 0;
  std::vector<std::string> recs;
  static void Cb(journal *, void *user, const void *body, uint32_t len) {
    static_cast<ReplayOut *>(user)->recs.emplace_back(static_cast<const char *>(body), len);
  }
};

class JournalTest : public LoopTest {
 protected:
  // Opens `path` (created first when `create`) writable; synchronous.
  journal *OpenJournal(qov_gio_fmgr *m, const std::string &path, bool create, bool read_only = false) {
    if (create) {
      EXPECT_EQ(journal_create(m, path.c_str(), p_, nullptr, nullptr), 0);
    }
    journal *j = journal_allocate(p_);
    int rc = journal_open(j, m, path.c_str(), read_only, 0, nullptr, nullptr);
    EXPECT_EQ(rc, 0) << path;
    if (rc < 0) {
      journal_release(j);
      return nullptr;
    }
    return j;
  }
  // Commits each transaction on its own and waits for its callbacks.
  std::vector<int> CommitEach(journal *j, const std::vector<Tx> &txs) {
    std::vector<int> st;
    InLoop([&] {
      CommitLog log;
      for (auto &tx : txs) {
        for (auto &r : tx) journal_add(j, r.data(), r.size(), CommitLog::Cb, &log);
        journal_commit(j);
        log.Wait(log.got.size() + tx.size());
      }
      for (auto &e : log.got) st.push_back(e.status);
    });
    return st;
  }
  void Close(journal *j) {
    EXPECT_EQ(journal_close(j, nullptr, nullptr), 0);
    journal_release(j);
  }
  // Creates `path`, commits the transactions, closes.
  void WriteJournal(qov_gio_fmgr *m, const std::string &path, const std::vector<Tx> &txs) {
    journal *j = OpenJournal(m, path, true);
    ASSERT_NE(j, nullptr);
    for (int s : CommitEach(j, txs)) EXPECT_EQ(s, 0);
    Close(j);
  }
  // Opens, replays and closes `path` synchronously on the test thread.
  ReplayOut Replay(qov_gio_fmgr *m, const std::string &path, bool read_only = true) {
    ReplayOut out;
    journal *j = journal_allocate(p_);
    out.rc = journal_open(j, m, path.c_str(), read_only, 0, nullptr, nullptr);
    if (out.rc == 0) {
      out.rc = journal_replay(j, ReplayOut::Cb, &out, nullptr, nullptr);
      EXPECT_EQ(journal_close(j, nullptr, nullptr), 0);
    }
    journal_release(j);
    return out;
  }
};

inline std::vector<std::string> Flatten(const std::vector<Tx> &txs) {
  std::vector<std::string> v;
  for (auto &t : txs) v.insert(v.end(), t.begin(), t.end());
  return v;
}

// Deterministic bytes: compressible text when `text`, else pseudo-random.
inline std::string Bytes(size_t n, uint32_t seed, bool text = true) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = text ? char('a' + (i / 7 + seed) % 26) : char(x >> 16);
  }
  return s;
}
