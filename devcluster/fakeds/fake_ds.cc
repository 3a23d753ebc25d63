// The stand-in data server; see fake_ds.h.
#include "devcluster/fakeds/fake_ds.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "common/tuvo_utils.h"
#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

namespace {

// A request the fake answers later: delayed, held for ever, or a REPLICATE
// waiting for changes until its deadline.
enum pending_kind { PENDING_DELAYED, PENDING_SILENT, PENDING_WAITING };

// A request the loop holds back, linked into `held` until it is answered or the fake is destroyed.
// It keeps `req` until then: answer() and fake_ds_destroy() free it. `timer` fires delay_timer
// while the record is delayed and wait_timer once it is waiting.
struct pending {
  fake_ds *ds;
  qov_rpc_msg *req;
  fake_ds_step step;
  pending_kind kind;
  // Initialised by init_timer before use. A silent record's timer is never armed, so only
  // fake_ds_destroy() releases it.
  qov_timer timer{};
};

// One row for each request type the fake accepts. demux() checks `min_len` against the request
// size, and fake_ds_type_of() and fake_ds_type_name() map between `type` and `name`.
struct type_info {
  uint32_t type;
  const char *name;
  uint32_t min_len;  // shorter requests get no answer, as from a data server
};

// demux() answers a type missing from this table with QOV_RPC_EPROTO. fake_ds_type_of() returns 0
// for it, so it also cannot be scripted by name or by number.
const type_info kTypes[] = {
    {DS_REMOVE, "remove", DS_FILE_HDR_SIZE},        {DS_NOOP, "noop", DS_REQ_HDR_SIZE},
    {DS_MOUNT, "mount", DS_MOUNT_HDR_SIZE},         {DS_UNMOUNT, "unmount", DS_MOUNT_HDR_SIZE},
    {DS_READ, "read", DS_READ_REQ_SIZE},            {DS_WRITE, "write", DS_WRITE_HDR_SIZE},
    {DS_COMMIT, "commit", DS_FILE_HDR_SIZE},        {DS_GETATTR, "getattr", DS_FILE_HDR_SIZE},
    {DS_SETATTR, "setattr", DS_SETATTR_REQ_SIZE},   {DS_CREATE, "create", DS_CREATE_REQ_SIZE},
    {DS_VDISK_USAGE_CTL, "usage", DS_USAGE_REQ_SIZE}, {DS_REPLICATE, "replicate", DS_REPLICATE_REQ_SIZE},
    {DS_REPL_RECOVERY, "recovery", DS_RECOVERY_HDR_SIZE}, {DS_TEST, "test", DS_TEST_REQ_SIZE},
    {DS_MODRANGE, "modrange", DS_MODRANGE_REQ_SIZE}, {DS_GETXATTR, "getxattr", DS_GETXATTR_HDR_SIZE + 4},
    {DS_LISTXATTRS, "listxattrs", DS_LISTXATTRS_REQ_SIZE}, {DS_REMOVEXATTR, "removexattr", DS_FILE_HDR_SIZE},
    {DS_SETXATTR, "setxattr", DS_SETXATTR_HDR_SIZE + 4},
};

// Linear search of kTypes. Returns nullptr for an unknown type, which both demux() and
// fake_ds_type_of() treat as "not accepted".
const type_info *find_type(uint32_t type) {
  for (const auto &t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

// A vDisk's first mount uses this value for its total, free and available block counts.
constexpr uint64_t kDefaultBlocks = 1u << 20;  // 4 GiB of 4096-byte blocks
constexpr uint32_t kBlock = 4096;

// Reads a value of type T at byte `off` through memcpy, so the offset need not be aligned. It does
// not check bounds: callers rely on demux() having checked `min_len`.
template <class T>
T get(const uint8_t *p, size_t off) {
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
// Overwrites bytes already present in `b`. It never grows the vector, so every caller resizes `b`
// first.
template <class T>
void put(std::vector<uint8_t> &b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

// Wall-clock time for attribute stamps. The third field of ds_wire_time is always zero here.
ds_wire_time now_time() {
  timespec ts;
  tuvo_get_wallclock_time(&ts);
  return {uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec), 0};
}

// Rounds a byte count up to whole 4096-byte blocks. For example, 0 stays 0, 1 becomes 4096, 4096
// stays 4096 and 5000 becomes 8192.
uint64_t round_up(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }


// The reply of a type for `status` without the model: the type's failure
// layout, or its success layout zeroed.
std::vector<uint8_t> bypass_reply(uint32_t type, uint32_t status, uint32_t needed) {
  // Types without a case get the bare reply header. For example, a scripted failure of DS_GETATTR
  // is only DS_REPLY_HDR_SIZE zero bytes.
  size_t n = DS_REPLY_HDR_SIZE;
  if (status != 0) {
    switch (type) {
      case DS_READ: n = DS_READ_FAIL_SIZE; break;
      case DS_WRITE: case DS_COMMIT: case DS_SETATTR: n = DS_WCC_FAIL_SIZE; break;
      case DS_GETXATTR: n = DS_GETXATTR_REPLY_HDR; break;
    }
  } else {
    switch (type) {
      case DS_READ: n = DS_READ_REPLY_HDR; break;
      case DS_WRITE: n = DS_WRITE_REPLY_SIZE; break;
      case DS_COMMIT: n = DS_COMMIT_REPLY_SIZE; break;
      case DS_GETATTR: n = DS_GETATTR_REPLY_SIZE; break;
      case DS_SETATTR: n = DS_SETATTR_REPLY_SIZE; break;
      case DS_CREATE: n = DS_CREATE_REPLY_SIZE; break;
      case DS_VDISK_USAGE_CTL: n = DS_USAGE_REPLY_SIZE; break;
      case DS_REPLICATE: n = DS_REPLICATE_REPLY_HDR; break;
      case DS_GETXATTR: n = DS_GETXATTR_REPLY_HDR; break;
    }
  }
  std::vector<uint8_t> b(n, 0);
  // A scripted DS_ERR_RANGE on GETXATTR carries the step's `needed` as the value length. This
  // matches the model's own answer when the caller's limit is too small.
  if (status == DS_ERR_RANGE && type == DS_GETXATTR) put<uint32_t>(b, DS_GETXATTR_REPLY_OFF_LEN, needed);
  return b;
}

}  // namespace

// State shared by the RPC loop and by the control functions, which may run on other threads. `mu`
// guards `model` and `script`, while `held` is only touched from the loop.
struct fake_ds {
  qov_process *p = nullptr;
  fake_ds_config cfg;
  qov_rpc rpc{};
  bool rpc_up = false;
  qov_auth_domain *auth = nullptr;
  qov_rpc_ep *lep = nullptr;
  qov_netaddr addr{};
  qov_rpc_params params{QOV_RPC_HDR_SIZE, DS_MAX_MSG_SIZE, 5000, 50, 60000, 1, 0};
  qov_rpc_ops ops{};
  // fake_ds_with() arms this timer with 0 after each model change, so parked REPLICATEs look at
  // their queues again.
  qov_timer wake{};  // re-examines the waiting REPLICATEs

  std::mutex mu;
  // Guarded by mu.
  fake_ds_model model;
  std::map<uint32_t, std::deque<fake_ds_step>> script;

  // Loop only.
  std::list<pending *> held;
};

// ---- Model --------------------------------------------------------------------------

fake_ds_vdisk &fake_ds_model::vdisk(uint64_t id) { return vdisks[id]; }

// Does nothing for a vDisk that is already mounted. Usage gets its defaults only while `epoch` is
// still 0, so a later remount keeps whatever usage the "usage" control set. A usage set before the
// first mount is replaced by the defaults.
void fake_ds_model::mount(uint64_t id) {
  fake_ds_vdisk &v = vdisk(id);
  if (v.mounted) return;
  if (v.epoch == 0)
    v.usage = {kDefaultBlocks, kDefaultBlocks, kDefaultBlocks, 65536, 65536, 65536, kBlock, kBlock,
               4194304, 4194304, 1000000000};
  v.mounted = true;
  // Each unmounted-to-mounted transition raises the epoch. handle_replicate() then treats cookies
  // issued under an earlier mount as not current, so they acknowledge nothing.
  v.epoch++;
}

// Only clears the flag. Files, the queue, the epoch and any recovery state stay in place for the
// next mount.
void fake_ds_model::unmount(uint64_t id) { vdisk(id).mounted = false; }

// Appends the change with the next position and returns that position, which the "change" control
// echoes. A current REPLICATE cookie whose acknowledged position is at or past `pos` removes the
// entry.
uint32_t fake_ds_model::queue_change(uint64_t vdisk_id, const ds_replicated_change &c) {
  fake_ds_vdisk &v = vdisk(vdisk_id);
  uint32_t pos = v.next_pos++;
  v.queue.emplace_back(pos, c);
  return pos;
}

std::vector<uint64_t> fake_ds_model::mounted() const {
  std::vector<uint64_t> ids;
  for (const auto &[id, v] : vdisks)
    if (v.mounted) ids.push_back(id);
  return ids;
}

// The list of values must follow the member order of ds_wire_attrs, since this uses aggregate
// initialisation.
ds_wire_attrs fake_ds_file::attrs() const { return {ino, mode, nlink, uid, gid, size, used, atime, mtime, ctime}; }

// The reverse of attrs(). `ref_tail` and `xattrs` keep their defaults.
fake_ds_file fake_ds_file::of(const ds_wire_attrs &a) {
  fake_ds_file f;
  f.ino = a.ino;
  f.mode = a.mode;
  f.nlink = a.nlink;
  f.uid = a.uid;
  f.gid = a.gid;
  f.size = a.size;
  f.used = a.used;
  f.atime = a.atime;
  f.mtime = a.mtime;
  f.ctime = a.ctime;
  return f;
}

// The byte a READ returns at offset `off`, so tests can check content without the fake storing
// data. For example, offset 0 gives 3, offset 1 gives 10, and offset 37 gives 262 mod 256 = 6.
uint8_t fake_ds_pattern(uint64_t off) { return uint8_t(off * 7 + 3); }

// Depends only on mtime and ctime. Two files with equal times give the same fingerprint.
uint64_t fake_ds_file_fingerprint(const fake_ds_file &f) { return ds_recovery_fingerprint(&f.mtime, &f.ctime); }

namespace {

// ---- Handling under the model's lock ----------------------------------------------------

// The client-epoch rules: 0 to go on, else the status to answer.
uint32_t check_client(fake_ds_model &m, const uint8_t *req) {
  // With epoch checking off, every request passes and no client is recorded.
  if (!m.check_epochs) return 0;
  uint64_t id = get<uint64_t>(req, DS_OFF_CLIENT_ID);
  uint32_t epoch = get<uint32_t>(req, DS_OFF_EPOCH);
  bool reg = get<uint32_t>(req, DS_OFF_FLAGS) & DS_REQ_FLAG_REGISTER;
  auto it = m.clients.find(id);
  // An unknown client is refused unless the request carries the register flag. When it does, its
  // epoch is recorded even if the request itself then fails.
  if (it == m.clients.end()) {
    if (!reg) return DS_ERR_EPOCH_UNKNOWN;
    m.clients[id] = epoch;
    return 0;
  }
  // An epoch that compares older than the recorded one is refused. An equal or newer epoch is
  // accepted and becomes the recorded one.
  if (tuvo_revision_cmp_u32(epoch, it->second) < 0) return DS_ERR_STALE_EPOCH;
  it->second = epoch;
  return 0;
}

// Uses find(), so unlike fake_ds_model::vdisk() it never creates an entry for an unknown id.
fake_ds_vdisk *mounted_vdisk(fake_ds_model &m, uint64_t id) {
  auto it = m.vdisks.find(id);
  return it != m.vdisks.end() && it->second.mounted ? &it->second : nullptr;
}

// A finished recovery: queue every file the snapshot does not vouch for.
void complete_recovery(fake_ds_model &m, uint64_t vdisk_id) {
  // Runs once, when the end piece is accepted. The snapshot is a header followed by 8-byte
  // fingerprints.
  fake_ds_vdisk &v = m.vdisk(vdisk_id);
  ds_recovery_header h;
  int rc = ds_recovery_header_decode(v.snapshot.data(), v.snapshot.size(), &h);
  // The ticket is cleared before validation unless the "ticket ... hold" control set
  // `hold_ticket`. So even a bad snapshot ends the recovery: later pieces are refused and
  // REPLICATE stops flagging it.
  v.ticket = v.hold_ticket ? v.ticket : 0;
  // A bad snapshot queues nothing and leaves `recoveries` and `inconsistent` unchanged.
  if (rc < 0 || h.vdisk_id != vdisk_id || h.hdr_len > v.snapshot.size()) {
    qov_log(QOV_LOG_ERROR, "fake-ds: bad recovery snapshot for vDisk %016lx", (unsigned long)vdisk_id);
    return;
  }
  std::unordered_set<uint64_t> prints;
  // Trailing bytes shorter than 8 are ignored. For example, with hdr_len 32 and a 50-byte
  // snapshot, words are read at 32 and 40 but not at 48.
  for (size_t off = h.hdr_len; off + 8 <= v.snapshot.size(); off += 8) prints.insert(get<uint64_t>(v.snapshot.data(), off));
  v.inconsistent = 0;
  for (const auto &[id, f] : v.files) {
    // Only membership is tested, so a fingerprint sent for another file with the same times also
    // vouches for this one.
    if (prints.count(fake_ds_file_fingerprint(f))) continue;
    ds_replicated_change c{};
    c.ino = f.ino;
    memcpy(c.ref_tail, f.ref_tail, sizeof c.ref_tail);
    // Each file that is not vouched for is queued as a full change of its mode, owner, sizes and
    // times. `inconsistent` ends up counting these files.
    c.mask = DS_CHG_MODE | DS_CHG_UID | DS_CHG_GID | DS_CHG_SIZE | DS_CHG_USED | DS_CHG_MTIME | DS_CHG_CTIME;
    c.mode = f.mode;
    c.uid = f.uid;
    c.gid = f.gid;
    c.size = f.size;
    c.used = f.used;
    c.mtime = f.mtime;
    c.ctime = f.ctime;
    m.queue_change(vdisk_id, c);
    v.inconsistent++;
  }
  v.recoveries++;
}

// Pieces must arrive in order and may overlap bytes already held. Each piece is logged in `chunks`
// with its status, even when it is refused.
uint32_t handle_recovery(fake_ds_model &m, uint64_t vdisk_id, const uint8_t *req, uint32_t len) {
  fake_ds_vdisk &v = m.vdisk(vdisk_id);
  const void *data;
  uint32_t size;
  if (ds_req_bulk(req, len, &data, &size) < 0) return DS_ERR_INVAL;
  uint32_t ticket = get<uint32_t>(req, DS_RECOVERY_OFF_TICKET);
  bool eod = get<uint32_t>(req, DS_RECOVERY_OFF_EOD) != 0;
  uint64_t off = get<uint64_t>(req, DS_RECOVERY_OFF_OFFSET);
  uint64_t have = v.snapshot.size();
  uint32_t st = DS_OK;
  // Refused when no ticket is set, when the ticket differs, when the piece starts past the bytes
  // held, or when it ends before them. With 100 bytes held: offset 60 size 40 is accepted and adds
  // nothing, offset 60 size 60 adds the piece's bytes 40..59, offset 120 is refused as a gap, and
  // offset 0 size 50 is refused.
  if (v.ticket == 0 || ticket != v.ticket || off > have || off + size < have) {
    st = DS_ERR_INVAL;
  } else if (off + size > have) {
    // After the end piece, only repeats that bring no new bytes still get DS_OK.
    if (v.snapshot_eof) {
      st = DS_ERR_INVAL;
    } else {
      const auto *p = static_cast<const uint8_t *>(data);
      v.snapshot.insert(v.snapshot.end(), p + (have - off), p + size);
    }
  }
  v.chunks.push_back({ticket, off, size, eod, st});
  // An end flag on an accepted piece completes the recovery once. A repeated end piece does not
  // run it again.
  if (st == DS_OK && eod && !v.snapshot_eof) {
    v.snapshot_eof = true;
    complete_recovery(m, vdisk_id);
  }
  return st;
}

// REPLICATE. False when the request should wait for changes (*wait_ms).
bool handle_replicate(fake_ds_model &m, fake_ds_vdisk &v, const uint8_t *req, bool may_wait, uint32_t *wait_ms,
                      std::vector<uint8_t> &b, uint32_t *status) {
  uint32_t limit = get<uint32_t>(req, DS_REPLICATE_OFF_LIMIT);
  uint64_t cookie = get<uint64_t>(req, DS_REPLICATE_OFF_COOKIE);
  // The limit must leave room for the header and at least one change, even when the queue is
  // empty.
  if (limit < DS_REPLICATE_REPLY_HDR + DS_REPLICATED_CHANGE_SIZE) {
    *status = DS_ERR_INVAL;
    return true;
  }
  // A cookie is current only when it is nonzero and carries this mount's epoch under
  // DS_COOKIE_EPOCH_MASK.
  bool current = cookie != 0 && ds_cookie_epoch(cookie) == (v.epoch & DS_COOKIE_EPOCH_MASK);
  // An acknowledging current cookie drops every queued change up to its position. Changes sent
  // without an acknowledgement stay queued and are sent again.
  if (current && (cookie & DS_COOKIE_ACK)) {
    uint32_t upto = ds_cookie_pos(cookie);
    while (!v.queue.empty() && v.queue.front().first <= upto) v.queue.pop_front();
  }
  // While a ticket is pending and the caller's current cookie does not carry the recovery bit, the
  // reply goes out at once, even when empty, so the caller learns of the ticket.
  bool unaware = v.ticket != 0 && !(current && (cookie & DS_COOKIE_RECOVERY));
  if (v.queue.empty() && may_wait && !unaware) {
    *wait_ms = std::min(get<uint32_t>(req, DS_REPLICATE_OFF_WAIT), m.max_wait_ms);
    if (*wait_ms > 0) return false;
  }
  // Sends as many queued changes as fit in `limit`. For example, a limit of header plus 3.5 change
  // sizes sends at most 3.
  size_t n = std::min<size_t>(v.queue.size(), (limit - DS_REPLICATE_REPLY_HDR) / DS_REPLICATED_CHANGE_SIZE);
  b.resize(DS_REPLICATE_REPLY_HDR + n * DS_REPLICATED_CHANGE_SIZE, 0);
  uint32_t last = 0;
  for (size_t i = 0; i < n; i++) {
    ds_replicated_change_encode(&v.queue[i].second,
                                b.data() + DS_REPLICATE_REPLY_OFF_CHANGES + i * DS_REPLICATED_CHANGE_SIZE);
    last = v.queue[i].first;
  }
  // With nothing sent, the position is 0 and the acknowledge flag is off, so the caller's next
  // echo acknowledges nothing. The recovery flag follows whether a ticket is set.
  put<uint64_t>(b, DS_REPLICATE_REPLY_OFF_COOKIE, ds_cookie_make(last, v.epoch, n > 0, v.ticket != 0));
  put<uint32_t>(b, DS_REPLICATE_REPLY_OFF_TICKET, v.ticket);
  put<uint32_t>(b, DS_REPLICATE_REPLY_OFF_COUNT, uint32_t(n));
  return true;
}

void apply_set_attrs(fake_ds_file &f, const ds_wire_set_attrs &s) {
  ds_wire_time now = now_time();
  // Only the permission bits 07777 of the mode are kept.
  if (s.mask & DS_SET_MODE) f.mode = s.mode & 07777;
  if (s.mask & DS_SET_NLINK) f.nlink = s.nlink;
  if (s.mask & DS_SET_UID) f.uid = s.uid;
  if (s.mask & DS_SET_GID) f.gid = s.gid;
  // A size change stamps mtime with now. It can lower `used` to the rounded new size but never
  // raises it: for example, used 8192 with new size 100 gives 4096.
  if (s.mask & DS_SET_SIZE) {
    f.size = s.size;
    f.used = std::min(f.used, round_up(s.size));
    f.mtime = now;
  }
  if (s.mask & DS_SET_ATIME) f.atime = s.atime;
  if (s.mask & DS_SET_ATIME_NOW) f.atime = now;
  // These come after the size step, so an explicit mtime overrides the stamp made by a size
  // change, and MTIME_NOW overrides both.
  if (s.mask & DS_SET_MTIME) f.mtime = s.mtime;
  if (s.mask & DS_SET_MTIME_NOW) f.mtime = now;
  // Every call, even one that changes nothing, stamps ctime with now.
  f.ctime = now;
}

uint32_t handle_xattr(uint32_t type, fake_ds_file &f, const uint8_t *req, uint32_t len, std::vector<uint8_t> &b) {
  const char *name;
  switch (type) {
    case DS_GETXATTR: {
      if (ds_req_xattr_name(req, len, DS_GETXATTR_OFF_NAME, &name) < 0) return DS_ERR_INVAL;
      auto it = f.xattrs.find(name);
      if (it == f.xattrs.end()) return DS_ERR_SERVER_FAULT;  // ENODATA, as the data server maps it
      uint32_t limit = get<uint32_t>(req, DS_GETXATTR_OFF_LIMIT);
      // The sum is taken in 64 bits so a large value cannot wrap. When it exceeds the limit, the
      // reply is the header with the needed length and DS_ERR_RANGE: for example, a 10-byte value
      // against a limit of header plus 5.
      if (DS_GETXATTR_REPLY_HDR + uint64_t(it->second.size()) > limit) {
        b.resize(DS_GETXATTR_REPLY_HDR, 0);
        put<uint32_t>(b, DS_GETXATTR_REPLY_OFF_LEN, uint32_t(it->second.size()));
        return DS_ERR_RANGE;
      }
      b.resize(DS_GETXATTR_REPLY_HDR, 0);
      put<uint32_t>(b, DS_GETXATTR_REPLY_OFF_LEN, uint32_t(it->second.size()));
      b.insert(b.end(), it->second.begin(), it->second.end());
      return DS_OK;
    }
    case DS_LISTXATTRS: {
      uint32_t limit = get<uint32_t>(req, DS_LISTXATTRS_OFF_LIMIT);
      if (limit < DS_LISTXATTRS_REPLY_HDR) return DS_ERR_INVAL;
      // Names are appended after the reply's current bytes, each with its terminating NUL. For
      // example, "a" and "bc" add 5 bytes.
      for (const auto &[n, v] : f.xattrs) b.insert(b.end(), n.c_str(), n.c_str() + n.size() + 1);
      // When the list exceeds the limit, the reply is cut back to the plain header.
      if (b.size() > limit) {
        b.resize(DS_REPLY_HDR_SIZE);
        return DS_ERR_2BIG;
      }
      return DS_OK;
    }
    case DS_REMOVEXATTR:
      if (ds_req_xattr_name(req, len, DS_REMOVEXATTR_OFF_NAME, &name) < 0) return DS_ERR_INVAL;
      // Removing a missing name gives DS_ERR_SERVER_FAULT, the same mapping as a missing name on
      // GET. Unlike a set, a remove leaves ctime alone.
      return f.xattrs.erase(name) ? DS_OK : DS_ERR_SERVER_FAULT;
    default: {  // DS_SETXATTR
      uint16_t flags;
      const void *value;
      uint32_t vlen;
      // Flags above DS_XATTR_REPLACE are refused. Flag 0 creates or overwrites, CREATE fails on an
      // existing name, and REPLACE fails on a missing one.
      if (ds_req_setxattr(req, len, &flags, &name, &value, &vlen) < 0 || flags > DS_XATTR_REPLACE)
        return DS_ERR_INVAL;
      bool exists = f.xattrs.count(name);
      if (flags == DS_XATTR_CREATE && exists) return DS_ERR_EXIST;
      if (flags == DS_XATTR_REPLACE && !exists) return DS_ERR_SERVER_FAULT;
      f.xattrs[name].assign(static_cast<const char *>(value), vlen);
      f.ctime = now_time();
      return DS_OK;
    }
  }
}

// A request on one data file of a mounted vDisk.
uint32_t handle_file(fake_ds_model &m, uint32_t type, const uint8_t *req, uint32_t len, std::vector<uint8_t> &b) {
  // The file id at DS_OFF_FILE is the map key. The inode number stored in the file is separate and
  // comes from the CREATE request.
  fake_ds_vdisk *v = mounted_vdisk(m, get<uint64_t>(req, DS_OFF_VDISK));
  if (!v) return DS_ERR_NOT_MOUNTED;
  uint64_t id = get<uint64_t>(req, DS_OFF_FILE);
  auto it = v->files.find(id);
  // CREATE is idempotent. For an existing file, the reply says not created and returns its current
  // attributes, and the request's attributes are ignored.
  if (type == DS_CREATE) {
    ds_wire_set_attrs s;
    ds_wire_set_attrs_decode(req + DS_CREATE_OFF_ATTRS, &s);
    b.resize(DS_CREATE_REPLY_SIZE, 0);
    put<uint32_t>(b, DS_CREATE_REPLY_OFF_CREATED, it == v->files.end());
    if (it == v->files.end()) {
      fake_ds_file f;
      f.ino = get<uint64_t>(req, DS_CREATE_OFF_INO);
      memcpy(f.ref_tail, req + DS_CREATE_OFF_REF_TAIL, sizeof f.ref_tail);
      f.atime = f.mtime = f.ctime = now_time();
      apply_set_attrs(f, s);
      // Overrides what apply_set_attrs() left. For example, size 5000 gives used 8192.
      f.used = round_up(f.size);
      it = v->files.emplace(id, f).first;
    }
    ds_wire_attrs a = it->second.attrs();
    ds_wire_attrs_encode(&a, b.data() + DS_CREATE_REPLY_OFF_ATTRS);
    return DS_OK;
  }
  // Failing types get their failure layout sized here. Types without one answer with the bare
  // header.
  if (it == v->files.end()) {
    if (type == DS_READ) b.resize(DS_READ_FAIL_SIZE, 0);
    if (type == DS_WRITE || type == DS_COMMIT || type == DS_SETATTR) b.resize(DS_WCC_FAIL_SIZE, 0);
    return DS_ERR_NOENT;
  }
  fake_ds_file &f = it->second;
  switch (type) {
    case DS_REMOVE:
      // Removing queues no replication change.
      v->files.erase(it);
      return DS_OK;
    case DS_GETATTR: {
      b.resize(DS_GETATTR_REPLY_SIZE, 0);
      ds_wire_attrs a = f.attrs();
      ds_wire_attrs_encode(&a, b.data() + DS_GETATTR_REPLY_OFF_ATTRS);
      return DS_OK;
    }
    case DS_SETATTR: {
      ds_wire_set_attrs s;
      ds_wire_set_attrs_decode(req + DS_SETATTR_OFF_ATTRS, &s);
      b.resize(DS_SETATTR_REPLY_SIZE, 0);
      static const uint8_t kNoGuard[DS_SETATTR_GUARD_SIZE] = {};
      if (s.mask == 0) return DS_ERR_INVAL;
      // Only an all-zero guard is served. Any other guard is answered DS_ERR_SERVER_FAULT and the
      // file is left untouched.
      if (memcmp(req + DS_SETATTR_OFF_GUARD, kNoGuard, sizeof kNoGuard) != 0) return DS_ERR_SERVER_FAULT;
      ds_wcc_data wcc{};
      // The pre values are taken before apply_set_attrs() so the reply shows both sides of the
      // change.
      wcc.pre = {1, 0, f.size, f.mtime, f.ctime};
      apply_set_attrs(f, s);
      wcc.post = {1, 0, f.size, f.used, f.atime, f.mtime, f.ctime};
      ds_wcc_data_encode(&wcc, b.data() + DS_WCC_REPLY_OFF_WCC);
      return DS_OK;
    }
    case DS_READ: {
      uint64_t off = get<uint64_t>(req, DS_READ_OFF_OFFSET);
      uint32_t want = get<uint32_t>(req, DS_READ_OFF_LENGTH);
      // Returns only bytes inside the file's size and sets EOF when fewer than asked were
      // returned. For example, size 100, offset 90 and want 20 gives 10 bytes with EOF; an offset
      // at or past the size gives 0 bytes.
      uint32_t n = off >= f.size ? 0 : uint32_t(std::min<uint64_t>(want, f.size - off));
      b.resize(DS_READ_REPLY_HDR + size_t(n), 0);
      put<uint16_t>(b, DS_READ_REPLY_OFF_FLAGS, n < want ? DS_READ_FLAG_EOF : 0);
      put<uint32_t>(b, DS_READ_REPLY_OFF_COUNT, n);
      for (uint32_t i = 0; i < n; i++) b[DS_READ_REPLY_HDR + i] = fake_ds_pattern(off + i);
      return DS_OK;
    }
    case DS_WRITE: {
      const void *data;
      uint32_t n;
      if (ds_req_bulk(req, len, &data, &n) < 0) {
        b.resize(DS_WCC_FAIL_SIZE, 0);
        return DS_ERR_INVAL;
      }
      // No data is kept. Size and used only grow to cover the written end, and the reply reports
      // the whole bulk as written along with the vDisk's mount epoch.
      uint64_t end = get<uint64_t>(req, DS_WRITE_OFF_OFFSET) + n;
      f.size = std::max(f.size, end);
      f.used = std::max(f.used, round_up(end));
      f.mtime = f.ctime = now_time();
      b.resize(DS_WRITE_REPLY_SIZE, 0);
      put<uint32_t>(b, DS_WRITE_REPLY_OFF_WRITTEN, n);
      put<uint64_t>(b, DS_WRITE_REPLY_OFF_EPOCH, v->epoch);
      return DS_OK;
    }
    // Nothing is flushed. The reply carries only the current mount epoch.
    case DS_COMMIT:
      b.resize(DS_COMMIT_REPLY_SIZE, 0);
      put<uint64_t>(b, DS_COMMIT_REPLY_OFF_EPOCH, v->epoch);
      return DS_OK;
    case DS_MODRANGE:
      // Only the allocate operation is served. It grows `used` to cover offset plus length rounded
      // up, for example offset 0 and length 1 gives at least 4096, and leaves the size alone.
      if (get<uint32_t>(req, DS_MODRANGE_OFF_OP) != DS_MODRANGE_ALLOCATE) return DS_ERR_INVAL;
      f.used = std::max(f.used, round_up(get<uint64_t>(req, DS_MODRANGE_OFF_OFFSET) +
                                         get<uint64_t>(req, DS_MODRANGE_OFF_LENGTH)));
      return DS_OK;
    default:
      // Only the four xattr types reach here, since demux() admits nothing outside kTypes.
      return handle_xattr(type, f, req, len, b);
  }
}

// What the model answers. False: a REPLICATE that waits (*wait_ms).
bool handle(fake_ds *ds, const uint8_t *req, uint32_t len, bool may_wait, uint32_t *wait_ms,
            std::vector<uint8_t> &b, uint32_t *status) {
  fake_ds_model &m = ds->model;
  uint32_t type = get<uint32_t>(req, QOV_RPC_OFF_TYPE);
  *status = check_client(m, req);
  if (*status) return true;
  switch (type) {
    case DS_NOOP:
      return true;
    case DS_MOUNT:
    case DS_UNMOUNT: {
      uint32_t n;
      const uint8_t *ids;
      if (ds_req_mount_ids(req, len, &n, &ids) < 0 || n == 0) {
        *status = DS_ERR_INVAL;
        return true;
      }
      // One counter for the whole process, shared by every fake_ds instance. Numbering starts at
      // 1.
      static std::atomic<uint64_t> seq{0};
      fake_ds_mount_call call{type, {}, ++seq};
      for (uint32_t i = 0; i < n; i++) {
        uint64_t id = get<uint64_t>(ids, 8 * i);
        call.ids.push_back(id);
        if (type == DS_MOUNT)
          m.mount(id);
        else
          m.unmount(id);
      }
      m.mount_calls.push_back(std::move(call));
      return true;
    }
    case DS_TEST:
      // The CRC covers DS_TEST_CRC_SPAN bytes from the op field. A mismatch or an unknown op gives
      // DS_ERR_INVAL.
      if (qov_crc32(0, req + DS_TEST_OFF_OP, DS_TEST_CRC_SPAN) != get<uint32_t>(req, DS_TEST_OFF_CRC)) {
        *status = DS_ERR_INVAL;
      } else if (get<uint32_t>(req, DS_TEST_OFF_OP) == DS_TEST_DISABLE_REPLICATION) {
        // Only vDisks already in the model are flagged. A vDisk created later is not.
        for (auto &[id, v] : m.vdisks) v.replication_disabled = true;
      } else if (get<uint32_t>(req, DS_TEST_OFF_OP) == DS_TEST_CRASH) {
        m.crashed = true;
        if (ds->cfg.exit_on_crash) qov_fatal_exit(1, "Simulating crash");
      } else {
        *status = DS_ERR_INVAL;
      }
      return true;
    case DS_VDISK_USAGE_CTL:
    case DS_REPLICATE:
    case DS_REPL_RECOVERY: {
      // All three types read the vDisk id at the same offset.
      uint64_t id = get<uint64_t>(req, DS_USAGE_OFF_VDISK);
      fake_ds_vdisk *v = mounted_vdisk(m, id);
      if (!v) {
        *status = DS_ERR_NOT_MOUNTED;
        return true;
      }
      if (type == DS_REPLICATE) return handle_replicate(m, *v, req, may_wait, wait_ms, b, status);
      if (type == DS_REPL_RECOVERY) {
        *status = handle_recovery(m, id, req, len);
        return true;
      }
      // A request without the set flag only reads usage. The no-limits flag stays until limits are
      // first set or after "forget-limits" clears them.
      if (get<uint32_t>(req, DS_USAGE_OFF_FLAGS) & DS_USAGE_SET_LIMITS) {
        v->limits = {get<uint64_t>(req, DS_USAGE_OFF_SOFT), get<uint64_t>(req, DS_USAGE_OFF_HARD)};
        v->has_limits = true;
        v->limit_sets++;
      }
      b.resize(DS_USAGE_REPLY_SIZE, 0);
      ds_vdisk_usage_encode(&v->usage, b.data() + DS_USAGE_REPLY_OFF_USAGE);
      put<uint32_t>(b, DS_USAGE_REPLY_OFF_FLAGS, v->has_limits ? 0 : DS_USAGE_NO_LIMITS);
      return true;
    }
    default:
      *status = handle_file(m, type, req, len, b);
      return true;
  }
}

// The step's changes to the model's reply.
void bend_reply(uint32_t type, const fake_ds_step &s, std::vector<uint8_t> &b, uint32_t status) {
  // A step's count replaces the counted field only on success. Growing pads with zeros and
  // shrinking cuts payload. For WRITE only the written field changes, and other types ignore the
  // count.
  if (s.count >= 0 && status == DS_OK) {
    uint32_t n = uint32_t(s.count);
    switch (type) {
      case DS_READ:
        b.resize(DS_READ_REPLY_HDR + size_t(n), 0);
        put<uint32_t>(b, DS_READ_REPLY_OFF_COUNT, n);
        break;
      case DS_WRITE: put<uint32_t>(b, DS_WRITE_REPLY_OFF_WRITTEN, n); break;
      case DS_GETXATTR:
        b.resize(DS_GETXATTR_REPLY_HDR + size_t(n), 0);
        put<uint32_t>(b, DS_GETXATTR_REPLY_OFF_LEN, n);
        break;
      case DS_REPLICATE:
        b.resize(DS_REPLICATE_REPLY_HDR + size_t(n) * DS_REPLICATED_CHANGE_SIZE, 0);
        put<uint32_t>(b, DS_REPLICATE_REPLY_OFF_COUNT, n);
        break;
    }
  }
  // The size never goes below the RPC header, so respond() always has a header to skip. For
  // example, reply_size 0 gives QOV_RPC_HDR_SIZE.
  if (s.reply_size >= 0) b.resize(std::max<size_t>(size_t(s.reply_size), QOV_RPC_HDR_SIZE), 0);
  b.insert(b.end(), s.trailer.begin(), s.trailer.end());
}

void respond(qov_rpc_msg *req, const std::vector<uint8_t> &b, uint32_t status) {
  // Only the bytes after the RPC header are copied from `b`.
  qov_rpc_msg *r = qov_alloc_response(req, uint32_t(b.size()));
  if (r) {
    auto *out = static_cast<uint8_t *>(r->buf);
    memcpy(out + QOV_RPC_HDR_SIZE, b.data() + QOV_RPC_HDR_SIZE, b.size() - QOV_RPC_HDR_SIZE);
    // A reply cut below DS_REPLY_HDR_SIZE carries no status.
    if (b.size() >= DS_REPLY_HDR_SIZE) memcpy(out + DS_OFF_STATUS, &status, sizeof status);
    qov_rpc_respond(r);
  }
  // The request is freed even when no response could be allocated, in which case nothing is sent.
  qov_free_msg(req);
}

void forget(fake_ds *ds, pending *pd) {
  // The timer is cancelled before the record leaves `held` and is deleted. `req` is not freed
  // here: the caller still owns it.
  del_timer_sync(&pd->timer);
  ds->held.remove(pd);
  delete pd;
}

void wait_timer(void *arg);

// Answers `req` now, or parks a REPLICATE that waits. Loop only; takes the
// model's lock. `pd` is the pending record the request came from, if any.
void answer(fake_ds *ds, qov_rpc_msg *req, fake_ds_step step, bool may_wait, pending *pd) {
  const auto *bytes = static_cast<const uint8_t *>(req->buf);
  uint32_t type = get<uint32_t>(bytes, QOV_RPC_OFF_TYPE);
  std::vector<uint8_t> b(DS_REPLY_HDR_SIZE, 0);
  uint32_t status = 0, wait_ms = 0;
  bool done = true;
  {
    std::lock_guard<std::mutex> l(ds->mu);
    // A scripted status skips the model entirely: no client check and no state change, only the
    // type's bypass layout.
    if (step.status >= 0) {
      status = uint32_t(step.status);
      b = bypass_reply(type, status, step.needed);
    } else {
      done = handle(ds, bytes, req->size, may_wait, &wait_ms, b, &status);
    }
  }
  if (!done) {
    // A REPLICATE that first comes to wait gets a new record. A delayed record becomes a waiting
    // one with a fresh timer.
    if (!pd) {
      pd = new pending{ds, req, step, PENDING_WAITING};
      ds->held.push_back(pd);
    } else if (pd->kind == PENDING_WAITING) {
      // A record that is already waiting keeps its first deadline, so re-checks from wake_timer()
      // never extend it.
      return;  // its deadline stands
    }
    pd->kind = PENDING_WAITING;
    init_timer(&pd->timer, ds->p, wait_timer, pd);
    mod_timer(&pd->timer, wait_ms);
    return;
  }
  // The record is released before replying. The step's edits are applied to both model and bypass
  // replies.
  if (pd) forget(ds, pd);
  bend_reply(type, step, b, status);
  respond(req, b, status);
}

// The delay is over and the request is handled now. A REPLICATE may still go on to wait.
void delay_timer(void *arg) {
  auto *pd = static_cast<pending *>(arg);
  answer(pd->ds, pd->req, pd->step, true, pd);
}

// A waiting REPLICATE's time is up: it is answered with what there is.
void wait_timer(void *arg) {
  auto *pd = static_cast<pending *>(arg);
  // With waiting not allowed, handle_replicate() answers with whatever the queue holds, possibly
  // nothing.
  answer(pd->ds, pd->req, pd->step, false, pd);
}

// Changes may have come: every waiting REPLICATE looks again.
void wake_timer(void *arg) {
  auto *ds = static_cast<fake_ds *>(arg);
  // The waiting records are copied first because answer() removes answered ones from `held`
  // through forget().
  std::vector<pending *> waiting;
  for (pending *pd : ds->held)
    if (pd->kind == PENDING_WAITING) waiting.push_back(pd);
  // Those whose queue is still empty return at once and keep their deadline.
  for (pending *pd : waiting) answer(ds, pd->req, pd->step, true, pd);
}

// The next scripted step for `type`, or the model's default. Under mu.
fake_ds_step next_step_locked(fake_ds *ds, uint32_t type) {
  // Without a script for the type, this returns a default step.
  auto it = ds->script.find(type);
  if (it == ds->script.end() || it->second.empty()) return {};
  fake_ds_step s = it->second.front();
  // A step with times 1 is used and removed, and one above 1 counts down. A step with times 0 is
  // never consumed and applies to every later request of the type. For example, times 2 answers
  // two requests and is then gone.
  if (s.times == 1) {
    it->second.pop_front();
  } else if (s.times > 1) {
    it->second.front().times--;
  }
  return s;
}

int demux(qov_rpc_ep *ep, qov_rpc_msg *req) {
  auto *ds = static_cast<fake_ds *>(qov_rpc_ep_get_priv(ep));
  const auto *bytes = static_cast<const uint8_t *>(req->buf);
  // Requests shorter than the common header, of an unknown type, shorter than their type's
  // minimum, or from an older cluster version get QOV_RPC_EPROTO.
  if (req->size < DS_REQ_HDR_SIZE) return QOV_RPC_EPROTO;
  uint32_t type = get<uint32_t>(bytes, QOV_RPC_OFF_TYPE);
  const type_info *t = find_type(type);
  if (!t || req->size < t->min_len || get<uint32_t>(bytes, DS_OFF_CLUSTER_VERSION) < DS_CLUSTER_VERSION)
    return QOV_RPC_EPROTO;
  fake_ds_step step;
  {
    std::lock_guard<std::mutex> l(ds->mu);
    // Recording and counting happen before the step acts, so dropped, silent and delayed requests
    // are counted too.
    if (ds->cfg.record) ds->model.requests.push_back({type, {bytes, bytes + req->size}});
    ds->model.counts[type]++;
    step = next_step_locked(ds, type);
  }
  if (step.drop) {
    // Drop resets the connection and frees the request without any reply.
    qov_rpc_reset(ep);
    qov_free_msg(req);
  } else if (step.silent || step.delay_ms) {
    auto *pd = new pending{ds, req, step, step.silent ? PENDING_SILENT : PENDING_DELAYED};
    init_timer(&pd->timer, ds->p, delay_timer, pd);
    ds->held.push_back(pd);
    // A silent request's timer is never armed, so it stays held until fake_ds_destroy().
    if (!step.silent) mod_timer(&pd->timer, step.delay_ms);
  } else {
    answer(ds, req, step, true, nullptr);
  }
  return 0;
}

void reset_incoming(qov_rpc_ep *ep, void *arg) {
  // Only endpoints flagged as incoming are reset. The counter behind `arg` counts them.
  if (qov_rpc_get_flags(ep) & QOV_RPC_EPF_INCOMING) {
    qov_rpc_reset(ep);
    (*static_cast<int *>(arg))++;
  }
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------

int fake_ds_create(qov_process *p, const fake_ds_config &cfg, fake_ds **out) {
  auto *ds = new fake_ds;
  ds->p = p;
  ds->cfg = cfg;
  ds->model.check_epochs = cfg.check_epochs;
  ds->model.max_wait_ms = cfg.max_wait_ms;
  ds->ops.demux_request = demux;
  // The wake timer is initialised before anything can fail, because fake_ds_destroy() cancels it
  // unconditionally on the error path.
  init_timer(&ds->wake, p, wake_timer, ds);
  int rc = qov_rpc_init(&ds->rpc, p, QOV_RPC_KIND_SERVER);
  if (rc < 0) goto out;
  ds->rpc_up = true;
  qov_rpc_set_local_id(&ds->rpc, cfg.host_id);
  qov_rpc_set_cluster_id(&ds->rpc, tuvo_family_cluster_id);
  rc = qov_auth_create_domain(&ds->auth);
  if (rc == 0) rc = qov_auth_init_domain(ds->auth, TUVO_FAMILY_AUTH_WORD);
  if (rc < 0) goto out;
  qov_rpc_set_auth_domain(&ds->rpc, ds->auth);
  ds->lep = qov_rpc_create(&ds->rpc, &ds->params, &ds->ops);
  if (!ds->lep) {
    rc = -ENOMEM;
    goto out;
  }
  qov_rpc_ep_set_priv(ds->lep, ds);
  rc = qov_rpc_listen_ext(ds->lep, &cfg.listen, 0);
  if (rc == 0) rc = qov_rpc_get_local_addr(ds->lep, &ds->addr);
  if (rc < 0) goto out;
  *out = ds;
  return 0;
// Every failure after allocation goes through fake_ds_destroy(), which copes with partial setup
// through `rpc_up` and a null `auth`. `*out` is left unchanged.
out:
  fake_ds_destroy(ds);
  return rc;
}

void fake_ds_destroy(fake_ds *ds) {
  if (!ds) return;
  // The wake timer is cancelled before the held records go. Each held request is freed without a
  // reply.
  del_timer_sync(&ds->wake);
  while (!ds->held.empty()) {
    pending *pd = ds->held.front();
    qov_free_msg(pd->req);
    forget(ds, pd);
  }
  if (ds->rpc_up) qov_rpc_fini(&ds->rpc);
  if (ds->auth) qov_auth_destroy_domain(ds->auth);
  delete ds;
}

tuvo_rpc_addr fake_ds_addr(const fake_ds *ds) {
  // The IP is converted with ntohl while the port is copied as stored.
  return {ds->cfg.host_id, ntohl(ds->addr.ip), ds->addr.port, {}};
}

uint64_t fake_ds_host_id(const fake_ds *ds) { return ds->cfg.host_id; }

// `fn` runs under `mu`, so it must not call other fake_ds functions that take the same lock, since
// std::mutex is not recursive. The wake timer is armed afterwards even when `fn` changed nothing.
void fake_ds_with(fake_ds *ds, const std::function<void(fake_ds_model &)> &fn) {
  {
    std::lock_guard<std::mutex> l(ds->mu);
    fn(ds->model);
  }
  mod_timer(&ds->wake, 0);
}

// The step is appended behind those already scripted for the type, so steps take effect in the
// order they were pushed.
void fake_ds_push(fake_ds *ds, uint32_t type, const fake_ds_step &step) {
  std::lock_guard<std::mutex> l(ds->mu);
  ds->script[type].push_back(step);
}

void fake_ds_clear(fake_ds *ds, uint32_t type) {
  std::lock_guard<std::mutex> l(ds->mu);
  // Type 0 removes the scripts of every type.
  if (type == 0)
    ds->script.clear();
  else
    ds->script.erase(type);
}

int fake_ds_drop_connections(fake_ds *ds) {
  int n = 0;
  qov_rpc_for_each_ep(&ds->rpc, reset_incoming, &n);
  return n;
}

// Accepts a table name or a decimal number found in the table. Anything else gives 0, for example
// "12x", an empty name or an unlisted number.
uint32_t fake_ds_type_of(const std::string &name) {
  for (const auto &t : kTypes)
    if (name == t.name) return t.type;
  char *end = nullptr;
  unsigned long v = strtoul(name.c_str(), &end, 10);
  return !name.empty() && *end == 0 && find_type(uint32_t(v)) ? uint32_t(v) : 0;
}

const char *fake_ds_type_name(uint32_t type) {
  const type_info *t = find_type(type);
  return t ? t->name : "?";
}

// ---- Controls ------------------------------------------------------------------------------

namespace {

// Rejects an empty word, trailing characters, overflow (errno) and a leading '-', which strtoull
// would otherwise wrap. vDisk ids are parsed with base 16.
bool parse_num(const std::string &t, uint64_t *v, int base = 10) {
  if (t.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(t.c_str(), &end, base);
  if (errno || *end || t[0] == '-') return false;
  *v = n;
  return true;
}

// The part after the dot is read as a whole number of nanoseconds, not as a decimal fraction. So
// "12.5" is 12 s and 5 ns, and "12.500000000" is 12 s and 500000000 ns. "12." is refused.
bool parse_time(const std::string &t, ds_wire_time *out) {
  size_t dot = t.find('.');
  uint64_t s = 0, ns = 0;
  if (!parse_num(t.substr(0, dot), &s)) return false;
  if (dot != std::string::npos && (!parse_num(t.substr(dot + 1), &ns) || ns >= 1000000000)) return false;
  *out = {s, uint32_t(ns), 0};
  return true;
}

// "key=value" words of a change; false for one it does not know.
bool parse_change(const std::vector<std::string> &words, size_t from, ds_replicated_change *c) {
  for (size_t i = from; i < words.size(); i++) {
    size_t eq = words[i].find('=');
    if (eq == std::string::npos) return false;
    std::string k = words[i].substr(0, eq), v = words[i].substr(eq + 1);
    uint64_t n = 0;
    bool ok = true;
    if (k == "tail") {
      // The tail must be an even number of hex digits that fits in ref_tail. A shorter tail fills
      // only the leading bytes, and the tail sets no mask bit.
      ok = v.size() <= 2 * sizeof c->ref_tail && v.size() % 2 == 0 && tuvo_hex_to_bin(v.c_str(), c->ref_tail, v.size() / 2) == 0;
    } else if (k == "mtime" || k == "ctime") {
      ok = parse_time(v, k == "mtime" ? &c->mtime : &c->ctime);
      // The mask bit is set even when the time failed to parse, but the function then returns
      // false.
      c->mask |= k == "mtime" ? DS_CHG_MTIME : DS_CHG_CTIME;
    } else if (parse_num(v, &n)) {
      // For example, "mode=420 size=4096" sets mode and size and their mask bits. Numbers are
      // decimal, and mode, uid and gid keep only the low 32 bits.
      if (k == "mode") c->mode = uint32_t(n), c->mask |= DS_CHG_MODE;
      else if (k == "uid") c->uid = uint32_t(n), c->mask |= DS_CHG_UID;
      else if (k == "gid") c->gid = uint32_t(n), c->mask |= DS_CHG_GID;
      else if (k == "size") c->size = n, c->mask |= DS_CHG_SIZE;
      else if (k == "used") c->used = n, c->mask |= DS_CHG_USED;
      else ok = false;
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

std::string hex16(uint64_t v) {
  char b[17];
  // Zero-padded to 16 hex digits.
  snprintf(b, sizeof b, "%016lx", (unsigned long)v);
  return b;
}

}  // namespace

std::string fake_ds_control(fake_ds *ds, const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "error empty command";
  const std::string &cmd = w[0];
  uint64_t a = 0, b = 0;
  auto arg = [&](size_t i, uint64_t *v, int base = 10) { return i < w.size() && parse_num(w[i], v, base); };
  // The count defaults to 1 when absent. UINT32_MAX marks a malformed count, so that exact value
  // cannot itself be given.
  auto count = [&](size_t i) -> uint32_t {
    uint64_t n = 1;
    if (i < w.size() && !parse_num(w[i], &n)) return UINT32_MAX;
    return uint32_t(n);
  };
  uint32_t type = w.size() > 1 ? fake_ds_type_of(w[1]) : 0;
  fake_ds_step step;
  // The scripting forms are "status TYPE VALUE [N]", "delay TYPE MS [N]", "silent TYPE [N]" and
  // "drop-next TYPE [N]". N 0 gives a step that is never consumed.
  if (cmd == "status" || cmd == "delay" || cmd == "silent" || cmd == "drop-next") {
    bool valued = cmd == "status" || cmd == "delay";
    uint32_t n = count(valued ? 3 : 2);
    if (!type || n == UINT32_MAX || (valued && !arg(2, &a))) return "error malformed command";
    step.times = n;
    if (cmd == "status") step.status = int64_t(a);
    if (cmd == "delay") step.delay_ms = uint32_t(a);
    step.silent = cmd == "silent";
    step.drop = cmd == "drop-next";
    fake_ds_push(ds, type, step);
    return "ok";
  }
  if (cmd == "clear") {
    // Without a type word, every script is cleared.
    if (w.size() > 1 && !type) return "error unknown type";
    fake_ds_clear(ds, type);
    return "ok";
  }
  if (cmd == "drop") return "ok " + std::to_string(fake_ds_drop_connections(ds));
  if (cmd == "dump") return "ok " + fake_ds_dump(ds);
  std::string res = "ok";
  // The model commands run inside fake_ds_with(), so waiting REPLICATEs are woken even when the
  // command fails.
  fake_ds_with(ds, [&](fake_ds_model &m) {
    // Every hex id is checked before any is applied. Unlike DS_MOUNT requests, these are not
    // recorded in mount_calls and do not touch client epochs.
    if ((cmd == "mount" || cmd == "unmount") && w.size() > 1) {
      std::vector<uint64_t> ids;
      for (size_t i = 1; i < w.size() && res == "ok"; i++)
        if (arg(i, &a, 16)) ids.push_back(a);
        else res = "error bad vDisk id";
      if (res != "ok") return;
      for (uint64_t id : ids) cmd == "mount" ? m.mount(id) : m.unmount(id);
    } else if (cmd == "usage" && (w.size() == 5 || w.size() == 7)) {
      uint64_t blocks, bfree, bavail, bs = kBlock, fs = kBlock;
      if (!arg(1, &a, 16) || !arg(2, &blocks) || !arg(3, &bfree) || !arg(4, &bavail) ||
          (w.size() == 7 && !(arg(5, &bs) && arg(6, &fs)))) {
        res = "error malformed command";
        return;
      }
      ds_vdisk_usage &u = m.vdisk(a).usage;
      u.blocks = blocks;
      u.bfree = bfree;
      u.bavail = bavail;
      u.bsize = uint32_t(bs);
      u.frsize = uint32_t(fs);
    } else if (cmd == "forget-limits" && arg(1, &a, 16)) {
      m.vdisk(a).has_limits = false;
    } else if (cmd == "ticket" && arg(1, &a, 16) && arg(2, &b) && (w.size() == 3 || (w.size() == 4 && w[3] == "hold"))) {
      fake_ds_vdisk &v = m.vdisk(a);
      v.ticket = uint32_t(b);
      v.hold_ticket = w.size() == 4;
      v.snapshot.clear();
      v.snapshot_eof = false;
    } else if (cmd == "change" && arg(1, &a, 16) && arg(2, &b)) {
      ds_replicated_change ch{};
      ch.ino = b;
      if (!parse_change(w, 3, &ch)) {
        res = "error malformed change";
        return;
      }
      res = "ok " + std::to_string(m.queue_change(a, ch));
    } else if (cmd == "epochs" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      m.check_epochs = w[1] == "on";
    } else if (cmd == "max-wait" && arg(1, &a) && a <= UINT32_MAX) {
      m.max_wait_ms = uint32_t(a);
    } else {
      res = "error unknown or malformed command";
    }
  });
  return res;
}

// Builds a JSON object under `mu`: host and vDisk ids as hex strings, file ids as decimal, and
// request counts keyed by type name.
std::string fake_ds_dump(fake_ds *ds) {
  std::lock_guard<std::mutex> l(ds->mu);
  const fake_ds_model &m = ds->model;
  std::ostringstream o;
  o << "{\"host_id\":\"" << hex16(ds->cfg.host_id) << "\",\"clients\":" << m.clients.size() << ",\"vdisks\":[";
  bool first = true;
  for (const auto &[id, v] : m.vdisks) {
    o << (first ? "" : ",") << "{\"id\":\"" << hex16(id) << "\",\"mounted\":" << (v.mounted ? "true" : "false")
      << ",\"epoch\":" << v.epoch << ",\"usage\":[" << v.usage.blocks << "," << v.usage.bfree << ","
      << v.usage.bavail << "," << v.usage.bsize << "," << v.usage.frsize << "],\"limits\":";
    if (v.has_limits)
      o << "[" << v.limits.soft << "," << v.limits.hard << "]";
    else
      o << "null";
    o << ",\"limit_sets\":" << v.limit_sets << ",\"queue\":" << v.queue.size() << ",\"ticket\":" << v.ticket
      << ",\"snapshot\":" << v.snapshot.size() << ",\"snapshot_eof\":" << (v.snapshot_eof ? "true" : "false")
      << ",\"recoveries\":" << v.recoveries << ",\"inconsistent\":" << v.inconsistent << ",\"files\":[";
    bool ffirst = true;
    for (const auto &[fid, f] : v.files) {
      o << (ffirst ? "" : ",") << "{\"id\":" << fid << ",\"ino\":" << f.ino << ",\"mode\":" << f.mode
        << ",\"nlink\":" << f.nlink << ",\"size\":" << f.size << ",\"used\":" << f.used << "}";
      ffirst = false;
    }
    o << "]}";
    first = false;
  }
  o << "],\"requests\":{";
  first = true;
  // Only types that passed demux() are counted, so every key is a name from kTypes.
  for (const auto &[t, n] : m.counts) {
    o << (first ? "" : ",") << "\"" << fake_ds_type_name(t) << "\":" << n;
    first = false;
  }
  o << "}}";
  return o.str();
}
