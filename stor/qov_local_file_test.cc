// File layers: the synchronous-I/O file and local file manager, the
// coroutine wrappers in and out of coroutines, the storage-file requests.
#include "stor/qov_local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stor/qov_gio.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/file.h"
#include "stor/qov_stor_file.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

// Each errno value is checked against the status code the header's table gives it; any value
// outside the table, including a negative one, maps to 6.
TEST(SyncIoFileErrors, TranslateTable) {
  struct Case {
    int err, status;
  } cases[] = {
      {0, 0},        {ENOENT, 8},  {ENOMEM, 33}, {ENFILE, 33}, {EMFILE, 33}, {EEXIST, 70},
      {ENOTDIR, 24}, {EISDIR, 25}, {ENOSPC, 5},  {EDQUOT, 5},  {EIO, 6},     {EBADF, 6},
      {-3, 6},  // negative values are outside the table too
  };
  for (auto &c : cases) EXPECT_EQ(qov_sync_io_file_translate_error(c.err), c.status) << c.err;
  // A non-negative result such as a byte count is success, so its status is 0.
  EXPECT_EQ(qov_sync_io_file_error_of(4096), 0);
  // A negative result is translated by its errno, so -ENOENT gives 8 as in the table.
  EXPECT_EQ(qov_sync_io_file_error_of(-ENOENT), 8);
}

class LocalFileTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // The manager runs with the test loop's process, so its service and file-job connection each
    // start two threads here.
    ASSERT_EQ(qov_local_file_mgr_init(&mgr_, p_, 2), 0);
  }
  void TearDown() override {
    qov_local_file_mgr_fini(&mgr_);
    LoopTest::TearDown();
  }
  qov_gio_fmgr *m() { return &mgr_.gio; }

  // A fixed sequence of file operations through the wrappers; returns every
  // result in order.
  std::vector<int64_t> Script(const std::string &path) {
    std::vector<int64_t> res;
    qov_gio_fop *op = m()->ops->op_alloc(m(), path.c_str());
    // The create result is reduced to success or failure so the expected vector does not depend on
    // what value create returns.
    res.push_back(qov_gio_co_create(op) >= 0);
    qov_gio_file *f = op->file;
    // The file is detached from the create op before the op is freed; it is closed later through a
    // separate close op.
    op->file = nullptr;
    m()->ops->op_free(op);
    EXPECT_STREQ(m()->ops->get_name(f), path.c_str());
    qov_gio_req *r = f->ops->req_alloc(f);
    char buf[64] = {};
    res.push_back(qov_gio_co_write(r, "hello world", 11, 0));
    // From here on the writes carry the durable flag, which adds 0x20 to the service's write
    // request code.
    r->flags = QOV_GIO_REQ_DURABLE;
    res.push_back(qov_gio_co_write(r, "!", 1, 11));
    // The file holds 12 bytes after the two writes, so a 64-byte read returns 12 and the buffer
    // ends with its zero fill.
    res.push_back(qov_gio_co_read(r, buf, sizeof buf, 0));  // whole file, short at its end
    EXPECT_STREQ(buf, "hello world!");
    res.push_back(qov_gio_co_read(r, buf, 0, 12));          // zero bytes at the end: 0, no error
    res.push_back(qov_gio_co_read(r, buf, 8, 100));         // past the end: 0
    // Truncate returns 0, and the read after it returns 5 because only "hello" is left.
    res.push_back(qov_gio_co_truncate(r, 5));
    res.push_back(qov_gio_co_read(r, buf, sizeof buf, 0));
    res.push_back(qov_gio_co_fdatasync(r));
    res.push_back(qov_gio_co_fsync(r));
    f->ops->req_free(r);
    op = m()->ops->op_alloc(m(), nullptr);
    op->file = f;
    res.push_back(qov_gio_co_close(op));
    m()->ops->op_free(op);
    op = m()->ops->op_alloc(m(), path.c_str());
    res.push_back(qov_gio_co_remove(op));
    // The second remove hits a missing file, and get_error then gives the translated status, 8.
    res.push_back(qov_gio_co_remove(op));  // gone: -ENOENT
    res.push_back(m()->ops->get_error(op));
    m()->ops->op_free(op);
    op = m()->ops->op_alloc(m(), path.c_str());
    // The path was removed just before, so this open fails with -ENOENT.
    res.push_back(qov_gio_co_open(op, true));
    m()->ops->op_free(op);
    return res;
  }

  qov_local_file_mgr mgr_;
  QovTmpDir dir_;
};

TEST_F(LocalFileTest, WrappersGiveTheSameResultsInAndOutOfACoroutine) {
  // In Script's order: create succeeded, 11 and 1 bytes written, 12 read, two empty reads,
  // truncate, 5 read, the two syncs, close and first remove each 0, then -ENOENT, status 8, and
  // -ENOENT from the open.
  std::vector<int64_t> want = {1, 11, 1, 12, 0, 0, 0, 5, 0, 0, 0, 0, -ENOENT, 8, -ENOENT};
  EXPECT_EQ(Script(dir_.path("outside")), want);
  std::vector<int64_t> inside;
  // RunCo runs the lambda as a coroutine, so the same script goes through the wrappers' coroutine
  // path and must give identical results.
  EXPECT_EQ(RunCo([&] {
              EXPECT_TRUE(qov_in_coroutine());
              inside = Script(dir_.path("inside"));
              return 0;
            }),
            0);
  EXPECT_EQ(inside, want);
}

TEST_F(LocalFileTest, CreateTruncatesAnExistingFile) {
  std::string path = dir_.path("f");
  int fd = qov_open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_EQ(qov_pwrite_all(fd, "old contents", 12, 0), 12);
  qov_close(fd);
  qov_gio_fop *op = m()->ops->op_alloc(m(), path.c_str());
  // Create of a path that already holds 12 bytes must leave it empty, which the stat below checks.
  ASSERT_GE(qov_gio_co_create(op), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The create op still holds the file, so the same op can close it.
  ASSERT_EQ(qov_gio_co_close(op), 0);
  m()->ops->op_free(op);
}

// An asynchronous close waits for every request of the file to be freed;
// until then the descriptor stays open.
TEST_F(LocalFileTest, CloseWaitsForOutstandingRequests) {
  // InLoop runs the body on the loop, where outstanding requests are counted and finalize fires
  // (I1).
  InLoop([&] {
    qov_gio_fop *op = m()->ops->op_alloc(m(), dir_.path("f").c_str());
    ASSERT_GE(qov_gio_co_create(op), 0);
    // The cast relies on gio being the first member of qov_sync_io_file.
    auto *f = reinterpret_cast<qov_sync_io_file *>(op->file);
    int fd = f->fd;
    qov_gio_req *r1 = f->gio.ops->req_alloc(&f->gio);
    qov_gio_req *r2 = f->gio.ops->req_alloc(&f->gio);
    qov_co_event done;
    qov_co_event_init(&done);
    op->complete = [](qov_gio_fop *o) { qov_co_event_set(static_cast<qov_co_event *>(o->complete_arg)); };
    op->complete_arg = &done;
    m()->ops->close(op);
    // The yields let the loop run; the close must stay pending while two requests are allocated.
    for (int i = 0; i < 20; i++) qov_co_yield();
    EXPECT_FALSE(qov_co_event_is_set(&done));
    f->gio.ops->req_free(r1);
    for (int i = 0; i < 20; i++) qov_co_yield();
    EXPECT_FALSE(qov_co_event_is_set(&done));
    // F_GETFD succeeds only on an open descriptor, so the close has not run yet with one request
    // still out.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    f->gio.ops->req_free(r2);
    // Freeing the last request drops the count to 0, which fires the pending finalize and
    // completes the close.
    qov_co_event_wait(&done);
    EXPECT_EQ(op->result, 0);
    EXPECT_EQ(f->fd, -1);
    qov_co_event_fini(&done);
    m()->ops->op_free(op);
  });
}

// Creating and removing a file syncs the directory that holds it; a
// failing directory sync fails the operation and leaks no descriptor.
TEST_F(LocalFileTest, CreateAndRemoveSyncTheDirectory) {
  // These are static because sync_dir is a plain function pointer, so the replacement lambda
  // cannot capture.
  static std::vector<std::string> synced;
  static int fail = 0;
  synced.clear();
  mgr_.sync_dir = [](const char *path) {
    synced.push_back(path);
    // With fail set the hook reports -fail without syncing; otherwise it does the real directory
    // fsync.
    return fail ? -fail : qov_local_file_sync_dir(path);
  };
  std::string path = dir_.path("f");
  RunCo([&] {
    qov_gio_fop *op = m()->ops->op_alloc(m(), path.c_str());
    EXPECT_GE(qov_gio_co_create(op), 0);
    EXPECT_EQ(qov_gio_co_close(op), 0);
    m()->ops->op_free(op);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // Created files get the manager's mode, 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    op = m()->ops->op_alloc(m(), path.c_str());
    EXPECT_GE(qov_gio_co_open(op, false), 0);  // open: no directory sync
    EXPECT_EQ(qov_gio_co_close(op), 0);
    m()->ops->op_free(op);
    op = m()->ops->op_alloc(m(), path.c_str());
    EXPECT_EQ(qov_gio_co_remove(op), 0);
    m()->ops->op_free(op);
    fail = EIO;
    op = m()->ops->op_alloc(m(), path.c_str());
    // The directory sync's error fails the create (I3), and no file is handed back.
    EXPECT_EQ(qov_gio_co_create(op), -EIO);
    EXPECT_EQ(op->file, nullptr);
    m()->ops->op_free(op);
    fail = 0;
    return 0;
  });
  // Three syncs: the create, the remove and the failed create; the open in between adds none.
  EXPECT_EQ(synced, (std::vector<std::string>{path, path, path}));
  EXPECT_EQ(qov_local_file_sync_dir(path.c_str()), 0);
  // A path whose directory does not exist makes the directory sync fail with -ENOENT.
  EXPECT_EQ(qov_local_file_sync_dir(dir_.path("nodir/f").c_str()), -ENOENT);
}

// The synchronous manager has no threads: its operations block the caller,
// also when that is a coroutine.
TEST_F(LocalFileTest, SyncManagerRunsEverythingOnTheCallingThread) {
  // The global synchronous manager is used instead of mgr_, so nothing here goes through a thread.
  qov_gio_fmgr *m = g_local_file_mgr_sync;
  auto script = [&](const std::string &path) {
    qov_gio_fop *op = m->ops->op_alloc(m, path.c_str());
    EXPECT_GE(qov_gio_co_create(op), 0);
    qov_gio_req *r = op->file->ops->req_alloc(op->file);
    EXPECT_EQ(qov_gio_co_write(r, "abc", 3, 0), 3);
    EXPECT_EQ(qov_gio_co_fsync(r), 0);
    op->file->ops->req_free(r);
    EXPECT_EQ(qov_gio_co_close(op), 0);
    m->ops->op_free(op);
  };
  script(dir_.path("outside"));
  RunCo([&] {
    script(dir_.path("inside"));
    return 0;
  });
}

// Storage-file requests: the engine's results come back as status codes
// and a full read asks for the whole length.
TEST_F(LocalFileTest, StorFileRequests) {
  qov_sio_service *sio = nullptr;
  // A separate synchronous-I/O service with one thread drives the storage-file requests.
  ASSERT_EQ(qov_sio_service_create(p_, 1, &sio), 0);
  qov_stor_file sf;
  qov_stor_file_sio_init(&sf, sio);
  int fd = qov_open(dir_.path("blocks").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  // A second, read-only descriptor on the same file lets the last case fail its write with EBADF.
  int ro = qov_open(dir_.path("blocks").c_str(), O_RDONLY | O_CLOEXEC, 0);
  std::string block(8192, 'b');
  char buf[8192];
  // Each case picks the init and submit call used for the request.
  enum Kind { WRITE, READ, FLUSH, SYNC };
  struct Case {
    const char *name;
    Kind kind;
    int fd;
    uint64_t len, off;
    uint32_t flags;
    int status;
    int64_t result;
  } cases[] = {
      {"write", WRITE, fd, 8192, 4096, 0, 0, 8192},
      {"range flush", FLUSH, fd, 8192, 4096, 0, 0, 0},
      {"sync", SYNC, fd, 0, 0, 0, 0, 0},
      {"full read", READ, fd, 8192, 4096, QOV_STOR_FILE_REQ_FULL, 0, 8192},
      {"read at the end", READ, fd, 4096, 12288, QOV_STOR_FILE_REQ_FULL, 0, 0},
      {"write to a read-only descriptor", WRITE, ro, 4096, 0, 0, 6, -EBADF},
  };
  // Requests complete on the loop, so they are submitted and waited for inside it.
  InLoop([&] {
    for (auto &c : cases) {
      qov_co_event ev;
      qov_co_event_init(&ev);
      qov_stor_file_req r = {};
      r.complete = [](qov_stor_file_req *q) { qov_co_event_set(static_cast<qov_co_event *>(q->priv)); };
      r.priv = &ev;
      r.flags = c.flags;
      int rc = 0;
      switch (c.kind) {
        case WRITE:
          sf.init_write(&r, c.fd, block.data(), c.len, c.off);
          rc = qov_stor_file_io_submit(&sf, &r);
          break;
        case READ:
          sf.init_read(&r, c.fd, buf, c.len, c.off);
          rc = qov_stor_file_io_submit(&sf, &r);
          break;
        case FLUSH:
          sf.init_flush(&r, c.fd, c.len, c.off);
          rc = qov_stor_file_flush(&sf, &r);
          break;
        case SYNC:
          sf.init_sync(&r, c.fd);
          rc = qov_stor_file_sync(&sf, &r);
          break;
      }
      // Submission itself must succeed; errors of the I/O show up in status and result.
      ASSERT_EQ(rc, 0) << c.name;
      qov_co_event_wait(&ev);
      qov_co_event_fini(&ev);
      // status is the translated error, so the EBADF write gives 6 while result keeps -EBADF.
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.result, c.result) << c.name;
      // After completion off and len must still hold what the request was set up with.
      EXPECT_EQ(r.off, c.off) << c.name;
      EXPECT_EQ(r.len, c.len) << c.name;
    }
  });
  // The last read hit the end of the 12288-byte file and copied nothing, so buf still holds the
  // full read of the written block.
  EXPECT_EQ(memcmp(buf, block.data(), sizeof buf), 0);
  qov_close(fd);
  qov_close(ro);
  qov_sio_service_destroy(sio);
}

}  // namespace
