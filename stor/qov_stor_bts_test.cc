// Store open/close on real files: the legacy link only after the start-up
// commit, create never over a complete store, the flock, superblock checks
// against the caller's descriptors, trees and data surviving a reopen, on
// real files and on in-memory ones through the file table.
#include "stor/qov_stor_bts.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>

#include "qov_io/co_sync.h"
#include "qov_io/crc.h"
#include "stor/qov_stor_log_format.h"
#include "platform/qov_io/testing/qov_test_log.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "stor/testing/stor_test_util.h"
#include "stor/qov_stor_clnt_waiter.h"
#include "stor/qov_stor_data.h"

namespace {

qov_btree_descr Descr(uint16_t vsize = 48) {
  qov_btree_descr d{0, 15, 40, vsize, 0, 0, 2, 4, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
  EXPECT_EQ(qov_btree_init_descr(&d), 0);
  return d;
}



class StoreTest : public LoopTest {
 protected:
  std::string legacy() { return dir_.path("ls_btstor.data"); }
  std::string index() { return dir_.path("ls_btstor.index"); }
  std::string prefix() { return dir_.path("ls_btstor"); }
  bool IsLink(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  int Open(qov_stor_bts *s, uint32_t flags, std::vector<qov_btree_descr> d, const qov_stor_data_descr *data) {
    qov_stor_clnt c;
    qov_stor_clnt_init(&c, nullptr, nullptr);
    int rc = qov_stor_bts_open_files(s, files_, legacy().c_str(), prefix().c_str(), index().c_str(), nullptr, d.data(),
                                     uint32_t(d.size()), data, &c, p_, nullptr, flags);
    qov_stor_clnt_fini(&c);
    return rc;
  }
  // Waits for the start-up commit, then stops and closes.
  void Close(qov_stor_bts *s) {
    qov_stor_clnt_waiter w;
    EXPECT_EQ(w.wait(qov_stor_bts_wait_ready(s, &w.cl)), 0);
    EXPECT_EQ(qov_stor_bts_stop(s), 0);
    qov_stor_bts_close(s);
  }
  void CreateAndClose() {
    ASSERT_EQ(RunCo([&] {
                qov_stor_bts s;
                EXPECT_EQ(Open(&s, QOV_STOR_BTS_CREATE, {Descr()}, nullptr), 0);
                Close(&s);
                return 0;
              }),
              0);
  }
  QovTmpDir dir_;
  const qov_stor_files *files_ = qov_stor_files_local();
};

// Names in the scratch directory.
std::set<std::string> DirNames(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

// The same store on real files and on in-memory ones. In memory every file
// but the legacy link goes through the table, and the reopen follows a
// simulated power loss: it finds only what was synced.
class StoreFilesTest : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoreFilesTest, CreateLinksAfterStartupCommitAndDataSurvivesReopen) {
  auto d = qov_stor_data_ls_descr();
  std::unique_ptr<MemFs> mem;
  if (GetParam()) {
    mem = std::make_unique<MemFs>();
    files_ = mem->files();
  }
  ASSERT_EQ(RunCo([&] {
              qov_stor_bts s;
              EXPECT_EQ(Open(&s, QOV_STOR_BTS_CREATE, {Descr(), Descr()}, &d), 0);
              // The start-up commit is not durable yet: no link.
              EXPECT_FALSE(IsLink(legacy()));
              qov_stor_clnt_waiter w;
              EXPECT_EQ(w.wait(qov_stor_bts_wait_ready(&s, &w.cl)), 0);
              EXPECT_TRUE(IsLink(legacy()));
              // Items in both trees and one data block, committed.
              for (uint32_t t = 0; t < 2; t++)
                for (int i = 0; i < 300; i++) {
                  std::string k = "tree" + std::to_string(t) + "-key-" + std::to_string(i);
                  auto *v = static_cast<uint8_t *>(
                      qov_btree_insert_vkey(&s.trees[t], &w.cl, k.data(), uint32_t(k.size()), 8));
                  EXPECT_NE(v, nullptr);
                  if (v) memcpy(v + 2, "valu", 4), memcpy(v + 6, &i, 4);
                  qov_stor_clnt_release_blks(&w.cl);
                }
              qov_stor_blk *b = qov_stor_data_alloc(&s.data, &w.cl, 8192, 8192, -1);
              EXPECT_NE(b, nullptr);
              uint64_t ref = b ? b->id : 0;
              if (b) memset(b->image, 0x5a, 8192);
              auto *v = static_cast<uint8_t *>(qov_btree_insert_vkey(&s.trees[0], &w.cl, "ref", 3, 8));
              memcpy(v + 2, &ref, 8);
              qov_stor_clnt_release_blks(&w.cl);
              EXPECT_EQ(w.wait(qov_stor_blk_cache_commit(&s.cache, &w.cl)), 0);
              // Two index fsyncs asked for while one runs share the next.
              qov_stor_clnt_waiter f1, f2, f3;
              EXPECT_EQ(qov_stor_bts_fsync(&s, &f1.cl), 1);
              EXPECT_EQ(qov_stor_bts_fsync(&s, &f2.cl), 1);
              EXPECT_EQ(qov_stor_bts_fsync(&s, &f3.cl), 1);
              EXPECT_EQ(f1.wait(1) | f2.wait(1) | f3.wait(1), 0);
              EXPECT_EQ(s.fsync.done, 2u);
              Close(&s);
              return 0;
            }),
            0);
  if (mem) {
    EXPECT_EQ(DirNames(dir_.path("")), std::set<std::string>{"ls_btstor.data"});
    EXPECT_TRUE(mem->Exists(index()) && mem->Exists(legacy() + ".1") && mem->Exists(prefix() + ".j0"));
    mem = mem->Crash(7);
    files_ = mem->files();
  }
  ASSERT_EQ(RunCo([&] {
              qov_stor_bts s;
              if (Open(&s, 0, {Descr(), Descr()}, &d) != 0) return 1;  // nothing to look at
              qov_stor_clnt c;
              qov_stor_clnt_init(&c, nullptr, nullptr);
              for (uint32_t t = 0; t < 2; t++)
                for (int i = 0; i < 300; i++) {
                  std::string k = "tree" + std::to_string(t) + "-key-" + std::to_string(i);
                  auto *v = static_cast<uint8_t *>(qov_btree_lookup_vkey(&s.trees[t], &c, k.data(), uint32_t(k.size())));
                  EXPECT_NE(v, nullptr) << k;
                  if (v) {
                    EXPECT_EQ(memcmp(v + 6, &i, 4), 0) << k;
                  }
                  qov_stor_clnt_release_blks(&c);
                }
              auto *v = static_cast<uint8_t *>(qov_btree_lookup_vkey(&s.trees[0], &c, "ref", 3));
              EXPECT_NE(v, nullptr);
              uint64_t ref = 0;
              if (v) memcpy(&ref, v + 2, 8);
              qov_stor_blk *b = qov_stor_data_lookup(&s.data, &c, ref, 8192);
              EXPECT_NE(b, nullptr);
              if (b) {
                EXPECT_EQ(b->image[100], 0x5a);
              }
              qov_stor_clnt_release_blks(&c);
              // Second open: open count 2; sequence base (0 & ~4095) + 8192 twice.
              const uint8_t *p = s.super->image;
              uint64_t opens, sn;
              memcpy(&opens, p + 40, 8);
              memcpy(&sn, p + 104, 8);
              EXPECT_EQ(opens, 2u);
              EXPECT_EQ(sn, 16384u);
              EXPECT_EQ(qov_stor_bts_new_sn(&s), 16385u);
              qov_stor_clnt_fini(&c);
              Close(&s);
              return 0;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Files, StoreFilesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "InMemory" : "Local"; });

// A pool truncation in the log is replayed on the pool's file at open; one
// naming a pool the store has not opened fails the open.
TEST_F(StoreTest, TruncateRecordReplaysOnPoolFile) {
  auto d = qov_stor_data_ls_descr();
  MemFs mem;
  files_ = mem.files();
  ASSERT_EQ(RunCo([&] {
              qov_stor_bts s;
              EXPECT_EQ(Open(&s, QOV_STOR_BTS_CREATE, {Descr()}, &d), 0);
              Close(&s);
              return 0;
            }),
            0);
  struct Case {
    const char *name;
    uint64_t pool, eof;
    int rc;
  } cases[] = {
      {"pool 1 cut to one region block", 1, 8192, 0},
      {"pool 5 is not open", 5, 0, -1},
  };
  for (auto &tc : cases) {
    mem.Bytes(legacy() + ".1").assign(3 * 8192, 0);  // zeros past what the store wrote
    ASSERT_EQ(RunCo([&] {
                // Append the record to the log of an open store, then close it.
                qov_stor_bts s;
                EXPECT_EQ(Open(&s, 0, {Descr()}, &d), 0);
                qov_stor_clnt_waiter w;
                EXPECT_EQ(w.wait(qov_stor_bts_wait_ready(&s, &w.cl)), 0);
                qov_stor_rec_hdr h{QOV_STOR_REC_TRUNCATE, 0, QOV_STOR_REC_TRUNCATE_LEN};
                qov_stor_rec_truncate t{1, tc.pool, 0, tc.eof};
                journal_piece pieces[2] = {{&h, sizeof h}, {&t, sizeof t}};
                qov_co_event ev;
                qov_co_event_init(&ev);
                qov_stor_log_add(
                    &s.log, pieces, 2,
                    [](journal *, void *a, int status, const void *, uint32_t) {
                      EXPECT_EQ(status, 0);
                      qov_co_event_set(static_cast<qov_co_event *>(a));
                    },
                    &ev);
                qov_stor_log_commit(&s.log);
                qov_co_event_wait(&ev);
                qov_co_event_fini(&ev);
                Close(&s);
                qov_stor_bts s2;
                EXPECT_EQ(Open(&s2, 0, {Descr()}, &d), tc.rc) << tc.name;
                if (tc.rc == 0) Close(&s2);
                return 0;
              }),
              0);
    if (tc.rc == 0) {
      EXPECT_EQ(mem.Bytes(legacy() + ".1").size(), tc.eof) << tc.name;
    }
  }
}

// What a second open of the same files must refuse, and what it accepts.
TEST_F(StoreTest, OpenChecks) {
  auto d = qov_stor_data_ls_descr();
  QovLogCapture log(QOV_LOG_TRACE2);
  ASSERT_EQ(RunCo([&] {
              qov_stor_bts s;
              EXPECT_EQ(Open(&s, QOV_STOR_BTS_CREATE, {Descr()}, &d), 0);
              qov_stor_clnt_waiter w;
              EXPECT_EQ(w.wait(qov_stor_bts_wait_ready(&s, &w.cl)), 0);
              // While it is open another open fails at the lock.
              qov_stor_bts s2;
              EXPECT_EQ(Open(&s2, 0, {Descr()}, &d), -1);
              EXPECT_TRUE(log.contains("failed to lock"));
              Close(&s);
              return 0;
            }),
            0);
  struct Case {
    const char *name;
    uint32_t flags;
    std::vector<qov_btree_descr> descrs;
    bool with_data;
    int rc;
    const char *msg;
  } cases[] = {
      {"create over a complete store", QOV_STOR_BTS_CREATE, {Descr()}, true, -1, "store exists"},
      {"other value size", 0, {Descr(56)}, true, -1, "incompatible index format ni=0"},
      {"no data descriptor", 0, {Descr()}, false, -1, "data descriptor is not specified"},
      {"fewer indexes than stored is fine only if equal", 0, {Descr()}, true, 0, nullptr},
      {"more indexes creates the missing tree", 0, {Descr(), Descr(64)}, true, 0, "create b-tree 1"},
      {"then fewer than stored fails", 0, {Descr()}, true, -1, "unexpected number of indexes"},
  };
  for (auto &tc : cases) {
    log.clear();
    ASSERT_EQ(RunCo([&] {
                qov_stor_bts s;
                int rc = Open(&s, tc.flags, tc.descrs, tc.with_data ? &d : nullptr);
                EXPECT_EQ(rc, tc.rc) << tc.name;
                if (tc.msg) {
                  EXPECT_TRUE(log.contains(tc.msg)) << tc.name << "\n" << log.all();
                }
                if (rc == 0) Close(&s);
                return 0;
              }),
              0);
  }
}

// A tree added to a store takes a clean entry in the superblock: bytes that
// a damaged or older superblock left in the unused entry must not make the
// next open refuse the store, with its commits in it.
TEST_F(StoreTest, AddedTreeGetsAWholeEntry) {
  ASSERT_EQ(RunCo([&] {
              // Checkpointed: the superblock in the index file, none in the log.
              qov_stor_bts s;
              EXPECT_EQ(Open(&s, QOV_STOR_BTS_CREATE, {Descr()}, nullptr), 0);
              qov_stor_clnt_waiter w;
              EXPECT_EQ(w.wait(qov_stor_bts_wait_ready(&s, &w.cl)), 0);
              qov_stor_blk_cache_chkpoint(&s.cache);
              while (qov_stor_bts_stop(&s) != 0) qov_co_yield();
              qov_stor_bts_close(&s);
              return 0;
            }),
            0);
  {
    int fd = open(index().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t size = 0;
    ASSERT_EQ(pread(fd, &size, 4, 4), 4);
    std::vector<uint8_t> super(size);
    ASSERT_EQ(pread(fd, super.data(), size, 0), ssize_t(size));
    memset(&super[120 + 64], 0x5a, 8);  // the second tree's entry
    uint32_t crc = 0;
    memcpy(&super[112], &crc, 4);
    crc = qov_crc32(0, super.data(), size);
    memcpy(&super[112], &crc, 4);
    ASSERT_EQ(pwrite(fd, super.data(), size, 0), ssize_t(size));
    close(fd);
  }
  for (int open_no = 0; open_no < 2; open_no++) {
    ASSERT_EQ(RunCo([&] {
                qov_stor_bts s;
                int rc = Open(&s, 0, {Descr(), Descr(64)}, nullptr);
                EXPECT_EQ(rc, 0) << "open " << open_no;
                if (rc == 0) Close(&s);
                return 0;
              }),
              0);
  }
}

// A store that predates the index name keeps its index at the legacy path:
// it opens there and the legacy path stays a plain file.
TEST_F(StoreTest, LegacyIndexOpensInPlace) {
  CreateAndClose();
  ASSERT_EQ(unlink(legacy().c_str()), 0);
  ASSERT_EQ(rename(index().c_str(), legacy().c_str()), 0);
  ASSERT_EQ(RunCo([&] {
              qov_stor_bts s;
              EXPECT_EQ(Open(&s, 0, {Descr()}, nullptr), 0);
              Close(&s);
              return 0;
            }),
            0);
  struct stat st;
  ASSERT_EQ(lstat(legacy().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(lstat(index().c_str(), &st), 0);
}

// Files left by a start that never finished (no link: the start-up commit
// was not durable) count as missing: create makes the store anew, with the
// index file at mode 0644.
TEST_F(StoreTest, UnfinishedStoreIsCreatedAgain) {
  CreateAndClose();
  ASSERT_EQ(unlink(legacy().c_str()), 0);  // as if the link was never made
  ASSERT_EQ(RunCo([&] {
              qov_stor_bts s;
              EXPECT_EQ(Open(&s, QOV_STOR_BTS_CREATE, {Descr()}, nullptr), 0);
              uint64_t opens;
              memcpy(&opens, s.super->image + 40, 8);
              EXPECT_EQ(opens, 1u);  // a new superblock
              Close(&s);
              return 0;
            }),
            0);
  EXPECT_TRUE(IsLink(legacy()));
  struct stat st;
  ASSERT_EQ(stat(index().c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// A store made without pools takes a data descriptor only when the caller
// allows it; the pool files are then created and the descriptor recorded.
TEST_F(StoreTest, DataDescriptorIsAddedOnlyWhenAllowed) {
  CreateAndClose();
  auto d = qov_stor_data_ls_descr();
  QovLogCapture log(QOV_LOG_TRACE2);
  struct Case {
    const char *name;
    uint32_t flags;
    int rc;
    const char *msg;
  } cases[] = {
      {"not allowed", 0, -1, "incompatible associated data descriptor"},
      // The superblock with the descriptor is still only in the log: the
      // file's older bytes must not fail the open.
      {"allowed", QOV_STOR_BTS_ALLOW_DATA, 0, "updating data descriptor in superblock"},
      {"recorded since, before a checkpoint", 0, 0, "Data descriptor update allowed: no"},
  };
  for (auto &tc : cases) {
    log.clear();
    ASSERT_EQ(RunCo([&] {
                qov_stor_bts s;
                int rc = Open(&s, tc.flags, {Descr()}, &d);
                EXPECT_EQ(rc, tc.rc) << tc.name;
                EXPECT_TRUE(log.contains(tc.msg)) << tc.name << "\n" << log.all();
                if (rc == 0) Close(&s);
                return 0;
              }),
              0);
  }
  struct stat st;
  EXPECT_EQ(stat((legacy() + ".1").c_str(), &st), 0);
}

}  // namespace
