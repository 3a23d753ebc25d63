// The namespace-changing requests end to end: tarsel-tuvo-mds in a
// simulated host (mds/testing/mds_daemon_fixture.h), each step checked in
// the tree on the metadata vDisk.
#include <sys/stat.h>
#include <sys/xattr.h>

#include "mds/attrs.h"
#include "mds/testing/mds_daemon_fixture.h"

namespace {

// One request of a table: fields "fh=@/path" and "fh2=@/path" name the
// handle LOOKUP finds for the path when the step runs.
struct Step {
  // Shown through `SCOPED_TRACE`, so a failure names its step.
  const char *what;
  const char *type;
  std::vector<std::string> fields;
  // Compared with the reply's status; a mismatch fails the test but the table goes on.
  uint32_t status;
  // Runs after the call whether or not the status matched.
  std::function<void()> check = nullptr;
};

class MdsNsTest : public MdsDaemonTest {
 public:
  void Run(const std::vector<Step> &steps) {
    for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      std::vector<std::string> fields;
      for (const std::string &f : s.fields) {
        // "fh=@/a" becomes "fh=" + Fh("/a"). It is resolved when the step runs, so it sees the
        // tree as earlier steps left it.
        size_t at = f.find("=@");
        fields.push_back(at == std::string::npos ? f : f.substr(0, at + 1) + Fh(f.substr(at + 2)));
      }
      EXPECT_EQ(Call(s.type, fields).status(), s.status);
      if (s.check) s.check();
    }
  }
  // Uses `lstat`, so a symbolic link counts even when its target is missing.
  static bool Exists(const std::string &rel) {
    struct stat st;
    return lstat(Tree(rel).c_str(), &st) == 0;
  }
  static std::string Link(const std::string &rel) {
    char buf[256] = {};
    // `readlink` does not NUL-terminate, so the length comes from n; names longer than 255 bytes
    // are cut.
    ssize_t n = readlink(Tree(rel).c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, size_t(n));
  }
  static struct stat Stat(const std::string &rel) {
    struct stat st = {};
    // A missing entry fails the test and yields a zeroed stat.
    EXPECT_EQ(lstat(Tree(rel).c_str(), &st), 0) << rel;
    return st;
  }
  static std::string OriginalName(const std::string &rel) {
    char buf[256] = {};
    // `strnlen` drops a trailing NUL if the stored name has one; no attribute or an empty one
    // gives "".
    ssize_t n = getxattr(Tree(rel).c_str(), MDS_ORIG_NAME_XATTR_NAME, buf, sizeof buf);
    return n <= 0 ? "" : std::string(buf, strnlen(buf, size_t(n)));
  }
  // The removal queue ("q") holds nothing.
  static bool QueueEmpty() {
    std::string q = MountPoint() + "/mds/journals/remove/q";
    return std::filesystem::is_empty(q);
  }
};

TEST_F(MdsNsTest, CreateAndMkdirTakeFromThePools) {
  // Outside the simulated host the test hands itself to `RunInHost` and returns; the body below
  // runs only inside.
  if (!InHost()) return RunInHost();
  std::filesystem::create_directories(Tree("a"));
  std::filesystem::create_directories(Tree("b"));
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  // Waits until both pools are filled, so the creates below take from full pools.
  ASSERT_TRUE(WaitUntil([] { return Entries(FilePoolDir()) == kFilePool && Entries(DirPoolDir()) == kDirPool; }));
  ExpectDataMatchesTree();
  std::string first;  // the handle of the first CREATE
  auto create = [&](const std::string &name, const std::string &verifier, std::vector<std::string> more = {}) {
    // Every table CREATE sets the mode through mask bit 1; `more` appends or overrides fields.
    std::vector<std::string> f = {"fh=@/a", "name=" + name, "verifier=" + verifier, "set_mask=1", "set_mode=0640"};
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  Run({
      {"create", "create", create("f1", "7"), 0,
       [&] {
         struct stat st = Stat("a/f1");
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         first = Fh("/a/f1");
         // The value follows the links: 1 after CREATE and 2 after LINK below.
         std::map<uint64_t, uint32_t> data = DataFiles();
         ASSERT_TRUE(data.count(st.st_ino));
         EXPECT_EQ(data[st.st_ino], 1u);
         // Every fake vDisk holding the file's data must carry the same mode as the tree.
         fake_ds_with(fakes_[0], [&](fake_ds_model &m) {
           for (auto &[id, vd] : m.vdisks) {
             if (vd.files.count(st.st_ino)) {
               EXPECT_EQ(vd.files[st.st_ino].mode & 07777, 0640u);
             }
           }
         });
       }},
      {"the same create resent", "create", create("f1", "7"), 0, [&] { EXPECT_EQ(Fh("/a/f1"), first); }},
      {"the name with another verifier", "create", create("f1", "8"), MDS_ERR_EXIST,
       [&] { EXPECT_EQ(Fh("/a/f1"), first); }},
      {"a size", "create", create("f2", "9", {"set_mask=9", "set_size=5"}), MDS_ERR_INVAL,
       [] { EXPECT_FALSE(Exists("a/f2")); }},
      {"no mode", "create", {"fh=@/a", "name=f2", "verifier=9"}, MDS_ERR_INVAL},
      {"unchecked", "create", create("f2", "9", {"create_mode=1"}), MDS_ERR_NOTSUPP},
      {"verifier 0", "create", create("f2", "0"), MDS_ERR_INVAL},
      {"create named ..", "create", create("..", "9"), MDS_ERR_EXIST},
      {"mkdir", "mkdir", {"fh=@/a", "name=d1", "verifier=5", "set_mask=1", "set_mode=0700"}, 0,
       [] {
         struct stat st = Stat("a/d1");
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0700u);
       }},
      {"the same mkdir resent", "mkdir", {"fh=@/a", "name=d1", "verifier=5", "set_mask=1", "set_mode=0700"}, 0},
      {"mkdir with another verifier", "mkdir", {"fh=@/a", "name=d1", "verifier=6", "set_mask=1", "set_mode=0700"},
       MDS_ERR_EXIST},
      {"mkdir over a file", "mkdir", {"fh=@/a", "name=f1", "verifier=5", "set_mask=1", "set_mode=0700"}, MDS_ERR_EXIST},
      {"create over a directory", "create", create("d1", "5"), MDS_ERR_EXIST},
      {"mkdir with a size", "mkdir", {"fh=@/a", "name=d2", "verifier=5", "set_mask=9", "set_mode=0700"}, MDS_ERR_INVAL},
      {"mkdir without a mode", "mkdir", {"fh=@/a", "name=d2", "verifier=5"}, MDS_ERR_INVAL},
      {"link a file", "link", {"fh=@/a/f1", "fh2=@/b", "name=f1b"}, 0,
       [&] { EXPECT_EQ(DataFiles()[Stat("a/f1").st_ino], 2u); }},
      {"remove one of its links", "remove", {"fh=@/a", "name=f1"}, 0,
       [&] { EXPECT_TRUE(WaitUntil([&] { return DataFiles()[Stat("b/f1b").st_ino] == 1; })); }},
      {"rename it back", "rename", {"fh=@/b", "name=f1b", "fh2=@/a", "name2=f1"}, 0},
  });
  // The reply of MKDIR carries the directory's attributes.
  mdscall_result r = Call("mkdir", {"fh=" + Fh("/b"), "name=d3", "verifier=3", "set_mask=1", "set_mode=0750"});
  ASSERT_EQ(r.status(), 0u);
  // The attributes are read at their offset in the MKDIR reply.
  auto a = r.at<mds_wire_attrs>(offsetof(mds_mkdir_reply, attrs));
  EXPECT_EQ(a.type, MDS_TYPE_DIR);
  EXPECT_EQ(a.mode, 0750u);
  EXPECT_EQ(a.ino, uint64_t(Stat("b/d3").st_ino));
  // The last link goes: its data file too.
  uint64_t ino = Stat("a/f1").st_ino;
  EXPECT_EQ(Call("remove", {"fh=" + Fh("/a"), "name=f1"}).status(), 0u);
  // The data file goes after the reply, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return DataFiles().count(ino) == 0; }));
  ExpectDataMatchesTree();
  // 0 is the exit status of an orderly shutdown.
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

TEST_F(MdsNsTest, SymlinkRenameLinkAndRemove) {
  if (!InHost()) return RunInHost();
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  // These are made after the start, so the server must see entries added to its tree while it
  // runs.
  std::filesystem::create_directories(Tree("a"));
  std::filesystem::create_directories(Tree("b"));
  // "x" keeps "a/full" non-empty for the NOTEMPTY step.
  std::filesystem::create_directories(Tree("a/full/x"));
  std::filesystem::create_directories(Tree("a/empty"));
  Run({
      {"symlink", "symlink", {"fh=@/a", "name=l1", "target=t1"}, 0, [] { EXPECT_EQ(Link("a/l1"), "t1"); }},
      {"the same symlink again", "symlink", {"fh=@/a", "name=l1", "target=t1"}, 0},
      {"the name with another target", "symlink", {"fh=@/a", "name=l1", "target=other"}, MDS_ERR_EXIST,
       [] { EXPECT_EQ(Link("a/l1"), "t1"); }},
      {"symlink named ..", "symlink", {"fh=@/a", "name=..", "target=t"}, MDS_ERR_EXIST},
      {"symlink name with a slash", "symlink", {"fh=@/a", "name=x/y", "target=t"}, MDS_ERR_INVAL},
      {"symlink with attributes", "symlink", {"fh=@/a", "name=l9", "target=t", "set_mask=1", "set_mode=0777"},
       MDS_ERR_NOTSUPP, [] { EXPECT_FALSE(Exists("a/l9")); }},
      {"rename across directories", "rename", {"fh=@/a", "name=l1", "fh2=@/b", "name2=l2"}, 0,
       [] {
         EXPECT_FALSE(Exists("a/l1"));
         EXPECT_EQ(Link("b/l2"), "t1");
       }},
      {"rename to itself", "rename", {"fh=@/b", "name=l2", "fh2=@/b", "name2=l2"}, 0,
       [] { EXPECT_EQ(Link("b/l2"), "t1"); }},
      {"a second symlink", "symlink", {"fh=@/a", "name=l3", "target=t3"}, 0},
      {"rename onto an existing name", "rename", {"fh=@/a", "name=l3", "fh2=@/b", "name2=l2"}, MDS_ERR_EXIST,
       [] {
         EXPECT_EQ(Link("a/l3"), "t3");
         EXPECT_EQ(Link("b/l2"), "t1");
       }},
      {"rename of a missing name", "rename", {"fh=@/a", "name=none", "fh2=@/b", "name2=x"}, MDS_ERR_NOENT},
      {"rename of ..", "rename", {"fh=@/a", "name=..", "fh2=@/b", "name2=x"}, MDS_ERR_INVAL},
      {"link", "link", {"fh=@/b/l2", "fh2=@/a", "name=hl"}, 0,
       [] {
         EXPECT_EQ(Stat("b/l2").st_ino, Stat("a/hl").st_ino);
         EXPECT_EQ(Stat("b/l2").st_nlink, 2u);
       }},
      {"the same link again", "link", {"fh=@/b/l2", "fh2=@/a", "name=hl"}, 0,
       [] { EXPECT_EQ(Stat("b/l2").st_nlink, 2u); }},
      {"a link onto another object", "link", {"fh=@/a/l3", "fh2=@/a", "name=hl"}, MDS_ERR_EXIST},
      {"remove one of two links", "remove", {"fh=@/a", "name=hl"}, 0,
       [] {
         EXPECT_FALSE(Exists("a/hl"));
         EXPECT_TRUE(WaitUntil([] { return Stat("b/l2").st_nlink == 1; }));
       }},
      {"remove a non-empty directory", "remove", {"fh=@/a", "name=full"}, MDS_ERR_NOTEMPTY,
       [] { EXPECT_TRUE(Exists("a/full/x")); }},
      {"remove an empty directory", "remove", {"fh=@/a", "name=empty"}, 0, [] { EXPECT_FALSE(Exists("a/empty")); }},
      {"remove a missing name", "remove", {"fh=@/a", "name=none"}, MDS_ERR_NOENT},
      {"remove the last link", "remove", {"fh=@/b", "name=l2"}, 0, [] { EXPECT_FALSE(Exists("b/l2")); }},
  });
  // Both the removal queue and the tmp directory must drain once the removes are done.
  EXPECT_TRUE(WaitUntil([] { return QueueEmpty(); }));
  EXPECT_TRUE(std::filesystem::is_empty(MountPoint() + "/mds/tmp"));
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

// A caller with uid 1000 is refused where the directory's mode refuses it
// and allowed where it allows it; what it makes is its own.
TEST_F(MdsNsTest, PermissionsAreTheCallersForEveryChange) {
  if (!InHost()) return RunInHost();
  std::filesystem::create_directories(Tree("closed"));
  std::filesystem::create_directories(Tree("open"));
  // The test runs as root, so these directories are root's; a uid 1000 caller can write only into
  // the 0777 one.
  ASSERT_EQ(chmod(Tree("closed").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Tree("open").c_str(), 0777), 0);
  // Root-owned objects for the uid 1000 caller to link, rename and remove.
  ASSERT_EQ(symlink("t", Tree("closed/root-link").c_str()), 0);
  ASSERT_EQ(symlink("t", Tree("open/root-link").c_str()), 0);
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  const std::string u = "uid=1000", g = "gid=1000";
  Run({
      {"symlink in a 0755 directory", "symlink", {u, g, "fh=@/closed", "name=s", "target=t"}, MDS_ERR_PERM,
       [] { EXPECT_FALSE(Exists("closed/s")); }},
      {"link into a 0755 directory", "link", {u, g, "fh=@/open/root-link", "fh2=@/closed", "name=h"}, MDS_ERR_PERM,
       [] {
         EXPECT_FALSE(Exists("closed/h"));
         // The refused link must not leave the link count raised.
         EXPECT_TRUE(WaitUntil([] { return Stat("open/root-link").st_nlink == 1; }));
       }},
      {"rename out of a 0755 directory", "rename", {u, g, "fh=@/closed", "name=root-link", "fh2=@/open", "name2=x"},
       MDS_ERR_PERM, [] { EXPECT_TRUE(Exists("closed/root-link")); }},
      {"remove in a 0755 directory", "remove", {u, g, "fh=@/closed", "name=root-link"}, MDS_ERR_PERM,
       [] { EXPECT_TRUE(Exists("closed/root-link")); }},
      {"symlink in a 0777 directory", "symlink", {u, g, "fh=@/open", "name=s", "target=t"}, 0,
       [] {
         EXPECT_EQ(Stat("open/s").st_uid, 1000u);
         EXPECT_EQ(Stat("open/s").st_gid, 1000u);
       }},
      {"link into a 0777 directory", "link", {u, g, "fh=@/closed/root-link", "fh2=@/open", "name=h"}, 0,
       [] { EXPECT_EQ(Stat("open/h").st_ino, Stat("closed/root-link").st_ino); }},
      {"rename within a 0777 directory", "rename", {u, g, "fh=@/open", "name=s", "fh2=@/open", "name2=s2"}, 0,
       [] { EXPECT_EQ(Link("open/s2"), "t"); }},
      {"remove in a 0777 directory", "remove", {u, g, "fh=@/open", "name=s2"}, 0,
       [] { EXPECT_FALSE(Exists("open/s2")); }},
      {"create in a 0755 directory", "create", {u, g, "fh=@/closed", "name=f", "set_mask=1", "set_mode=0644"},
       MDS_ERR_PERM, [] { EXPECT_FALSE(Exists("closed/f")); }},
      {"mkdir in a 0755 directory", "mkdir", {u, g, "fh=@/closed", "name=d", "set_mask=1", "set_mode=0755"},
       MDS_ERR_PERM, [] { EXPECT_FALSE(Exists("closed/d")); }},
      {"create in a 0777 directory", "create", {u, g, "fh=@/open", "name=f", "set_mask=1", "set_mode=0644"}, 0,
       [] {
         EXPECT_EQ(Stat("open/f").st_uid, 1000u);
         EXPECT_EQ(Stat("open/f").st_gid, 1000u);
       }},
      {"mkdir in a 0777 directory", "mkdir", {u, g, "fh=@/open", "name=d", "set_mask=1", "set_mode=0750"}, 0,
       [] {
         EXPECT_EQ(Stat("open/d").st_uid, 1000u);
         EXPECT_EQ(Stat("open/d").st_mode & 07777, 0750u);
       }},
      {"create in its own directory", "create", {u, g, "fh=@/open/d", "name=g", "set_mask=1", "set_mode=0600"}, 0,
       [] { EXPECT_EQ(Stat("open/d/g").st_uid, 1000u); }},
  });
  ExpectDataMatchesTree();
  EXPECT_TRUE(WaitUntil([] { return QueueEmpty(); }));
  EXPECT_TRUE(std::filesystem::is_empty(MountPoint() + "/mds/tmp"));
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

TEST_F(MdsNsTest, CaseInsensitiveNames) {
  if (!InHost()) return RunInHost();
  WriteVolumeConf("case_insensitive = 1\n");
  std::filesystem::create_directories(Tree("docs"));
  // 200 Kelvin signs (3 bytes each) fold to 200 "k": names short enough on
  // disk whose record, which holds them as the client gave them, is not.
  std::string kelvin;
  for (int i = 0; i < 200; i++) kelvin += "\xe2\x84\xaa";
  // The Kelvin name folds onto this directory. The rename source therefore exists, and the only
  // thing that fails is the record's length.
  std::filesystem::create_directories(Tree(std::string(200, 'k')));
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  Run({
      {"no symbolic links", "symlink", {"fh=@/", "name=s", "target=t"}, MDS_ERR_NOTSUPP},
      {"no hard links", "link", {"fh=@/docs", "fh2=@/", "name=h"}, MDS_ERR_NOTSUPP},
      {"create in capitals", "create", {"fh=@/", "name=Foo", "verifier=1", "set_mask=1", "set_mode=0644"}, 0,
       [] {
         // On disk the folded name is stored; the client's spelling goes into the attribute.
         EXPECT_TRUE(Exists("foo"));
         EXPECT_FALSE(Exists("Foo"));
         EXPECT_EQ(OriginalName("foo"), "Foo");
       }},
      {"the same name in lower case", "create", {"fh=@/", "name=foo", "verifier=2", "set_mask=1", "set_mode=0644"},
       MDS_ERR_EXIST, [] { EXPECT_EQ(OriginalName("foo"), "Foo"); }},
      {"mkdir in capitals", "mkdir", {"fh=@/", "name=Sub", "verifier=3", "set_mask=1", "set_mode=0755"}, 0,
       [] { EXPECT_EQ(OriginalName("sub"), "Sub"); }},
      {"another spelling of the same name", "rename", {"fh=@/", "name=DOCS", "fh2=@/", "name2=Docs"}, 0,
       [] {
         EXPECT_TRUE(Exists("docs"));
         EXPECT_EQ(OriginalName("docs"), "Docs");
       }},
      {"another name", "rename", {"fh=@/", "name=DoCs", "fh2=@/", "name2=Papers"}, 0,
       [] {
         EXPECT_FALSE(Exists("docs"));
         EXPECT_TRUE(Exists("papers"));
         EXPECT_EQ(OriginalName("papers"), "Papers");
       }},
      {"a name that folds onto an existing one", "rename", {"fh=@/", "name=papers", "fh2=@/", "name2=PAPERS"}, 0},
      {"remove by another spelling", "remove", {"fh=@/", "name=PAPERS"}, 0, [] { EXPECT_FALSE(Exists("papers")); }},
      // Not "try again later": the record would never fit.
      {"a record too long for the journal", "rename", {"fh=@/", "name=" + kelvin, "fh2=@/", "name2=" + kelvin + "X"},
       MDS_ERR_2BIG, [] { EXPECT_TRUE(Exists(std::string(200, 'k'))); }},
  });
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

}  // namespace

namespace {

// Changes the tree lost in a power loss come back from the journal; the
// handles the clients hold stay valid over restarts.
TEST_F(MdsNsTest, RestartKeepsHandlesAndReplayRedoesWhatTheTreeLost) {
  if (!InHost()) return RunInHost();
  std::filesystem::create_directories(Tree("a"));
  std::filesystem::create_directories(Tree("b"));
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  // This CREATE carries no verifier.
  ASSERT_EQ(Call("create", {"fh=" + Fh("/a"), "name=kept", "set_mask=1", "set_mode=0644"}).status(), 0u);
  std::string kept = Fh("/a/kept");
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
  ASSERT_TRUE(StartDaemon());
  // The handle from the first run must still work after an orderly restart.
  EXPECT_EQ(CallReady("get_attr", {"fh=" + kept}).status(), 0u);
  // Made fast enough that neither the checkpointer nor ext4 writes them.
  Run({
      {"create", "create", {"fh=@/a", "name=f", "verifier=3", "set_mask=1", "set_mode=0600"}, 0},
      {"mkdir", "mkdir", {"fh=@/a", "name=d", "verifier=4", "set_mask=1", "set_mode=0711"}, 0},
      {"rename", "rename", {"fh=@/a", "name=kept", "fh2=@/b", "name2=moved"}, 0},
      {"remove", "remove", {"fh=@/a", "name=d"}, 0},
      {"mkdir again", "mkdir", {"fh=@/b", "name=d2", "verifier=5", "set_mask=1", "set_mode=0700"}, 0},
  });
  // Taken before the power loss, to compare with what replay brings back.
  std::string f = Fh("/a/f");
  uint64_t f_ino = Stat("a/f").st_ino;
  PowerLossAndRemount();
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  std::string out = daemon()->Output();
  EXPECT_NE(out.find("Replaying CREATE"), std::string::npos) << out;
  EXPECT_NE(out.find("Replaying RENAME"), std::string::npos) << out;
  // Replay brings back the same inode and mode, not just a file of that name.
  EXPECT_EQ(Stat("a/f").st_ino, f_ino);
  EXPECT_EQ(Stat("a/f").st_mode & 07777, 0600u);
  // The replayed RENAME and REMOVE took these names away again, and the MKDIR of "b/d2" came back.
  EXPECT_FALSE(Exists("a/kept"));
  EXPECT_FALSE(Exists("a/d"));
  EXPECT_EQ(Stat("b/d2").st_mode & 07777, 0700u);
  // The moved file keeps the handle it had before both restarts.
  EXPECT_EQ(Fh("/b/moved"), kept);
  EXPECT_EQ(Call("get_attr", {"fh=" + kept}).status(), 0u);
  EXPECT_EQ(Call("get_attr", {"fh=" + f}).status(), 0u);
  // The resent CREATE of the file replay brought back finds it.
  EXPECT_EQ(Call("create", {"fh=" + Fh("/a"), "name=f", "verifier=3", "set_mask=1", "set_mode=0600"}).status(), 0u);
  EXPECT_EQ(Fh("/a/f"), f);
  ExpectDataMatchesTree();
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

// A damaged journal under each error mode: "fail" stops the process,
// "read-only" serves reads and refuses writes, "reset" starts a new
// journal and serves both.
TEST_F(MdsNsTest, ACorruptJournalUnderEachErrorMode) {
  if (!InHost()) return RunInHost();
  std::filesystem::create_directories(Tree("a"));
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  // 40 SYMLINK and 40 RENAME requests write records to the journal before it is damaged.
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(Call("symlink", {"fh=" + Fh("/a"), "name=s" + std::to_string(i), "target=t"}).status(), 0u);
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(Call("rename", {"fh=" + Fh("/a"), "name=s" + std::to_string(i), "fh2=" + Fh("/a"),
                              "name2=r" + std::to_string(i)})
                  .status(),
              0u);
  // Killed rather than stopped, leaving the journal as the run wrote it.
  KillDaemon();
  // The head block's header CRC.
  {
    std::fstream j(JournalDir() + "/mds_main.rjournal", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(j.good());
    j.seekp(4096);
    j.write("\xde\xad\xbe\xef", 4);
  }
  struct {
    const char *mode;
    // Checked only against -1 below; any nonzero exit passes for "fail".
    int exit;         // -1: keeps running
    uint32_t lookup;  // once recovery ended
    uint32_t write;
  } cases[] = {
      {"fail", 134, 0, 0},
      {"read-only", -1, MDS_OK, MDS_ERR_ROFS},
      {"reset", -1, MDS_OK, MDS_OK},
  };
  // Each case starts against the same damaged file. "reset" comes last, as it starts a new
  // journal.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    WriteVolumeConf(std::string("journal_error_mode = ") + c.mode + "\n");
    DevHostProcess *d = Spawn();
    if (c.exit >= 0) {
      // The process must end with a nonzero status and log the replay failure.
      EXPECT_NE(d->Wait(kStartMs), 0) << d->Output();
      EXPECT_NE(d->Output().find("Journal replay failed"), std::string::npos) << d->Output();
      continue;
    }
    int port = 0;
    // Waits for the service port the process publishes under its lock.
    ASSERT_TRUE(WaitUntil([&] { return (port = LockedPort()) != 0; })) << d->Output();
    ASSERT_TRUE(Connect(port));
    // "a/r1" was made by the renames before the damage, so reads still see the tree.
    EXPECT_EQ(CallReady("lookup", {"path=/a/r1"}).status(), c.lookup);
    // A write must be refused as read-only in "read-only" and allowed in "reset".
    EXPECT_EQ(Call("symlink", {"fh=" + Fh("/a"), "name=new", "target=t"}).status(), c.write);
    EXPECT_EQ(StopDaemon(), 0) << d->Output();
  }
}

// A data server that does not answer at start holds the recovery: every
// request waits ("try again later") until it answers.
TEST_F(MdsNsTest, ADataServerDownAtStartHoldsRecovery) {
  if (!InHost()) return RunInHost();
  // Every fake data server drops its NOOP requests, so no data server answers at start.
  for (fake_ds *f : fakes_) {
    fake_ds_step down;
    down.drop = true;
    down.times = 0;
    fake_ds_push(f, DS_NOOP, down);
  }
  ASSERT_TRUE(StartDaemon());
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Call("lookup", {"path=/"}).status(), MDS_ERR_DELAY);
    EXPECT_EQ(Call("mkdir", {"fh=" + FhText({}), "name=d", "set_mask=1", "set_mode=0755"}).status(), MDS_ERR_DELAY);
    // Three rounds 300 ms apart, and recovery is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Removing the drop lets the data servers answer, which ends the hold.
  for (fake_ds *f : fakes_) fake_ds_clear(f, DS_NOOP);
  EXPECT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  EXPECT_EQ(Call("mkdir", {"fh=" + Fh("/"), "name=d", "set_mask=1", "set_mode=0755"}).status(), 0u);
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

}  // namespace

namespace {

// Below cluster version 2 the journal holds placeholders only: every
// change is synced before its answer, so a power loss takes none of the
// acknowledged ones, and replay has nothing to redo.
TEST_F(MdsNsTest, BelowClusterVersionTwoChangesAreSyncedInstead) {
  if (!InHost()) return RunInHost();
  // Written before the start, so the server runs below cluster version 2.
  std::ofstream(kClusterVersion) << "1";
  std::filesystem::create_directories(Tree("a"));
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  Run({
      {"create", "create", {"cluster_version=1", "fh=@/a", "name=f", "verifier=3", "set_mask=1", "set_mode=0600"}, 0},
      {"mkdir", "mkdir", {"cluster_version=1", "fh=@/a", "name=d", "verifier=4", "set_mask=1", "set_mode=0711"}, 0},
      {"rename", "rename", {"cluster_version=1", "fh=@/a", "name=f", "fh2=@/a", "name2=g"}, 0},
      {"remove", "remove", {"cluster_version=1", "fh=@/a", "name=d"}, 0},
  });
  uint64_t ino = Stat("a/g").st_ino;
  PowerLossAndRemount();
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(CallReady("lookup", {"path=/"}).status(), 0u);
  // With placeholders only, replay must log none of these.
  for (const char *op : {"Replaying CREATE", "Replaying MKDIR", "Replaying RENAME", "Replaying REMOVE"})
    EXPECT_EQ(daemon()->Output().find(op), std::string::npos) << daemon()->Output();
  // The synced RENAME survives the power loss: "a/g" keeps its inode and "a/f" is gone.
  EXPECT_EQ(Stat("a/g").st_ino, ino);
  EXPECT_FALSE(Exists("a/f"));
  EXPECT_FALSE(Exists("a/d"));
  ExpectDataMatchesTree();
  EXPECT_EQ(StopDaemon(), 0) << daemon()->Output();
}

}  // namespace
