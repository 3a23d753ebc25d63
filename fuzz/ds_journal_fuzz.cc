// The data journal of a vDisk (ds/journal/ds_journal.h): the bytes as the
// journal file "ds.rjournal", taken through the steps a mount takes
// (ds_vdisk_instance.cc): opened for reading, replayed with every record
// read back by the record reader (ds_jrec_decode, the first step of the
// handlers' replay, which takes a damaged record for a damaged journal),
// then opened for writing; a damaged journal under the "reset" error mode
// is made anew.
//
// Input: the file.
// Checks: the open for reading works, finds nothing (-ENOENT) or finds
// damage (-ENOTRECOVERABLE), the error every error mode acts on; the replay
// delivers records in LSN order without a gap and ends with 0 or
// -ENOTRECOVERABLE; a record read back has its name and value inside it
// (each record is handed over in a buffer of its own size, so that ASan
// sees a read past its end). A journal that replayed opens for writing and
// replays the same records again (they stay until a checkpoint); a
// missing one opens for writing empty; a damaged one reset opens empty.
//
// Links: tuvo_ds_journal
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ds/journal/ds_journal.h"
#include "ds/journal/ds_journal_format.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr uint64_t kSize = 4 * DS_JOURNAL_BLOCK_SIZE;  // small files: a small corpus
const char *const kName = "ds";

std::string dir() { return fuzz_scratch_dir() + "/dj"; }
std::string file() { return dir() + "/ds.rjournal"; }

struct record {
  uint64_t lsn;
  std::string bytes;
  bool operator==(const record &o) const { return lsn == o.lsn && bytes == o.bytes; }
};
using records = std::vector<record>;

bool inside(const void *p, size_t n, const std::vector<uint8_t> &rec) {
  auto *b = reinterpret_cast<const uint8_t *>(p);
  return b >= rec.data() && n <= rec.size() && b - rec.data() <= ptrdiff_t(rec.size() - n);
}

// The record read back as the handlers' replay reads it: damage ends the
// replay with -ENOTRECOVERABLE, an unknown type is skipped.
int read_back(const void *data, uint32_t len, uint64_t lsn, ds_vdisk *v) {
  auto *out = reinterpret_cast<records *>(v);
  if (!out->empty())
    FUZZ_CHECK(lsn == out->back().lsn + 1, "replay goes from LSN %lu to %lu", (unsigned long)out->back().lsn,
               (unsigned long)lsn);
  out->push_back({lsn, std::string(static_cast<const char *>(data), len)});
  std::vector<uint8_t> own(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
  ds_jrec rec;
  int rc = ds_jrec_decode(own.data(), len, &rec);
  FUZZ_CHECK(rc == 0 || rc == 1 || rc == -EUCLEAN, "decode returned %d", rc);
  if (rc < 0) return -ENOTRECOVERABLE;
  if (rc == 0 && rec.name) FUZZ_CHECK(inside(rec.name, strlen(rec.name) + 1, own), "a name outside the record");
  if (rc == 0 && rec.type == DS_JREC_SET_XATTR)
    FUZZ_CHECK(inside(rec.value, rec.value_len, own), "a value outside the record");
  return 0;
}

// Opens in `mode` and, when it opened, replays: the open's error, else the
// replay's. The journal stays open.
int open_and_replay(ds_journal *j, int dfd, int mode, records *out) {
  out->clear();
  int rc = ds_journal_co_open(j, dfd, dfd, kName, mode);
  if (rc < 0) return rc;
  return ds_journal_co_replay(j, read_back, reinterpret_cast<ds_vdisk *>(out));
}

int journal_dir() {
  mkdir(dir().c_str(), 0700);
  int fd = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fuzz_fail("cannot open %s", dir().c_str());
  return fd;
}

ds_journal *make_journal() {
  ds_journal_params params = {kSize, 600000};
  ds_journal *j = nullptr;
  if (ds_journal_create_instance(&params, &j) < 0) fuzz_fail("journal instance");
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int dfd = journal_dir();
  if (fuzz_write_file(file(), std::string(reinterpret_cast<const char *>(data), size)) < 0)
    fuzz_fail("cannot write the journal");
  ds_journal *j = make_journal();
  fuzz_run_co([&] {
    records read, again;
    int rc = open_and_replay(j, dfd, DS_JOURNAL_MODE_READ, &read);
    FUZZ_CHECK(rc == 0 || rc == -ENOENT || rc == -ENOTRECOVERABLE, "open for reading and replay: %d", rc);
    ds_journal_co_close(j);
    if (rc == -ENOTRECOVERABLE) {
      // "reset": a new, empty journal. "read-only" and "fail" leave the file.
      rc = open_and_replay(j, dfd, DS_JOURNAL_MODE_RESET, &again);
      FUZZ_CHECK(rc == 0 && again.empty(), "a reset journal: %d with %zu records", rc, again.size());
    } else {
      rc = open_and_replay(j, dfd, DS_JOURNAL_MODE_NORMAL, &again);
      FUZZ_CHECK(rc == 0, "a journal that replayed does not open for writing: %d", rc);
      FUZZ_CHECK(again == read, "open for writing, %zu records replay, %zu before", again.size(), read.size());
    }
    FUZZ_CHECK(ds_journal_is_writable(j), "the journal is not writable");
    ds_journal_co_close(j);
    return 0;
  });
  ds_journal_destroy_instance(j);
  close(dfd);
  return 0;
}

// Journals as the handlers write them: every record type, a ring filled up,
// an unknown type a later release may add.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto journal = [](int rounds, uint16_t extra_type) {
    int dfd = journal_dir();
    unlink(file().c_str());
    ds_journal *j = make_journal();
    fuzz_run_co([&] {
      if (ds_journal_co_open(j, dfd, dfd, kName, DS_JOURNAL_MODE_NORMAL) < 0) fuzz_fail("seed journal open");
      for (int i = 0; i < rounds; i++) {
        std::string rec(DS_JREC_SETATTR_SIZE, '\0');
        uint64_t file_id = 100 + i;
        switch (i % 4) {
          case 0: {
            ds_wire_set_attrs set{};
            set.mask = DS_SET_MODE;
            set.mode = 0640;
            ds_jrec_encode_setattr(file_id, &set, rec.data());
            break;
          }
          case 1: {
            const std::string name = "user.a", value = "value-" + std::to_string(i);
            rec.resize(DS_JREC_SETXATTR_HDR_SIZE);
            ds_jrec_encode_setxattr_head(file_id, 0, uint16_t(name.size() + 1), uint16_t(value.size()), rec.data());
            rec.append(name.c_str(), name.size() + 1);
            rec += value;
            break;
          }
          case 2:
            rec.resize(DS_JREC_HDR_SIZE);
            ds_jrec_put_header(DS_JREC_REMOVE_XATTR, file_id, rec.data());
            rec.append("user.a", 7);
            break;
          default:
            rec.resize(DS_JREC_HDR_SIZE);
            ds_jrec_put_header(extra_type ? extra_type : uint16_t(DS_JREC_REMOVE), file_id, rec.data());
            break;
        }
        uint64_t lsn = 0;
        if (ds_journal_co_add_record(j, rec.data(), rec.size(), &lsn) < 0) break;
      }
      ds_journal_co_close(j);
      return 0;
    });
    ds_journal_destroy_instance(j);
    close(dfd);
    int fd = open(file().c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(kSize, '\0');
    ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), bytes.size(), 0);
    if (fd >= 0) close(fd);
    bytes.resize(n < 0 ? 0 : size_t(n));
    return bytes;
  };
  out->push_back({"types", journal(4, 0)});
  out->push_back({"full", journal(1000, 0)});
  out->push_back({"unknown-type", journal(8, 9)});
  out->push_back({"empty", ""});
}
