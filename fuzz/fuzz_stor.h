// What the storage engine's targets share: its in-memory files (the
// tests' MemFs, stor/testing/stor_test_util.h) loaded with the input's
// files, and the checksums of its formats made right again, so that
// mutations reach the decoding behind them.
//
// A file whose checksums were made right stands for damage the checksums
// cannot see: a stale but whole block, a block written by a faulty writer.
// Every target also runs inputs as given (a flag of the input says which),
// so the checks themselves stay covered.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "qov_io/crc.h"
#include "stor/journal_format.h"
#include "stor/testing/stor_test_util.h"

// The MemFs files check their own use with GoogleTest expectations; here a
// failed one ends the process like any broken property.
class fuzz_abort_on_expect : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult &r) override {
    if (r.failed()) fuzz_fail("%s:%d: %s", r.file_name() ? r.file_name() : "?", r.line_number(), r.summary());
  }
};

// Installs the listener above; fuzz_memfs does it on first use.
inline void fuzz_stor_init() {
  static bool done = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new fuzz_abort_on_expect);
    return true;
  }();
  (void)done;
}

// A MemFs holding `files` (name -> bytes) as "<dir>/<name>", durable.
inline std::unique_ptr<MemFs> fuzz_memfs(const std::string &dir, const std::map<std::string, std::string> &files) {
  fuzz_stor_init();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (mkdir(dir.c_str(), 0700) != 0) fuzz_fail("cannot make %s", dir.c_str());
  for (const auto &[name, bytes] : files)
    if (fuzz_write_file(dir + "/" + name, bytes) < 0) fuzz_fail("cannot write %s", name.c_str());
  auto fs = std::make_unique<MemFs>();
  // A damaged log can name any block; its replay writes there. A real file
  // system refuses offsets past its largest file; this one does so early,
  // so that no input takes the machine's memory.
  fs->file_size_limit = 64u << 20;
  if (fs->LoadDir(dir) < 0) fuzz_fail("cannot load %s", dir.c_str());
  return fs;
}

// Makes the header and every written sector of a journal file check out
// (journal_format.h); bytes that are no journal stay as they are.
inline void fuzz_journal_reseal(std::string *f) {
  if (f->size() < JOURNAL_HDR_SIZE || f->compare(4, JOURNAL_MAGIC_LEN, JOURNAL_MAGIC) != 0) return;
  auto *b = reinterpret_cast<uint8_t *>(f->data());
  uint32_t version = journal_get32(b + 20);
  if (version < JOURNAL_V_MIN || version > JOURNAL_V_MAX) return;
  journal_put32(b, qov_crc32(0, b + 4, JOURNAL_HDR_SIZE - 4));
  for (size_t o = journal_data_start(version); o + JOURNAL_SECTOR <= f->size(); o += JOURNAL_SECTOR)
    if (b[o] != 0) journal_put32(b + o + 4, journal_sector_crc(b + o, version));
}
