// Durable state of the stand-in store: changes and checkpoints across
// restarts, checkpoints cut short, torn appends, damage, planted links and
// data paths that are not regular files.
#include "devcluster/kvstore/kv_persist.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "devcluster/kvstore/kv_store_test_util.h"
#include "discovery/kvstore_msg_format.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_io/crc.h"

namespace {

// What a store holds, to compare across a reload.
struct snapshot {
  uint64_t gen = 0, floor = 0;
  std::map<std::string, std::tuple<std::string, uint64_t, bool>> items;  // value, gen, tombstone
  bool operator==(const snapshot &o) const { return gen == o.gen && floor == o.floor && items == o.items; }
};

std::ostream &operator<<(std::ostream &os, const snapshot &s) {
  os << "G " << s.gen << " floor " << s.floor << ":";
  for (const auto &[k, v] : s.items) os << " " << k << "=" << std::get<0>(v) << "@" << std::get<1>(v);
  return os;
}

snapshot snap(const kv_store &s) {
  snapshot n;
  n.gen = s.generation();
  n.floor = s.floor();
  for (const auto &[k, e] : s.entries()) n.items[k] = {e.value, e.gen, e.tombstone};
  return n;
}

int checkpoint(kv_store &s) {
  kv_checkpoint *c = s.begin_checkpoint();
  if (!c) return -EAGAIN;
  int rc = kv_persist_run_checkpoint(c);
  s.end_checkpoint(c, rc);
  return rc;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spill(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Flips a bit of the byte at `off` (from the end when negative).
void flip(const std::string &path, long off) {
  std::string b = slurp(path);
  b[off < 0 ? b.size() + off : size_t(off)] ^= 0x10;
  spill(path, b);
}

// A change log `seq` (kv_persist.h) of one kind-1 record: G `gen` after it,
// one entry "k" = "w" at generation `entry_gen`.
std::string one_record_log(uint64_t seq, uint64_t gen, uint64_t entry_gen) {
  std::string h = "TUVOKVL1";
  kv_test_put_le<uint64_t>(h, seq);
  kv_test_put_le<uint32_t>(h, qov_crc32(0, h.data(), h.size()));
  std::string p(1, '\1');
  kv_test_put_le<uint64_t>(p, gen);
  kv_test_put_le<uint32_t>(p, 1);
  kv_test_put_entry(p, entry_gen, "k", "w");
  kv_test_put_le<uint32_t>(h, uint32_t(p.size()));
  kv_test_put_le<uint32_t>(h, qov_crc32(0, p.data(), p.size()));
  return h + p;
}

class KvPersistTest : public testing::Test {
 public:
  std::string path() const { return dir_.path("kv.data"); }
  std::string log(int n) const { return path() + ".log." + std::to_string(n); }
  // An image at G 5 whose first log is 5, and log 5 of one record.
  void image_and_log(uint64_t gen, uint64_t entry_gen) {
    spill(path(), kv_test_image(5, 5));
    spill(log(5), one_record_log(5, gen, entry_gen));
  }

 protected:
  // Loads a fresh store from the files into *out; load()'s result.
  int reload(snapshot *out = nullptr) {
    kv_store s(path());
    int rc = s.load();
    if (out) *out = snap(s);
    return rc;
  }

  // A store with live items, a tombstone and a compaction, folded into an
  // image, and more changes in the log after it.
  snapshot fill(kv_store &s) {
    EXPECT_EQ(s.load(), 0);
    put(s, "a", "1");
    put(s, "b", "2");
    put(s, "t", "3", 3600);
    EXPECT_EQ(run(s, req(KVSTORE_OP_DELETE, "b")).status, 0u);
    s.compact();
    EXPECT_EQ(checkpoint(s), 0);
    put(s, "c", "4");
    put(s, "a", "5");
    EXPECT_EQ(run(s, req(KVSTORE_OP_DELETE, "c")).status, 0u);
    return snap(s);
  }

  QovTmpDir dir_;
};

}  // namespace

TEST_F(KvPersistTest, ChangesAndCheckpointsSurviveRestarts) {
  snapshot want;
  {
    kv_store s(path());
    want = fill(s);
  }
  EXPECT_FALSE(std::filesystem::exists(log(1))) << "folded into the image and removed";
  EXPECT_TRUE(std::filesystem::exists(log(2)));
  snapshot got;
  ASSERT_EQ(reload(&got), 0);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(got.items.count("b")) << "dropped by the compaction";
  {
    kv_store s(path());
    ASSERT_EQ(s.load(), 0);
    EXPECT_GT(put(s, "d", "6"), want.gen) << "never backwards";
    ASSERT_EQ(checkpoint(s), 0);
    want = snap(s);
  }
  ASSERT_EQ(reload(&got), 0);
  EXPECT_EQ(got, want);
}

// A checkpoint cut short at any step leaves files that load to the same
// state, and the next checkpoint cleans up after it.
TEST_F(KvPersistTest, CheckpointCutShortLoadsTheSameState) {
  struct Case {
    const char *label;
    std::function<void(KvPersistTest *t, kv_store &s)> crash;
    int log_after;  // the one log left after the next checkpoint
  };
  const Case cases[] = {
      {"new log started, no image yet",
       [](KvPersistTest *, kv_store &s) {
         kv_checkpoint *c = s.begin_checkpoint();
         ASSERT_NE(c, nullptr);
         s.end_checkpoint(c, -ECANCELED);  // frees it; the files stay as a crash leaves them
       },
       4},
      {"image written, old logs not removed",
       [](KvPersistTest *t, kv_store &s) {
         std::string old = slurp(t->log(2));
         kv_checkpoint *c = s.begin_checkpoint();
         ASSERT_EQ(kv_persist_run_checkpoint(c), 0);
         spill(t->log(2), old);
         s.end_checkpoint(c, 0);
       },
       4},
      {"half-written image left in D.tmp",
       [](KvPersistTest *t, kv_store &) { spill(t->path() + ".tmp", "TUVOKV02 and then nothing"); }, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    snapshot want;
    {
      kv_store s(path());
      want = fill(s);
      c.crash(this, s);
    }
    snapshot got;
    ASSERT_EQ(reload(&got), 0);
    EXPECT_EQ(got, want);
    kv_store s(path());
    ASSERT_EQ(s.load(), 0);
    put(s, "e", "7");
    want = snap(s);
    ASSERT_EQ(checkpoint(s), 0);
    ASSERT_EQ(reload(&got), 0);
    EXPECT_EQ(got, want);
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"kv.data", "kv.data.log." + std::to_string(c.log_after)}))
        << "one image and the log after it";
  }
}

// A crash in the middle of an append (never answered) leaves a torn record
// at the end of the last log: load cuts it off and keeps every record
// before it, and appends go on after them.
TEST_F(KvPersistTest, TornAppendIsCutOff) {
  std::string before, after;
  snapshot want;
  {
    kv_store s(path());
    fill(s);
    want = snap(s);
    before = slurp(log(2));
    put(s, "torn", std::string(100, 'x'));
    after = slurp(log(2));
  }
  ASSERT_GT(after.size(), before.size());
  struct Case {
    const char *label;
    std::string bytes;
  };
  std::vector<Case> cases;
  for (size_t n : {size_t(1), size_t(4), size_t(8), size_t(9), after.size() - before.size() - 1})
    cases.push_back({"cut after a part of the record", after.substr(0, before.size() + n)});
  std::string flipped = after;
  flipped.back() ^= 0x10;
  cases.push_back({"last record's bytes damaged", flipped});
  cases.push_back({"length written, the rest zeros",
                   after.substr(0, before.size() + 4) + std::string(after.size() - before.size() - 4, '\0')});
  cases.push_back({"garbage after the records", before + std::string("\x07\x00\x00\x00garbage", 11)});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    spill(log(2), c.bytes);
    snapshot got;
    ASSERT_EQ(reload(&got), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(slurp(log(2)), before) << "cut back to the last good record";
    {
      kv_store s(path());
      ASSERT_EQ(s.load(), 0);
      put(s, "next", "n");
    }
    ASSERT_EQ(reload(&got), 0);
    EXPECT_EQ(std::get<0>(got.items.at("next")), "n");
  }
}

// Bytes that do not check out anywhere but in a torn last append: the
// store refuses to start rather than lose or rewind anything.
TEST_F(KvPersistTest, DamageIsRefused) {
  struct Case {
    const char *label;
    std::function<void(KvPersistTest *t)> damage;
    int rc;
  };
  const Case cases[] = {
      {"flipped byte in the image", [](KvPersistTest *t) { flip(t->path(), 40); }, -EUCLEAN},
      {"flipped byte in a record with records after it", [](KvPersistTest *t) { flip(t->log(2), 30); }, -EUCLEAN},
      {"bad header of a log that is not the last",
       [](KvPersistTest *t) {
         flip(t->log(2), 3);
         spill(t->log(3), "");
       },
       -EUCLEAN},
      {"log missing between others",
       [](KvPersistTest *t) { std::filesystem::rename(t->log(2), t->log(3)); },
       -EUCLEAN},
      // Ignored, it would join the state as soon as log 3 is started.
      {"log beyond a missing one after the last",
       [](KvPersistTest *t) { spill(t->log(4), one_record_log(4, 100, 100)); },
       -EUCLEAN},
      {"generation 2^64-1 in the image",
       [](KvPersistTest *t) {
         spill(t->path(), kv_test_image(UINT64_MAX, 5));
       },
       -EUCLEAN},
      {"generation 2^63 + 1 in the image",
       [](KvPersistTest *t) {
         spill(t->path(), kv_test_image((uint64_t(1) << 63) + 1, 5));
       },
       -EUCLEAN},
      {"generation 2^63 in the image: the largest accepted",
       [](KvPersistTest *t) {
         spill(t->path(), kv_test_image(uint64_t(1) << 63, 5));
       },
       0},
      // Checksums right, generations against the rules.
      {"entry generation above the image's",
       [](KvPersistTest *t) { spill(t->path(), kv_test_image(5, 5, 0, 6)); }, -EUCLEAN},
      {"entry generation 1", [](KvPersistTest *t) { spill(t->path(), kv_test_image(5, 5, 0, 1)); }, -EUCLEAN},
      {"floor above the generation", [](KvPersistTest *t) { spill(t->path(), kv_test_image(5, 5, 6)); }, -EUCLEAN},
      // An image at G 5 and a log of one record after it.
      {"a record as the writer makes it", [](KvPersistTest *t) { t->image_and_log(7, 7); }, 0},
      {"a record's entry above the record's generation", [](KvPersistTest *t) { t->image_and_log(7, 8); },
       -EUCLEAN},
      {"a record's entry from before the record", [](KvPersistTest *t) { t->image_and_log(7, 5); }, -EUCLEAN},
      {"a record whose generation does not rise",
       [](KvPersistTest *t) {
         // The image says G 2^62; the log's records are far below it.
         spill(t->path(), kv_test_image(uint64_t(1) << 62, 2));
       },
       -EUCLEAN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    {
      kv_store s(path());
      fill(s);
      put(s, "more", "m");
    }
    c.damage(this);
    EXPECT_EQ(reload(), c.rc);
  }
}

// The data path and the logs must be regular files: a FIFO would hang
// start-up, a link to /dev/zero would read for ever, and a planted link
// would make the server write where it points.
TEST_F(KvPersistTest, OnlyRegularFiles) {
  std::string victim = dir_.path("victim");
  spill(victim, "victim");
  struct Case {
    const char *label;
    std::function<void(KvPersistTest *t)> plant;
  };
  const Case cases[] = {
      {"FIFO", [](KvPersistTest *t) { ASSERT_EQ(mkfifo(t->path().c_str(), 0600), 0); }},
      {"link to /dev/zero", [](KvPersistTest *t) { ASSERT_EQ(symlink("/dev/zero", t->path().c_str()), 0); }},
      {"directory", [](KvPersistTest *t) { ASSERT_EQ(mkdir(t->path().c_str(), 0700), 0); }},
      {"link to a regular file",
       [&](KvPersistTest *t) { ASSERT_EQ(symlink(victim.c_str(), t->path().c_str()), 0); }},
      {"link as the first log", [&](KvPersistTest *t) { ASSERT_EQ(symlink(victim.c_str(), t->log(1).c_str()), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(path());
    std::filesystem::remove(log(1));
    c.plant(this);
    EXPECT_EQ(reload(), -EINVAL);
  }
  EXPECT_EQ(slurp(victim), "victim");
}

// A link planted at D.tmp is removed, never written through.
TEST_F(KvPersistTest, PlantedLinkAtTheTemporaryImage) {
  std::string victim = dir_.path("victim");
  spill(victim, "victim");
  kv_store s(path());
  ASSERT_EQ(s.load(), 0);
  put(s, "a", "1");
  ASSERT_EQ(symlink(victim.c_str(), (path() + ".tmp").c_str()), 0);
  ASSERT_EQ(checkpoint(s), 0);
  EXPECT_EQ(slurp(victim), "victim");
  struct stat st;
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  snapshot got;
  ASSERT_EQ(reload(&got), 0);
  EXPECT_EQ(got, snap(s));
}

// Files written before the change logs (version 1, no "first log") load,
// and the next checkpoint rewrites them as version 2.
TEST_F(KvPersistTest, VersionOneImageLoads) {
  std::string v2 = kv_test_image(7);
  std::string v1 = "TUVOKV01" + v2.substr(8, 16) + v2.substr(32, v2.size() - 36);
  kv_test_put_le<uint32_t>(v1, qov_crc32(0, v1.data(), v1.size()));
  spill(path(), v1);
  kv_store s(path());
  ASSERT_EQ(s.load(), 0);
  EXPECT_EQ(s.generation(), 7u);
  EXPECT_EQ(s.entries().at("k").value, "v");
  EXPECT_EQ(put(s, "n", "1"), 8u);
  ASSERT_EQ(checkpoint(s), 0);
  EXPECT_EQ(slurp(path()).substr(0, 8), "TUVOKV02");
  snapshot got;
  ASSERT_EQ(reload(&got), 0);
  EXPECT_EQ(got, snap(s));
}

// A data path whose directory is missing is an error at start-up, not a
// crash at the first change.
TEST_F(KvPersistTest, MissingDirectoryIsAnError) {
  kv_store s(dir_.path("missing/kv.data"));
  EXPECT_EQ(s.load(), -ENOENT);
}
