// A journal file of the storage engine (stor/journal.h): the bytes opened
// and replayed read-only, as the store's log replay does, then opened and
// replayed writable, which seals it (new epoch, the log cut at its end),
// then a transaction committed and the file replayed again.
//
// Input: u8 flags (bit 0: make the checksums right, fuzz_stor.h; bit 1:
// dump the records while replaying), then the file.
// Checks: both replays give the same result and the same records (a
// damaged transaction ends both after the records before it), unless the
// writable open refuses a layout no writer makes; after the
// seal, a committed transaction replays after those records and nothing
// else changes.
//
// Links: tuvo_stor GTest::gtest
#include <errno.h>

#include "fuzz/fuzz_stor.h"
#include "qov_io/co_sync.h"
#include "stor/journal.h"

namespace {

const char *const kDir = "/sj";  // below the scratch directory

struct replay_out {
  int open_rc = -1;
  int rc = -1;  // of the open, else of the replay
  std::vector<std::string> recs;
};

std::string path() { return fuzz_scratch_dir() + kDir + "/j"; }

// Opens, replays and closes the journal; in a coroutine of the loop.
replay_out replay(qov_gio_fmgr *m, bool read_only, uint8_t debug, journal **keep = nullptr) {
  replay_out out;
  journal *j = journal_allocate(fuzz_loop());
  out.rc = out.open_rc = journal_open(j, m, path().c_str(), read_only, debug, nullptr, nullptr);
  if (out.rc == 0) {
    out.rc = journal_replay(
        j,
        [](journal *, void *user, const void *body, uint32_t len) {
          static_cast<replay_out *>(user)->recs.emplace_back(static_cast<const char *>(body), len);
        },
        &out, nullptr, nullptr);
    if (keep && out.rc == 0) {
      *keep = j;
      return out;
    }
    FUZZ_CHECK(journal_close(j, nullptr, nullptr) == 0, "close failed");
  }
  journal_release(j);
  return out;
}

struct commit_wait {
  qov_co_event ev;
  int status = -1;
  std::string body;
};

// Commits one record on the open journal and waits for its callback.
int commit(journal *j, const std::string &rec) {
  commit_wait w;
  qov_co_event_init(&w.ev);
  journal_add(
      j, rec.data(), rec.size(),
      [](journal *, void *arg, int status, const void *body, uint32_t len) {
        auto *c = static_cast<commit_wait *>(arg);
        c->status = status;
        c->body.assign(static_cast<const char *>(body), len);
        qov_co_event_set(&c->ev);
      },
      &w);
  journal_commit(j);
  qov_co_event_wait(&w.ev);
  qov_co_event_fini(&w.ev);
  FUZZ_CHECK(w.status != 0 || w.body == rec, "the commit callback got another body");
  return w.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  uint8_t flags = in.u8();
  std::string file = in.rest();
  if (flags & 1) fuzz_journal_reseal(&file);
  std::unique_ptr<MemFs> fs = fuzz_memfs(fuzz_scratch_dir() + kDir, {{"j", file}});
  uint8_t debug = flags & 2 ? 1 : 0;
  fuzz_run_co([&] {
    replay_out ro = replay(fs->mgr(), true, debug);
    FUZZ_CHECK(ro.rc == 0 || ro.rc == -EINVAL, "read-only replay returned %d", ro.rc);
    journal *j = nullptr;
    replay_out rw = replay(fs->mgr(), false, debug, &j);
    // A layout no writer makes opens read-only only.
    if (ro.open_rc == 0 && rw.open_rc == -EINVAL) return 0;
    FUZZ_CHECK(rw.rc == ro.rc && rw.recs == ro.recs, "replays differ: %d with %zu records, %d with %zu", ro.rc,
               ro.recs.size(), rw.rc, rw.recs.size());
    if (rw.rc < 0) return 0;

    const std::string rec = "a record committed after the seal";
    int st = commit(j, rec);
    FUZZ_CHECK(st == 0, "commit after the seal: status %d", st);
    FUZZ_CHECK(journal_close(j, nullptr, nullptr) == 0, "close failed");
    journal_release(j);
    replay_out after = replay(fs->mgr(), true, 0);
    rw.recs.push_back(rec);
    FUZZ_CHECK(after.rc == 0 && after.recs == rw.recs, "after the commit: %d with %zu records, %zu expected",
               after.rc, after.recs.size(), rw.recs.size());
    return 0;
  });
  return 0;
}

// Journals as the commit path writes them, of every version and layout:
// plain, compressed, packed, compress-optional; with a torn last
// transaction.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  struct form {
    const char *name;
    uint32_t version;
    const char *lz4;
  };
  const form forms[] = {{"v16-plain", 16, "0"}, {"v18-lz4", 18, "1"}, {"v19-packed", 19, "1"},
                        {"v20-optional", 20, "1"}, {"v20-plain", 20, "0"}};
  for (const form &f : forms) {
    setenv("QOV_JOURNAL_LZ4", f.lz4, 1);
    journal_set_default_version(f.version);
    std::unique_ptr<MemFs> fs = fuzz_memfs(fuzz_scratch_dir() + kDir, {});
    std::string image;
    fuzz_run_co([&] {
      std::string p = path();
      if (journal_create(fs->mgr(), p.c_str(), nullptr, nullptr, nullptr) < 0) return 0;
      journal *j = nullptr;
      if (replay(fs->mgr(), false, 0, &j).rc < 0) return 0;
      for (int i = 0; i < 4; i++) {
        std::string rec = "record " + std::to_string(i) + std::string(size_t(i) * 90, char('a' + i));
        journal_add(j, rec.data(), rec.size(), [](journal *, void *, int, const void *, uint32_t) {}, nullptr);
        if (i % 2) commit(j, "the last of transaction " + std::to_string(i));
      }
      journal_close(j, nullptr, nullptr);
      journal_release(j);
      image = std::string(reinterpret_cast<const char *>(fs->Bytes(p).data()), fs->Bytes(p).size());
      // The preexpanded zeros after the log, but for one sector.
      size_t end = image.find_last_not_of('\0');
      end = end == std::string::npos ? 0 : (end / JOURNAL_SECTOR + 2) * JOURNAL_SECTOR;
      image.resize(std::min(image.size(), end));
      return 0;
    });
    out->push_back({f.name, std::string(1, '\0') + image});
    if (image.size() > 1200)
      out->push_back({std::string(f.name) + "-torn", std::string(1, '\0') + image.substr(0, image.size() - 1200)});
  }
  unsetenv("QOV_JOURNAL_LZ4");
  journal_set_default_version(20);
}
