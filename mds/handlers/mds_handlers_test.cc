// The read, attribute and extended-attribute handlers through a real
// server on loopback, driven by the test client.
#include "mds/handlers/mds_handlers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mds/attrs.h"
#include "mds/mds_fh_encoder.h"
#include "mds/testing/mds_server_env.h"

MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

namespace {

// Marks a table column as not checked: `mode_after` in the SET_ATTR cases and `size` in the
// extended-attribute cases skip their check when they hold this value.
constexpr uint32_t kNone = UINT32_MAX;

// The helpers build objects straight in the tree with system calls, without going through the
// server. Only `Fh` asks the server, through LOOKUP, so the server must be started before `Fh` is
// used.
class HandlersTest : public MdsServerTest {
 protected:
  void SetUp() override {
    MdsServerTest::SetUp();
    // A failed directory open stops the test here, before any helper gets a bad descriptor.
    ASSERT_GE(dir_.fd(), 0);
  }
  void Start(bool case_insensitive = false) { StartServer(dir_.path(), case_insensitive); }

  std::string T(const std::string &rel) { return TreePath(rel); }
  // mkdir fails with EEXIST if the name exists, so each test must use each name only once. A
  // failing ASSERT in a void helper ends only the helper, not the test.
  void MakeDir(const std::string &rel, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(T(rel).c_str(), mode), 0) << rel << ": " << strerror(errno);
  }
  void MakeFile(const std::string &rel) {
    // There is no O_EXCL and no O_TRUNC, so an existing file is opened again unchanged; the file
    // is empty only when it is first made.
    int fd = open(T(rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel << ": " << strerror(errno);
    close(fd);
  }
  void MakeLink(const std::string &target, const std::string &rel) {
    // symlink does not check the target, so targets such as "../.." or "/etc" are stored as they
    // are, whether or not they resolve.
    ASSERT_EQ(symlink(target.c_str(), T(rel).c_str()), 0) << rel << ": " << strerror(errno);
  }
  void SetXattr(const std::string &rel, const std::string &name, const std::string &value) {
    // lsetxattr sets the attribute on a link itself, not on its target. `value.size()` passes the
    // exact byte count, so a trailing NUL appended by a caller is stored and "" stores a
    // zero-length value.
    ASSERT_EQ(lsetxattr(T(rel).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << rel << " " << name << ": " << strerror(errno);
  }
  // The server's own record of a regular file, with own flags `flags`.
  void SetOwnFlags(const std::string &rel, uint16_t flags) {
    // O_RDWR fails with EISDIR on a directory, so this helper works only for the regular files its
    // comment names.
    int fd = open(T(rel).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << rel;
    // The record starts zeroed, so every field outside the mask is zero; only `own_flags` carries
    // the test's value.
    mds_attrs own{};
    own.mask = MDS_OWN_GROUP_REG;
    own.own_flags = flags;
    EXPECT_EQ(attrs_write(fd, &own, MDS_OWN_GROUP_REG, false, MDS_TYPE_REG), 0) << rel;
    close(fd);
  }
  // lstat reports a link's own inode, which matches LOOKUP's rule that the last link is not
  // followed. On failure the zeroed stat gives 0.
  ino_t Ino(const std::string &rel) {
    struct stat st = {};
    EXPECT_EQ(lstat(T(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
  // LOOKUP from the root needs exactly one leading '/', as the Lookup table shows, so one is added
  // here. The result is a ready "fh=" field for Call.
  std::string Fh(const std::string &rel) { return "fh=" + mds_test_fh_hex(Lookup("/" + rel)); }

  MdsExt4Dir dir_;
};

// ---- LOOKUP ------------------------------------------------------------------------------

TEST_F(HandlersTest, Lookup) {
  Start();
  MakeDir("d");
  MakeDir("d/a");
  MakeFile("d/a/b");
  MakeLink("../..", "d/x");  // climbs out of d and of the tree
  MakeLink("/etc", "d/y");   // anywhere absolute
  MakeLink("a", "d/z");      // stays inside
  // The handle of "d" is the starting point for every non-root case below.
  std::string d = Fh("d");
  struct {
    const char *what;
    std::string fh, path;
    uint32_t status;
    const char *found;  // expected object (tree-relative), "" for the root
    bool dir_post;      // directory post-op attributes sent
  } cases[] = {
      {"root itself", "fh=root", "/", MDS_OK, "", false},
      {"root and a dot", "fh=root", "/.", MDS_OK, "", false},
      {"a dot name", "fh=root", "/d/a/.", MDS_ERR_INVAL, nullptr, true},
      {"root needs '/'", "fh=root", "d", MDS_ERR_INVAL, nullptr, false},
      {"root takes one '/'", "fh=root", "//d", MDS_ERR_INVAL, nullptr, false},
      {"empty path", "fh=root", "", MDS_ERR_INVAL, nullptr, false},
      {"several names, '/' runs", d, "a//b", MDS_OK, "d/a/b", true},
      {"a dot-dot name", d, "a/../b", MDS_ERR_INVAL, nullptr, true},
      {"a non-root handle takes no '/'", d, "/a", MDS_ERR_INVAL, nullptr, false},
      {"the directory itself", d, ".", MDS_OK, "d", false},
      {"a link out of the directory", d, "x/t", MDS_ERR_INVAL, nullptr, true},
      {"an absolute link", d, "y/passwd", MDS_ERR_INVAL, nullptr, true},
      {"a link that stays inside", d, "z/b", MDS_OK, "d/a/b", true},
      {"the last link is not followed", d, "x", MDS_OK, "d/x", true},
      {"missing", d, "nothing", MDS_ERR_NOENT, nullptr, true},
      {"through a file", d, "a/b/c", MDS_ERR_NOTDIR, nullptr, true},
  };
  for (const auto &c : cases) {
    // Each case is sent with only two fields: the starting handle and the path.
    mdscall_result r = Call("lookup", {c.fh, "path=" + c.path});
    ASSERT_EQ(r.rpc_error, 0u) << c.what;
    EXPECT_EQ(r.status(), c.status) << c.what;
    // The lookup reply's layout is read first. On error the shorter post-op reply puts the
    // directory attributes at another offset, so `post` is read again below.
    auto post = r.at<mds_wire_post_op_attrs>(offsetof(mds_lookup_reply, dir));
    if (c.status != MDS_OK) {
      // A failed LOOKUP answers with the short post-op reply only, so no handle can reach the
      // client.
      EXPECT_EQ(r.reply.size(), MDS_POST_OP_REPLY_SIZE) << c.what << ": no handle handed out";
      post = r.at<mds_wire_post_op_attrs>(offsetof(mds_post_op_reply, post));
    } else {
      ASSERT_EQ(r.reply.size(), MDS_LOOKUP_REPLY_SIZE) << c.what;
      auto fh = r.at<mds_fh>(offsetof(mds_lookup_reply, fh));
      auto attrs = r.at<mds_wire_attrs>(offsetof(mds_lookup_reply, attrs));
      // The handle and the attributes must both name the found object's inode. An empty `found`
      // resolves to the tree root itself.
      EXPECT_EQ(fh.ino, uint64_t(Ino(c.found))) << c.what;
      EXPECT_EQ(attrs.ino, uint64_t(Ino(c.found))) << c.what;
    }
    // As the table expects: cases rejected while the path is parsed, and cases that end on the
    // starting handle itself, send no directory attributes. Every case that looks up a name sends
    // them.
    EXPECT_EQ(post.present, c.dir_post ? 1u : 0u) << c.what;
  }
}

// The tree holds lowercase names and the path is uppercase, with a non-ASCII letter, so folding
// must cover more than ASCII.
TEST_F(HandlersTest, LookupFoldsThePathOnACaseInsensitiveVolume) {
  Start(true);
  MakeDir("abc");
  MakeFile("abc/ärger");
  mds_fh fh = Lookup("/ABC/Ärger");
  EXPECT_EQ(fh.ino, uint64_t(Ino("abc/ärger")));
}

// ---- READDIR -----------------------------------------------------------------------------

// Every name of a listing from cookie 0 on, continued through the cookie
// of each reply's last entry, with the number of replies.
struct listing {
  // A count above one means a name came back in more than one reply, for example through a cookie
  // that went backwards.
  std::map<std::string, int> names;  // name -> times seen
  // Only the last copy of each entry is kept; the tests read its handle and attributes.
  std::map<std::string, mds_readdir_entry> entries;
  int replies = 0;
  // The status of the last reply sent; the walk stops at the first error.
  uint32_t status = MDS_OK;
};

class ReaddirTest : public HandlersTest {
 protected:
  // The walk starts at cookie 0 and resumes from the cookie of the last entry received. It ends on
  // an error, on a reply without `more`, or on a reply that claims more but sends no entries.
  listing ListAll(const std::string &fh, uint32_t max = MDS_MAX_MSG_SIZE) {
    listing l;
    uint64_t cookie = 0;
    for (;;) {
      mdscall_result r = Call("readdir", {fh, "cookie=" + std::to_string(cookie), "max=" + std::to_string(max)});
      l.replies++;
      l.status = r.status();
      if (l.status != MDS_OK) return l;
      // Even when the client asks for more than the message limit, the reply must stay within
      // min(max, MDS_MAX_MSG_SIZE).
      EXPECT_LE(r.reply.size(), size_t(std::min(max, MDS_MAX_MSG_SIZE)));
      auto head = r.at<mds_readdir_reply>(0);
      EXPECT_EQ(head.dir.present, 1u);
      for (uint32_t i = 0; i < head.count; i++) {
        // The entries are fixed-size records after the head. Their names lie elsewhere in the
        // reply, reached through `name_off`.
        auto e = r.at<mds_readdir_entry>(MDS_READDIR_HEAD_SIZE + size_t(i) * MDS_READDIR_ENTRY_SIZE);
        EXPECT_LT(e.name_off, r.reply.size());
        // The string is built up to the first NUL, so each name must end with a NUL inside the
        // reply.
        std::string name(reinterpret_cast<const char *>(r.reply.data()) + e.name_off);
        l.names[name]++;
        l.entries[name] = e;
        cookie = e.cookie;
      }
      if (!head.more) return l;
      // A reply with `more` set and no entries would send the same cookie again forever, so the
      // walk stops and the check fails.
      EXPECT_GT(head.count, 0u) << "more entries, none sent";
      if (head.count == 0) return l;
    }
  }
  // `fmt` takes one int. With "f%05d" and n=10000 the names run from f00000 to f09999, well inside
  // the 64-byte buffer.
  void MakeFiles(const std::string &dir, const char *fmt, int n) {
    char name[64];
    for (int i = 0; i < n; i++) {
      snprintf(name, sizeof name, fmt, i);
      MakeFile(dir + "/" + name);
    }
  }
};

TEST_F(ReaddirTest, SizeLimitsAndAnEmptyDirectory) {
  Start();
  MakeDir("one");
  MakeFile("one/n");
  MakeDir("empty");
  std::string one = Fh("one");
  // Head 112, entry 160, name "n" and its NUL: 274 bytes.
  mdscall_result r = Call("readdir", {one, "max=274"});
  EXPECT_EQ(r.status(), MDS_OK);
  EXPECT_EQ(r.reply.size(), 274u);
  EXPECT_EQ(r.at<mds_readdir_reply>(0).count, 1u);
  EXPECT_EQ(r.at<mds_readdir_reply>(0).more, 0u);
  // One byte below the 274 needed for the single entry: the reply cannot hold even one entry, so
  // it is refused rather than sent empty with `more` set.
  r = Call("readdir", {one, "max=273"});
  EXPECT_EQ(r.status(), MDS_ERR_INVAL);
  EXPECT_EQ(r.reply.size(), MDS_POST_OP_REPLY_SIZE);
  EXPECT_EQ(r.at<mds_post_op_reply>(0).post.present, 1u);

  // An empty directory is answered with the head alone, with a count of 0 and `more` clear.
  r = Call("readdir", {Fh("empty")});
  EXPECT_EQ(r.status(), MDS_OK);
  EXPECT_EQ(r.reply.size(), MDS_READDIR_HEAD_SIZE);
  EXPECT_EQ(r.at<mds_readdir_reply>(0).count, 0u);
  EXPECT_EQ(r.at<mds_readdir_reply>(0).more, 0u);

  // The handle comes from LOOKUP of a regular file, so READDIR must refuse it as not a directory.
  EXPECT_EQ(Call("readdir", {Fh("one/n")}).status(), MDS_ERR_NOTDIR);
}

TEST_F(ReaddirTest, CookiesWalkTenThousandEntriesOnce) {
  Start();
  MakeDir("big");
  MakeFiles("big", "f%05d", 10000);
  std::string big = Fh("big");

  // A client's maximum beyond the message limit is answered within it.
  mdscall_result r = Call("readdir", {big, "max=0xffffffff"});
  ASSERT_EQ(r.status(), MDS_OK);
  EXPECT_LE(r.reply.size(), size_t(MDS_MAX_MSG_SIZE));
  // 10000 entries cannot fit in one message, so the first reply sets `more`.
  EXPECT_EQ(r.at<mds_readdir_reply>(0).more, 1u);

  listing l = ListAll(big);
  ASSERT_EQ(l.status, MDS_OK);
  EXPECT_GT(l.replies, 1);
  EXPECT_EQ(l.names.size(), 10000u);
  // Every name must arrive exactly once across all the replies, with none repeated and, per the
  // size check above, none missing.
  for (const auto &[name, seen] : l.names) EXPECT_EQ(seen, 1) << name;
  // READDIR entries carry a full handle and attributes, checked here against the file's real inode
  // and type.
  const auto &e = l.entries["f00042"];
  EXPECT_EQ(e.fh.ino, uint64_t(Ino("big/f00042")));
  EXPECT_EQ(e.attrs.type, MDS_TYPE_REG);
}

TEST_F(ReaddirTest, ListingWhileEntriesAreRemoved) {
  Start();
  MakeDir("busy");
  MakeFiles("busy", "keep%05d", 5000);
  MakeFiles("busy", "gone%05d", 5000);
  std::string busy = Fh("busy");
  // Round 0 removes the even-numbered "gone" files and round 1 the odd ones, so each round's
  // listing runs while entries vanish.
  for (int round = 0; round < 2; round++) {
    std::atomic<bool> stop{false};
    std::thread remover([&] {
      char name[64];
      // `stop` lets the remover end early once the listing is finished, so join does not wait for
      // unlinks that no longer matter.
      for (int i = round; i < 5000 && !stop; i += 2) {
        snprintf(name, sizeof name, "gone%05d", i);
        unlink(T("busy/" + std::string(name)).c_str());
      }
    });
    listing l = ListAll(busy);
    stop = true;
    remover.join();
    ASSERT_EQ(l.status, MDS_OK) << "a vanished entry failed the listing";
    int kept = 0;
    for (const auto &[name, seen] : l.names) {
      EXPECT_EQ(seen, 1) << name;
      // rfind with position 0 tests for the "keep" prefix. "gone" names may or may not appear, but
      // none may repeat.
      kept += name.rfind("keep", 0) == 0;
    }
    // No "keep" file is removed, so all 5000 must be listed despite the removals beside them.
    EXPECT_EQ(kept, 5000);
  }
}

// READDIR checks its handle as every request does: a genuine kernel handle
// of a directory outside the tree (the server's own directories lie beside
// it) lists nothing.
TEST_F(ReaddirTest, AHandleOfADirectoryOutsideTheTreeListsNothing) {
  Start();
  MakeFile("inside");
  mds_kernel_fh k;
  mds_kernel_fh_init(&k);
  int mount_id = 0;
  // An empty path with AT_EMPTY_PATH gives the kernel handle of the directory `dir_` holds open.
  ASSERT_EQ(name_to_handle_at(dir_.fd(), "", &k.fh, &mount_id, AT_EMPTY_PATH), 0);
  struct stat st = {};
  ASSERT_EQ(fstat(dir_.fd(), &st), 0);
  mds_fh above{};
  // The handle is wrapped with its real inode and the directory type, so it passes as a
  // well-formed handle of a real directory.
  ASSERT_EQ(init_mds_fh(st.st_ino, &k.fh, MDS_TYPE_DIR, &above), 0);
  mdscall_result r = Call("readdir", {"fh=" + mds_test_fh_hex(above)});
  // The request is refused as unknown, and the reply is only the post-op size, so no entry of that
  // directory leaks.
  EXPECT_EQ(r.status(), MDS_ERR_NOENT);
  EXPECT_EQ(r.reply.size(), MDS_POST_OP_REPLY_SIZE) << "no entries";
}

TEST_F(ReaddirTest, NamesAsTheClientGaveThemOnACaseInsensitiveVolume) {
  Start(true);
  MakeDir("ci");
  MakeFile("ci/abc");
  MakeDir("ci/def");
  MakeFile("ci/ghi");
  // The stored original name includes its trailing NUL, which SetXattr keeps because it passes the
  // full size.
  SetXattr("ci/abc", MDS_ORIG_NAME_XATTR_NAME, std::string("AbC") + '\0');
  SetXattr("ci/def", MDS_ORIG_NAME_XATTR_NAME, std::string("DeF") + '\0');
  listing l = ListAll(Fh("ci"));
  ASSERT_EQ(l.status, MDS_OK);
  std::set<std::string> names;
  for (const auto &[name, seen] : l.names) names.insert(name);
  // "ghi" has no stored original name and is listed as it is on disk. The others are listed as the
  // client spelled them.
  EXPECT_EQ(names, (std::set<std::string>{"AbC", "DeF", "ghi"}));
}

// A file whose own flags say that its extended attributes live at its data
// server carries the handle flag in every handle the server sends, however
// the client came by it.
TEST_F(ReaddirTest, DataServerFlagInEveryHandle) {
  Start();
  MakeDir("h");
  MakeFile("h/at_ds");
  MakeFile("h/at_mds");
  // Only "at_ds" gets the flag, so "at_mds" serves as the control.
  SetOwnFlags("h/at_ds", MDS_OWN_FLAG_DS_XATTRS);
  listing l = ListAll(Fh("h"));  // before any LOOKUP of the files
  ASSERT_EQ(l.status, MDS_OK);
  // The flag in the handle is derived from the file's own flags, not from any earlier LOOKUP.
  EXPECT_EQ(l.entries["at_ds"].fh.flags, MDS_FH_FLAG_DS_XATTRS);
  EXPECT_EQ(l.entries["at_mds"].fh.flags, 0u);
  EXPECT_EQ(Lookup("/h/at_ds").flags, MDS_FH_FLAG_DS_XATTRS);
  EXPECT_EQ(Lookup("/h/at_mds").flags, 0u);
  RestartServer();  // a cold cache: LOOKUP finds the flag on its own
  EXPECT_EQ(Lookup("/h/at_ds").flags, MDS_FH_FLAG_DS_XATTRS);
}

// ---- READ_LINK and GET_ATTR -----------------------------------------------------------------

TEST_F(HandlersTest, ReadLinkAtItsLimit) {
  Start();
  std::string target(4095, 'x');  // the longest target a link can have
  MakeLink(target, "long");
  MakeFile("file");
  mdscall_result r = Call("read_link", {Fh("long")});
  ASSERT_EQ(r.status(), MDS_OK);
  // 4200 bytes is the fixed part of the reply plus the 4095-byte target; the check below reads the
  // target up to its NUL.
  EXPECT_EQ(r.reply.size(), 4200u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.reply.data()) + MDS_READLINK_TARGET_OFF), target);
  EXPECT_EQ(r.at<mds_post_op_reply>(0).post.present, 1u);

  r = Call("read_link", {Fh("file")});
  EXPECT_EQ(r.status(), MDS_ERR_NOENT) << "a file is no link";
  EXPECT_EQ(r.reply.size(), MDS_POST_OP_REPLY_SIZE);
  EXPECT_EQ(r.at<mds_post_op_reply>(0).post.present, 1u);
}

TEST_F(HandlersTest, HandlesOutliveARestart) {
  Start();
  MakeDir("dir");
  MakeFile("dir/file");
  MakeLink("file", "dir/link");
  MakeFile("gone");
  std::map<std::string, std::string> fhs;
  // The handles are taken while every object exists. "gone" is unlinked afterwards, so its handle
  // outlives its object.
  for (const char *p : {"dir", "dir/file", "dir/link", "gone"}) fhs[p] = Fh(p);
  ASSERT_EQ(unlink(T("gone").c_str()), 0);
  // After the restart nothing is cached, so each handle must be resolved from its own contents.
  RestartServer();
  const std::pair<const char *, uint32_t> expect[] = {
      {"dir", MDS_TYPE_DIR}, {"dir/file", MDS_TYPE_REG}, {"dir/link", MDS_TYPE_LNK}};
  for (const auto &[p, type] : expect) {
    mdscall_result r = Call("get_attr", {fhs[p]});
    ASSERT_EQ(r.status(), MDS_OK) << p;
    EXPECT_EQ(r.reply.size(), MDS_GETATTR_REPLY_SIZE);
    auto a = r.at<mds_getattr_reply>(0).attrs;
    EXPECT_EQ(a.ino, uint64_t(Ino(p))) << p;
    EXPECT_EQ(a.type, type) << p;
  }
  // The removed object's handle must be answered NOENT, not resolved to some other object.
  EXPECT_EQ(Call("get_attr", {fhs["gone"]}).status(), MDS_ERR_NOENT);
}

// ---- SET_ATTR ------------------------------------------------------------------------------

TEST_F(HandlersTest, SetAttr) {
  Start();
  MakeDir("sd");
  MakeFile("sf");
  MakeLink("sf", "sl");
  std::string sd = Fh("sd"), sf = Fh("sf"), sl = Fh("sl");
  // Each use fetches a fresh ctime through GET_ATTR, since each change to "sd" moves it.
  auto ctime_of = [&](const std::string &fh) {
    return Call("get_attr", {fh}).at<mds_getattr_reply>(0).attrs.ctime;
  };
  // lstat gives a link's own mode; on Linux symbolic links show 0777, which the link cases expect
  // unchanged.
  auto mode_of = [&](const char *rel) {
    struct stat st = {};
    lstat(T(rel).c_str(), &st);
    return st.st_mode & 07777;
  };
  mds_wire_time ct = ctime_of(sd);
  // The ctime plus 1000 seconds never matches, so any guard built from it fails whenever it is
  // checked.
  std::string wrong_sec = std::to_string(ct.sec + 1000);
  struct {
    const char *what;
    std::vector<std::string> fields;
    uint32_t status;
    const char *rel;
    uint32_t mode_after;  // kNone: not checked
  } cases[] = {
      {"a regular file, even with nothing to set", {sf}, MDS_ERR_INVAL, "sf", 0644},
      {"a size", {sd, "set_mask=8", "set_size=0"}, MDS_ERR_INVAL, "sd", 0755},
      {"a mode", {sd, "set_mask=1", "set_mode=0700"}, MDS_OK, "sd", 0700},
      {"a guard without nanoseconds is not checked", {sd, "set_mask=1", "set_mode=0711", "guard=" + wrong_sec},
       MDS_OK, "sd", 0711},
      {"a guard that fails", {sd, "set_mask=1", "set_mode=0777", "guard=" + wrong_sec + ".5"}, MDS_ERR_CONFLICT,
       "sd", 0711},
      {"a symbolic link's mode", {sl, "set_mask=1", "set_mode=0700"}, MDS_ERR_INVAL, "sl", 0777},
      {"a symbolic link's owner", {sl, "set_mask=6", "set_uid=1234", "set_gid=5678"}, MDS_OK, "sl", 0777},
      {"times", {sd, "set_mask=0x50", "set_atime=1000.5", "set_mtime=2000.7"}, MDS_OK, "sd", 0711},
      {"no such volume", {sd, "fs_id=99", "set_mask=1", "set_mode=0700"}, MDS_ERR_NO_FS, "sd", 0711},
  };
  // The cases share state and run in order. Each `mode_after` is the mode left by earlier cases;
  // for example, after "a guard that fails", "sd" keeps the 0711 from the case before. As the
  // table pairs them, mask bit 1 goes with the mode, 6 with the uid and gid, 8 with the size and
  // 0x50 with the atime and mtime.
  for (const auto &c : cases) {
    mdscall_result r = Call("set_attr", c.fields);
    EXPECT_EQ(r.status(), c.status) << c.what;
    // Every SET_ATTR reply has the WCC size, whether or not it fails; only successes are checked
    // for attributes before and after.
    EXPECT_EQ(r.reply.size(), MDS_WCC_REPLY_SIZE) << c.what;
    if (c.status == MDS_OK) {
      auto wcc = r.at<mds_wcc_reply>(0).wcc;
      EXPECT_EQ(wcc.pre.present, 1u) << c.what;
      EXPECT_EQ(wcc.post.present, 1u) << c.what;
    }
    EXPECT_EQ(mode_of(c.rel), c.mode_after) << c.what;
  }
  struct stat st = {};
  ASSERT_EQ(lstat(T("sl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  ASSERT_EQ(stat(T("sd").c_str(), &st), 0);
  // "1000.5" set whole seconds 1000. The mtime check below shows that the part after the dot is a
  // count of nanoseconds: "2000.7" gives 7 ns, not 0.7 s.
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);

  // A guard that matches, nanoseconds and all.
  ct = ctime_of(sd);
  char guard[64];
  // "sec.nsec" is the full form; per the cases above, a guard without nanoseconds is not checked
  // at all.
  snprintf(guard, sizeof guard, "guard=%lu.%u", (unsigned long)ct.sec, ct.nsec);
  EXPECT_EQ(Call("set_attr", {sd, "set_mask=1", "set_mode=0750", guard}).status(), MDS_OK);
  EXPECT_EQ(mode_of("sd"), 0750u);
}

// Changes are on disk when they are answered: a power loss right after
// the answers keeps them, while a change made without a sync is lost.
TEST_F(HandlersTest, ChangesAreDurableWhenAnswered) {
  MdsExt4Image img;
  ASSERT_TRUE(img.mounted());
  StartServer(img.mnt());
  MakeDir("kept");
  MakeDir("lost");
  // The old attribute and both directories are synced before the server acts, so the later state
  // depends only on whether each answer was durable.
  SetXattr("kept", "user.tuvo.old", "1");
  sync();
  std::string kept = Fh("kept");
  EXPECT_EQ(Call("set_attr", {kept, "set_mask=1", "set_mode=0701"}).status(), MDS_OK);
  EXPECT_EQ(Call("set_xattr", {kept, "name=new", "value=2"}).status(), MDS_OK);
  EXPECT_EQ(Call("rm_xattr", {kept, "name=old"}).status(), MDS_OK);
  // A change made directly, with no sync, is the control for the simulated power loss.
  ASSERT_EQ(chmod(T("lost").c_str(), 0701), 0);
  // The image is shut down without flushing its log, which stands in for a power loss right after
  // the answers.
  ASSERT_EQ(img.shutdown_no_log_flush(), 0);
  // The client and server are ended before the unmount so that nothing holds the filesystem open.
  client_.reset();
  StopServer();
  img.umount_image();
  ASSERT_TRUE(img.mount_image());
  struct stat st = {};
  ASSERT_EQ(stat(T("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0701u);
  char value[8] = {};
  EXPECT_EQ(getxattr(T("kept").c_str(), "user.tuvo.new", value, sizeof value), 1);
  // The removal of "old" must survive as well: the attribute must no longer be found.
  EXPECT_EQ(getxattr(T("kept").c_str(), "user.tuvo.old", value, sizeof value), -1);
  ASSERT_EQ(stat(T("lost").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the power loss kept an unsynced change: the test proves nothing";
}

// ---- Extended attributes ---------------------------------------------------------------------

TEST_F(HandlersTest, ExtendedAttributes) {
  Start();
  MakeDir("xd");
  MakeFile("xf");
  MakeDir("own");
  MakeLink("xf", "xl");
  MakeFile("at_ds");
  SetOwnFlags("at_ds", MDS_OWN_FLAG_DS_XATTRS);
  SetXattr("xd", "user.tuvo.ten", "0123456789");
  SetXattr("xd", "user.tuvo.empty", "");
  SetXattr("xd", "user.other", "hidden");
  SetXattr("own", MDS_REV_XATTR_NAME, std::string("7") + '\0');
  std::string xd = Fh("xd"), xf = Fh("xf"), own = Fh("own"), xl = Fh("xl");
  // The handle of a file stored at the data server, as LOOKUP hands it out.
  std::string ds = Fh("at_ds");
  // Client names are stored under "user.tuvo.", so this length makes the full name plus its NUL
  // exactly MDS_XATTR_NAME_MAX; `too_long` is one byte over.
  std::string long_ok(MDS_XATTR_NAME_MAX - 1 - strlen("user.tuvo."), 'n');
  std::string too_long = long_ok + "n";
  struct {
    const char *what;
    std::string type;
    std::vector<std::string> fields;
    uint32_t status;
    size_t len;         // reply length; 0: not checked
    uint32_t size;      // GET_XATTR error reply: the size; kNone: not checked
  } cases[] = {
      {"size query", "get_xattr", {xd, "name=ten", "max=32"}, MDS_ERR_2BIG, 40, 10},
      {"exact room", "get_xattr", {xd, "name=ten", "max=42"}, MDS_OK, 42, kNone},
      {"one byte short", "get_xattr", {xd, "name=ten", "max=41"}, MDS_ERR_2BIG, 40, 10},
      {"any room the client names", "get_xattr", {xd, "name=ten", "max=0xffffffff"}, MDS_OK, 42, kNone},
      {"an empty value's size", "get_xattr", {xd, "name=empty", "max=32"}, MDS_OK, 32, kNone},
      {"limit below the header", "get_xattr", {xd, "name=ten", "max=31"}, MDS_ERR_INVAL, 40, 0},
      {"missing", "get_xattr", {xd, "name=none"}, MDS_ERR_NOENT, 40, 0},
      {"another namespace is not public", "get_xattr", {xd, "name=../other"}, MDS_ERR_NOENT, 40, 0},
      {"longest name", "get_xattr", {xd, "name=" + long_ok}, MDS_ERR_NOENT, 40, 0},
      {"name too long", "get_xattr", {xd, "name=" + too_long}, MDS_ERR_INVAL, 40, 0},
      {"name without its NUL", "get_xattr", {xd, "name=abcdefgh", "length=176"}, MDS_ERR_INVAL, 40, 0},
      {"the fixed part alone", "get_xattr", {xd, "length=172"}, MDS_ERR_INVAL, 40, 0},
      {"a one-letter name is answered", "get_xattr", {xd, "name=x"}, MDS_ERR_NOENT, 40, 0},
      {"create", "set_xattr", {xd, "name=a", "value=1", "mode=1"}, MDS_OK, 32, kNone},
      {"create only, exists", "set_xattr", {xd, "name=a", "value=2", "mode=1"}, MDS_ERR_EXIST, 32, kNone},
      {"replace only, missing", "set_xattr", {xd, "name=b", "value=2", "mode=2"}, MDS_ERR_NOENT, 32, kNone},
      {"replace only", "set_xattr", {xd, "name=a", "value=22", "mode=2"}, MDS_OK, 32, kNone},
      {"create or replace", "set_xattr", {xd, "name=c", "value=3", "mode=0"}, MDS_OK, 32, kNone},
      {"no such mode", "set_xattr", {xd, "name=d", "value=3", "mode=3"}, MDS_ERR_INVAL, 32, kNone},
      {"value beyond the message", "set_xattr", {xd, "name=d", "value=3", "value_size=4"}, MDS_ERR_INVAL, 32,
       kNone},
      {"value offset beyond it", "set_xattr", {xd, "name=d", "value=3", "value_off=65535", "value_size=0xffffffff"},
       MDS_ERR_INVAL, 32, kNone},
      {"on a file kept here", "set_xattr", {xf, "name=f", "value=v"}, MDS_OK, 32, kNone},
      {"remove", "rm_xattr", {xd, "name=c"}, MDS_OK, 32, kNone},
      {"remove again", "rm_xattr", {xd, "name=c"}, MDS_ERR_NOENT, 32, kNone},
      {"only own attributes", "list_xattrs", {own}, MDS_OK, 32, kNone},
      {"list below the header", "list_xattrs", {xd, "max=31"}, MDS_ERR_INVAL, 32, kNone},
      {"list does not fit", "list_xattrs", {xd, "max=35"}, MDS_ERR_2BIG, 32, kNone},
      {"stored at the data server: get", "get_xattr", {ds, "name=x"}, MDS_ERR_INVAL, 32, kNone},
      {"stored at the data server: set", "set_xattr", {ds, "name=x", "value=1"}, MDS_ERR_INVAL, 32, kNone},
      {"stored at the data server: remove", "rm_xattr", {ds, "name=x"}, MDS_ERR_INVAL, 32, kNone},
      {"stored at the data server: list", "list_xattrs", {ds}, MDS_ERR_INVAL, 32, kNone},
      {"a link has none", "get_xattr", {xl, "name=x"}, MDS_ERR_NOENT, 40, 0},
      {"a link takes none", "set_xattr", {xl, "name=x", "value=1"}, MDS_ERR_PERM, 32, kNone},
      {"a link lists none", "list_xattrs", {xl}, MDS_OK, 32, kNone},
  };
  // The cases share "xd"'s state and run in order: "a" is created and then replaced, and "c" is
  // created and then removed twice. The reply sizes show a 32-byte header: "ten" fits with max=42
  // (32 + 10) but not with 41, which gets a 40-byte 2BIG reply carrying the size 10. max=31 is
  // below the header. With "length=172" the request has only its fixed part; 176 cuts "abcdefgh"
  // after 4 bytes, with no NUL. list max=35 leaves 3 bytes, too few for "ten" and its NUL. Mode 1
  // is create only, 2 is replace only, 0 is either, and 3 is invalid.
  for (const auto &c : cases) {
    mdscall_result r = Call(c.type, c.fields);
    ASSERT_EQ(r.rpc_error, 0u) << c.what;
    EXPECT_EQ(r.status(), c.status) << c.what;
    if (c.len) {
      EXPECT_EQ(r.reply.size(), c.len) << c.what;
    }
    if (c.size != kNone) {
      EXPECT_EQ(r.at<mds_xattr_size_reply>(0).size, c.size) << c.what;
    }
  }
  char value[16] = {};
  // The replace-only case left "22" in place of "1".
  EXPECT_EQ(getxattr(T("xd").c_str(), "user.tuvo.a", value, sizeof value), 2);
  EXPECT_STREQ(value, "22");
  EXPECT_EQ(getxattr(T("xd").c_str(), "user.tuvo.c", value, sizeof value), -1);
  EXPECT_EQ(getxattr(T("xf").c_str(), "user.tuvo.f", value, sizeof value), 1);
  // Each request on the data-server file was refused, so no attribute appears on the local copy.
  EXPECT_EQ(getxattr(T("at_ds").c_str(), "user.tuvo.x", value, sizeof value), -1) << "the data server's";

  mdscall_result r = Call("get_xattr", {xd, "name=ten", "max=42"});
  // The value follows the 32-byte header directly, with nothing after it.
  EXPECT_EQ(std::string(r.reply.begin() + MDS_RESP_HDR_SIZE, r.reply.end()), "0123456789");
  r = Call("list_xattrs", {xd});
  ASSERT_EQ(r.status(), MDS_OK);
  std::multiset<std::string> names;
  // The list is NUL-separated names after the header. The multiset catches a repeated name, and
  // "user.other" must not appear at all.
  for (size_t at = MDS_RESP_HDR_SIZE; at < r.reply.size();) {
    std::string n(reinterpret_cast<const char *>(r.reply.data()) + at);
    names.insert(n);
    at += n.size() + 1;
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"ten", "empty", "a"}));
}

// ---- The volume's state and control requests ------------------------------------------------

TEST_F(HandlersTest, ControlAndVolumeStateRequests) {
  Start();
  MakeDir("d");
  std::string d = Fh("d");
  struct {
    const char *what;
    std::string type;
    std::vector<std::string> fields;
    uint32_t status;
  } cases[] = {
      {"noop", "noop", {}, MDS_OK},
      {"noop, no such volume", "noop", {"fs_id=99"}, MDS_ERR_NO_FS},
      {"sync", "sync", {d}, MDS_OK},
      {"no usage figures yet", "get_fs_info", {}, MDS_ERR_DELAY},
      {"no vDisk map yet", "get_vdisk_map", {}, MDS_ERR_DELAY},
      {"no vDisk map to report against", "report_vdisk", {"report=1:0:5"}, MDS_ERR_DELAY},
      {"test no-op", "test", {"opcode=1"}, MDS_OK},
      {"test, unknown opcode", "test", {"opcode=9"}, MDS_ERR_INVAL},
      {"test, no such volume", "test", {"opcode=1", "fs_id=99"}, MDS_ERR_NO_FS},
      {"test, wrong CRC before the volume", "test", {"opcode=1", "crc=1", "fs_id=99"}, MDS_ERR_INVAL},
  };
  // With no usage figures or vDisk map yet, those requests are answered with a delay, not an
  // error. "wrong CRC before the volume" expects INVAL despite fs_id=99, so the CRC is judged
  // first.
  for (const auto &c : cases) EXPECT_EQ(Call(c.type, c.fields).status(), c.status) << c.what;

  // A read-only volume: reads served, writes refused; a recovering one:
  // both wait.
  tuvo_volume_update_flags(vol_, TUVO_VOLUME_RECOVERY_FAILED, 0);
  // With recovery failed, GET_ATTR is still served, while SYNC and SET_ATTR are refused as on a
  // read-only filesystem.
  EXPECT_EQ(Call("get_attr", {d}).status(), MDS_OK);
  EXPECT_EQ(Call("sync", {d}).status(), MDS_ERR_ROFS);
  EXPECT_EQ(Call("set_attr", {d, "set_mask=1", "set_mode=0700"}).status(), MDS_ERR_ROFS);
  tuvo_volume_update_flags(vol_, TUVO_VOLUME_RECOVERY_PENDING, TUVO_VOLUME_RECOVERY_FAILED);
  EXPECT_EQ(Call("get_attr", {d}).status(), MDS_ERR_DELAY);
  // LOOKUP from the root, with no handle field, waits as well.
  EXPECT_EQ(Call("lookup", {"path=/d"}).status(), MDS_ERR_DELAY);
  EXPECT_EQ(Call("sync", {d}).status(), MDS_ERR_DELAY);
}

// TEST opcode 2 ends the server's process at once, with status 1 and no
// answer.
TEST_F(HandlersTest, TestCrashEndsTheProcess) {
  // The "threadsafe" style runs the death statement in a freshly started copy of the test binary,
  // so the server started inside it is the process that must end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The server and the client run in the same child, so ending the server ends the child with
  // status 1 and the "Simulating crash" message. `_exit(0)` is reached only if an answer came
  // back.
  EXPECT_EXIT(
      {
        Start();
        Call("test", {"opcode=2"});
        _exit(0);  // answered: the server did not end
      },
      testing::ExitedWithCode(1), "Simulating crash");
}

// The program itself: a request by fields and one as raw bytes.
TEST_F(HandlersTest, TheTestClientProgram) {
  Start();
  MakeDir("d");
  char addr[QOV_NETADDR_STRLEN];
  qov_format_netaddr(&addr_, addr, sizeof addr);
  // The command line names the server's address and the key file; each use appends a request and
  // its fields.
  std::string base = std::string(TUVO_MDSCALL_BIN) + " -s " + addr + " -k " + keys_.path("cluster.key") + " ";
  auto run = [](const std::string &cmd, int *status) {
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    *status = f ? pclose(f) : -1;
    return out;
  };
  int status = 0;
  std::string out = run(base + "lookup path=/d fs_id=" + std::to_string(MDS_TEST_FS_ID), &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("\"status\":0"), std::string::npos) << out;
  EXPECT_NE(out.find("\"length\":248"), std::string::npos) << out;
  EXPECT_NE(out.find("\"ino\":" + std::to_string(Ino("d"))), std::string::npos) << out;

  std::vector<uint8_t> msg;
  std::string err;
  // The raw request is built by the same code the client uses for field requests, then sent as
  // hex.
  ASSERT_EQ(mdscall_build("noop", {"fs_id=99"}, &msg, &err), 0) << err;
  // There are two hex digits per byte plus a NUL, enough only for a message of exactly the
  // header's size, as a NOOP is.
  char hex[2 * MDS_REQ_HDR_SIZE + 1];
  tuvo_bin_to_hex(msg.data(), msg.size(), hex, sizeof hex);
  out = run(base + "raw hex=" + hex, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("\"status\":7"), std::string::npos) << out;

  // "2>&1" brings the client's error output into `out`, where the RPC error is looked for; the
  // client must then exit with status 1.
  out = run(base + "-t 300 noop length=135 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("\"rpc_error\":13"), std::string::npos) << out;
}

}  // namespace
