#include "mds/mds_lookup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mds/mds_cache.h"
#include "mds/mds_fh_encoder.h"
#include "mds/mds_fs_object.h"
#include "mds/testing/mds_test_env.h"
#include "platform/qov_io/testing/qov_test_log.h"

MDS_TEST_PRIVATE_MOUNTS(0);

namespace {

class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    ASSERT_TRUE(v_.ok()) << "no ext4 scratch volume";
  }

  int tree() { return v_.tree(); }
  void make_file(const std::string &name) {
    int fd = openat(tree(), name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  void make_dir(const std::string &name) { ASSERT_EQ(mkdirat(tree(), name.c_str(), 0755), 0) << name; }
  void make_link(const char *target, const std::string &name) {
    ASSERT_EQ(symlinkat(target, tree(), name.c_str()), 0) << name;
  }
  ino_t ino_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  // The handle of `name` in the tree, as a client holds it.
  mds_fh handle(const std::string &name) {
    mds_fs_object *o = nullptr;
    EXPECT_EQ(lookup_at(v_.vol(), tree(), name.c_str(), &o), 0) << name;
    mds_fh fh{};
    if (o) {
      fh = o->fh;
      mds_fs_object_unpin(o);
    }
    return fh;
  }
  // Descriptors of the process open on `path`.
  int fds_on(const std::string &path) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d)) {
      char link[PATH_MAX];
      std::string p = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(p.c_str(), link, sizeof link - 1);
      if (len > 0 && std::string(link, size_t(len)) == path) n++;
    }
    closedir(d);
    return n;
  }

  MdsTestVolume v_;
  int mount_id_ = 0;
};

int access_mode(const mds_fs_object *o) { return fcntl(o->fd, F_GETFL) & (O_ACCMODE | O_PATH); }

TEST_F(LookupTest, InodeZeroNamesTheRoot) {
  mds_fh fh;
  memset(&fh, 0x5A, sizeof fh);
  fh.ino = 0;
  mds_fs_object *o = nullptr;
  ASSERT_EQ(lookup_dir_by_fh(v_.vol(), &fh, &o), 0);
  EXPECT_EQ(o->fh.ino, uint64_t(v_.vol()->tree_ino));
  EXPECT_EQ(o->fh.type, MDS_TYPE_DIR);
  // The root's handle opens the root too, through the kernel handle.
  mds_fh root = o->fh;
  mds_fs_object_unpin(o);
  v_.restart_cache();
  ASSERT_EQ(lookup_by_fh(v_.vol(), &root, &o), 0);
  EXPECT_EQ(o->fh.ino, uint64_t(v_.vol()->tree_ino));
  mds_fs_object_unpin(o);
}

TEST_F(LookupTest, HandlesOpenAgainAfterARestart) {
  make_file("f");
  make_dir("d");
  make_link("f", "l");
  struct Case {
    const char *name;
    uint32_t type;
    int mode;  // access mode of the object's descriptor
  };
  const Case cases[] = {
      {"f", MDS_TYPE_REG, O_RDWR},
      {"d", MDS_TYPE_DIR, O_RDONLY},
      {"l", MDS_TYPE_LNK, O_PATH},
  };
  std::vector<mds_fh> fhs;
  for (const Case &c : cases) fhs.push_back(handle(c.name));
  v_.restart_cache();
  for (size_t i = 0; i < fhs.size(); i++) {
    const Case &c = cases[i];
    mds_fs_object *o = nullptr;
    ASSERT_EQ(lookup_by_fh(v_.vol(), &fhs[i], &o), 0) << c.name;
    EXPECT_EQ(o->fh.ino, uint64_t(ino_of(v_.tree_path(c.name)))) << c.name;
    EXPECT_EQ(o->fh.type, c.type) << c.name;
    EXPECT_EQ(access_mode(o), c.mode) << c.name;
    // The stat that checked the object also filled its cached attributes.
    EXPECT_EQ(o->attrs.mask & MDS_ATTR_INO, MDS_ATTR_INO) << c.name;
    EXPECT_EQ(o->attrs.ino, o->fh.ino) << c.name;
    mds_fs_object_unpin(o);
  }
  EXPECT_EQ(mds_cache_count(v_.vol()->cache), 3u);

  mds_fs_object *o = nullptr;
  EXPECT_EQ(lookup_dir_by_fh(v_.vol(), &fhs[0], &o), -ENOTDIR);
}

TEST_F(LookupTest, RemovedObjectsAreStale) {
  make_file("f");
  mds_fh fh = handle("f");
  ASSERT_EQ(unlinkat(tree(), "f", 0), 0);
  v_.restart_cache();
  mds_fs_object *o = nullptr;
  EXPECT_EQ(lookup_by_fh(v_.vol(), &fh, &o), -ESTALE);

  // Still cached, but flagged removed by the removal queue.
  make_file("g");
  fh = handle("g");
  ASSERT_EQ(lookup_by_fh(v_.vol(), &fh, &o), 0);
  mds_fs_object_set_flags(o, MDS_OBJ_REMOVED);
  mds_fs_object_unpin(o);
  QovLogCapture log(QOV_LOG_WARN);
  EXPECT_EQ(lookup_by_fh(v_.vol(), &fh, &o), -ESTALE);
  EXPECT_TRUE(log.contains("is removed, rejecting lookup"));
}

// A client can pair any inode with any kernel handle it has seen; the
// opened object must be the one bytes 0-8 name, else nothing is cached.
TEST_F(LookupTest, CraftedHandlesFindNothing) {
  make_file("a");
  make_file("b");
  make_dir("d");
  ASSERT_EQ(mkfifoat(tree(), "p", 0644), 0);
  mds_fh a = handle("a"), b = handle("b"), d = handle("d"), p = handle("p");
  v_.restart_cache();

  struct Case {
    const char *name;
    mds_fh fh;
    int rc;
  };
  mds_fh a_with_b = b;
  a_with_b.ino = a.ino;
  mds_fh file_as_dir = a;
  file_as_dir.type = MDS_TYPE_DIR;
  mds_fh dir_as_file = d;
  dir_as_file.type = MDS_TYPE_REG;
  mds_fh fifo_as_file = p;  // O_RDWR on a FIFO does not block; its type differs
  fifo_as_file.type = MDS_TYPE_REG;
  mds_fh bad_type = a;
  bad_type.type = 9;
  mds_fh bad_tag = a;
  bad_tag.data[0] = 0;
  // A genuine handle of a directory outside the tree (as the file system's
  // root and lost+found are, whose handles anyone can write).
  mds_kernel_fh k;
  mds_kernel_fh_init(&k);
  ASSERT_EQ(name_to_handle_at(v_.dir().fd(), "", &k.fh, &mount_id_, AT_EMPTY_PATH), 0);
  mds_fh above{};
  ASSERT_EQ(init_mds_fh(ino_of(v_.dir().path()), &k.fh, MDS_TYPE_DIR, &above), 0);
  const Case cases[] = {
      {"another file's kernel handle", a_with_b, -ESTALE},
      {"file claimed a directory", file_as_dir, -ENOTDIR},
      {"directory claimed a file", dir_as_file, -EISDIR},
      {"FIFO claimed a file", fifo_as_file, -ESTALE},
      {"unknown type", bad_type, -EINVAL},
      {"malformed kernel handle", bad_tag, -EINVAL},
      {"directory above the tree", above, -ESTALE},
  };
  for (const Case &c : cases) {
    mds_fs_object *o = nullptr;
    EXPECT_EQ(lookup_by_fh(v_.vol(), &c.fh, &o), c.rc) << c.name;
    EXPECT_EQ(mds_cache_count(v_.vol()->cache), 0u) << c.name;
  }
  // A directory the server keeps beside the tree, as the pool of
  // pre-created directories, is found by its handle.
  ASSERT_EQ(mkdirat(v_.dir().fd(), "mds", 0700), 0);
  ASSERT_EQ(mkdirat(v_.dir().fd(), "mds/pooled", 0700), 0);
  mds_kernel_fh pk;
  mds_kernel_fh_init(&pk);
  ASSERT_EQ(name_to_handle_at(v_.dir().fd(), "mds/pooled", &pk.fh, &mount_id_, 0), 0);
  mds_fh pooled{};
  ASSERT_EQ(init_mds_fh(ino_of(v_.dir().path("mds/pooled")), &pk.fh, MDS_TYPE_DIR, &pooled), 0);
  mds_fs_object *o = nullptr;
  ASSERT_EQ(lookup_by_fh(v_.vol(), &pooled, &o), 0);
  mds_fs_object_unpin(o);
  // And the genuine handles still work afterwards.
  for (const mds_fh &fh : {a, b, d, p}) {
    ASSERT_EQ(lookup_by_fh(v_.vol(), &fh, &o), 0);
    mds_fs_object_unpin(o);
  }
}

// A tree with links that climb out of it; a file "secret" lies beside it.
TEST_F(LookupTest, PathsNeverLeaveTheStartingDirectory) {
  int out = openat(v_.dir().fd(), "secret", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  close(out);
  make_link("..", "up");
  make_link("/etc", "abs");
  make_link("loop", "loop");
  make_dir("sub");
  make_file("sub/file");
  make_link("../sub", "sub/inner");
  make_link("/proc/self/root", "magic");

  int sub = openat(tree(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  struct Case {
    const char *name;
    int dirfd;
    const char *path;
    int rc;
    std::string want;  // the object found: path below the tree
  };
  const Case cases[] = {
      {"link to the parent", tree(), "up/secret", -EINVAL, ""},
      {"absolute link", tree(), "abs/passwd", -EINVAL, ""},
      {"magic link", tree(), "magic/etc", -EINVAL, ""},
      {"looping link", tree(), "loop/x", -ELOOP, ""},
      {"dot-dot", tree(), "..", -EINVAL, ""},
      {"dot-dot after a component", tree(), "sub/../../secret", -EINVAL, ""},
      {"final link is not followed", tree(), "up", 0, "up"},
      {"final absolute link is not followed", tree(), "abs", 0, "abs"},
      {"link that stays inside", tree(), "sub/inner/file", 0, "sub/file"},
      {"dot-dot that stays inside", tree(), "sub/..", 0, ""},
      {"runs of slashes", tree(), "sub//file", 0, "sub/file"},
      {"the same link from below leaves its start", sub, "inner/file", -EINVAL, ""},
      {"dot-dot from below", sub, "../sub/file", -EINVAL, ""},
      {"missing name", tree(), "nothing", -ENOENT, ""},
      {"missing component", tree(), "sub/nothing/x", -ENOENT, ""},
  };
  for (const Case &c : cases) {
    mds_fs_object *o = nullptr;
    int rc = lookup_at(v_.vol(), c.dirfd, c.path, &o);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0) {
      EXPECT_EQ(o->fh.ino, uint64_t(ino_of(v_.tree_path(c.want)))) << c.name;
      mds_fs_object_unpin(o);
    }
  }
  close(sub);
}

// One thread keeps swapping a directory for a link that leads out of the
// tree while another looks names up through it: every object found is the
// one inside the tree.
TEST_F(LookupTest, SwappedLinksNeverLeadOutOfTheTree) {
  ASSERT_EQ(mkdirat(v_.dir().fd(), "out", 0755), 0);
  int fd = openat(v_.dir().fd(), "out/f", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  make_dir("x");
  make_file("x/f");
  make_link("../out", "xl");
  make_file("n");
  make_link("../out/f", "nl");
  const uint64_t inside = ino_of(v_.tree_path("x/f")), single = ino_of(v_.tree_path("n"));

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      renameat2(tree(), "x", tree(), "xl", RENAME_EXCHANGE);
      renameat2(tree(), "n", tree(), "nl", RENAME_EXCHANGE);
    }
  });
  int found = 0, refused = 0;
  for (int i = 0; i < 20000; i++) {
    mds_fs_object *o = nullptr;
    int rc = lookup_at(v_.vol(), tree(), "x/f", &o);
    if (rc == 0) {
      found++;
      EXPECT_EQ(o->fh.ino, inside);
      EXPECT_EQ(o->volume->tree_dev, v_.vol()->tree_dev);
      mds_fs_object_unpin(o);
    } else {
      refused++;
      EXPECT_TRUE(rc == -EINVAL || rc == -ENOENT) << rc;
    }
    // A single name: the file itself, or the link (never followed).
    rc = lookup_at(v_.vol(), tree(), "n", &o);
    if (rc == 0) {
      EXPECT_TRUE((o->fh.type == MDS_TYPE_REG && o->fh.ino == single) || o->fh.type == MDS_TYPE_LNK);
      mds_fs_object_unpin(o);
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(found, 0);
  EXPECT_GT(refused, 0);
}

// FIFOs and devices are held by O_PATH descriptors: a lookup neither
// blocks on the FIFO nor opens the device.
TEST_F(LookupTest, SpecialFilesAreNeverOpened) {
  alarm(60);  // an open of the FIFO would block for good: end the test instead
  ASSERT_EQ(mkfifoat(tree(), "p", 0644), 0);
  ASSERT_EQ(mknodat(tree(), "null", S_IFCHR | 0666, makedev(1, 3)), 0);
  struct Case {
    const char *name;
    uint32_t type;
  };
  for (const Case &c : {Case{"p", MDS_TYPE_FIFO}, Case{"null", MDS_TYPE_CHR}}) {
    mds_fs_object *o = nullptr;
    ASSERT_EQ(lookup_at(v_.vol(), tree(), c.name, &o), 0) << c.name;
    EXPECT_EQ(o->fh.type, c.type);
    EXPECT_EQ(access_mode(o), O_PATH) << c.name;
    mds_fh fh = o->fh;
    mds_fs_object_unpin(o);
    v_.restart_cache();
    ASSERT_EQ(lookup_by_fh(v_.vol(), &fh, &o), 0) << c.name;
    EXPECT_EQ(access_mode(o), O_PATH) << c.name;
    mds_fs_object_unpin(o);
  }
  alarm(0);
}

// Threads that miss the same inode at once end with one cached object and
// one descriptor: the losers' are closed.
TEST_F(LookupTest, ConcurrentMissesCacheOneObject) {
  make_file("f");
  const std::string path = v_.tree_path("f");
  mds_fh fh = handle("f");
  const int kThreads = 8;
  for (int round = 0; round < 50; round++) {
    v_.restart_cache();
    bool by_name = round % 2;
    std::atomic<int> ready{0};
    std::vector<mds_fs_object *> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        ready++;
        while (ready.load() < kThreads) {
        }
        int rc = by_name ? lookup_at(v_.vol(), tree(), "f", &got[t])
                         : lookup_by_fh(v_.vol(), &fh, &got[t]);
        EXPECT_EQ(rc, 0);
      });
    for (auto &t : threads) t.join();
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(got[t], got[0]) << "round " << round;
    EXPECT_EQ(mds_fs_object_pin_count(got[0]), uint32_t(kThreads));
    EXPECT_EQ(fds_on(path), 1) << "round " << round;
    for (mds_fs_object *o : got) mds_fs_object_unpin(o);
  }
}

}  // namespace
