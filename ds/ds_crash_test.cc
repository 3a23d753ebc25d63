// Crash test of the data server's durability: tarsel-tuvo-ds with a data
// journal in a simulated host, a client process (tuvo-ds-crash-client)
// sending a random mix of requests, each once, and reporting each before
// it goes and each answer; the harness ends the server at a random moment,
// by SIGKILL or by a simulated power loss (both file systems, the vDisk's
// and the journal's, shut down without flushing their logs, then SIGKILL,
// unmount, mount), restarts it and mounts the vDisk.
//
// "Nothing lost", as the checker tests it, file by file from the requests
// sent and their answers (Model below):
//   - a file whose CREATE was answered 0 exists with its complete
//     attributes unless a later REMOVE of it was sent; one whose REMOVE was
//     answered 0 is absent unless a later CREATE was sent;
//   - its mode, owner and each extended attribute hold the value of the
//     last change answered 0, or of a later one sent;
//   - bytes made durable (a WRITE with sync, or a WRITE followed by a
//     COMMIT, a synced write or a size change answered 0) read back as
//     written unless a later write or size change touched them;
//   - nothing appears that no request sent (files, attribute names);
//   - every mount answers 0, and a second restart without requests (again
//     by SIGKILL, the journal not checkpointed) changes nothing;
//   - e2fsck -fn of both images is clean at the end of every round.
// Rounds run in one image, the model spans them. DS_JOURNAL_CRASH_ROUNDS
// sets the number of rounds (scripts/soak.sh runs many), DS_JOURNAL_CRASH_SEED
// the first seed.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tuvo_xattr.h"
#include "devcluster/ds_crash/ds_crash_ops.h"
#include "ds/ds_attrs.h"
#include "ds/ds_data_path.h"
#include "ds/testing/ds_daemon_fixture.h"

namespace {

constexpr uint64_t kA = 0xa1;
constexpr uint64_t kFiles = 4;
const char *const kNames[] = {"a", "b", "c"};
// A value of an attribute that is absent.
const std::string kAbsent = "\x01(absent)";

// One request of the client's report.
struct Op {
  uint64_t seq = 0;
  std::string op;
  uint64_t file = 0, a = 0, b = 0, c = 0;
  bool answered = false;
  int status = -1;
  uint32_t created = 0;
  bool ok() const { return answered && status == 0; }
};

// What the requests allow of one file (see the head of this file).
struct FileModel {
  std::set<bool> exists = {false};
  std::set<uint32_t> mode, uid, gid;
  std::map<std::string, std::set<std::string>> xattrs;  // name: values, kAbsent among them
  std::vector<int> bytes;                                // expected byte, -1 unknown
  struct pending {
    uint64_t off, len;
    std::string data;  // empty: unknown bytes (a write not answered 0)
    bool truncate;     // a size change to `off`
  };
  std::vector<pending> unsynced;  // changes of the content since the last sync, in order
  std::vector<std::string> history;  // the requests, for a failure's message

  void forget(uint64_t off, uint64_t len) {
    for (uint64_t i = off; i < off + len && i < bytes.size(); i++) bytes[i] = -1;
  }
  void apply(const pending &p) {
    if (p.truncate) {
      forget(p.off, UINT64_MAX - p.off);
    } else if (p.data.empty()) {
      forget(p.off, p.len);
    } else {
      if (bytes.size() < p.off + p.len) bytes.resize(p.off + p.len, -1);
      for (uint64_t i = 0; i < p.len; i++) bytes[p.off + i] = uint8_t(p.data[i]);
    }
  }
  // The file was synced: everything before is durable.
  void synced() {
    for (const pending &p : unsynced) apply(p);
    unsynced.clear();
  }
  template <typename T>
  static void change(std::set<T> *s, const T &v, bool ok) {
    if (ok) s->clear();
    s->insert(v);
  }
};

class Model {
 public:
  void Apply(const Op &o) {
    FileModel &f = files_[o.file];
    bool ok = o.ok();
    f.history.push_back(std::to_string(o.seq) + " " + o.op + " " + std::to_string(o.a) + " " + std::to_string(o.b) +
                        " " + std::to_string(o.c) + (o.answered ? " -> " + std::to_string(o.status) : " unanswered"));
    if (o.op == "create") {
      created_.insert(o.file);
      if (ok && o.created == 1) {
        f = FileModel();
        f.exists = {true};
        f.mode = {uint32_t(o.a)};
        f.uid = {uint32_t(o.b)};
        f.gid = {uint32_t(o.c)};
        for (const char *n : kNames) f.xattrs[n] = {kAbsent};
      } else if (ok) {
        f.exists = {true};
      } else {
        f.exists.insert(true);
        f.mode.insert(uint32_t(o.a));
        f.uid.insert(uint32_t(o.b));
        f.gid.insert(uint32_t(o.c));
        for (const char *n : kNames) f.xattrs[n].insert(kAbsent);
      }
    } else if (o.op == "remove") {
      FileModel::change(&f.exists, false, ok);
      f.bytes.clear();
      f.unsynced.clear();
    } else if (o.op == "chmod") {
      FileModel::change(&f.mode, uint32_t(o.a), ok);
    } else if (o.op == "chown") {
      FileModel::change(&f.uid, uint32_t(o.a), ok);
      FileModel::change(&f.gid, uint32_t(o.b), ok);
    } else if (o.op == "truncate") {
      f.forget(o.a, UINT64_MAX - o.a);
      f.unsynced.push_back({o.a, 0, "", true});
      if (ok) f.synced();  // fsynced
    } else if (o.op == "setxattr") {
      FileModel::change(&f.xattrs[kNames[o.a]], ds_crash_payload(o.seq, uint32_t(o.b)), ok);
    } else if (o.op == "removexattr") {
      FileModel::change(&f.xattrs[kNames[o.a]], kAbsent, ok);
    } else if (o.op == "write") {
      f.forget(o.a, o.b);
      f.unsynced.push_back({o.a, o.b, ok ? ds_crash_payload(o.seq, uint32_t(o.b)) : "", false});
      if (ok && o.c) f.synced();
    } else if (o.op == "commit") {
      if (ok) f.synced();
    }
  }

  // The server ended: a write not synced before may be lost, so that no
  // later sync can make it durable (its bytes stay unknown).
  void Crash() {
    for (auto &[id, f] : files_) f.unsynced.clear();
  }

  // Failures of the state `path` (a vDisk's "ds/data") holds, one a line,
  // each file's requests after them.
  std::string Check(const std::string &data) const {
    std::ostringstream err;
    std::set<uint64_t> failed;
    Diagnose(data, err, &failed);
    for (uint64_t id : failed) {
      err << "requests of file " << id << ":\n";
      for (const std::string &h : files_.at(id).history) err << "  " << h << "\n";
    }
    return err.str();
  }
  void Diagnose(const std::string &data, std::ostringstream &err, std::set<uint64_t> *failed) const {
    for (uint64_t id : FilesOnDisk(data))
      if (!created_.count(id)) err << "file " << id << " appeared without a CREATE\n";
    for (const auto &[id, f] : files_) {
      size_t before = err.str().size();
      struct mark {
        std::ostringstream &err;
        size_t before;
        uint64_t id;
        std::set<uint64_t> *failed;
        ~mark() {
          if (err.str().size() != before) failed->insert(id);
        }
      } m{err, before, id, failed};
      std::string path = data + "/" + RelPath(id);
      struct stat st;
      bool exists = lstat(path.c_str(), &st) == 0;
      if (!f.exists.count(exists)) {
        err << "file " << id << (exists ? " exists" : " is missing") << "\n";
        continue;
      }
      if (!exists) continue;
      uint8_t rec[DS_XATTRS_SIZE];
      if (getxattr(path.c_str(), DS_XATTRS_NAME, rec, sizeof rec) != DS_XATTRS_SIZE)
        err << "file " << id << " lacks its record\n";
      auto check = [&](const char *what, const std::set<uint32_t> &ok, uint32_t got) {
        if (!ok.count(got)) err << "file " << id << " " << what << " " << got << "\n";
      };
      check("mode", f.mode, st.st_mode & 07777);
      check("uid", f.uid, st.st_uid);
      check("gid", f.gid, st.st_gid);
      std::map<std::string, std::string> have = PublicXattrs(path);
      for (const auto &[name, value] : have)
        if (!f.xattrs.count(name) || !f.xattrs.at(name).count(value))
          err << "file " << id << " attribute " << name << " holds a value never set last\n";
      for (const auto &[name, values] : f.xattrs)
        if (!have.count(name) && !values.count(kAbsent)) err << "file " << id << " lost attribute " << name << "\n";
      std::string content = ReadAll(path);
      for (size_t i = 0; i < f.bytes.size(); i++) {
        if (f.bytes[i] < 0) continue;
        if (i >= content.size() || uint8_t(content[i]) != f.bytes[i]) {
          err << "file " << id << " lost durable byte " << i << ": " << f.bytes[i] << ", the file "
              << (i < content.size() ? "holds " + std::to_string(uint8_t(content[i])) : "is shorter") << "\n";
          break;
        }
      }
    }
  }

  static std::string RelPath(uint64_t id) {
    char rel[DS_DATA_FILE_PATH_SIZE];
    make_data_file_path_ex(id, rel, sizeof rel, false);
    return rel;
  }
  static std::set<uint64_t> FilesOnDisk(const std::string &data) {
    std::set<uint64_t> ids;
    for (const auto &e : std::filesystem::recursive_directory_iterator(data)) {
      uint64_t id = 0;
      if (e.is_regular_file() && ds_vdisk_data_file_name2file_id(e.path().filename().c_str(), &id) == 0)
        ids.insert(id);
      else if (e.is_regular_file())
        ids.insert(UINT64_MAX);
    }
    return ids;
  }
  static std::map<std::string, std::string> PublicXattrs(const std::string &path) {
    std::map<std::string, std::string> out;
    char names[4096];
    ssize_t n = listxattr(path.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n; i += ssize_t(strlen(names + i)) + 1) {
      std::string name = names + i;
      if (name.rfind(TUVO_XATTR_PREFIX, 0) != 0) continue;
      std::string v(4096, '\0');
      ssize_t len = getxattr(path.c_str(), name.c_str(), v.data(), v.size());
      v.resize(len < 0 ? 0 : size_t(len));
      out[name.substr(TUVO_XATTR_PREFIX_LEN)] = v;
    }
    return out;
  }
  static std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::map<uint64_t, FileModel> files_;
  std::set<uint64_t> created_;  // files a CREATE was sent for
};

// The state of the files, to compare two restarts.
std::string State(const std::string &data) {
  std::ostringstream s;
  for (uint64_t id : Model::FilesOnDisk(data)) {
    std::string path = data + "/" + Model::RelPath(id);
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) continue;
    s << id << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << " " << st.st_gid << " " << st.st_size
      << " " << std::hash<std::string>()(Model::ReadAll(path));
    for (const auto &[name, value] : Model::PublicXattrs(path)) s << " " << name << "=" << value.size();
    s << "\n";
  }
  return s.str();
}

// The client's report: the requests in order.
std::vector<Op> ParseReport(const std::string &out) {
  std::vector<Op> ops;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (kind == "S") {
      Op o;
      l >> o.seq >> o.op >> o.file >> o.a >> o.b >> o.c;
      if (l) ops.push_back(o);
    } else if (kind == "A" && !ops.empty()) {
      uint64_t seq = 0;
      Op &o = ops.back();
      l >> seq >> o.status >> o.created;
      o.answered = l && seq == o.seq && o.status >= 0;
    }
  }
  return ops;
}

class DsCrashTest : public DsDaemonTest {
 protected:
  static uint32_t EnvOr(const char *name, uint32_t def) {
    const char *v = getenv(name);
    return v && *v ? uint32_t(strtoul(v, nullptr, 10)) : def;
  }
  std::string Data() const { return MountPoint(kA) + "/ds/data"; }
  // The end of a long output.
  static std::string Tail(const std::string &s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }
  int Hook(const char *hook) { return Sh("VDISK_ID=" + Id(kA) + " " DS_SCRIPTS_DIR "/" + hook); }

  // The daemon started with the round's configuration and the vDisk
  // mounted and given space: false when either failed.
  bool Up(uint32_t interval_ms) {
    WriteConfig("journal_checkpoint_interval_ms = " + std::to_string(interval_ms) + "\n");
    if (!StartDaemon()) return false;
    uint32_t st = Mount({kA});
    // The test's connection may still be the one of the killed server; a
    // MOUNT is the same sent again.
    for (int i = 0; i < 3 && st >= 1000; i++) st = Mount({kA});
    EXPECT_EQ(st, 0u) << "the mount answers 0\n" << ds_->Output();
    return st == 0 && SetLimits(kA, 1ull << 40, 1ull << 41) == 0;
  }
};

TEST_F(DsCrashTest, NothingAcknowledgedIsLost) {
  if (!InHost()) return RunInHost();
  const uint32_t rounds = EnvOr("DS_JOURNAL_CRASH_ROUNDS", 3), seed0 = EnvOr("DS_JOURNAL_CRASH_SEED", 1);
  MakeImage(kA, {{"ds/control/preheated", ""}, {"ds/control/replicated", ""}});
  MakeJournal(kA);
  const std::string client = bin_ + "/tuvo-ds-crash-client";
  Model model;
  bool power_loss_works = true;
  for (uint32_t round = 0; round < rounds; round++) {
    const uint32_t seed = seed0 + round;
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Checkpoints often, or never before the crash.
    ASSERT_TRUE(Up(rng() % 2 ? 30 : 600000));
    auto cl = DevHostProcess::Start({client, "--vdisk", Id(kA), "--seed", std::to_string(seed), "--files",
                                     std::to_string(kFiles), "--host-id", Hex(host_id_)});
    ASSERT_TRUE(cl);
    const uint32_t answers = 10 + rng() % 100;
    ASSERT_TRUE(cl->WaitOutput("\nA " + std::to_string(answers) + " ", kStartMs)) << cl->Output();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    const bool power = power_loss_works && rng() % 2;
    if (power) {
      // The file systems stop where their logs are; what the server then
      // does never reaches the disk.
      int rc = Sh(bin_ + "/tuvo-fs-shutdown " + MountPoint(kA));
      power_loss_works = rc != 3;
      if (rc == 0) {
        ASSERT_EQ(Sh(bin_ + "/tuvo-fs-shutdown " + JournalDir(kA)), 0);
      }
    }
    ds_->Signal(SIGKILL);
    int st = ds_->Wait(kStartMs);
    // Once its file system is gone a create that cannot sync the new name
    // ends the server (abort) before the signal does.
    EXPECT_TRUE(st == 128 + SIGKILL || (power && st == 128 + SIGABRT)) << st << "\n" << Tail(ds_->Output());
    EXPECT_EQ(cl->Wait(kStartMs), 0) << cl->Output();
    std::vector<Op> ops = ParseReport(cl->Output());
    ASSERT_GE(ops.size(), answers);
    for (const Op &o : ops) model.Apply(o);
    model.Crash();
    if (power) {
      ASSERT_EQ(Hook("ds-vdisk-umount"), 0);
      ASSERT_EQ(UnmountJournal(kA), 0);
      ASSERT_EQ(MountJournal(kA), 0);
    }

    ASSERT_TRUE(Up(600000));
    EXPECT_EQ(model.Check(Data()), "") << ds_->Output();
    const std::string state = State(Data());
    // Again, without a request and without a checkpoint: the replay finds
    // the files holding its records and changes nothing.
    EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(Up(600000));
    EXPECT_EQ(State(Data()), state);

    EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
    ASSERT_EQ(Hook("ds-vdisk-umount"), 0);
    ASSERT_EQ(UnmountJournal(kA), 0);
    for (const std::string &img : {Image(kA), JournalImage(kA)})
      EXPECT_EQ(Sh("e2fsck -fn " + img + " >/dev/null 2>&1"), 0) << img;
    ASSERT_EQ(MountJournal(kA), 0);
    if (HasFailure()) break;
  }
}

}  // namespace
