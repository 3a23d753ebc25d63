// The ring journal (common/ring_journal/ring_journal.h): the bytes as a
// journal file, opened read-only and replayed, then opened read-write,
// replayed, appended to, dropped from and reopened, as its owners do after
// a restart. The file lives in memory behind the journal's own backend
// table.
//
// Input: u8 how many records to drop after the appends, then the file.
// Checks: a journal that opens replays its records in LSN order without a
// gap, ending at its last LSN; read-only and read-write opens agree on the
// records; appends get the next LSNs and replay after the old records; after
// a drop and a reopen exactly the records above the dropped LSN replay. A
// journal that does not open or replay says why (-ENOTRECOVERABLE,
// -ENODATA).
//
// Links: tuvo_common
#include <errno.h>
#include <fcntl.h>

#include <map>
#include <memory>

#include "common/ring_journal/ring_journal.h"
#include "common/ring_journal/ringj_format.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"

namespace {

// ---- A backend over files in memory ------------------------------------------------

using mem_files = std::map<std::string, std::shared_ptr<std::string>>;

struct mem_backend {
  ringj_backend base;  // first
  mem_files *files;
  std::shared_ptr<std::string> f;  // the open file
};

mem_backend *mb(ringj_backend *be) { return reinterpret_cast<mem_backend *>(be); }

const ringj_backend_ops kMemOps = {
    [](ringj_backend *be) { delete mb(be); },
    [](ringj_backend *be, int, const char *name, int flags, mode_t) -> int {
      auto it = mb(be)->files->find(name);
      if (it == mb(be)->files->end()) {
        if (!(flags & O_CREAT)) return -ENOENT;
        it = mb(be)->files->emplace(name, std::make_shared<std::string>()).first;
      } else if (flags & O_EXCL) {
        return -EEXIST;
      }
      mb(be)->f = it->second;
      return 0;
    },
    [](ringj_backend *be) -> int {
      mb(be)->f.reset();
      return 0;
    },
    [](ringj_backend *be, void *buf, size_t len, uint64_t off) -> ssize_t {
      const std::string &s = *mb(be)->f;
      if (off >= s.size()) return 0;
      size_t n = std::min<uint64_t>(len, s.size() - off);
      memcpy(buf, s.data() + off, n);
      return ssize_t(n);
    },
    [](ringj_backend *be, const void *buf, size_t len, uint64_t off) -> ssize_t {
      std::string &s = *mb(be)->f;
      if (s.size() < off + len) s.resize(off + len);
      memcpy(&s[off], buf, len);
      return ssize_t(len);
    },
    [](ringj_backend *be, uint64_t size) -> int {
      if (size > (64u << 20)) return -ENOSPC;  // a damaged size must not take the machine
      if (mb(be)->f->size() < size) mb(be)->f->resize(size);
      return 0;
    },
    [](ringj_backend *be, uint64_t size) -> int {
      mb(be)->f->resize(size);
      return 0;
    },
    [](ringj_backend *be, int, const char *name, int) -> int {
      return mb(be)->files->erase(name) ? 0 : -ENOENT;
    },
    [](ringj_backend *) {},
    [](ringj_backend *) {},
};

ringj_backend *mem_backend_create(mem_files *files) {
  auto *b = new mem_backend{};
  b->base.ops = &kMemOps;
  b->files = files;
  return &b->base;
}

// ---- The checks ------------------------------------------------------------------------

struct record {
  uint64_t lsn;
  std::string data;
  bool operator==(const record &o) const { return lsn == o.lsn && data == o.data; }
};

const ringj_create_params kCreate = {512, 8 * 512, 0600};

int open_journal(mem_files *files, bool read_only, ringj **out) {
  ringj_backend *be = mem_backend_create(files);
  int rc = ringj_open(-1, "j", read_only, read_only ? nullptr : &kCreate, nullptr, be, out);
  if (rc < 0) ringj_backend_destroy(be);
  return rc;
}

// Replays the journal and checks the order. 0 with the records, or the
// replay's error.
int replay(ringj *j, std::vector<record> *out) {
  out->clear();
  int rc = ringj_replay(
      j,
      [](uint64_t lsn, const void *data, uint32_t len, void *ctx) {
        static_cast<std::vector<record> *>(ctx)->push_back({lsn, std::string(static_cast<const char *>(data), len)});
        return 0;
      },
      out);
  FUZZ_CHECK(rc == 0 || rc == -ENOTRECOVERABLE, "replay returned %d", rc);
  if (rc < 0) return rc;
  for (size_t i = 1; i < out->size(); i++)
    FUZZ_CHECK((*out)[i].lsn == (*out)[i - 1].lsn + 1, "replay goes from LSN %lu to %lu",
               (unsigned long)(*out)[i - 1].lsn, (unsigned long)(*out)[i].lsn);
  if (!out->empty())
    FUZZ_CHECK(out->back().lsn == ringj_get_last_lsn(j), "replay ends at %lu, last LSN is %lu",
               (unsigned long)out->back().lsn, (unsigned long)ringj_get_last_lsn(j));
  return 0;
}

std::string payload(uint64_t lsn) { return std::string(1 + lsn % 97, char('a' + lsn % 26)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  uint8_t drop = in.u8();
  mem_files files;
  files["j"] = std::make_shared<std::string>(in.rest());

  ringj *j = nullptr;
  std::vector<record> ro, rw;
  int ro_open = open_journal(&files, true, &j);
  FUZZ_CHECK(ro_open == 0 || ro_open == -ENOTRECOVERABLE || ro_open == -ENODATA, "read-only open: %d", ro_open);
  int ro_replay = -1;
  if (ro_open == 0) {
    ro_replay = replay(j, &ro);
    ringj_close(j);
  }

  int rc = open_journal(&files, false, &j);
  FUZZ_CHECK(rc == 0 || rc == -ENOTRECOVERABLE || rc == -ENOSPC, "read-write open: %d", rc);
  if (ro_open == 0) FUZZ_CHECK(rc == 0, "opens read-only but not read-write (%d)", rc);
  if (rc < 0) return 0;
  if (replay(j, &rw) < 0) {
    FUZZ_CHECK(ro_replay != 0, "replays read-only but not read-write");
    ringj_close(j);
    return 0;
  }
  if (ro_replay == 0) FUZZ_CHECK(ro == rw, "read-only and read-write replays differ");

  // Appends take the next LSNs, behind what was there.
  std::vector<record> want = rw;
  for (int i = 0; i < 3; i++) {
    uint64_t next = ringj_get_last_lsn(j) ? ringj_get_last_lsn(j) + 1 : RINGJ_FIRST_LSN;
    std::string p = payload(next);
    uint64_t lsn = 0;
    rc = ringj_add_record(j, p.data(), p.size(), &lsn);
    FUZZ_CHECK(rc == 0 || rc == -ENOSPC || rc == -E2BIG, "append: %d", rc);
    if (rc < 0) break;
    FUZZ_CHECK(lsn == next, "append got LSN %lu, expected %lu", (unsigned long)lsn, (unsigned long)next);
    want.push_back({lsn, p});
  }
  // The open walks only up to the end of the log: damage beyond it (a
  // block past the high-water mark that is not zero) shows once appends
  // reach it, as an error, never as records lost or made up.
  std::vector<record> got;
  if (replay(j, &got) < 0) {
    ringj_close(j);
    return 0;
  }
  FUZZ_CHECK(got == want, "replay after appends differs");

  // A drop, a reopen: the records above the dropped LSN, and nothing else.
  if (!want.empty() && drop) {
    size_t n = std::min<size_t>(drop % (want.size() + 1), want.size());
    if (n) {
      FUZZ_CHECK(ringj_drop_records(j, want[n - 1].lsn) == 0, "drop failed");
      want.erase(want.begin(), want.begin() + ptrdiff_t(n));
    }
  }
  ringj_close(j);
  FUZZ_CHECK(open_journal(&files, false, &j) == 0, "the journal does not open again");
  FUZZ_CHECK(replay(j, &got) == 0, "the journal does not replay again");
  FUZZ_CHECK(got == want, "after reopening %zu records replay, %zu expected", got.size(), want.size());
  ringj_close(j);
  return 0;
}

// Journals as the writer leaves them: records in one block and over a
// wrap of the ring, some dropped, a torn append.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto journal = [](uint32_t appends, uint32_t drop_every, size_t torn) {
    mem_files files;
    ringj *j = nullptr;
    if (open_journal(&files, false, &j) < 0) return std::string();
    for (uint32_t i = 0; i < appends; i++) {
      uint64_t lsn = 0;
      std::string p = payload(RINGJ_FIRST_LSN + i);
      if (ringj_add_record(j, p.data(), p.size(), &lsn) < 0) break;
      if (drop_every && i % drop_every == drop_every - 1 && lsn > 4) ringj_drop_records(j, lsn - 4);
    }
    ringj_close(j);
    std::string file = *files["j"];
    // A torn block: its last bytes never reached the disk.
    for (size_t i = 0; i < torn && i < file.size(); i++) file[file.size() - 1 - i] = '\0';
    return std::string(1, '\x02') + file;
  };
  out->push_back({"few", journal(3, 0, 0)});
  out->push_back({"wrapped", journal(60, 5, 0)});
  out->push_back({"torn", journal(20, 7, 100)});
  out->push_back({"empty", std::string(1, '\0')});
}
