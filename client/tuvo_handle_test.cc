// Opaque handles, conversions and statuses: tables of cases.
#include "client/tuvo_handle.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "client/tuvo_client.h"
#include "client/tuvo_client_conv.h"
#include "client/tuvo_mds_client.h"

namespace {

// Builds an mds_fh with the named fields and used set, and fills bytes 12 up to used with 0xa0
// plus the offset, so a round trip can tell copied bytes from zeroed ones.
mds_fh make_fh(uint64_t ino, uint8_t type, uint8_t flags, uint8_t used) {
  mds_fh fh{};
  fh.ino = ino;
  fh.type = type;
  fh.flags = flags;
  // The loop stops at byte 31 whatever used says; bytes below 12 hold the named fields or stay
  // zero.
  for (uint8_t i = 12; i < used && i < 31; i++) reinterpret_cast<uint8_t *>(&fh)[i] = uint8_t(0xa0 + i);
  fh.used = used;
  return fh;
}

void expect_attr(const tuvo_attr &a, const tuvo_attr &b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.file_id, b.file_id);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.nlink, b.nlink);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.used, b.used);
  EXPECT_EQ(a.atime, b.atime);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.ctime, b.ctime);
  EXPECT_EQ(a.dev_major, b.dev_major);
  EXPECT_EQ(a.dev_minor, b.dev_minor);
}

// Attributes with only the two fields tuvo_handle_init reads: type and vDisk index.
mds_wire_attrs attrs(uint16_t type, uint16_t index) {
  mds_wire_attrs a{};
  a.type = type;
  a.vdisk_index = index;
  return a;
}

// Encodes into a TUVO_HANDLE_MAX buffer and trims it to the written length, so the vector's size
// is the opaque length; a failed encode is recorded by EXPECT_EQ and leaves an empty vector, since
// buf.len stays 0.
std::vector<uint8_t> encode(const tuvo_handle &h) {
  std::vector<uint8_t> b(TUVO_HANDLE_MAX);
  tuvo_buf buf = {b.data(), 0, b.size()};
  EXPECT_EQ(tuvo_handle_to_opaque(&h, &buf), 0);
  b.resize(buf.len);
  return b;
}

}  // namespace

// Each case fixes the opaque length, used + 2, and its leading bytes: the index big-endian, then
// the file id big-endian, then type and flags. E.g. a regular file on vDisk 3 with id 0x1122
// starts 00 03, six zero bytes, 11 22, 1, 1.
TEST(Handle, EncodesIndexAndFileIdBigEndianAndParsesBack) {
  struct {
    const char *what;
    mds_fh fh;
    mds_wire_attrs attrs;
    std::vector<uint8_t> head;  // the first bytes of the opaque form
    size_t len;
  } cases[] = {
      {"directory, 8 bytes in use: no vDisk, no more than the file id", make_fh(0x0102030405060708, 2, 0, 8),
       attrs(2, 3), {0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
      {"regular file on vDisk 3, 12 bytes in use", make_fh(0x1122, 1, 1, 12), attrs(1, 3),
       {0x00, 0x03, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 1, 1}, 14},
      {"the longest handle a server sends", make_fh(7, 1, 1, 28), attrs(1, 0x1234), {0x12, 0x34}, 30},
      {"a symbolic link keeps no index", make_fh(9, 5, 0, 20), attrs(5, 4), {0xff, 0xff}, 22},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tuvo_handle h;
    tuvo_handle_init(&h, &c.fh, &c.attrs);
    std::vector<uint8_t> b = encode(h);
    ASSERT_EQ(b.size(), c.len);
    // Only the head is compared, so the last two cases check just the index bytes.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(c.head.size())), c.head);
    tuvo_handle back;
    ASSERT_EQ(tuvo_handle_from_opaque(b.data(), b.size(), &back), 0);
    EXPECT_EQ(back.vdisk_index, h.vdisk_index);
    EXPECT_EQ(back.opaque_len, h.opaque_len);
    // The bytes in use come back; the rest are zero.
    mds_fh want = h.fh;
    // The expected fh gets its unused tail zeroed because parsing starts from a zeroed handle and
    // copies only the used bytes; the full memcmp then also checks that used comes back.
    memset(reinterpret_cast<uint8_t *>(&want) + want.used, 0, 31 - want.used);
    EXPECT_EQ(memcmp(&back.fh, &want, sizeof(mds_fh)), 0);

    uint64_t id;
    uint32_t type;
    ASSERT_EQ(tuvo_decode_file_info(b.data(), b.size(), &id, &type), 0);
    EXPECT_EQ(id, c.fh.ino);
    // A 10-byte handle ends after the file id, so the type at opaque offset 10 is absent and
    // decodes as 0; the longer cases carry it.
    EXPECT_EQ(type, c.len > 10 ? c.fh.type : 0u) << "byte 10 holds the type when the handle has it";
    EXPECT_EQ(back.fh.ino, c.fh.ino);
  }
}

// An mds_fh never uses more than 28 bytes: an opaque form above 30 bytes
// would claim bytes beyond them (and one of 48 would write past the
// handle's 32 bytes).
TEST(Handle, AcceptsThreeToThirtyBytes) {
  // Longer than any length tried, and filled so that parsing reads defined bytes at every accepted
  // length.
  uint8_t bytes[64];
  memset(bytes, 0x5a, sizeof(bytes));
  struct {
    uint64_t len;
    int rc;
  } cases[] = {{0, -EINVAL}, {2, -EINVAL}, {3, 0}, {29, 0}, {30, 0}, {31, -EINVAL}, {48, -EINVAL}, {49, -EINVAL}};
  for (const auto &c : cases) {
    tuvo_handle h{};
    // A sentinel that a refused length must leave in place, showing *h is written only on success.
    h.opaque_len = 99;
    EXPECT_EQ(tuvo_handle_from_opaque(bytes, c.len, &h), c.rc) << "length " << c.len;
    if (c.rc == 0) {
      EXPECT_EQ(h.fh.used, c.len - 2) << "length " << c.len;
      EXPECT_EQ(h.opaque_len, c.len);
    } else {
      EXPECT_EQ(h.opaque_len, 99) << "untouched, length " << c.len;
    }
    uint64_t id;
    uint32_t type;
    // tuvo_decode_file_info goes through the same length check, so it returns the same code.
    EXPECT_EQ(tuvo_decode_file_info(bytes, c.len, &id, &type), c.rc) << "length " << c.len;
  }
  tuvo_handle root;
  // Length 0 with a null pointer gives the root without reading any bytes.
  ASSERT_EQ(tuvo_handle_from_optional_opaque(nullptr, 0, &root), 0);
  EXPECT_EQ(root.vdisk_index, 0);
  EXPECT_EQ(root.opaque_len, 0);
  const mds_fh zero{};
  EXPECT_EQ(memcmp(&root.fh, &zero, sizeof(mds_fh)), 0) << "all zero: the share's root";
  // Only length 0 means the root; a short nonzero length is still refused.
  EXPECT_EQ(tuvo_handle_from_optional_opaque(bytes, 2, &root), -EINVAL);
}

// The handle uses 20 bytes, so its opaque length is 22: capacities 0, 8 and 21 are refused and
// leave buf.len at the 77 put there, while exactly 22 succeeds.
TEST(Handle, BufferTooSmallIsRefusedUntouched) {
  mds_fh fh = make_fh(1, 2, 0, 20);
  mds_wire_attrs a = attrs(2, 0);
  tuvo_handle h;
  tuvo_handle_init(&h, &fh, &a);
  uint8_t b[TUVO_HANDLE_MAX] = {};
  for (uint64_t cap : {0ul, 8ul, 21ul}) {
    tuvo_buf buf = {b, 77, cap};
    EXPECT_EQ(tuvo_handle_to_opaque(&h, &buf), -EINVAL) << "capacity " << cap;
    EXPECT_EQ(buf.len, 77u);
  }
  tuvo_buf exact = {b, 0, 22};
  EXPECT_EQ(tuvo_handle_to_opaque(&h, &exact), 0);
  EXPECT_EQ(exact.len, 22u);
}

// Several errnos share a status: EAGAIN and ETIMEDOUT both give 8, E2BIG and EOVERFLOW give 13,
// and EREMOTE, EACCES and 4096 all give 10.
TEST(Conv, ErrnoToStatus) {
  struct {
    uint32_t err;
    uint32_t status;
  } cases[] = {
      {0, 0},          {EPERM, 4},      {ENOENT, 6},     {EIO, 2},          {E2BIG, 13},    {EAGAIN, 8},
      {EEXIST, 1},     {ENODEV, 5},     {ENOTDIR, 7},    {EINVAL, 3},       {EFBIG, 16},    {ENOSPC, 14},
      {EROFS, 17},     {ERANGE, 12},    {ENOSYS, 15},    {ENOTEMPTY, 11},   {EOVERFLOW, 13}, {EREMCHG, 9},
      {ETIMEDOUT, 8},  {EREMOTE, 10},   {EACCES, 10},    {110, 8},          {111, 10},      {4096, 10},
  };
  for (const auto &c : cases) EXPECT_EQ(posix2tuvo_error(c.err), c.status) << "errno " << c.err;
}

// Known statuses have their own text; 18 and the largest uint32_t both fall back to the
// unknown-code text.
TEST(Conv, StatusTexts) {
  EXPECT_STREQ(tuvo_get_err_msg(0), "No error");
  EXPECT_STREQ(tuvo_get_err_msg(8), "Delay, try again later");
  EXPECT_STREQ(tuvo_get_err_msg(17), "File system is read-only");
  EXPECT_STREQ(tuvo_get_err_msg(18), "Unknown error code");
  EXPECT_STREQ(tuvo_get_err_msg(4294967295u), "Unknown error code");
}

// Every kind of result through the errno to the client status.
TEST(Conv, CallResultsToStatus) {
  // Each case gives the result's code, class and remote flag, then the errno and the client status
  // it must convert to.
  struct {
    const char *what;
    mds_call_result r;
    int err;
    uint32_t status;
  } mds[] = {
      {"success", {0, MDS_RESULT_NONE, 0}, 0, 0},
      {"not found", {MDS_ERR_NOENT, MDS_RESULT_STATUS, 1}, ENOENT, 6},
      {"delay is retryable", {MDS_ERR_DELAY, MDS_RESULT_STATUS, 1}, EAGAIN, 8},
      {"file system not served", {MDS_ERR_NO_FS, MDS_RESULT_STATUS, 1}, EAGAIN, 8},
      {"epoch unknown", {MDS_ERR_EPOCH_UNKNOWN, MDS_RESULT_STATUS, 1}, EAGAIN, 8},
      {"server fault", {MDS_ERR_SERVER_FAULT, MDS_RESULT_STATUS, 1}, EREMOTE, 10},
      {"value too big", {MDS_ERR_2BIG, MDS_RESULT_STATUS, 1}, EOVERFLOW, 13},
      {"conflict", {MDS_ERR_CONFLICT, MDS_RESULT_STATUS, 1}, EREMCHG, 9},
      {"server I/O error", {MDS_ERR_IO, MDS_RESULT_STATUS, 1}, EIO, 2},
      {"exists", {MDS_ERR_EXIST, MDS_RESULT_STATUS, 1}, EEXIST, 1},
      {"invalid", {MDS_ERR_INVAL, MDS_RESULT_STATUS, 1}, EINVAL, 3},
      {"permission", {MDS_ERR_PERM, MDS_RESULT_STATUS, 1}, EPERM, 4},
      {"not a directory", {MDS_ERR_NOTDIR, MDS_RESULT_STATUS, 1}, ENOTDIR, 7},
      {"not empty", {MDS_ERR_NOTEMPTY, MDS_RESULT_STATUS, 1}, ENOTEMPTY, 11},
      {"no space", {MDS_ERR_NOSPC, MDS_RESULT_STATUS, 1}, ENOSPC, 14},
      {"not implemented", {MDS_ERR_NOTSUPP, MDS_RESULT_STATUS, 1}, ENOSYS, 15},
      {"read-only", {MDS_ERR_ROFS, MDS_RESULT_STATUS, 1}, EROFS, 17},
      {"status above 17", {18, MDS_RESULT_STATUS, 1}, EIO, 2},
      {"status 4294967295", {4294967295u, MDS_RESULT_STATUS, 1}, EIO, 2},
      {"transport timeout is retryable", {13, MDS_RESULT_TRANSPORT, 1}, EAGAIN, 8},
      {"transport protocol error", {2, MDS_RESULT_TRANSPORT, 0}, EIO, 2},
      {"local errno as it is", {ECANCELED, MDS_RESULT_ERRNO, 0}, ECANCELED, 10},
  };
  // Delay, no file system and unknown epoch all collapse to EAGAIN and so status 8; statuses past
  // the known ones give EIO; transport results give EAGAIN only when retryable, EIO otherwise; an
  // errno result passes through unchanged.
  for (const auto &c : mds) {
    EXPECT_EQ(mds_call2posix_error(&c.r), c.err) << c.what;
    EXPECT_EQ(mds_call2tuvo_error(&c.r), c.status) << c.what;
  }
  struct {
    const char *what;
    ds_call_result r;
    uint32_t status;
  } ds[] = {
      {"vDisk not mounted (the server's own status)", {DS_ERR_NOT_MOUNTED, DS_RESULT_STATUS, 1}, 8},
      {"not found", {DS_ERR_NOENT, DS_RESULT_STATUS, 1}, 6},
      {"transport timeout", {13, DS_RESULT_TRANSPORT, 1}, 8},
      {"success", {0, DS_RESULT_NONE, 0}, 0},
  };
  // Data-server results go straight to a client status; DS_ERR_NOT_MOUNTED lands on 8, the same as
  // a delay.
  for (const auto &c : ds) EXPECT_EQ(ds_call2tuvo_error(&c.r), c.status) << c.what;
}

// Credentials go out as one 80-byte record: uid at 0, gid at 4, zero bytes 8 to 13, the group
// count as u16 at 14 and sixteen u32 group slots from 16, with slots past the count zero.
TEST(Conv, CredentialsKeepEveryGroupOrAreRefused) {
  tuvo_cred c{};
  c.uid = 1000;
  c.gid = 100;
  for (uint32_t i = 0; i < TUVO_MAX_GROUPS; i++) c.groups[i] = 500 + i;
  for (uint16_t n : {0, 1, 16}) {
    c.ngroups = n;
    wire_credentials w;
    // The 0xee fill shows that the conversion writes every byte, padding and unused group slots
    // included.
    memset(&w, 0xee, sizeof(w));
    ASSERT_EQ(tuvo2mds_credentials(&c, &w), 0) << n << " groups";
    uint8_t raw[80];
    memcpy(raw, &w, 80);
    uint32_t u32;
    uint16_t u16;
    memcpy(&u32, raw + 0, 4);
    EXPECT_EQ(u32, 1000u);
    memcpy(&u32, raw + 4, 4);
    EXPECT_EQ(u32, 100u);
    for (int i = 8; i < 14; i++) EXPECT_EQ(raw[i], 0) << "byte " << i;
    memcpy(&u16, raw + 14, 2);
    EXPECT_EQ(u16, n);
    for (uint32_t i = 0; i < 16; i++) {
      memcpy(&u32, raw + 16 + 4 * i, 4);
      EXPECT_EQ(u32, i < n ? 500 + i : 0) << "group " << i << " of " << n;
    }
    wire_credentials d;
    ASSERT_EQ(tuvo2ds_credentials(&c, &d), 0);
    EXPECT_EQ(memcmp(&d, &w, 80), 0) << "one record for both servers";
  }
  // One group more than the record's sixteen slots: both conversions must return -EINVAL.
  c.ngroups = 17;
  wire_credentials w;
  EXPECT_EQ(tuvo2mds_credentials(&c, &w), -EINVAL) << "never cut to 16";
  EXPECT_EQ(tuvo2ds_credentials(&c, &w), -EINVAL);
}

// Metadata-server attributes map field by field; the converted times keep only the seconds,
// dropping the 999 nanoseconds.
TEST(Conv, AttributesFromBothServers) {
  mds_wire_attrs m{};
  m.type = 4;
  m.vdisk_index = 9;
  m.ino = 77;
  m.mode = 0640;
  m.nlink = 2;
  m.uid = 3;
  m.gid = 4;
  m.size = 5;
  m.used = 6;
  m.atime = {7, 999, 0};
  m.mtime = {8, 999, 0};
  m.ctime = {9, 999, 0};
  m.dev_major = 10;
  m.dev_minor = 11;
  tuvo_attr a;
  mds2tuvo_attributes(&m, &a);
  tuvo_attr want = {4, 77, 0640, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  expect_attr(a, want);

  // A data-server record starts at the file id and has no type or device fields.
  ds_wire_attrs d = {77, 0640, 2, 3, 4, 5, 6, {7, 1, 0}, {8, 1, 0}, {9, 1, 0}};
  ds2tuvo_attributes(&d, &a);
  tuvo_attr want_ds = {1, 77, 0640, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0};
  SCOPED_TRACE("a data server's file is regular, without device numbers");
  expect_attr(a, want_ds);
}

// Each client set-mask bit maps to its own server bit; the low byte 0xff stays 0xff for the
// metadata server but becomes 0x1fd for the data server, and mask 0 maps to 0.
TEST(Conv, SettableAttributesToBothServers) {
  struct {
    uint32_t mask;
    uint32_t mds_mask;
    uint32_t ds_mask;
  } cases[] = {
      {TUVO_SET_MODE, MDS_SET_MODE, DS_SET_MODE},
      {TUVO_SET_UID, MDS_SET_UID, DS_SET_UID},
      {TUVO_SET_GID, MDS_SET_GID, DS_SET_GID},
      {TUVO_SET_SIZE, MDS_SET_SIZE, DS_SET_SIZE},
      {TUVO_SET_ATIME | TUVO_SET_ATIME_NOW, MDS_SET_ATIME | MDS_SET_ATIME_NOW, DS_SET_ATIME | DS_SET_ATIME_NOW},
      {TUVO_SET_MTIME, MDS_SET_MTIME, DS_SET_MTIME},
      {TUVO_SET_MTIME_NOW, MDS_SET_MTIME_NOW, DS_SET_MTIME_NOW},
      {0xff, 0xff, 0x1fd},
      {0, 0, 0},
  };
  for (const auto &c : cases) {
    // Mode 0755 and 11 to 15 fill mode, uid, gid, size, atime and mtime; a field whose bit is
    // clear must come out 0 although m and d start uninitialized, so the conversions write every
    // field.
    tuvo_sattr s = {c.mask, 0755, 11, 12, 13, 14, 15};
    mds_wire_set_attrs m;
    ds_wire_set_attrs d;
    tuvo2mds_attr_update(&s, &m);
    tuvo2ds_attr_update(&s, &d);
    EXPECT_EQ(m.mask, c.mds_mask) << "mask " << c.mask;
    EXPECT_EQ(d.mask, c.ds_mask) << "mask " << c.mask;
    EXPECT_EQ(d.mask & DS_SET_NLINK, 0u) << "the link count is never set";
    bool mode = c.mask & TUVO_SET_MODE, uid = c.mask & TUVO_SET_UID, gid = c.mask & TUVO_SET_GID;
    bool size = c.mask & TUVO_SET_SIZE, at = c.mask & TUVO_SET_ATIME, mt = c.mask & TUVO_SET_MTIME;
    EXPECT_EQ(m.mode, mode ? 0755u : 0u);
    EXPECT_EQ(d.mode, mode ? 0755u : 0u);
    EXPECT_EQ(m.uid, uid ? 11u : 0u);
    EXPECT_EQ(d.uid, uid ? 11u : 0u);
    EXPECT_EQ(m.gid, gid ? 12u : 0u);
    EXPECT_EQ(d.gid, gid ? 12u : 0u);
    EXPECT_EQ(m.size, size ? 13u : 0u);
    EXPECT_EQ(d.size, size ? 13u : 0u);
    EXPECT_EQ(m.atime.sec, at ? 14u : 0u) << "given atime with the server's-time bit too: both sent";
    EXPECT_EQ(d.atime.sec, at ? 14u : 0u);
    EXPECT_EQ(m.mtime.sec, mt ? 15u : 0u);
    EXPECT_EQ(d.mtime.sec, mt ? 15u : 0u);
    // Times go out as whole seconds with zero nanoseconds on both sides.
    EXPECT_EQ(m.atime.nsec | m.mtime.nsec | d.atime.nsec | d.mtime.nsec, 0u);
  }
}

// Validity is bit zero of the block's first word: 1 and 3 are valid, 0 and 2 are not, and an
// invalid block leaves the other output fields at their 0xee fill.
TEST(Conv, PostOpAndBeforeAfterBlocksAreValidByBitZero) {
  for (uint64_t word : {0ull, 1ull, 2ull, 3ull}) {
    bool valid = word & 1;
    mds_wcc_data w{};
    w.pre = {word, 5, {6, 1, 0}, {7, 1, 0}};
    w.post = {word, 8, 9, {10, 0, 0}, {11, 0, 0}, {12, 0, 0}};
    tuvo_wcc_data t;
    memset(&t, 0xee, sizeof(t));
    mds2tuvo_wcc_data(&w, &t);
    EXPECT_EQ(t.before_valid, valid) << "word " << word;
    EXPECT_EQ(t.after.valid, valid) << "word " << word;
    EXPECT_EQ(t.before_size, valid ? 5u : 0xeeeeeeeeeeeeeeeeu) << "an invalid block writes nothing else";
    if (valid) {
      EXPECT_EQ(t.before_mtime, 6u);
      EXPECT_EQ(t.before_ctime, 7u);
      EXPECT_EQ(t.after.size, 8u);
      EXPECT_EQ(t.after.used, 9u);
      EXPECT_EQ(t.after.atime, 10u);
      EXPECT_EQ(t.after.mtime, 11u);
      EXPECT_EQ(t.after.ctime, 12u);
    }
    ds_wcc_data dw{};
    dw.pre = {uint32_t(word), 0, 5, {6, 1, 0}, {7, 1, 0}};
    dw.post = {uint32_t(word), 0, 8, 9, {10, 0, 0}, {11, 0, 0}, {12, 0, 0}};
    tuvo_wcc_data dt;
    memset(&dt, 0xee, sizeof(dt));
    ds2tuvo_wcc_data(&dw, &dt);
    EXPECT_EQ(dt.before_valid, valid);
    EXPECT_EQ(dt.after.valid, valid);
    if (valid) {
      // For valid blocks the data-server conversion must give the same bytes as the
      // metadata-server one, padding included, since memcmp covers the whole struct.
      EXPECT_EQ(memcmp(&dt, &t, sizeof(t)), 0) << "the same fields from both servers";
    }
  }
}

// Create modes 1 to 3 and setxattr modes 0 to 2 are accepted for both servers; every other value
// up to 5 gives -EINVAL.
TEST(Conv, ModesOutsideTheirSetAreRefused) {
  for (uint32_t m = 0; m < 6; m++) {
    uint32_t out;
    EXPECT_EQ(tuvo2mds_create_mode(m, &out), m >= 1 && m <= 3 ? 0 : -EINVAL) << "create mode " << m;
    uint16_t x;
    EXPECT_EQ(tuvo2mds_setxattr_mode(m, &x), m <= 2 ? 0 : -EINVAL) << "set mode " << m;
    EXPECT_EQ(tuvo2ds_setxattr_mode(m, &x), m <= 2 ? 0 : -EINVAL) << "set mode " << m;
    if (m <= 2) {
      EXPECT_EQ(x, m) << "sent unchanged";
    }
  }
}
