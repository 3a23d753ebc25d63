// Crash test of tarsel-tuvo-mds: 64 client threads change the namespace
// through the daemon (CREATE, MKDIR, LINK, SYMLINK, RENAME, REMOVE,
// SET_ATTR, SET_XATTR), each in a directory of its own, until the daemon
// is killed with SIGKILL; every other round the metadata vDisk and the
// journal's file system first lose power (FS_IOC_SHUTDOWN without a log
// flush). Then the daemon starts again on what is left.
//
// "Nothing lost" means, after every restart:
//   - recovery succeeds (the volume serves reads and writes);
//   - every acknowledged change is in the tree exactly once, with the
//     inode its reply named; the one change per thread that was in flight
//     at the crash (or acknowledged after the power loss began) is there
//     wholly or not at all;
//   - an acknowledged CREATE sent again finds the file it made;
//   - "mds/tmp" holds nothing, the removal queue drains, the file pool
//     holds no more than its size;
//   - the data servers hold a data file for exactly the tree's and the
//     pool's regular files, with the tree's link counts.
// Rounds: MDS_NS_CRASH_ROUNDS (default 2 here; scripts/soak.sh runs many).
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <optional>
#include <random>

#include "common/tuvo_xattr.h"
#include "mds/testing/mds_daemon_fixture.h"

namespace {

constexpr int kThreads = 64;
constexpr int kNames = 12;  // n0 .. n11 in each thread's directory

struct Obj {
  char type = 'f';     // 'f' file, 'd' directory, 'l' symbolic link
  uint64_t ino = 0;    // 0: not known yet (an in-flight change made it)
  uint32_t mode = 0;   // directories
  std::string xattr;   // directories: the value of "x"
  uint64_t verifier = 0;  // files made by CREATE
  std::string made_as;    // the name CREATE gave it
};
using Model = std::map<std::string, Obj>;

// What the tree of one thread's directory holds.
Model Actual(const std::string &dir) {
  Model m;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) < 0) continue;
    Obj o;
    o.type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    o.ino = st.st_ino;
    if (o.type == 'd') {
      o.mode = st.st_mode & 07777;
      char v[64] = {};
      ssize_t n = getxattr(it->path().c_str(), TUVO_XATTR_PREFIX "x", v, sizeof v - 1);
      if (n > 0) o.xattr.assign(v, size_t(n));
    }
    m[it->path().filename()] = o;
  }
  return m;
}

// The tree matches the model (an unknown inode matches any).
bool Matches(const Model &want, const Model &got, std::string *why) {
  if (want.size() != got.size()) {
    *why = "names: want " + std::to_string(want.size()) + ", got " + std::to_string(got.size());
    for (auto &[n, o] : want) *why += " w:" + n;
    for (auto &[n, o] : got) *why += " g:" + n;
    return false;
  }
  for (auto &[name, w] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      *why = "missing " + name;
      return false;
    }
    const Obj &g = it->second;
    if (g.type != w.type || (w.ino && g.ino != w.ino) ||
        (w.type == 'd' && (g.mode != w.mode || g.xattr != w.xattr))) {
      *why = "differs: " + name;
      return false;
    }
  }
  return true;
}

class MdsCrashTest : public MdsDaemonTest {
 public:
  struct Worker {
    int id;
    std::mt19937_64 rng;
    Model model;
    // The change in flight at the crash: the model as it would be after it.
    std::optional<Model> in_doubt;
    uint64_t next_verifier = 1;
    int acked = 0;
  };

  std::string Dir(int t) const { return "w" + std::to_string(t); }

  // One random change of worker w, on the model it keeps.
  void Step(Worker &w) {
    std::string dir = "/" + Dir(w.id);
    // A handle that cannot be found ends the worker: the daemon is gone,
    // which is a failure unless the crash began.
    auto lost = [&](const std::string &fh) {
      if (!fh.empty()) return false;
      if (!crashing_.load()) ADD_FAILURE() << "worker " << w.id << ": LOOKUP failed before the crash";
      stop_ = true;
      return true;
    };
    std::string dir_fh = Fh(dir);
    if (lost(dir_fh)) return;
    auto pick = [&](bool used) -> std::string {
      std::vector<std::string> c;
      for (int i = 0; i < kNames; i++) {
        std::string n = "n" + std::to_string(i);
        if (w.model.count(n) == used) c.push_back(n);
      }
      return c.empty() ? "" : c[w.rng() % c.size()];
    };
    std::string a = pick(true), b = pick(false);
    Model after = w.model;
    std::string type;
    std::vector<std::string> fields = {"fh=" + dir_fh};
    int op = int(w.rng() % 8);
    if (a.empty()) op = op % 3;  // nothing to work on yet: make something
    if (b.empty() && op < 5) op = 5 + int(w.rng() % 3);
    uint64_t verifier = w.next_verifier++;
    switch (op) {
      case 0:
        type = "create";
        fields.insert(fields.end(), {"name=" + b, "verifier=" + std::to_string(verifier), "set_mask=1",
                                     "set_mode=0644"});
        after[b] = Obj{'f', 0, 0, "", verifier, b};
        break;
      case 1:
        type = "mkdir";
        fields.insert(fields.end(), {"name=" + b, "verifier=" + std::to_string(verifier), "set_mask=1",
                                     "set_mode=0755"});
        after[b] = Obj{'d', 0, 0755, "", 0, ""};
        break;
      case 2:
        type = "symlink";
        fields.insert(fields.end(), {"name=" + b, "target=t" + std::to_string(verifier)});
        after[b] = Obj{'l', 0, 0, "", 0, ""};
        break;
      case 3:
        if (w.model[a].type == 'd') return;  // directories take no hard links
        type = "link";
        fields = {"fh=" + Fh(dir + "/" + a), "fh2=" + dir_fh, "name=" + b};
        if (lost(fields[0].substr(3))) return;
        after[b] = w.model[a];
        after[b].made_as.clear();
        break;
      case 4:
        type = "rename";
        fields.insert(fields.end(), {"name=" + a, "fh2=" + dir_fh, "name2=" + b});
        after[b] = w.model[a];
        after[b].made_as.clear();
        after.erase(a);
        break;
      case 5:
        type = "remove";
        fields.insert(fields.end(), {"name=" + a});
        after.erase(a);
        break;
      case 6:
      case 7: {
        std::string d;
        for (auto &[n, o] : w.model)
          if (o.type == 'd') d = n;
        if (d.empty()) return;
        std::string fh = Fh(dir + "/" + d);
        if (lost(fh)) return;
        if (op == 6) {
          uint32_t mode = (w.rng() % 2) ? 0700 : 0750;
          type = "set_attr";
          fields = {"fh=" + fh, "set_mask=1", "set_mode=" + std::to_string(mode)};
          after[d].mode = mode;
        } else {
          std::string value = "v" + std::to_string(verifier);
          type = "set_xattr";
          fields = {"fh=" + fh, "name=x", "value=" + value};
          after[d].xattr = value;
        }
        break;
      }
    }
    bool before_crash = !crashing_.load();
    mdscall_result r = Call(type, fields, 20000);
    bool acknowledged = r.status() == MDS_OK && before_crash && !crashing_.load();
    if (acknowledged) {
      // The new object's inode, from the reply's handle.
      if (type == "create" || type == "mkdir" || type == "symlink") {
        size_t off = type == "create" ? offsetof(mds_create_reply, fh) : offsetof(mds_mkdir_reply, fh);
        after[b].ino = r.at<mds_fh>(off).ino;
      }
      w.model = after;
      w.acked++;
      return;
    }
    if (r.rpc_error == 0 && r.status() != MDS_OK && !crashing_.load()) {
      // Refused before any crash: nothing changed. Only a busy pool may
      // refuse a change the model allows.
      EXPECT_EQ(r.status(), MDS_ERR_DELAY) << type << " " << fields.back();
      return;
    }
    w.in_doubt = after;
    stop_ = true;
  }

  // After a restart: each thread's directory against its model.
  void Check(Worker &w) {
    std::string why;
    Model got = Actual(Tree(Dir(w.id)));
    if (Matches(w.model, got, &why)) {
      w.model = got;
    } else if (w.in_doubt && Matches(*w.in_doubt, got, &why)) {
      w.model = *w.in_doubt;
    } else {
      ADD_FAILURE() << "worker " << w.id << ": " << why;
      w.model = got;
    }
    // Keep what the model knows that the tree cannot say.
    for (auto &[n, o] : got) {
      Obj &m = w.model[n];
      uint64_t v = m.verifier;
      std::string made = m.made_as;
      m = o;
      m.verifier = v;
      m.made_as = made;
    }
    w.in_doubt.reset();
  }

  // An acknowledged CREATE sent again finds its file.
  void Resend(Worker &w) {
    for (auto &[n, o] : w.model) {
      if (o.type != 'f' || o.made_as != n || !o.verifier) continue;
      mdscall_result r = Call("create", {"fh=" + Fh("/" + Dir(w.id)), "name=" + n,
                                         "verifier=" + std::to_string(o.verifier), "set_mask=1", "set_mode=0644"});
      EXPECT_EQ(r.status(), 0u) << "worker " << w.id << " " << n;
      EXPECT_EQ(r.at<mds_fh>(offsetof(mds_create_reply, fh)).ino, o.ino) << "worker " << w.id << " " << n;
      return;  // one per worker and round
    }
  }

  void RemountJournal() {
    ASSERT_EQ(Sh("umount " + JournalDir()), 0);
    ASSERT_EQ(Sh("mount -o loop " + images_ + "/journal.img " + JournalDir()), 0);
  }

  std::atomic<bool> crashing_{false};
  std::atomic<bool> stop_{false};
};

TEST_F(MdsCrashTest, NothingAcknowledgedIsLost) {
  if (!InHost()) return RunInHost();
  const char *env = getenv("MDS_NS_CRASH_ROUNDS");
  int rounds = env ? atoi(env) : 2;
  for (int t = 0; t < kThreads; t++) std::filesystem::create_directories(Tree(Dir(t)));
  std::vector<Worker> workers(kThreads);
  for (int t = 0; t < kThreads; t++) {
    workers[t].id = t;
    workers[t].rng.seed(0x5eed + t);
  }
  for (int round = 0; round < rounds && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u) << daemon()->Output();
    // The state the last crash left, then the load.
    for (Worker &w : workers) Check(w);
    for (Worker &w : workers) Resend(w);
    EXPECT_TRUE(WaitUntil([] { return Entries(QueueDir()) == 0; }));
    EXPECT_EQ(Entries(MountPoint() + "/mds/tmp"), 0u);
    EXPECT_LE(Entries(FilePoolDir()), size_t(kFilePool));
    ExpectDataMatchesTree();
    crashing_ = false;
    stop_ = false;
    std::vector<std::thread> threads;
    for (Worker &w : workers)
      threads.emplace_back([this, &w] {
        while (!stop_.load() && !HasFailure()) Step(w);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    crashing_ = true;
    bool power_loss = round % 2 == 1;
    if (power_loss) {
      EXPECT_EQ(Sh(bin_ + "/tuvo-fs-shutdown " + MountPoint()), 0);
      EXPECT_EQ(Sh(bin_ + "/tuvo-fs-shutdown " + JournalDir()), 0);
    }
    daemon()->Signal(SIGKILL);
    daemon()->Wait(kStartMs);
    stop_ = true;
    for (auto &th : threads) th.join();
    client_.reset();
    if (power_loss) {
      ASSERT_EQ(Sh("umount " + MountPoint()), 0);
      ASSERT_EQ(MountVolume(), 0);
      RemountJournal();
    }
    int acked = 0;
    for (Worker &w : workers) acked += w.acked;
    EXPECT_GT(acked, 0);
  }
  // The last crash, checked once more.
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u) << daemon()->Output();
  for (Worker &w : workers) Check(w);
  for (Worker &w : workers) Resend(w);
  EXPECT_TRUE(WaitUntil([] { return Entries(QueueDir()) == 0; }));
  ExpectDataMatchesTree();
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

}  // namespace
