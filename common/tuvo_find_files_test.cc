// Tests of the parallel directory scan.
#include "common/tuvo_find_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/tuvo_test_util.h"

namespace {

// What a scan saw: "dir/name" -> type. The callback checks that the
// descriptor it gets is the entry's directory.
struct Seen {
  std::mutex mu;
  std::map<std::string, int> entries;
  std::set<uint32_t> workers;
  int bad_fd = 0;
  std::function<int(const char *name, int type, const char *dir_path)> hook;
};

int record(const char *name, int type, uint64_t ino, const char *dir_path, int dir_fd, void *ctx,
           uint32_t worker) {
  Seen *s = (Seen *)ctx;
  struct stat st;
  bool fd_ok = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == ino;
  std::lock_guard<std::mutex> g(s->mu);
  s->entries[std::string(dir_path) + "/" + name] = type;
  s->workers.insert(worker);
  if (!fd_ok) s->bad_fd++;
  return s->hook ? s->hook(name, type, dir_path) : 0;
}

class FindFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(dir_.fd(), 0);
    root_ = dir_.path("root");
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    // Outside the tree, with something a scan must never report.
    ASSERT_EQ(0, mkdir(dir_.path("outside").c_str(), 0755));
    touch(dir_.path("outside/secret"));
  }
  void touch(const std::string &p) {
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // root/d<i>/e<j>/f<k>: returns every path with its type.
  std::map<std::string, int> make_tree(int dirs, int subdirs, int files) {
    std::map<std::string, int> want;
    for (int i = 0; i < dirs; i++) {
      std::string d = root_ + "/d" + std::to_string(i);
      EXPECT_EQ(0, mkdir(d.c_str(), 0755));
      want[d] = TUVO_FILE_TYPE_DIR;
      for (int j = 0; j < subdirs; j++) {
        std::string e = d + "/e" + std::to_string(j);
        EXPECT_EQ(0, mkdir(e.c_str(), 0755));
        want[e] = TUVO_FILE_TYPE_DIR;
        for (int k = 0; k < files; k++) {
          std::string f = e + "/f" + std::to_string(k);
          touch(f);
          want[f] = TUVO_FILE_TYPE_REG;
        }
      }
    }
    return want;
  }
  bool saw_outside(const Seen &s) {
    for (const auto &e : s.entries)
      if (e.first.find("secret") != std::string::npos) return true;
    return false;
  }
  TuvoTestDir dir_;
  std::string root_;
};

// 16 workers over a tree with a symbolic link to a directory outside it
// and a FIFO: every entry once, with its type; the link is not followed.
TEST_F(FindFilesTest, WholeTreeWithPlantedSymlink) {
  auto want = make_tree(8, 6, 5);
  ASSERT_EQ(0, symlink(dir_.path("outside").c_str(), (root_ + "/d3/escape").c_str()));
  want[root_ + "/d3/escape"] = TUVO_FILE_TYPE_LNK;
  ASSERT_EQ(0, mkfifo((root_ + "/d1/e2/fifo").c_str(), 0644));
  want[root_ + "/d1/e2/fifo"] = TUVO_FILE_TYPE_OTHER;
  Seen seen;
  ASSERT_EQ(0, tuvo_find_files(root_.c_str(), 16, record, &seen));
  EXPECT_EQ(want, seen.entries);
  EXPECT_EQ(0, seen.bad_fd);
  EXPECT_FALSE(saw_outside(seen));
  for (uint32_t w : seen.workers) EXPECT_LT(w, 16u);
}

// A directory swapped for a symbolic link between being listed and being
// opened must not lead the scan out of the tree.
TEST_F(FindFilesTest, DirectorySwappedForSymlinkIsNotEntered) {
  TuvoLogCapture log;
  make_tree(2, 1, 1);
  ASSERT_EQ(0, mkdir((root_ + "/victim").c_str(), 0755));
  Seen seen;
  std::string outside = dir_.path("outside");
  std::string victim = root_ + "/victim";
  seen.hook = [&](const char *name, int type, const char *) {
    if (std::string(name) == "victim" && type == TUVO_FILE_TYPE_DIR) {
      // The callback runs before the directory is queued.
      if (rename(victim.c_str(), (victim + ".moved").c_str()) != 0) return -errno;
      if (symlink(outside.c_str(), victim.c_str()) != 0) return -errno;
    }
    return 0;
  };
  int rc = tuvo_find_files(root_.c_str(), 4, record, &seen);
  EXPECT_TRUE(rc == -ELOOP || rc == -ENOTDIR) << rc;
  EXPECT_FALSE(saw_outside(seen));
  EXPECT_TRUE(log.contains("Failed to open directory " + victim + ": "));
}

TEST_F(FindFilesTest, CallbackErrorStopsTheScan) {
  make_tree(6, 3, 2);
  // One worker: the scan ends within the directory where the error came.
  Seen one;
  std::string first_dir;
  one.hook = [&](const char *, int, const char *dir_path) {
    first_dir = dir_path;
    return -EIO;
  };
  EXPECT_EQ(-EIO, tuvo_find_files(root_.c_str(), 1, record, &one));
  EXPECT_EQ(1u, one.entries.size());
  EXPECT_EQ(root_, first_dir);

  // Many workers: the first error comes back.
  Seen many;
  many.hook = [&](const char *name, int, const char *) {
    return std::string(name) == "f1" ? -EPERM : 0;
  };
  EXPECT_EQ(-EPERM, tuvo_find_files(root_.c_str(), 8, record, &many));
}

TEST_F(FindFilesTest, EmptyMissingAndNoWorkers) {
  TuvoLogCapture log;
  Seen seen;
  EXPECT_EQ(0, tuvo_find_files(root_.c_str(), 4, record, &seen));
  EXPECT_TRUE(seen.entries.empty());

  make_tree(1, 1, 1);
  EXPECT_EQ(0, tuvo_find_files(root_.c_str(), 0, record, &seen));
  EXPECT_TRUE(seen.entries.empty());

  std::string missing = dir_.path("missing");
  EXPECT_EQ(-ENOENT, tuvo_find_files(missing.c_str(), 4, record, &seen));
  EXPECT_TRUE(seen.entries.empty());
  EXPECT_TRUE(log.contains("Failed to open directory " + missing + ": "));
}

}  // namespace
