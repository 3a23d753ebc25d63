// The request handlers through tarsel-tuvo-ds in a simulated host: the main
// road a metadata server and a client take, the edge cases of the
// requests as one table, and the requests a hostile or broken peer sends.
#include <sys/xattr.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tuvo_utils.h"
#include "common/tuvo_xattr.h"
#include "ds/ds_attrs.h"
#include "ds/ds_data_path.h"
#include "ds/testing/ds_daemon_fixture.h"

namespace {

// kA and kB are vDisk ids. Raw requests spell them as "a1"/"b2" or "0xa1"/"0xb2", so those strings
// must change together with these values.
constexpr uint64_t kA = 0xa1, kB = 0xb2;

// Byte i is the low 8 bits of (base + i) * 7 + 3. Passing the write offset as base gives each
// region bytes of its own: base 0 starts 3, 10, 17, and base 5000 starts with the low byte of
// 35003.
std::string Pattern(size_t n, uint64_t base) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(uint8_t((base + i) * 7 + 3));
  return s;
}

class DsHandlersTest : public DsDaemonTest {
 protected:
  // A preheated image that was unmounted cleanly: no background work
  // changes the space figures, no replication recovery runs.
  void MakeQuietImage(uint64_t id) { MakeImage(id, {{"ds/control/preheated", ""}, {"ds/control/replicated", ""}}); }

  // Pulls until a change that `want` picks comes, acknowledging what came
  // before; every change seen.
  std::vector<ds_replicated_change> PullUntil(uint64_t vdisk, uint64_t *cookie,
                                              const std::function<bool(const ds_replicated_change &)> &want) {
    // seen gathers every pull; got is reused for each batch.
    std::vector<ds_replicated_change> seen, got;
    // At most 20 pulls, each passing 2000 as the wait. A whole batch is appended before it is
    // searched, so seen may also hold changes that came after the match in the same batch.
    for (int i = 0; i < 20; i++) {
      EXPECT_EQ(Replicate(vdisk, 2000, cookie, &got), 0u);
      seen.insert(seen.end(), got.begin(), got.end());
      for (const auto &c : got)
        if (want(c)) return seen;
    }
    // When nothing matched, the test fails but the caller still gets every change seen, so its own
    // checks can report more.
    ADD_FAILURE() << "the change never came";
    return seen;
  }
};

// The road of a share: the metadata server mounts two vDisks and sets
// limits, creates a file; a client writes, reads, commits, reads and sets
// attributes and extended attributes; the metadata server pulls the
// changes, removes a file and unmounts. Then the image holds the file that
// stayed, at its hashed path with its record.
TEST_F(DsHandlersTest, MainRoad) {
  // Outside the simulated host, the body hands over to RunInHost and does nothing else itself.
  if (!InHost()) return RunInHost();
  // Plain images, without the preheated and replicated entries that MakeQuietImage puts in.
  MakeImage(kA, {});
  MakeImage(kB, {});
  ASSERT_TRUE(StartDaemon());
  // Both ids go in one MOUNT request. On failure the daemon's output is printed.
  ASSERT_EQ(Mount({kA, kB}), 0u) << ds_->Output();
  // Limits go on A before its writes: EdgeCases shows that a write needing new blocks on a vDisk
  // without limits is answered DS_ERR_DELAY. B gets only a create and a remove.
  ASSERT_EQ(SetLimits(kA, 100000, 200000), 0u);

  ds_vdisk_usage usage = {};
  // Starts true so that EXPECT_FALSE proves the reply cleared it. Passing nullptr for the limits
  // only reads the usage.
  bool no_limits = true;
  ASSERT_EQ(Call([&](ds_call *c) { ds_vdisk_usage_ctl_async(c, kA, nullptr, &usage, &no_limits); }), 0u);
  EXPECT_FALSE(no_limits);
  // The handler copies the space manager's block size into bsize.
  EXPECT_EQ(usage.bsize, 4096u);
  EXPECT_GT(usage.blocks, 0u);
  EXPECT_LE(usage.bfree, usage.blocks);

  // kGone lives on B and is removed below, so only kFile should be left in A's image at the end.
  const uint64_t kFile = 0x1234, kGone = 0x99;
  ds_wire_attrs a = {};
  ASSERT_EQ(Create(kA, kFile, 0640, &a), 0u);
  EXPECT_EQ(a.ino, kFile);
  EXPECT_EQ(a.mode, 0640u);
  EXPECT_EQ(a.nlink, 1u);
  EXPECT_EQ(a.uid, 1000u);
  EXPECT_EQ(a.gid, 100u);
  EXPECT_EQ(a.size, 0u);
  ASSERT_EQ(Create(kB, kGone, 0600), 0u);

  // Aligned, unaligned and synced writes.
  std::string block = Pattern(4096, 0), odd = Pattern(100, 5000), tail = Pattern(1000, 8192);
  // The regions are 0..4095, 5000..5099 and 8192..9191, the last one synced. The file ends at 8192
  // + 1000 = 9192, and 4096..4999 is never written.
  EXPECT_EQ(Write(kA, kFile, 0, block), 0u);
  EXPECT_EQ(Write(kA, kFile, 5000, odd), 0u);
  EXPECT_EQ(Write(kA, kFile, 8192, tail, true), 0u);
  std::string got;
  EXPECT_EQ(Read(kA, kFile, 0, 4096, &got), 0u);
  EXPECT_EQ(got, block);
  EXPECT_EQ(Read(kA, kFile, 5000, 100, &got), 0u);
  EXPECT_EQ(got, odd);
  // 4096 + 904 = 5000, so this read covers exactly the gap before the odd write.
  EXPECT_EQ(Read(kA, kFile, 4096, 904, &got), 0u);
  EXPECT_EQ(got, std::string(904, '\0')) << "the gap reads as zeros";
  // It asks for 5000 bytes from 8192, but the file ends at 9192, so only the 1000 bytes of tail
  // come back.
  EXPECT_EQ(Read(kA, kFile, 8192, 5000, &got), 0u);
  EXPECT_EQ(got, tail) << "a read past the end is short";
  uint64_t epoch = 0;
  EXPECT_EQ(Call([&](ds_call *c) { ds_commit_async(c, kA, kFile, &creds_, &epoch, nullptr); }), 0u);
  EXPECT_EQ(epoch, 1u) << "first mount of the vDisk";
  EXPECT_EQ(GetAttr(kA, kFile, &a), 0u);
  // 9192 is the end of the last write, 8192 + 1000.
  EXPECT_EQ(a.size, 9192u);

  // The metadata server pulls the writes' change (size, used, mtime,
  // ctime) and acknowledges it.
  const uint32_t kWriteMask = DS_CHG_SIZE | DS_CHG_USED | DS_CHG_MTIME | DS_CHG_CTIME;
  uint64_t cookie = 0;
  std::vector<ds_replicated_change> seen =
      PullUntil(kA, &cookie, [&](const ds_replicated_change &c) { return c.size == 9192; });
  ASSERT_FALSE(seen.empty());
  for (const auto &c : seen) {
    EXPECT_EQ(c.ino, kFile);
    EXPECT_EQ(c.mask, kWriteMask);
    // The reference tail is kFile's 8 bytes in host order, the same bytes the image record holds
    // at offset 16.
    EXPECT_EQ(memcmp(c.ref_tail, &kFile, 8), 0);
  }
  // used and mtime of the last change match the GetAttr taken after the commit, so no later write
  // change is pending.
  EXPECT_EQ(seen.back().used, a.used);
  EXPECT_EQ(seen.back().mtime.sec, a.mtime.sec);
  EXPECT_EQ(seen.back().mtime.nsec, a.mtime.nsec);

  // SETATTR answers the attributes before and after and queues its change
  // at once.
  ds_wire_set_attrs set = {};
  set.mask = DS_SET_MODE;
  set.mode = 0600;
  ds_wcc_data wcc = {};
  // nullptr is passed where a guard would go. wcc gets the attributes before and after the change.
  EXPECT_EQ(Call([&](ds_call *c) { ds_set_attrs_async(c, kA, kFile, &creds_, &set, nullptr, &wcc); }), 0u);
  EXPECT_EQ(wcc.pre.valid, 1u);
  EXPECT_EQ(wcc.pre.size, 9192u);
  EXPECT_EQ(wcc.post.valid, 1u);
  EXPECT_EQ(wcc.post.size, 9192u);
  // A commit's change may come first, when it missed the writes' 100 ms.
  seen = PullUntil(kA, &cookie, [](const ds_replicated_change &c) { return c.mask & DS_CHG_MODE; });
  EXPECT_EQ(seen.back().mask, DS_CHG_MODE | DS_CHG_CTIME);
  EXPECT_EQ(seen.back().mode, 0600u);
  // Every change before the mode change must be a write change, never a partial mix.
  for (size_t i = 0; i + 1 < seen.size(); i++) EXPECT_EQ(seen[i].mask, kWriteMask);
  EXPECT_EQ(GetAttr(kA, kFile, &a), 0u);
  EXPECT_EQ(a.mode, 0600u);

  // Extended attributes.
  const std::string value = "value of the attribute";
  EXPECT_EQ(Call([&](ds_call *c) {
              ds_set_xattr_async(c, kA, kFile, &creds_, "color", value.data(), uint32_t(value.size()),
                                 DS_XATTR_CREATE);
            }),
            0u);
  // A second DS_XATTR_CREATE of a name that now exists must fail with DS_ERR_EXIST and leave the
  // first value.
  EXPECT_EQ(Call([&](ds_call *c) {
              ds_set_xattr_async(c, kA, kFile, &creds_, "color", "x", 1, DS_XATTR_CREATE);
            }),
            uint32_t(DS_ERR_EXIST));
  char buf[64] = {};
  uint32_t len = 0;
  // 64 bytes is room enough for the 22-byte value. len reports how many bytes came.
  EXPECT_EQ(Call([&](ds_call *c) { ds_get_xattr_async(c, kA, kFile, &creds_, "color", buf, sizeof buf, &len); }),
            0u);
  EXPECT_EQ(std::string(buf, len), value);
  std::vector<std::string> names;
  EXPECT_EQ(Call([&](ds_call *c) {
              // The callback collects each name into the vector passed as ctx.
              ds_list_xattrs(
                  c, kA, kFile, &creds_,
                  [](const char *n, void *ctx) {
                    static_cast<std::vector<std::string> *>(ctx)->push_back(n);
                    return true;
                  },
                  &names);
            }),
            0u);
  // The record attribute (DS_XATTRS_NAME), which the image check below finds on the same file,
  // must not appear here.
  EXPECT_EQ(names, std::vector<std::string>{"color"}) << "only the public names";
  // After the remove, a read of the same name must report DS_ERR_NOENT.
  EXPECT_EQ(Call([&](ds_call *c) { ds_remove_xattr_async(c, kA, kFile, &creds_, "color"); }), 0u);
  EXPECT_EQ(Call([&](ds_call *c) { ds_get_xattr_async(c, kA, kFile, &creds_, "color", buf, sizeof buf, &len); }),
            uint32_t(DS_ERR_NOENT));

  // Removal, and the unmount of both.
  EXPECT_EQ(Call([&](ds_call *c) { ds_remove_async(c, kB, kGone, &creds_); }), 0u);
  EXPECT_EQ(GetAttr(kB, kGone, &a), uint32_t(DS_ERR_NOENT));
  PullAll(kA, &cookie);  // the unmount's drain finds nothing left
  // Mount with false sends UNMOUNT for both ids.
  EXPECT_EQ(Mount({kA, kB}, false), 0u) << ds_->Output();
  EXPECT_FALSE(Mounted(kA));
  EXPECT_FALSE(Mounted(kB));
  // After the unmount, requests on the id are answered DS_ERR_NOT_MOUNTED rather than reaching the
  // image.
  EXPECT_EQ(GetAttr(kA, kFile, &a), uint32_t(DS_ERR_NOT_MOUNTED));

  // The image: the file at its hashed path, with its 40-byte record.
  std::string dir = images_ + "/look";
  // The image is loop-mounted read-only, which only works now that the daemon has let go of it.
  ASSERT_EQ(Sh("mkdir -p " + dir + " && mount -o loop,ro " + Image(kA) + " " + dir), 0);
  char rel[DS_DATA_FILE_PATH_SIZE];
  make_data_file_path_ex(kFile, rel, sizeof rel, false);
  std::string path = dir + "/ds/data/" + rel;
  uint8_t rec[64] = {};
  // The record is read through the same extended attribute the server writes. It must be 40 bytes:
  // link count at offset 4, inode at 8 and reference tail at 16, as the asserts below read them.
  ssize_t n = getxattr(path.c_str(), DS_XATTRS_NAME, rec, sizeof rec);
  EXPECT_EQ(n, 40) << path;
  EXPECT_EQ(be64toh(*reinterpret_cast<uint64_t *>(rec + 8)), kFile) << "the inode, big-endian";
  EXPECT_EQ(be32toh(*reinterpret_cast<uint32_t *>(rec + 4)), 1u) << "the link count, big-endian";
  EXPECT_EQ(memcmp(rec + 16, &kFile, 8), 0) << "the reference tail as received";
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // The size and the mode set by SETATTR both reached the file on disk.
  EXPECT_EQ(st.st_size, 9192);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Sh("umount " + dir), 0);
  EXPECT_EQ(StopDaemon(), 0) << ds_->Output();
}


// One raw request of a table, its status and reply length, and what else
// the reply must hold.
struct Row {
  // Label put on every failure message of the row.
  const char *what;
  // The raw request: its type first, then field=value words.
  std::vector<std::string> args;
  // Expected status and expected reply length in bytes.
  uint32_t status, length;
  // Extra checks on the reply bytes. They run only when the call itself had no transport error.
  std::function<void(const DsDaemonTest::Reply &)> check = nullptr;
};

// `type` on file `file` of vDisk A, with the fields in `fields` (split at
// blanks).
std::vector<std::string> OnFile(const char *type, const std::string &fields = "", uint64_t file = 1,
                                uint64_t vdisk = kA) {
  // OnFile("read", "length=10", 99) gives {"read", "vdisk=161", "file=99", "length=10"}: the ids
  // are written in decimal, so kA becomes 161.
  std::vector<std::string> a = {type, "vdisk=" + std::to_string(vdisk), "file=" + std::to_string(file)};
  for (size_t pos = 0; pos < fields.size();) {
    size_t end = fields.find(' ', pos);
    if (end == std::string::npos) end = fields.size();
    // Doubled or leading blanks give empty pieces, which are skipped.
    if (end > pos) a.push_back(fields.substr(pos, end - pos));
    // This skips the blank. At the last field end equals size, so pos passes size and the loop
    // ends.
    pos = end + 1;
  }
  return a;
}

// Rows run in order against one daemon. A failing row does not stop the rest, so later rows still
// see the state the earlier ones left.
void RunRows(DsDaemonTest *t, const std::vector<Row> &rows) {
  for (const Row &r : rows) {
    DsDaemonTest::Reply got = t->Raw(r.args);
    EXPECT_EQ(got.error, 0u) << r.what;
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.length, r.length) << r.what;
    // Without a reply the bytes hold nothing to check.
    if (r.check && got.error == 0) {
      SCOPED_TRACE(r.what);
      r.check(got);
    }
  }
}

uint32_t Mode(const DsDaemonTest::Reply &r, uint32_t attrs_off) {
  ds_wire_attrs a;
  // The attributes are decoded from the given offset, which differs between reply types.
  ds_wire_attrs_decode(r.bytes.data() + attrs_off, &a);
  return a.mode;
}

// The edge cases of the requests, in an order in which each row finds the
// state the rows before it left.
TEST_F(DsHandlersTest, EdgeCases) {
  if (!InHost()) return RunInHost();
  MakeQuietImage(kA);
  // The knob makes B's mount fail. The row "mount A and B, B's hook fails" relies on it and
  // expects DS_ERR_IO.
  Knob(kB, "mount.fail", "3\nbroken image\n");
  ASSERT_TRUE(StartDaemon());
  // A 32-character guard value: 30 zeros followed by "01".
  const std::string guard = "guard=" + std::string(30, '0') + "01";
  // These rows create file 1, set its size to 8192, then set limits, and only then write its first
  // 8192 bytes. The rows after the restart depend on those blocks being written.
  const std::vector<Row> before_limits = {
      {"mount A", {"mount", "ids=a1"}, 0, 32},
      {"a vDisk not mounted", OnFile("getattr", "", 1, kB), DS_ERR_NOT_MOUNTED, 32},
      {"a write to it", OnFile("write", "data=fill:512", 1, kB), DS_ERR_NOT_MOUNTED, DS_WCC_FAIL_SIZE},
      {"create", OnFile("create", "ino=1 mask=0xf mode=0640 nlink=1 set_uid=7 set_gid=8"), 0, DS_CREATE_REPLY_SIZE,
       [](const Reply &r) {
         // A first create reports created = 1 and the mode it asked for.
         EXPECT_EQ(r.get<uint32_t>(DS_CREATE_REPLY_OFF_CREATED), 1u);
         EXPECT_EQ(Mode(r, DS_CREATE_REPLY_OFF_ATTRS), 0640u);
       }},
      {"create again: the file as it is", OnFile("create", "ino=1 mask=0xf mode=0600 nlink=1"), 0,
       DS_CREATE_REPLY_SIZE,
       [](const Reply &r) {
         // A second create of the same ino reports created = 0 and keeps mode 0640, although it
         // asked for 0600.
         EXPECT_EQ(r.get<uint32_t>(DS_CREATE_REPLY_OFF_CREATED), 0u);
         EXPECT_EQ(Mode(r, DS_CREATE_REPLY_OFF_ATTRS), 0640u);
       }},
      {"create without a mode", OnFile("create", "ino=2 mask=2 nlink=1", 2), DS_ERR_INVAL, 32},
      {"commit of a missing file", OnFile("commit", "", 99), DS_ERR_NOENT, DS_WCC_FAIL_SIZE},
      {"getattr of a missing file", OnFile("getattr", "", 99), DS_ERR_NOENT, 32},
      {"read of a missing file", OnFile("read", "length=10", 99), DS_ERR_NOENT, DS_READ_FAIL_SIZE},
      {"setattr with mask 0", OnFile("setattr", "mask=0"), DS_ERR_INVAL, DS_SETATTR_REPLY_SIZE},
      {"setattr with a ctime guard", OnFile("setattr", "mask=1 mode=0600 " + guard), DS_ERR_SERVER_FAULT,
       DS_SETATTR_REPLY_SIZE,
       [](const Reply &r) {
         // The first word is the valid flag of the attributes before. The pre block takes
         // DS_WCC_PRE_SIZE bytes, so the second read is the valid flag of the attributes after.
         EXPECT_EQ(r.get<uint32_t>(DS_WCC_REPLY_OFF_WCC), 0u) << "no attributes before";
         EXPECT_EQ(r.get<uint32_t>(DS_WCC_REPLY_OFF_WCC + DS_WCC_PRE_SIZE), 0u) << "nor after";
       }},
      {"remove of a missing file", OnFile("remove", "", 99), 0, 32},
      {"modrange", OnFile("modrange", "op=1 offset=0 length=4096"), 0, 32},
      {"modrange with another opcode", OnFile("modrange", "op=2 offset=0 length=4096"), DS_ERR_INVAL, 32},
      {"size 8192", OnFile("setattr", "mask=0x10 fsize=8192"), 0, DS_SETATTR_REPLY_SIZE},
      {"into a hole without limits", OnFile("write", "offset=4096 data=fill:4096"), DS_ERR_DELAY, DS_WCC_FAIL_SIZE},
      {"limits with hard below soft", {"usage", "vdisk=0xa1", "set=1", "soft=10", "hard=5"}, DS_ERR_INVAL, 32},
      {"usage without limits", {"usage", "vdisk=0xa1"}, 0, DS_USAGE_REPLY_SIZE,
       [](const Reply &r) { EXPECT_EQ(r.get<uint32_t>(DS_USAGE_REPLY_OFF_FLAGS), DS_USAGE_NO_LIMITS); }},
      {"limits", {"usage", "vdisk=0xa1", "set=1", "soft=0", "hard=100000"}, 0, DS_USAGE_REPLY_SIZE,
       [](const Reply &r) { EXPECT_EQ(r.get<uint32_t>(DS_USAGE_REPLY_OFF_FLAGS), 0u); }},
      {"the first 8192 bytes written", OnFile("write", "offset=0 data=fill:8192"), 0, DS_WRITE_REPLY_SIZE,
       [](const Reply &r) { EXPECT_EQ(r.get<uint32_t>(DS_WRITE_REPLY_OFF_WRITTEN), 8192u); }},
  };
  RunRows(this, before_limits);

  // A restart (after a crash, as good as any) forgets the limits.
  EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(StartDaemon());
  // Filled by the first 144-byte pull; the next two rows compare their replies against it.
  std::vector<uint8_t> first_pull;
  // Without limits after the restart, a write over blocks written before succeeds. Once the hard
  // limit is 0, only a write that needs a new block gets DS_ERR_NOSPC.
  const std::vector<Row> after_restart = {
      {"mount A again", {"mount", "ids=a1"}, 0, 32},
      {"no limits", {"usage", "vdisk=0xa1"}, 0, DS_USAGE_REPLY_SIZE,
       [](const Reply &r) { EXPECT_EQ(r.get<uint32_t>(DS_USAGE_REPLY_OFF_FLAGS), DS_USAGE_NO_LIMITS); }},
      {"over written blocks without limits", OnFile("write", "offset=4096 data=fill:4096"), 0, DS_WRITE_REPLY_SIZE},
      {"the hard limit reached", {"usage", "vdisk=0xa1", "set=1", "soft=0", "hard=0"}, 0, DS_USAGE_REPLY_SIZE},
      {"a write that needs a block", OnFile("write", "offset=8192 data=fill:4096"), DS_ERR_NOSPC, DS_WCC_FAIL_SIZE},
      {"nothing was written", OnFile("getattr"), 0, DS_GETATTR_REPLY_SIZE,
       [](const Reply &r) {
         // The size stays 8192: the refused write at 8192 did not extend the file.
         ds_wire_attrs a;
         ds_wire_attrs_decode(r.bytes.data() + DS_GETATTR_REPLY_OFF_ATTRS, &a);
         EXPECT_EQ(a.size, 8192u);
       }},
      {"a write over written blocks", OnFile("write", "offset=0 data=fill:4096"), 0, DS_WRITE_REPLY_SIZE},
      {"a write past the largest offset", OnFile("write", "offset=0x7ffffffffffff000 data=fill:4096"), DS_ERR_FBIG,
       DS_WCC_FAIL_SIZE},
      {"a read at the end", OnFile("read", "offset=8192 length=100"), 0, DS_READ_REPLY_HDR,
       [](const Reply &r) { EXPECT_EQ(r.get<uint32_t>(DS_READ_REPLY_OFF_COUNT), 0u); }},
      {"setxattr", OnFile("setxattr", "name=n value=0123456789"), 0, 32},
      {"getxattr into a small buffer", OnFile("getxattr", "name=n limit=45"), DS_ERR_RANGE, DS_GETXATTR_REPLY_HDR,
       [](const Reply &r) { EXPECT_EQ(r.get<uint32_t>(DS_GETXATTR_REPLY_OFF_LEN), 10u) << "the length needed"; }},
      {"getxattr that just fits", OnFile("getxattr", "name=n limit=50"), 0, 50},
      {"getxattr with a limit below its head", OnFile("getxattr", "name=n limit=39"), DS_ERR_INVAL, 32},
      {"getxattr of a missing attribute", OnFile("getxattr", "name=m"), DS_ERR_NOENT, DS_GETXATTR_REPLY_HDR},
      {"listxattrs that just fits", OnFile("listxattrs", "limit=34"), 0, 34},
      {"listxattrs one byte short", OnFile("listxattrs", "limit=33"), DS_ERR_2BIG, 32},
      {"listxattrs with a limit below its head", OnFile("listxattrs", "limit=31"), DS_ERR_INVAL, 32},
      {"replace of a missing attribute", OnFile("setxattr", "name=m value=x xflags=2"), DS_ERR_NOENT, 32},
      {"create of an existing one", OnFile("setxattr", "name=n value=x xflags=1"), DS_ERR_EXIST, 32},
      {"setxattr flags 3", OnFile("setxattr", "name=n value=x xflags=3"), DS_ERR_INVAL, 32},
      {"removexattr of a missing attribute", OnFile("removexattr", "name=m"), DS_ERR_NOENT, 32},
      {"another change", OnFile("setattr", "mask=1 mode=0600"), 0, DS_SETATTR_REPLY_SIZE},
      {"replicate with a limit of 143", {"replicate", "vdisk=0xa1", "limit=143"}, DS_ERR_INVAL, 32},
      {"replicate with a limit of 144", {"replicate", "vdisk=0xa1", "limit=144", "wait=1000"}, 0, 144,
       [&](const Reply &r) {
         // 144 bytes fit exactly one change, while 143 fit none (the row before it). The setattr
         // row queued that change.
         EXPECT_EQ(r.get<uint32_t>(DS_REPLICATE_REPLY_OFF_COUNT), 1u);
         // Everything after the reply header is kept: cookie, ticket, count and the change.
         first_pull.assign(r.bytes.begin() + DS_REPLY_HDR_SIZE, r.bytes.end());
       }},
      {"again without acknowledgement", {"replicate", "vdisk=0xa1", "limit=144"}, 0, 144,
       [&](const Reply &r) {
         // Without a cookie nothing is acknowledged. The change stays queued and the reply is
         // built from the same position and epoch, so it is byte for byte the same.
         EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + DS_REPLY_HDR_SIZE, r.bytes.end()), first_pull)
             << "the same cookie and change";
       }},
      {"an outdated cookie is ignored", {"replicate", "vdisk=0xa1", "limit=144", "cookie=0x4000000500000000"}, 0,
       144,
       [&](const Reply &r) {
         // apply_cookie drops a cookie whose epoch is not the vDisk's before looking at its ack
         // bit, so again nothing is discarded.
         EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + DS_REPLY_HDR_SIZE, r.bytes.end()), first_pull)
             << "nothing acknowledged";
       }},
      {"mount A and B, B's hook fails", {"mount", "ids=a1,b2"}, DS_ERR_IO, 32},
      {"A stays mounted", OnFile("getattr"), 0, DS_GETATTR_REPLY_SIZE},
      {"B does not", OnFile("getattr", "", 1, kB), DS_ERR_NOT_MOUNTED, 32},
      {"mount without an id", {"mount"}, DS_ERR_INVAL, 32},
      {"unmount without an id", {"unmount"}, DS_ERR_INVAL, 32},
      {"a count beyond the ids carried", {"mount", "ids=a1", "count=100"}, DS_ERR_INVAL, 32},
      {"test with a wrong CRC", {"test", "op=1", "crc=1"}, DS_ERR_INVAL, 32},
      {"test with another opcode", {"test", "op=9"}, DS_ERR_INVAL, 32},
      {"recovery snapshot without a recovery", {"recovery", "vdisk=0xa1", "data=fill:100", "eod=1"}, DS_ERR_INVAL,
       32},
      {"recovery snapshot for a vDisk not mounted", {"recovery", "vdisk=0xb2", "data=fill:100"},
       DS_ERR_NOT_MOUNTED, 32},
  };
  RunRows(this, after_restart);
  // PullAllAndStop pulls A's queue and then stops the daemon.
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

// An unmount wakes a REPLICATE that waits on the vDisk: it is answered (no
// changes) and the unmount completes. Without the wake-up the pull would
// wait out its 60 s and the call here time out first.
TEST_F(DsHandlersTest, UnmountEndsAWaitingReplicate) {
  if (!InHost()) return RunInHost();
  MakeQuietImage(kA);
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  Reply pull;
  // The pull asks for the longest wait and gives itself 30000 ms. The handler cuts the wait to
  // DS_REPLICATE_MAX_WAIT_MS, which is still longer than that.
  std::thread puller([&] { pull = Raw({"replicate", "vdisk=0xa1", "wait=0xffffffff"}, 30000); });
  // This waits for the daemon's log line about the new client, so the pull has arrived before the
  // unmount is sent.
  ASSERT_TRUE(ds_->WaitOutput("Registering previosly unknown client 000000007e57ca11", kStartMs));
  EXPECT_EQ(Mount({kA}, false), 0u);
  puller.join();
  EXPECT_EQ(pull.error, 0u);
  EXPECT_EQ(pull.status, 0u);
  // The wake-up answers with no changes.
  EXPECT_EQ(pull.get<uint32_t>(DS_REPLICATE_REPLY_OFF_COUNT), 0u);
  EXPECT_FALSE(Mounted(kA));
  EXPECT_EQ(StopDaemon(), 0) << ds_->Output();
}

// TEST opcode 1: from then on no change is queued on any vDisk, also one
// mounted afterwards.
TEST_F(DsHandlersTest, DisabledReplicationQueuesNothing) {
  if (!InHost()) return RunInHost();
  MakeQuietImage(kA);
  MakeQuietImage(kB);
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  ASSERT_EQ(SetLimits(kA, 100000, 200000), 0u);
  ASSERT_EQ(Create(kA, 1, 0644), 0u);
  ASSERT_EQ(Write(kA, 1, 0, "before"), 0u);
  uint64_t cookie = 0;
  std::vector<ds_replicated_change> got;
  // This pull proves changes are queued before replication is disabled. It also leaves A's cookie
  // for the pull after.
  ASSERT_EQ(Replicate(kA, 2000, &cookie, &got), 0u);
  EXPECT_FALSE(got.empty()) << "queued while replication runs";
  // TEST opcode 1 turns replication off for the whole daemon.
  ASSERT_EQ(Raw({"test", "op=1"}).status, 0u);
  // B is mounted only after opcode 1, to show it does not queue either.
  ASSERT_EQ(Mount({kB}), 0u);
  ASSERT_EQ(SetLimits(kB, 100000, 200000), 0u);
  for (uint64_t v : {kA, kB}) {
    ASSERT_EQ(Create(v, 2, 0644), 0u);
    EXPECT_EQ(Write(v, 2, 0, "after"), 0u);
    // A setattr queues its change at once (MainRoad) and a modrange is one more request of a
    // different kind. Neither may show up below.
    EXPECT_EQ(Raw(OnFile("setattr", "mask=1 mode=0600", 2, v)).status, 0u);
    EXPECT_EQ(Raw(OnFile("modrange", "op=1 offset=0 length=8192", 2, v)).status, 0u);
  }
  // Long enough for the delayed changes of the writes and their retries.
  for (uint64_t v : {kA, kB}) {
    // A echoes its last cookie, so what was pulled earlier is acknowledged. B has never been
    // pulled and starts from 0.
    uint64_t c = v == kA ? cookie : 0;
    EXPECT_EQ(Replicate(v, v == kA ? 1200 : 100, &c, &got), 0u);
    EXPECT_TRUE(got.empty()) << std::hex << v;
  }
  EXPECT_EQ(PullAllAndStop({kA, kB}), 0) << ds_->Output();
}

// What a broken or hostile peer sends: sizes that the message does not
// carry, a read larger than a reply, names without their end. Each gets a
// clear status and the server goes on.
TEST_F(DsHandlersTest, RequestsThatLieAboutTheirSizes) {
  if (!InHost()) return RunInHost();
  MakeQuietImage(kA);
  // Set so that the wait-cut line, logged at debug level, appears in the output checked at the
  // end.
  WriteConfig("log_level = 4\n");
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  ASSERT_EQ(Create(kA, 1, 0644), 0u);
  // The two unended names fill the message up to 512 bytes from the name's offset, leaving no NUL.
  // too_long plus the prefix is 256 bytes, one over the 255 Linux allows for an extended attribute
  // name; one character fewer is accepted by a row below.
  const std::string unended = std::string(512 - DS_GETXATTR_OFF_NAME, 'a'),
                    unended_remove = std::string(512 - DS_REMOVEXATTR_OFF_NAME, 'a'),
                    too_long = std::string(256 - TUVO_XATTR_PREFIX_LEN, 'n');
  // Each row must get its own status without harming the daemon. The last row proves the daemon
  // still answers.
  const std::vector<Row> rows = {
      {"write declaring 0xffffff00 bytes", OnFile("write", "data=fill:512 length=0xffffff00"), DS_ERR_INVAL, 32},
      {"write one byte short", OnFile("write", "data=fill:512 length=513 size=1024"), DS_ERR_INVAL, 32},
      {"recovery declaring 0xffffff00 bytes", {"recovery", "vdisk=0xa1", "data=fill:512", "length=0xffffff00"},
       DS_ERR_INVAL, 32},
      {"setxattr with a value past the message", OnFile("setxattr", "name=n value=x value_len=0xffffffff"),
       DS_ERR_INVAL, 32},
      {"setxattr with a name past the message", OnFile("setxattr", "name=n value=x name_len=0xffffffff"),
       DS_ERR_INVAL, 32},
      {"setxattr whose name does not end where declared", OnFile("setxattr", "name=nn value=x name_len=2"),
       DS_ERR_INVAL, 32},
      {"getxattr of a name without its NUL", OnFile("getxattr", "name=x @148=" + unended), DS_ERR_INVAL, 32},
      {"removexattr of a name without its NUL", OnFile("removexattr", "name=x @144=" + unended_remove),
       DS_ERR_INVAL, 32},
      {"setxattr of a name the file system cannot hold", OnFile("setxattr", "name=" + too_long + " value=x"),
       DS_ERR_INVAL, 32},
      {"getxattr of it", OnFile("getxattr", "name=" + too_long), DS_ERR_INVAL, DS_GETXATTR_REPLY_HDR},
      {"the longest name there is", OnFile("setxattr", "name=" + too_long.substr(1) + " value=x"), 0, 32},
      {"getxattr of an empty name", OnFile("getxattr", "name="), DS_ERR_INVAL, 32},
      {"mount of 2^32 - 1 ids", {"mount", "ids=a1", "count=0xffffffff"}, DS_ERR_INVAL, 32},
      {"getxattr accepting 4 GiB", OnFile("getxattr", "name=missing limit=0xffffffff"), DS_ERR_NOENT, 40},
      {"size of 5 MiB", OnFile("setattr", "mask=0x10 fsize=5242880"), 0, DS_SETATTR_REPLY_SIZE},
      {"read of 0xffffffff bytes: what a reply holds", OnFile("read", "length=0xffffffff"), 0, DS_MAX_MSG_SIZE,
       [](const Reply &r) { EXPECT_EQ(r.get<uint32_t>(DS_READ_REPLY_OFF_COUNT), DS_MAX_MSG_SIZE - 112); }},
      {"a wait of 2^32 - 1 ms for the size's change", {"replicate", "vdisk=0xa1", "wait=0xffffffff"}, 0, 144},
      {"and the server goes on", {"noop"}, 0, 32},
  };
  RunRows(this, rows);
  // 4294967295 is the requested 0xffffffff, and 60000 is the cap co_wait_for_changes applied.
  EXPECT_TRUE(ds_->WaitOutput("Replication wait of 4294967295 ms cut to 60000 ms", kStartMs));
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

}  // namespace
