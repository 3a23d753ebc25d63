// The metadata journal (mds/journal/mds_journal.h): the bytes as a
// volume's journal file "mds_main.rjournal", opened in read mode and
// replayed through the record dispatcher recovery uses
// (mds_journal_replay_record), whose table holds functions that parse each
// record with the record parser (mds_jrec_parse), as the namespace
// handlers' replay functions do first.
//
// Input: the file.
// Checks: the open either works or says why (-ENOTRECOVERABLE, -ENODATA);
// the replay delivers records in LSN order without a gap and ends with 0
// or a clear error (-EINVAL for a malformed record, -ENOTRECOVERABLE for
// damage); every record the dispatcher hands on parses, or is refused
// with -EINVAL, and the names of a parsed one lie inside the record with
// their NUL. Each record is handed over in a buffer of its own size, so
// that ASan sees a read past its end.
//
// Links: tuvo_mds
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/tuvo_cluster_version.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "mds/journal/mds_journal.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"

namespace {

constexpr uint64_t kSeedSize = 4 * MDS_JOURNAL_BLOCK_SIZE;  // small files: a small corpus

std::string dir() { return fuzz_scratch_dir() + "/mj"; }
std::string file() { return dir() + "/" MDS_JOURNAL_NAME ".rjournal"; }

struct replay_state {
  uint64_t last_lsn = 0;
  size_t records = 0;
  size_t parsed = 0;
};
replay_state g_state;

// Whether the NUL-terminated `name` lies inside the record.
bool inside(const char *name, const void *rec, size_t len) {
  const char *b = static_cast<const char *>(rec);
  if (name < b || name >= b + len) return false;
  return memchr(name, '\0', size_t(b + len - name)) != nullptr;
}

// What a handler's replay function does first: parse the record.
int parse_only(const void *rec, size_t len, uint64_t, tuvo_volume *) {
  mds_jrec_view v;
  int rc = mds_jrec_parse(rec, len, &v);
  FUZZ_CHECK(rc == 0 || rc == -EINVAL, "parse returned %d", rc);
  if (rc < 0) return rc;
  FUZZ_CHECK(v.type == mds_jrec_type(rec), "parsed type %u of a record of type %u", unsigned(v.type),
             unsigned(mds_jrec_type(rec)));
  FUZZ_CHECK(inside(v.name, rec, len), "a name outside the record");
  if (v.type == MDS_JREC_RENAME) FUZZ_CHECK(inside(v.name2, rec, len), "a target name outside the record");
  g_state.parsed++;
  return 0;
}

const mds_replay_ops kParseOps = {parse_only, parse_only, parse_only, parse_only};

int deliver(const void *rec, size_t len, uint64_t lsn, void *) {
  if (g_state.records)
    FUZZ_CHECK(lsn == g_state.last_lsn + 1, "replay goes from LSN %lu to %lu", (unsigned long)g_state.last_lsn,
               (unsigned long)lsn);
  g_state.last_lsn = lsn;
  g_state.records++;
  std::vector<uint8_t> own(static_cast<const uint8_t *>(rec), static_cast<const uint8_t *>(rec) + len);
  return mds_journal_replay_record(own.data(), own.size(), lsn, nullptr);
}

// A closed journal whose LSN floor lives in the scratch directory.
mds_journal *make_journal(uint64_t size) {
  int state = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state < 0) fuzz_fail("cannot open %s", dir().c_str());
  mds_journal_config cfg = {size, MDS_JOURNAL_DEFAULT_INTERVAL_MS, state};
  mds_journal *j = nullptr;
  int rc = mds_journal_create_instance(&cfg, &j);
  close(state);
  if (rc < 0) fuzz_fail("journal instance: %d", rc);
  return j;
}

int journal_dir() {
  mkdir(dir().c_str(), 0700);
  int fd = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fuzz_fail("cannot open %s", dir().c_str());
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int dfd = journal_dir();
  if (fuzz_write_file(file(), std::string(reinterpret_cast<const char *>(data), size)) < 0)
    fuzz_fail("cannot write the journal");
  mds_journal_set_replay_ops(&kParseOps);
  mds_journal *j = make_journal(kSeedSize);
  int rc = mds_journal_open(j, dfd, MDS_JOURNAL_NAME, MDS_JOURNAL_READ);
  FUZZ_CHECK(rc == 0 || rc == -ENOTRECOVERABLE || rc == -ENODATA, "read open: %d", rc);
  if (rc == 0) {
    g_state = {};
    rc = mds_journal_replay(j, deliver, nullptr, nullptr);
    FUZZ_CHECK(rc == 0 || rc == -EINVAL || rc == -ENOTRECOVERABLE, "replay returned %d", rc);
    if (rc == 0 && g_state.records)
      FUZZ_CHECK(g_state.last_lsn == mds_journal_get_last_lsn(j), "replay ends at %lu, last LSN is %lu",
                 (unsigned long)g_state.last_lsn, (unsigned long)mds_journal_get_last_lsn(j));
    mds_journal_close(j);
  }
  mds_journal_destroy_instance(j);
  close(dfd);
  return 0;
}

// Journals as the handlers write them: every record type, the
// placeholder, records dropped by a checkpoint, a ring that wrapped.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  std::string version = fuzz_scratch_dir() + "/cluster_version";
  if (fuzz_write_file(version, "2\n") < 0 || tuvo_load_cluster_version(version.c_str()) < 0)
    fuzz_fail("cannot set the cluster version");
  const wire_credentials creds = {1000, 100, {}, 2, {7, 8}};
  const mds_wire_set_attrs attrs = {};
  mds_fh a{}, b{};
  a.ino = 11;
  a.type = MDS_TYPE_DIR;
  a.used = 20;
  b.ino = 12;
  b.type = MDS_TYPE_DIR;
  b.used = 20;

  auto journal = [&](int rounds, int drop_every) {
    int dfd = journal_dir();
    unlink(file().c_str());
    mds_journal *j = make_journal(kSeedSize);
    if (mds_journal_open(j, dfd, MDS_JOURNAL_NAME, MDS_JOURNAL_OPEN_OR_CREATE) < 0) fuzz_fail("seed journal open");
    for (int i = 0; i < rounds; i++) {
      std::string name = "name-" + std::to_string(i);
      mds_jrec r;
      switch (i % 5) {
        case 0: mds_jrec_build_create(&r, &creds, &a, name.c_str(), &attrs, 0644, 7, 100 + i); break;
        case 1: mds_jrec_build_mkdir(&r, &creds, &a, name.c_str(), &attrs, 8, 100 + i); break;
        case 2: mds_jrec_build_remove(&r, &creds, &b, name.c_str()); break;
        default: mds_jrec_build_rename(&r, &creds, &a, name.c_str(), &b, "renamed"); break;
      }
      uint64_t lsn = 0;
      if (mds_journal_add_recordv(j, r.nparts, r.parts, &lsn, nullptr) < 0) break;
      mds_journal_release_lsn(j, lsn);
      if (drop_every && i % drop_every == drop_every - 1 && lsn > 3) mds_journal_drop_records(j, lsn - 3);
    }
    mds_journal_close(j);
    mds_journal_destroy_instance(j);
    close(dfd);
    int fd = open(file().c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(kSeedSize, '\0');
    ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), bytes.size(), 0);
    if (fd >= 0) close(fd);
    bytes.resize(n < 0 ? 0 : size_t(n));
    return bytes;
  };
  out->push_back({"types", journal(5, 0)});
  out->push_back({"wrapped", journal(120, 4)});
  std::string placeholder = fuzz_scratch_dir() + "/cluster_version";
  fuzz_write_file(placeholder, "1\n");
  tuvo_load_cluster_version(placeholder.c_str());
  out->push_back({"placeholders", journal(3, 0)});
}
