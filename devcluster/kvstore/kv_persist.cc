// Durable state of the stand-in key-value store; see kv_persist.h.
#include "devcluster/kvstore/kv_persist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include "discovery/kvstore_msg_format.h"
#include "qov_io/crc.h"
#include "qov_io/file.h"
#include "qov_io/log.h"

struct kv_checkpoint {
  std::string path;
  uint64_t upto = 0;         // the last closed log it folds in
  uint64_t log_bytes = 0;    // record bytes of the logs it folds in
  uint64_t image_bytes = 0;  // size of the image it wrote
};

namespace {

constexpr char kImageMagic[8] = {'T', 'U', 'V', 'O', 'K', 'V', '0', '2'};
constexpr char kImageMagicV1[8] = {'T', 'U', 'V', 'O', 'K', 'V', '0', '1'};
constexpr char kLogMagic[8] = {'T', 'U', 'V', 'O', 'K', 'V', 'L', '1'};
constexpr size_t kImageHdrSize = 36, kImageHdrSizeV1 = 28;
constexpr size_t kLogHdrSize = 20;
constexpr size_t kRecHdrSize = 8;
constexpr size_t kEntryHdrSize = 29;
constexpr uint64_t kMaxGen = uint64_t(1) << 63;
enum : uint8_t { kRecChanges = 1, kRecCompaction = 2 };

// (resize and copy: g++ 12 at -O3 reports a range insert of a few bytes
// into a short vector as out of bounds.)
template <typename T>
void put(std::vector<uint8_t> &b, T v) {
  size_t at = b.size();
  b.resize(at + sizeof(v));
  memcpy(b.data() + at, &v, sizeof(v));
}

void put_crc(std::vector<uint8_t> &b, size_t from) { put<uint32_t>(b, qov_crc32(0, b.data() + from, b.size() - from)); }

// Reads fields from file bytes [off, end); every read is checked with has().
struct cursor {
  const uint8_t *p;
  size_t off, end;
  bool has(uint64_t n) const { return n <= end - off; }
  uint8_t u8() { return p[off++]; }
  uint32_t u32() {
    off += 4;
    return kvstore_ld32(p + off - 4);
  }
  uint64_t u64() {
    off += 8;
    return kvstore_ld64(p + off - 8);
  }
  std::string bytes(uint32_t n) {
    off += n;
    return std::string(reinterpret_cast<const char *>(p + off - n), n);
  }
};

void put_entry(std::vector<uint8_t> &b, const std::string &key, const kv_entry &e) {
  put<uint64_t>(b, e.gen);
  put<uint64_t>(b, e.ttl);
  put<uint32_t>(b, e.flags);
  b.push_back(e.tombstone ? 1 : 0);
  put<uint32_t>(b, uint32_t(key.size()));
  put<uint32_t>(b, uint32_t(e.value.size()));
  b.insert(b.end(), key.begin(), key.end());
  b.insert(b.end(), e.value.begin(), e.value.end());
}

// One entry; false when it does not fit in the cursor's range.
bool get_entry(cursor &c, std::string *key, kv_entry *e) {
  if (!c.has(kEntryHdrSize)) return false;
  e->gen = c.u64();
  e->ttl = c.u64();
  e->flags = c.u32();
  e->tombstone = c.u8() != 0;
  uint32_t ks = c.u32(), vs = c.u32();
  if (!c.has(uint64_t(ks) + vs)) return false;
  *key = c.bytes(ks);
  e->value = c.bytes(vs);
  e->deadline = 0;
  return true;
}

int damage(const std::string &path, const char *problem) {
  qov_log(QOV_LOG_ERROR, "kvstore: damaged file, refusing to start path=%s problem=%s", path.c_str(), problem);
  return -EUCLEAN;
}

std::string log_path(const std::string &path, uint64_t seq) { return path + ".log." + std::to_string(seq); }

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Opens `path` without following a symbolic link (and without waiting on a
// FIFO) and checks that it is a regular file. The descriptor, -EINVAL for
// something else than a regular file, or -errno (logged, except -ENOENT
// without O_CREAT: a file that is simply not there yet).
int open_regular(const std::string &path, int flags, mode_t mode) {
  int fd = qov_open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) < 0) {
    int rc = -errno;
    qov_close(fd);
    fd = rc;
  } else if (fd >= 0 && !S_ISREG(st.st_mode)) {
    qov_close(fd);
    fd = -ELOOP;
  }
  if (fd == -ELOOP) {
    qov_log(QOV_LOG_ERROR, "kvstore: not a regular file path=%s", path.c_str());
    return -EINVAL;
  }
  if (fd < 0 && (fd != -ENOENT || (flags & O_CREAT)))
    qov_log(QOV_LOG_ERROR, "kvstore: cannot open path=%s: %s (errno %d)", path.c_str(), strerror(-fd), -fd);
  return fd;
}

int read_all(const std::string &path, std::vector<uint8_t> *out) {
  int fd = open_regular(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  struct stat st;
  int rc = fstat(fd, &st) < 0 ? -errno : 0;
  if (rc == 0) {
    out->resize(size_t(st.st_size));
    ssize_t n = qov_pread_all(fd, out->data(), out->size(), 0);
    if (n < 0) rc = int(n);
    else out->resize(size_t(n));
  }
  qov_close(fd);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "kvstore: cannot read path=%s: %s (errno %d)", path.c_str(), strerror(-rc), -rc);
  return rc;
}

// fsync of the directory that holds `path`: renames, creations and
// removals in it are durable only then.
int sync_dir(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = qov_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  int rc = fd < 0 ? fd : qov_fsync(fd);
  if (fd >= 0) qov_close(fd);
  return rc;
}

// A log numbered above `last` (the last of the run the load replayed). The
// store starts its logs in order, so none lies beyond a gap: one that does
// is damage, and the next log started would make it part of the state (P2)
// and stop the next start. True with its name in *name.
bool log_after(const std::string &path, uint64_t last, std::string *name) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".log.";
  DIR *d = opendir(dir.c_str());
  bool found = false;
  while (d && !found) {
    dirent *e = readdir(d);
    if (!e) break;
    const char *n = e->d_name;
    if (strncmp(n, prefix.c_str(), prefix.size()) != 0 || !n[prefix.size()]) continue;
    char *end = nullptr;
    uint64_t seq = strtoull(n + prefix.size(), &end, 10);
    found = *end == '\0' && seq > last;
    if (found) *name = dir + "/" + n;
  }
  if (d) closedir(d);
  return found;
}

// ---- Images -----------------------------------------------------------------

struct image {
  kv_map map;
  uint64_t gen = 1, floor = 0, first_log = 1;
};

// Reads the image at `path` into *im and its size into *size. 0, -ENOENT
// when there is none, -EUCLEAN (logged) or another -errno.
int read_image(const std::string &path, image *im, uint64_t *size) {
  std::vector<uint8_t> b;
  int rc = read_all(path, &b);
  if (rc < 0) return rc;
  bool v2 = b.size() >= 8 && memcmp(b.data(), kImageMagic, 8) == 0;
  bool v1 = b.size() >= 8 && memcmp(b.data(), kImageMagicV1, 8) == 0;
  size_t hdr = v2 ? kImageHdrSize : kImageHdrSizeV1;
  if ((!v1 && !v2) || b.size() < hdr + 4 || kvstore_ld32(&b[b.size() - 4]) != qov_crc32(0, b.data(), b.size() - 4))
    return damage(path, "bad magic or checksum");
  cursor c{b.data(), 8, b.size() - 4};
  im->gen = c.u64();
  im->floor = c.u64();
  im->first_log = v2 ? c.u64() : 1;
  uint32_t count = c.u32();
  if (im->gen > kMaxGen) return damage(path, "generation out of range");
  if (im->floor > im->gen || im->first_log == 0) return damage(path, "floor or first log out of range");
  for (uint32_t i = 0; i < count; i++) {
    std::string key;
    kv_entry e;
    if (!get_entry(c, &key, &e)) return damage(path, "entry beyond the end");
    if (e.gen < 2 || e.gen > im->gen) return damage(path, "entry generation out of range");
    im->map[std::move(key)] = std::move(e);
  }
  if (c.off != c.end) return damage(path, "bytes after the entries");
  *size = b.size();
  return 0;
}

std::vector<uint8_t> encode_image(const image &im) {
  std::vector<uint8_t> b(kImageMagic, kImageMagic + 8);
  put<uint64_t>(b, im.gen);
  put<uint64_t>(b, im.floor);
  put<uint64_t>(b, im.first_log);
  put<uint32_t>(b, uint32_t(im.map.size()));
  for (const auto &[key, e] : im.map) put_entry(b, key, e);
  put_crc(b, 0);
  return b;
}

// Writes `bytes` as the image at `path`: into a fresh D.tmp (a stale one is
// removed first, and O_EXCL with O_NOFOLLOW refuses anything planted there
// since), synced, renamed over D, directory synced. 0 or -errno (logged).
int write_image(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::string tmp = path + ".tmp";
  if (unlink(tmp.c_str()) < 0 && errno != ENOENT) {
    int rc = -errno;
    qov_log(QOV_LOG_ERROR, "kvstore: cannot remove path=%s: %s (errno %d)", tmp.c_str(), strerror(-rc), -rc);
    return rc;
  }
  int fd = open_regular(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return fd;
  ssize_t n = qov_pwrite_all(fd, bytes.data(), bytes.size(), 0);
  int rc = n < 0 ? int(n) : qov_fsync(fd);
  qov_close(fd);
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) < 0) rc = -errno;
  if (rc == 0) rc = sync_dir(path);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "kvstore: cannot write image path=%s: %s (errno %d)", path.c_str(), strerror(-rc), -rc);
    unlink(tmp.c_str());
  }
  return rc;
}

// ---- Logs -------------------------------------------------------------------

std::vector<uint8_t> log_header(uint64_t seq) {
  std::vector<uint8_t> b(kLogMagic, kLogMagic + 8);
  put<uint64_t>(b, seq);
  put_crc(b, 0);
  return b;
}

// Applies one record's payload (the cursor's range) to *im; false when it
// breaks a rule (P3). A false return may leave *im half changed.
bool apply_record(cursor c, image *im) {
  if (!c.has(9)) return false;
  uint8_t kind = c.u8();
  uint64_t gen = c.u64();
  if (kind == kRecCompaction) {
    if (gen != im->gen || c.off != c.end) return false;
    for (auto f = im->map.begin(); f != im->map.end();) f = f->second.tombstone ? im->map.erase(f) : std::next(f);
    im->floor = gen;
    return true;
  }
  if (kind != kRecChanges || gen <= im->gen || gen > kMaxGen || !c.has(4)) return false;
  uint32_t count = c.u32();
  for (uint32_t i = 0; i < count; i++) {
    std::string key;
    kv_entry e;
    if (!get_entry(c, &key, &e) || e.gen <= im->gen || e.gen > gen) return false;
    im->map[std::move(key)] = std::move(e);
  }
  if (c.off != c.end) return false;
  im->gen = gen;
  return true;
}

// What replaying a log found.
struct log_info {
  uint64_t good_end = 0;   // where its good records end (0: no good header)
  uint64_t size = 0;       // its length on disk
  uint64_t rec_bytes = 0;  // bytes of its good records
};

// Applies log `seq` of `path` to *im. Every record must check out, except
// that with `may_tear` (the last log) a bad record that reaches the end of
// the file is a torn append (P4), as is a header cut short: *info says
// where the good part ends. 0, -ENOENT, -EUCLEAN (logged) or -errno.
int replay_log(const std::string &path, uint64_t seq, image *im, bool may_tear, log_info *info) {
  std::string lp = log_path(path, seq);
  std::vector<uint8_t> b;
  int rc = read_all(lp, &b);
  if (rc < 0) return rc;
  *info = log_info{0, b.size(), 0};
  std::vector<uint8_t> want = log_header(seq);
  if (b.size() < kLogHdrSize || memcmp(b.data(), want.data(), kLogHdrSize) != 0)
    return may_tear && b.size() <= kLogHdrSize ? 0 : damage(lp, "bad log header");
  size_t off = kLogHdrSize;
  while (off < b.size()) {
    size_t left = b.size() - off;
    uint32_t len = left >= kRecHdrSize ? kvstore_ld32(&b[off]) : 0;
    bool whole = left >= kRecHdrSize && len <= left - kRecHdrSize;
    bool sound = whole && kvstore_ld32(&b[off + 4]) == qov_crc32(0, &b[off + kRecHdrSize], len);
    if (!sound) {
      if (may_tear && (!whole || off + kRecHdrSize + len == b.size())) break;
      return damage(lp, "bad record");
    }
    if (!apply_record(cursor{b.data(), off + kRecHdrSize, off + kRecHdrSize + len}, im))
      return damage(lp, "record breaks the generation rules");
    off += kRecHdrSize + len;
    info->rec_bytes += kRecHdrSize + len;
  }
  info->good_end = off;
  return 0;
}

}  // namespace

// ---- kv_persist ---------------------------------------------------------------

kv_persist::~kv_persist() {
  if (log_fd_ >= 0) qov_close(log_fd_);
}

int kv_persist::load(kv_map *map, uint64_t *gen, uint64_t *floor) {
  image im;
  int rc = read_image(path_, &im, &image_bytes_);
  if (rc == -ENOENT) image_bytes_ = 0;
  else if (rc < 0) return rc;
  // Left-overs of a checkpoint that committed its image but had not yet
  // removed the logs it folded in (P5).
  for (uint64_t s = im.first_log - 1; s > 0 && unlink(log_path(path_, s).c_str()) == 0; s--) {
  }
  log_bytes_ = 0;
  uint64_t seq = im.first_log;
  log_info info;
  bool any = false;
  for (;; seq++) {
    bool last = !exists(log_path(path_, seq + 1));
    rc = replay_log(path_, seq, &im, last, &info);
    if (rc == -ENOENT && !last) return damage(log_path(path_, seq), "log missing between others");
    if (rc == -ENOENT) break;
    if (rc < 0) return rc;
    any = true;
    log_bytes_ += info.rec_bytes;
    if (last) break;
  }
  if (std::string stray; log_after(path_, seq, &stray)) return damage(stray, "log beyond a missing one");
  rc = any ? open_last_log(seq, info.good_end, info.size) : start_log(im.first_log);
  if (rc < 0) return rc;
  *map = std::move(im.map);
  *gen = im.gen;
  *floor = im.floor;
  return 0;
}

// Opens the last log for appending at `end` (cutting off a torn record
// after it, or writing a header cut short again).
int kv_persist::open_last_log(uint64_t seq, uint64_t end, uint64_t size) {
  std::string lp = log_path(path_, seq);
  int fd = open_regular(lp, O_RDWR, 0);
  if (fd < 0) return fd;
  int rc = 0;
  if (end < size) {
    qov_log(QOV_LOG_WARN, "kvstore: cutting off a torn record at the end of the log path=%s offset=%lu bytes=%lu",
            lp.c_str(), (unsigned long)end, (unsigned long)(size - end));
    rc = qov_ftruncate(fd, off_t(end));
  }
  if (rc == 0 && end == 0) {
    std::vector<uint8_t> h = log_header(seq);
    ssize_t n = qov_pwrite_all(fd, h.data(), h.size(), 0);
    rc = n < 0 ? int(n) : 0;
    end = h.size();
  }
  if (rc == 0 && end < size) rc = qov_fdatasync(fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "kvstore: cannot repair log path=%s: %s (errno %d)", lp.c_str(), strerror(-rc), -rc);
    qov_close(fd);
    return rc;
  }
  if (log_fd_ >= 0) qov_close(log_fd_);
  log_fd_ = fd;
  log_seq_ = seq;
  log_end_ = end;
  return 0;
}

// Makes log `seq` (durably: header synced, directory synced) and appends
// to it from now on. On failure nothing changes.
int kv_persist::start_log(uint64_t seq) {
  std::string lp = log_path(path_, seq);
  int fd = open_regular(lp, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return fd;
  std::vector<uint8_t> h = log_header(seq);
  ssize_t n = qov_pwrite_all(fd, h.data(), h.size(), 0);
  int rc = n < 0 ? int(n) : qov_fdatasync(fd);
  if (rc == 0) rc = sync_dir(path_);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "kvstore: cannot start log path=%s: %s (errno %d)", lp.c_str(), strerror(-rc), -rc);
    qov_close(fd);
    unlink(lp.c_str());
    return rc;
  }
  if (log_fd_ >= 0) qov_close(log_fd_);
  log_fd_ = fd;
  log_seq_ = seq;
  log_end_ = h.size();
  return 0;
}

int kv_persist::append(const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> rec;
  rec.reserve(kRecHdrSize + payload.size());
  put<uint32_t>(rec, uint32_t(payload.size()));
  put<uint32_t>(rec, qov_crc32(0, payload.data(), payload.size()));
  rec.insert(rec.end(), payload.begin(), payload.end());
  ssize_t n = qov_pwrite_all(log_fd_, rec.data(), rec.size(), off_t(log_end_));
  int rc = n < 0 ? int(n) : qov_fdatasync(log_fd_);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "kvstore: cannot append to log path=%s: %s (errno %d)",
            log_path(path_, log_seq_).c_str(), strerror(-rc), -rc);
    return rc;
  }
  log_end_ += rec.size();
  log_bytes_ += rec.size();
  return 0;
}

int kv_persist::append_changes(const kv_map &map, uint64_t gen, const std::vector<std::string> &keys) {
  std::vector<uint8_t> b;
  b.push_back(kRecChanges);
  put<uint64_t>(b, gen);
  put<uint32_t>(b, uint32_t(keys.size()));
  for (const std::string &k : keys) put_entry(b, k, map.at(k));
  return append(b);
}

int kv_persist::append_compaction(uint64_t gen) {
  std::vector<uint8_t> b;
  b.push_back(kRecCompaction);
  put<uint64_t>(b, gen);
  return append(b);
}

bool kv_persist::checkpoint_due() const {
  return !checkpointing_ && log_bytes_ > std::max(checkpoint_min_, image_bytes_);
}

kv_checkpoint *kv_persist::begin_checkpoint() {
  if (checkpointing_ || log_bytes_ == 0) return nullptr;
  uint64_t upto = log_seq_;
  if (start_log(upto + 1) < 0) {
    qov_log(QOV_LOG_WARN, "kvstore: checkpoint put off, no new log path=%s", path_.c_str());
    return nullptr;
  }
  checkpointing_ = true;
  auto *c = new kv_checkpoint;
  c->path = path_;
  c->upto = upto;
  c->log_bytes = log_bytes_;
  return c;
}

void kv_persist::end_checkpoint(kv_checkpoint *c, int rc) {
  checkpointing_ = false;
  if (rc == 0) {
    image_bytes_ = c->image_bytes;
    log_bytes_ -= c->log_bytes;
  }
  delete c;
}

int kv_persist_run_checkpoint(kv_checkpoint *c) {
  image im;
  uint64_t size = 0;
  int rc = read_image(c->path, &im, &size);
  if (rc == -ENOENT) rc = 0;
  uint64_t first = im.first_log;
  for (uint64_t s = first; rc == 0 && s <= c->upto; s++) {
    log_info info;
    rc = replay_log(c->path, s, &im, false, &info);
    if (rc == -ENOENT) rc = damage(log_path(c->path, s), "log missing");
  }
  if (rc == 0) {
    im.first_log = c->upto + 1;
    std::vector<uint8_t> b = encode_image(im);
    rc = write_image(c->path, b);
    c->image_bytes = b.size();
  }
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "kvstore: checkpoint failed, the logs stay path=%s", c->path.c_str());
    return rc;
  }
  // The image is committed: the logs it folded in are left-overs now.
  for (uint64_t s = first; s <= c->upto; s++) unlink(log_path(c->path, s).c_str());
  return 0;
}
