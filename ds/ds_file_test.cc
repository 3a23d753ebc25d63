// Data files on ext4: creation, direct I/O, attributes, revision and
// extended attributes.
#include <endian.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ds/ds_vdisk.h"
#include "ds/testing/ds_test_util.h"
#include "qov_io/coroutine.h"

namespace {

// An aligned buffer for direct I/O.
struct AlignedBuf {
  // Allocates 512 bytes more than asked, aligned to 512, so a caller can start at data() plus a
  // small shift and still have n bytes. The whole block starts zeroed, so a sector written from it
  // unfilled holds zeros.
  explicit AlignedBuf(size_t n) {
    if (posix_memalign(&p, 512, n + 512) != 0) p = nullptr;
    memset(p, 0, n + 512);
  }
  ~AlignedBuf() { free(p); }
  uint8_t *data() { return static_cast<uint8_t *>(p); }
  void *p = nullptr;
};

// The 40-byte record and the revision of a data file as they lie on disk.
struct OnDisk {
  // Each flag is set only when its extended attribute was read with exactly the expected length;
  // the other fields stay zero otherwise.
  bool has_record = false, has_revision = false;
  uint32_t nlink = 0;
  uint64_t ino = 0, revision = 0;
  uint8_t tail[DS_REF_TAIL_SIZE] = {};
};

// Reads the record and the revision straight from the file's extended attributes with lgetxattr,
// so a symlink at path is read itself and not followed. Record fields are big-endian: the link
// count at byte 4, the inode at 8, and the reference tail from 16.
OnDisk ReadOnDisk(const std::string &path) {
  OnDisk d;
  // An attribute longer than 64 bytes makes lgetxattr fail with ERANGE, so an oversized record
  // reads as absent, like a wrong-sized one.
  uint8_t rec[64];
  ssize_t n = lgetxattr(path.c_str(), DS_XATTRS_NAME, rec, sizeof(rec));
  if (n == DS_XATTRS_SIZE) {
    d.has_record = true;
    uint32_t nl;
    uint64_t ino;
    memcpy(&nl, rec + 4, 4);
    memcpy(&ino, rec + 8, 8);
    d.nlink = be32toh(nl);
    d.ino = be64toh(ino);
    memcpy(d.tail, rec + 16, DS_REF_TAIL_SIZE);
  }
  uint64_t be;
  if (lgetxattr(path.c_str(), DS_REVISION_NAME, &be, sizeof(be)) == sizeof(be)) {
    d.has_revision = true;
    d.revision = be64toh(be);
  }
  return d;
}

using DsFileTest = DsVdiskTest;

// A create must leave the inode set to the file id, one link, the tail that ds_test_new_attrs
// gives, revision 0, the exact mode asked for, and hash directories whose modes ignore the umask.
TEST_F(DsFileTest, CreateLinksAFileThatCarriesItsRecordAndRevision) {
  ds_attrs want = ds_test_new_attrs(0x1234, 0640);
  InLoop([&] { ASSERT_EQ(Create(0x1234, nullptr, 0640), 0); });
  std::string path = PathOf(0x1234);
  OnDisk d = ReadOnDisk(path);
  EXPECT_TRUE(d.has_record);
  EXPECT_EQ(d.ino, 0x1234u);
  EXPECT_EQ(d.nlink, 1u);
  EXPECT_EQ(memcmp(d.tail, want.ref_tail, DS_REF_TAIL_SIZE), 0);
  EXPECT_TRUE(d.has_revision);
  EXPECT_EQ(d.revision, 0u) << "no journal: revision 0";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The directories the create made are not world-writable.
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The parent directory is checked only for group and world write bits, with mask 0022.
  ASSERT_EQ(stat(dir.substr(0, dir.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST_F(DsFileTest, CreateRefusals) {
  // A name already on disk that the cache does not know.
  std::string dir = PathOf(9);
  dir = dir.substr(0, dir.rfind('/'));
  // Plants file 9 from the shell with plain content and no extended attributes, so the vdisk cache
  // has never seen it.
  ASSERT_EQ(system(("mkdir -p " + dir + " && echo old > " + PathOf(9)).c_str()), 0);
  InLoop([&] {
    ASSERT_EQ(Create(5), 0);
    EXPECT_EQ(Create(5), -EEXIST) << "open in the cache";
    EXPECT_EQ(Create(9), -EEXIST) << "name on disk";

    ds_attrs a = ds_test_new_attrs(6);
    // Two -EINVAL cases, each dropping one valid bit: no mode at all, and a record that lacks its
    // link count.
    a.valid &= ~DS_ATTR_MODE;
    ds_file *f;
    EXPECT_EQ(ds_vdisk_co_create_data_file(&vd_, 6, &a, true, &f), -EINVAL) << "no mode";
    a = ds_test_new_attrs(6);
    a.valid &= ~DS_ATTR_NLINK;
    EXPECT_EQ(ds_vdisk_co_create_data_file(&vd_, 6, &a, true, &f), -EINVAL) << "record without link count";
  });
  EXPECT_NE(access(PathOf(6).c_str(), F_OK), 0) << "a refused create leaves no name";
  OnDisk d = ReadOnDisk(PathOf(9));
  EXPECT_FALSE(d.has_record) << "the existing file is not touched";
  // Nothing unnamed or stray is left in the data directory itself.
  int entries = 0;
  // Counts only the entries directly in data/. Only hash subdirectories belong there, so a
  // temporary file left behind by a refused create would raise the count.
  for (const auto &e : std::filesystem::directory_iterator(dir_.path("data"))) entries += e.is_directory() ? 0 : 1;
  EXPECT_EQ(entries, 0);
}

// After a remove, the descriptor still held stays usable until it is put, but it is marked
// DS_FILE_REMOVED and no longer sits in the cache. Creating over it gives -ESTALE, a second remove
// or a get gives -ENOENT, and a fresh create of the same id works.
TEST_F(DsFileTest, RemoveMarksHeldObjectsAndForgetsTheFile) {
  InLoop([&] {
    ds_file *f;
    ASSERT_EQ(Create(11, &f), 0);
    EXPECT_EQ(ds_vdisk_co_remove_data_file(&vd_, 11), 0);
    EXPECT_TRUE(f->flags & DS_FILE_REMOVED);
    EXPECT_FALSE(ds_file_cache_contains(vd_.cache, 11));
    // The held object can no longer be created over; a new one can.
    ds_attrs a = ds_test_new_attrs(11);
    EXPECT_EQ(ds_file_co_create(f, data_fd_, "whatever", &a, 0), -ESTALE);
    ds_vdisk_co_put_data_file(&vd_, f);
    EXPECT_EQ(ds_vdisk_co_remove_data_file(&vd_, 11), -ENOENT);
    ds_file *g;
    EXPECT_EQ(ds_vdisk_co_get_data_file(&vd_, 11, &g), -ENOENT);
    EXPECT_EQ(Create(11), 0);
  });
}

// State shared by the test body and the create coroutine. rc starts at 1, which differs from 0 and
// from any -errno, so an unset result stands out.
struct FailingCreate {
  DsVdiskTest *t;
  ds_vdisk *vd;
  bool done = false;
  int rc = 1;
};

// A get that finds the object of a create still in flight waits for the
// create; when the create fails it finds no file, not the descriptor of a
// file that never got its name.
TEST_F(DsFileTest, AGetDuringAFailingCreateFindsNoFile) {
  InLoop([&] {
    FailingCreate fc{this, &vd_};
    qov_co *co;
    ASSERT_EQ(qov_co_create(
                  p_,
                  [](void *a) {
                    auto *c = static_cast<FailingCreate *>(a);
                    ds_attrs bad = ds_test_new_attrs(30);
                    bad.valid &= ~DS_ATTR_NLINK;  // refused after the unnamed file is made
                    ds_file *f;
                    c->rc = ds_vdisk_co_create_data_file(c->vd, 30, &bad, true, &f);
                    c->done = true;
                    return 0;
                  },
                  &fc, nullptr, &co),
              0);
    ds_file_handle *h;
    // Takes its own handle on the cache object for id 30, the object the coroutine's create is
    // filling. Handle and object stay alive until the put at the end.
    ASSERT_EQ(ds_file_cache_co_get(vd_.cache, 30, &h), 0);
    ds_file *obj = ds_file_from_handle(h);
    while (obj->fd < 0 && !fc.done) qov_co_yield();
    ASSERT_FALSE(fc.done) << "the create ended before it had a descriptor";
    ds_file *g = nullptr;
    // Here the create is in flight and has a descriptor. The get must wait for the create, see it
    // fail, and report -ENOENT.
    EXPECT_EQ(ds_vdisk_co_get_data_file(&vd_, 30, &g), -ENOENT);
    qov_co_join(co);
    EXPECT_EQ(fc.rc, -EINVAL);
    ds_file_cache_co_put(vd_.cache, h);
  });
}

// The data server opens data files by path as root: a link planted at a
// data file's name is not followed.
TEST_F(DsFileTest, ALinkAtADataFileNameIsNotFollowed) {
  // The victim holds "secret\n", 7 bytes, and the data file name 12 is a symlink to it. A get must
  // fail with -ELOOP and a create with -EEXIST. Afterwards the victim keeps its size and has no
  // record attribute.
  std::string victim = dir_.path("victim");
  ASSERT_EQ(system(("echo secret > " + victim).c_str()), 0);
  std::string path = PathOf(12);
  ASSERT_EQ(system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  InLoop([&] {
    ds_file *f;
    EXPECT_EQ(ds_vdisk_co_get_data_file(&vd_, 12, &f), -ELOOP);
    EXPECT_EQ(Create(12), -EEXIST);
  });
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(getxattr(victim.c_str(), DS_XATTRS_NAME, nullptr, 0), -1);
}

// A child creates files one after another until it is killed: every name
// found afterwards is a complete data file.
TEST(DsFileCrash, EveryNameFoundAfterSigkillIsComplete) {
  // Each round uses a fresh data directory and a forked child. The child runs its own event loop
  // and vdisk and creates ids 1, 2, 3 and on without sync. It writes each id to the pipe only
  // after that id's create has returned. Exit codes 2, 3 and 4 mark setup, create and pipe
  // failures, and the WIFSIGNALED check catches each of them.
  DsExt4Dir dir;
  ASSERT_FALSE(dir.path().empty());
  const char *env = getenv("DS_CRASH_ROUNDS");
  // DS_CRASH_ROUNDS sets the number of rounds, 3 when unset. The fixed seed makes each run pick
  // the same kill points.
  int rounds = env ? atoi(env) : 3;
  std::mt19937 rng(1234);
  for (int round = 0; round < rounds; round++) {
    std::string data = dir.path("data" + std::to_string(round));
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pfd[0]);
      qov_process *p;
      if (qov_process_alloc_(&p) < 0 || qov_process_start(p, "crash-evloop") < 0 || qov_move_to_coroutine(p) < 0)
        _exit(2);
      ds_file_enable_direct_io();
      ds_file_cache_mgr *mgr = ds_file_cache_create_mgr({64, 32}, &ds_file_cache_file_ops);
      ds_vdisk v{};
      v.id = 1;
      v.data_fd = open(data.c_str(), O_RDONLY | O_DIRECTORY);
      v.cache = ds_file_cache_create(mgr);
      for (uint64_t id = 1;; id++) {
        ds_attrs a = ds_test_new_attrs(id);
        ds_file *f;
        if (ds_vdisk_co_create_data_file(&v, id, &a, false, &f) < 0) _exit(3);
        ds_vdisk_co_put_data_file(&v, f);
        if (write(pfd[1], &id, sizeof(id)) != sizeof(id)) _exit(4);
      }
    }
    close(pfd[1]);
    // rng() % 300 gives 0 to 299, so the kill comes after somewhere from 20 to 319 reported
    // creates.
    uint64_t kill_after = 20 + rng() % 300, id = 0;
    // Each read overwrites id, so id is the latest id reported. The loop also ends on EOF, when
    // the child dies early.
    while (id < kill_after && read(pfd[0], &id, sizeof(id)) == sizeof(id)) {
    }
    usleep(rng() % 2000);
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    close(pfd[0]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "child ended on its own: " << st;

    uint64_t found = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(data)) {
      if (e.is_directory()) continue;
      std::string name = e.path().filename();
      uint64_t fid;
      ASSERT_EQ(ds_vdisk_data_file_name2file_id(name.c_str(), &fid), 0) << e.path();
      OnDisk d = ReadOnDisk(e.path());
      EXPECT_TRUE(d.has_record && d.has_revision) << e.path();
      EXPECT_EQ(d.ino, fid) << e.path();
      EXPECT_EQ(d.nlink, 1u) << e.path();
      found++;
    }
    // Ids 1 through kill_after were reported after their create returned, so at least that many
    // names exist. Names from creates cut off mid-way may add to the count, and the loop above
    // requires those to be complete too.
    EXPECT_GE(found, kill_after) << "round " << round;
  }
}

TEST_F(DsFileTest, DirectIoMatchesAnInMemoryModel) {
  std::vector<uint8_t> model;
  std::mt19937 rng(42);
  const size_t kMax = 9000;
  AlignedBuf buf(kMax), got(kMax);
  InLoop([&] {
    ds_file *f;
    ASSERT_EQ(Create(1, &f), 0);
    ASSERT_TRUE(f->flags & DS_FILE_DIRECT_IO);
    for (int op = 0; op < 400; op++) {
      // 400 random operations: offsets below 65536, sizes below 9000, and about one in three
      // rounded down to 512. For example, off 1234 becomes 1024 and size 1000 becomes 512.
      bool aligned = rng() % 3 == 0;
      uint64_t off = rng() % 65536;
      size_t size = rng() % kMax;
      if (aligned) off &= ~511ull, size &= ~size_t(511);
      // An aligned range from an unaligned buffer takes the bounce path too.
      size_t shift = aligned && rng() % 4 == 0 ? 8 : 0;
      size_t done = 0;
      if (rng() % 2) {
        for (size_t i = 0; i < size; i++) buf.data()[shift + i] = uint8_t(rng());
        ASSERT_EQ(ds_file_co_write(f, buf.data() + shift, size, off, &done), 0) << op;
        ASSERT_EQ(done, size) << op;
        // The model's length stands for the file size. Only a non-empty write that ends past the
        // model grows it to off + size, so a zero-length write never extends it.
        if (size > 0 && model.size() < off + size) model.resize(off + size);  // nothing: no growth
        std::copy(buf.data() + shift, buf.data() + shift + size, model.begin() + off);
      } else {
        ASSERT_EQ(ds_file_co_read(f, got.data() + shift, size, off, &done), 0) << op;
        // The expected count is 0 at or past the end, and otherwise the request clipped at the
        // end. For example, a model of 5000 bytes, offset 4800 and size 512 give 200.
        size_t want = off >= model.size() ? 0 : std::min(size, model.size() - off);
        ASSERT_EQ(done, want) << "op " << op << " off " << off << " size " << size;
        ASSERT_EQ(memcmp(got.data() + shift, model.data() + off, want), 0) << op;
      }
    }
    ds_vdisk_co_put_data_file(&vd_, f);
  });
  struct stat st;
  ASSERT_EQ(stat(PathOf(1).c_str(), &st), 0);
  // The final size must equal the model's length: aligning a write to sectors must not leave the
  // file longer than the bytes written.
  EXPECT_EQ(uint64_t(st.st_size), model.size()) << "a read-modify-write leaves no padding past the end";
}

TEST_F(DsFileTest, UnalignedEdges) {
  AlignedBuf buf(4096);
  WithNewFile(2, [&](ds_file *f) {
    size_t done;
    memset(buf.data(), 'a', 1024);
    ASSERT_EQ(ds_file_co_write(f, buf.data(), 1024, 0, &done), 0);
    // Nothing at 1300, past the end: the file keeps its size.
    ASSERT_EQ(ds_file_co_write(f, buf.data() + 1, 0, 1300, &done), 0);
    EXPECT_EQ(done, 0u);
    // 10 bytes at 1020 of a 1024-byte file: 4.
    ASSERT_EQ(ds_file_co_read(f, buf.data() + 1, 10, 1020, &done), 0);
    EXPECT_EQ(done, 4u);
    ds_attrs a;
    ASSERT_EQ(ds_file_co_get_attrs(f, &a, DS_ATTR_SIZE), 0);
    EXPECT_EQ(a.size, 1024u);
    // 100 bytes at 1000 of a 600-byte file: span 512-1536, the file ends at
    // 1100, bytes 600-999 read as zeros.
    ds_attrs trunc{};
    trunc.valid = DS_ATTR_SIZE;
    trunc.size = 600;
    ASSERT_EQ(ds_file_co_set_attrs(f, &trunc, DS_ATTR_SIZE), 0);
    memset(buf.data() + 1, 'b', 100);
    ASSERT_EQ(ds_file_co_write(f, buf.data() + 1, 100, 1000, &done), 0);
    EXPECT_EQ(done, 100u);
    ASSERT_EQ(ds_file_co_get_attrs(f, &a, DS_ATTR_SIZE), 0);
    EXPECT_EQ(a.size, 1100u);
    // An aligned read of 1536 bytes from 0 is cut at the end of the file, 1100 bytes.
    ASSERT_EQ(ds_file_co_read(f, buf.data(), 1536, 0, &done), 0);
    EXPECT_EQ(done, 1100u);
    EXPECT_EQ(buf.data()[599], 'a');
    // Bytes 600 to 999 are the gap between the truncated end and the later write, and read as
    // zeros.
    EXPECT_EQ(buf.data()[600], 0);
    EXPECT_EQ(buf.data()[999], 0);
    EXPECT_EQ(buf.data()[1000], 'b');
    EXPECT_EQ(buf.data()[1099], 'b');
  });
}

// In each case the write runs first, then the read. In "far, in range" the read finds the 10 bytes
// just written at 2^40. kMaxOff - 9 + 10 reaches 2^63, one past the largest offset. UINT64_MAX - 4
// + 100 wraps to 95 in 64 bits and must still be refused. Writes and space queries give -EFBIG,
// reads -EINVAL with nothing done.
TEST_F(DsFileTest, RangesPastTheLargestOffsetAreRefused) {
  const uint64_t kMaxOff = uint64_t(INT64_MAX);
  struct {
    const char *what;
    uint64_t off;
    size_t size;
    int write_rc, read_rc;
    size_t read_done;
  } cases[] = {
      {"far, in range", 1ull << 40, 10, 0, 0, 10},
      {"one past 2^63 - 1", kMaxOff - 9, 10, -EFBIG, -EINVAL, 0},
      {"offset past", kMaxOff + 1, 1, -EFBIG, -EINVAL, 0},
      {"sum wraps", UINT64_MAX - 4, 100, -EFBIG, -EINVAL, 0},
  };
  char buf[128] = {};
  WithNewFile(3, [&](ds_file *f) {
    for (const auto &c : cases) {
      uint64_t need = 0;
      EXPECT_EQ(ds_file_co_get_write_space_req(f, c.off, c.size, &need), c.write_rc) << c.what;
      size_t done = 0;
      EXPECT_EQ(ds_file_co_write(f, buf, c.size, c.off, &done), c.write_rc) << c.what;
      done = 0;
      EXPECT_EQ(ds_file_co_read(f, buf, c.size, c.off, &done), c.read_rc) << c.what;
      EXPECT_EQ(done, c.read_done) << c.what;
    }
  });
}

// The coroutine's argument. The vector w is sized before any coroutine starts, so each &w[i] stays
// valid until the joins.
struct SlotWriter {
  ds_file *f;
  int slot;
};

// 64 coroutines write 8 bytes each into their own slot of one sector at
// once: every slot lands, which needs the read-modify-writes to exclude
// each other.
TEST_F(DsFileTest, ConcurrentWritesIntoOneSectorAllLand) {
  AlignedBuf buf(512);
  WithNewFile(4, [&](ds_file *f) {
    size_t done;
    // The sector first gets 512 zero bytes, so each later 8-byte write lands inside data already
    // on disk.
    ASSERT_EQ(ds_file_co_write(f, buf.data(), 512, 0, &done), 0);
    std::vector<SlotWriter> w(64);
    std::vector<qov_co *> cos(64);
    for (int i = 0; i < 64; i++) {
      w[i] = {f, i};
      ASSERT_EQ(qov_co_create(
                    p_,
                    [](void *arg) {
                      auto *sw = static_cast<SlotWriter *>(arg);
                      uint8_t v[8];
                      // Slot i is filled with byte i + 1, so a slot left at zero shows that its
                      // write was lost.
                      memset(v, sw->slot + 1, sizeof(v));
                      size_t n;
                      // The offset is slot * 8: slot 63 covers bytes 504 to 511, the end of the
                      // sector. The coroutine returns the write's rc, which its join checks.
                      return ds_file_co_write(sw->f, v, sizeof(v), uint64_t(sw->slot) * 8, &n);
                    },
                    &w[i], nullptr, &cos[i]),
                0);
    }
    for (auto *co : cos) EXPECT_EQ(qov_co_join(co), 0);
    ASSERT_EQ(ds_file_co_read(f, buf.data(), 512, 0, &done), 0);
    ASSERT_EQ(done, 512u);
    for (int i = 0; i < 64; i++)
      for (int j = 0; j < 8; j++) ASSERT_EQ(buf.data()[i * 8 + j], i + 1) << "slot " << i;
  });
}

TEST_F(DsFileTest, AttributesAreCachedUntilAnOperationChangesThem) {
  WithNewFile(5, [&](ds_file *f) {
    ds_attrs a;
    ASSERT_EQ(ds_file_co_get_attrs(f, &a, DS_ATTR_ALL), 0);
    EXPECT_EQ(a.valid, DS_ATTR_ALL);
    EXPECT_EQ(a.size, 0u);
    // A writer the data server does not know: the cache still answers.
    int fd = open(PathOf(5).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, "hello", 5, 0), 5);
    close(fd);
    ASSERT_EQ(ds_file_co_get_attrs(f, &a, DS_ATTR_SIZE), 0);
    EXPECT_EQ(a.size, 0u) << "served from the cache";
    // A write through the data file invalidates size, used, mtime, ctime.
    char x = 'x';
    size_t done;
    ASSERT_EQ(ds_file_co_write(f, &x, 1, 9, &done), 0);
    EXPECT_EQ(f->attrs.valid & (DS_ATTR_SIZE | DS_ATTR_USED | DS_ATTR_MTIME | DS_ATTR_CTIME), 0u);
    ASSERT_EQ(ds_file_co_get_attrs(f, &a, DS_ATTR_SIZE), 0);
    // The one-byte write at offset 9 makes the file 10 bytes long; the cache had missed the
    // earlier 5-byte write.
    EXPECT_EQ(a.size, 10u) << "read again from disk";
    EXPECT_EQ(f->attrs.valid & DS_ATTR_SIZE, DS_ATTR_SIZE) << "and cached again";
  });
}

TEST_F(DsFileTest, SetAttrs) {
  WithNewFile(6, [&](ds_file *f) {
    // Owner and set-id bits in one change: the chown must not clear them.
    ds_attrs s{};
    s.valid = DS_ATTR_MODE | DS_ATTR_UID | DS_ATTR_GID | DS_ATTR_MTIME;
    s.mode = 06750;
    s.uid = 1234;
    s.gid = 5678;
    s.mtime = {1000, 5};
    ASSERT_EQ(ds_file_co_set_attrs(f, &s, DS_ATTR_ALL), 0);
    struct stat st;
    ASSERT_EQ(stat(PathOf(6).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    // The change moved ctime on disk; the cache holds it as read right after.
    ASSERT_EQ(f->attrs.valid & DS_ATTR_CTIME, DS_ATTR_CTIME);
    EXPECT_EQ(f->attrs.ctime.tv_sec, st.st_ctim.tv_sec);
    EXPECT_EQ(f->attrs.ctime.tv_nsec, st.st_ctim.tv_nsec);

    // The link count alone, nothing cached: the rest of the record comes
    // from disk.
    s = {};
    s.valid = DS_ATTR_NLINK;
    s.nlink = 4;
    // Closing and reopening drops the cached attributes. A set of the link count alone must then
    // read the rest of the record from disk, keeping inode 6.
    ds_file_co_close(f);
    ASSERT_EQ(ds_file_co_open(f, data_fd_, RelPathOf(6).c_str()), 0);
    ASSERT_EQ(ds_file_co_set_attrs(f, &s, DS_ATTR_NLINK), 0);
    OnDisk d = ReadOnDisk(PathOf(6));
    EXPECT_EQ(d.nlink, 4u);
    EXPECT_EQ(d.ino, 6u);

    // Without a record on disk it fails and changes nothing else.
    ASSERT_EQ(removexattr(PathOf(6).c_str(), DS_XATTRS_NAME), 0);
    ds_file_co_close(f);
    ASSERT_EQ(ds_file_co_open(f, data_fd_, RelPathOf(6).c_str()), 0);
    s.valid = DS_ATTR_NLINK | DS_ATTR_MODE;
    s.mode = 0600;
    EXPECT_EQ(ds_file_co_set_attrs(f, &s, DS_ATTR_ALL), -EINVAL);
    ASSERT_EQ(stat(PathOf(6).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    EXPECT_FALSE(ReadOnDisk(PathOf(6)).has_record);
    ds_replicated_change c;
    EXPECT_EQ(ds_file_co_get_replicated_change(f, DS_ATTR_WRITE_MASK, &c), -ENODATA)
        << "no inode or reference to report";
  });
}

TEST_F(DsFileTest, RevisionOnlyGrows) {
  WithNewFile(7, [&](ds_file *f) {
    uint64_t rev;
    // The default, 99, is ignored while the revision attribute exists.
    ASSERT_EQ(ds_file_co_get_revision(f, 99, &rev), 0);
    EXPECT_EQ(rev, 0u) << "created with revision 0";
    ASSERT_EQ(removexattr(PathOf(7).c_str(), DS_REVISION_NAME), 0);
    ASSERT_EQ(ds_file_co_get_revision(f, 99, &rev), 0);
    EXPECT_EQ(rev, 99u) << "absent: the default";
    EXPECT_EQ(ds_journaled_file_is_replay_needed(f, 1), 1);
    // Advancing to 7 and then to 5 leaves 7: the revision never moves back.
    ASSERT_EQ(ds_file_co_advance_revision(f, 7), 0);
    ASSERT_EQ(ds_file_co_advance_revision(f, 5), 0);
    ASSERT_EQ(ds_file_co_get_revision(f, 0, &rev), 0);
    EXPECT_EQ(rev, 7u);
    // In the cases shown, replay is needed when the given revision is above the stored one, 8
    // against 7, or when none is stored. It is not needed for an equal one.
    EXPECT_EQ(ds_journaled_file_is_replay_needed(f, 7), 0);
    EXPECT_EQ(ds_journaled_file_is_replay_needed(f, 8), 1);
    // The sync writes revision 9 to the attribute on disk.
    ASSERT_EQ(ds_journaled_file_co_sync(f, 9), 0);
    EXPECT_EQ(ReadOnDisk(PathOf(7)).revision, 9u);
  });
}

TEST_F(DsFileTest, ExtendedAttributes) {
  WithNewFile(8, [&](ds_file *f) {
    ASSERT_EQ(ds_file_co_setxattr(f, "user.tuvo.color", "blue", 4, DS_XATTR_CREATE), 0);
    EXPECT_EQ(ds_file_co_setxattr(f, "user.tuvo.color", "red", 3, DS_XATTR_CREATE), -EEXIST);
    EXPECT_EQ(ds_file_co_setxattr(f, "user.tuvo.shape", "x", 1, DS_XATTR_REPLACE), -ENODATA);
    char buf[16];
    size_t len = 0;
    ASSERT_EQ(ds_file_co_getxattr(f, "user.tuvo.color", buf, sizeof(buf), &len), 0);
    EXPECT_EQ(std::string(buf, len), "blue");
    len = 0;
    // With capacity 0 or 2, the call returns -ERANGE and still sets len to the 4 bytes needed.
    EXPECT_EQ(ds_file_co_getxattr(f, "user.tuvo.color", buf, 0, &len), -ERANGE);
    EXPECT_EQ(len, 4u) << "capacity 0: the length the caller needs";
    len = 0;
    EXPECT_EQ(ds_file_co_getxattr(f, "user.tuvo.color", buf, 2, &len), -ERANGE);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(ds_file_co_getxattr(f, "user.tuvo.none", buf, sizeof(buf), &len), -ENODATA);

    tuvo_xattr_list list;
    tuvo_xattr_list_init(&list);
    ASSERT_EQ(ds_file_co_listxattrs(f, &list), 0);
    std::vector<std::string> names;
    for (const char *n = tuvo_xattr_list_get_first(&list); n; n = tuvo_xattr_list_get_next(&list, n))
      names.push_back(n);
    tuvo_xattr_list_fini(&list);
    EXPECT_NE(std::find(names.begin(), names.end(), "user.tuvo.color"), names.end());
    // The listing includes the internal record attribute, not only the user's names.
    EXPECT_NE(std::find(names.begin(), names.end(), DS_XATTRS_NAME), names.end());

    ASSERT_EQ(ds_file_co_removexattr(f, "user.tuvo.color"), 0);
    EXPECT_EQ(ds_file_co_removexattr(f, "user.tuvo.color"), -ENODATA);
  });
}

TEST_F(DsFileTest, WriteSpaceOfARange) {
  AlignedBuf buf(8192);
  WithNewFile(10, [&](ds_file *f) {
    size_t done;
    // Blocks 0-1 written, a hole up to 1 MiB, one block there.
    ASSERT_EQ(ds_file_co_write(f, buf.data(), 8192, 0, &done), 0);
    ASSERT_EQ(ds_file_co_write(f, buf.data(), 4096, 1 << 20, &done), 0);
    struct {
      const char *what;
      uint64_t off, size, need;
    } cases[] = {
        {"over written blocks", 0, 8192, 0},
        {"inside them", 100, 50, 0},
        {"runs into the hole", 4096, 8192, 8192},
        {"in the hole", 65536, 4096, 4096},
        {"the last block", 1 << 20, 4096, 0},
        {"past the end", (1 << 20) + 4096, 10, 10},
    };
    for (const auto &c : cases) {
      // need starts at 77, so a call that left it untouched would fail the cases that expect 0.
      uint64_t need = 77;
      ASSERT_EQ(ds_file_co_get_write_space_req(f, c.off, c.size, &need), 0) << c.what;
      EXPECT_EQ(need, c.need) << c.what;
    }
  });
}

}  // namespace
