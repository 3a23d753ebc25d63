// READDIR: names, handles and attributes of a directory's entries, from a
// cookie on, in one reply of at most the client's maximum size.
//
// Reply (tuvo_mds_proto.h): the 112-byte head, `count` entries of 160
// bytes, then the names, NUL-terminated, in entry order. The head lives in
// the reply message; entries and names are gathered in two buffers of
// their own and sent from there (resp_get_chunk), so nothing is copied
// into one message. An entry and its name take n + 161 bytes.
//
// The directory is read through a descriptor of this request's own, so
// that requests on one directory do not share a position. Entries added or
// removed meanwhile may or may not appear; one removed between the read
// and its lookup is left out. A continuation (the last entry's cookie)
// goes on after that entry; the server keeps nothing between requests.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "common/tuvo_fs.h"
#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_log.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "mds/volume/tuvo_volume.h"

namespace {

constexpr size_t kInitialBuf = 16384;

// The entries and names of a reply, and the destructor they replaced.
struct readdir_pieces {
  uint8_t *entries = nullptr;
  size_t entries_cap = 0, entries_len = 0;
  char *names = nullptr;
  size_t names_cap = 0, names_len = 0;
  qov_rpc_release_fn prev_release = nullptr;
};

void *resp_get_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  auto *pc = static_cast<readdir_pieces *>(m->priv);
  int64_t head = int64_t(m->size) - int64_t(pc->entries_len) - int64_t(pc->names_len);
  QOV_ASSERT(head > 0 && off <= m->size);
  if (off < head) {
    *len = uint32_t(head - off);
    return static_cast<uint8_t *>(m->buf) + off;
  }
  uint32_t in_entries = uint32_t(off - head);
  if (in_entries < pc->entries_len) {
    *len = uint32_t(pc->entries_len - in_entries);
    return pc->entries + in_entries;
  }
  uint32_t in_names = in_entries - uint32_t(pc->entries_len);
  *len = uint32_t(pc->names_len - in_names);
  return pc->names + in_names;
}

void free_pieces(readdir_pieces *pc) {
  free(pc->entries);
  free(pc->names);
  delete pc;
}

void resp_destructor(qov_rpc_msg *m) {
  auto *pc = static_cast<readdir_pieces *>(m->priv);
  qov_rpc_release_fn prev = pc->prev_release;
  free_pieces(pc);
  m->priv = nullptr;
  if (prev) prev(m);
}

// Makes room for `more` bytes after `len` in a buffer that doubles.
template <class T>
bool reserve(T **buf, size_t *cap, size_t len, size_t more) {
  if (len + more <= *cap) return true;
  size_t cap2 = std::max(*cap * 2, len + more);
  void *p = realloc(*buf, cap2);
  if (!p) return false;
  *buf = static_cast<T *>(p);
  *cap = cap2;
  return true;
}

// One listing: the request's directory through its own descriptor.
struct listing {
  tuvo_volume *v;
  int fd;  // the request's descriptor of the directory
  tuvo_readdir rd;
  readdir_pieces *pc;
  uint32_t count = 0;
  bool more = false;
};

// The name of the entry as the client gave it: on a case-insensitive
// volume the stored name is folded, and the client's own is kept in an
// attribute of the object (only files and directories carry attributes).
const char *client_name(listing *l, mds_fs_object *obj, const char *stored, char *buf, size_t size) {
  if (!l->v->case_insensitive || mds_fs_object_type_is_path(obj->fh.type)) return stored;
  if (xattr_read_original_filename(obj->fd, buf, size) < 0) return stored;
  qov_log(QOV_LOG_DEBUG, "Converting name '%s' -> '%s'", stored, buf);
  return buf;
}

// Takes the entry `d` into the reply when it fits `*room`. 0 with the entry
// taken, skipped or the listing ended (more set); or the status.
uint32_t take_entry(listing *l, const dirent64 *d, uint32_t *room, uint32_t max_size) {
  mds_obj_pin obj;
  int rc = lookup_at(l->v, l->fd, d->d_name, obj.out());
  if (rc == -ENOENT) return MDS_OK;  // removed since the directory was read
  if (rc < 0) return rc2mds_error(rc);

  mds_readdir_entry e{};
  {
    mds_obj_lock lock(obj.get());
    mds_attrs attrs{};
    rc = mds_fs_object_attr_get(obj.get(), &attrs, MDS_ATTR_BELOW_OWN_FLAGS | MDS_ATTR_OWN_FLAGS);
    if (rc < 0) {
      char path[MDS_FD_PATH_BUF];
      qov_log(QOV_LOG_WARN, "Cannot get attributes for " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(obj->fd, path), strerror(-rc), -rc);
      return rc2mds_error(rc);
    }
    mds_reply_fh_locked(obj.get(), &attrs, &e.fh);
    mds2wire_attrs(&attrs, &e.attrs);
  }
  char buf[MDS_NAME_BUF];
  const char *name = client_name(l, obj.get(), d->d_name, buf, sizeof buf);
  size_t n = strlen(name);
  if (*room < n + 1 + MDS_READDIR_ENTRY_SIZE) {
    if (l->count == 0) {
      qov_log(QOV_LOG_WARN, "max_size %d is too small even for a single entry", int(max_size));
      return MDS_ERR_INVAL;
    }
    l->more = true;
    return MDS_OK;
  }
  readdir_pieces *pc = l->pc;
  if (!reserve(&pc->entries, &pc->entries_cap, pc->entries_len, MDS_READDIR_ENTRY_SIZE) ||
      !reserve(&pc->names, &pc->names_cap, pc->names_len, n + 1)) {
    l->more = true;  // send what there is
    return MDS_OK;
  }
  *room -= uint32_t(n + 1 + MDS_READDIR_ENTRY_SIZE);
  e.cookie = uint64_t(d->d_off);
  e.name_off = uint32_t(pc->names_len);  // made absolute at the end
  memcpy(pc->entries + pc->entries_len, &e, sizeof e);
  pc->entries_len += sizeof e;
  memcpy(pc->names + pc->names_len, name, n + 1);
  pc->names_len += n + 1;
  l->count++;
  return MDS_OK;
}

// Reads entries from the cookie on until the reply is full or the
// directory ends. 0 or the status.
uint32_t fill(listing *l, uint64_t cookie, uint32_t max_size) {
  char path[MDS_FD_PATH_BUF];
  int rc = tuvo_readdir_seek(&l->rd, int64_t(cookie));
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to seek directory " MDS_FD_FMT " to %lx: %s (errno %d)",
            MDS_FD_ARGS(l->fd, path), (unsigned long)cookie, strerror(-rc), -rc);
    return rc2mds_error(rc);
  }
  // No reply is larger than a message may be, whatever the client asks.
  uint32_t limit = std::min(max_size, MDS_MAX_MSG_SIZE);
  uint32_t room = limit > MDS_READDIR_HEAD_SIZE ? limit - MDS_READDIR_HEAD_SIZE : 0;
  while (!l->more) {
    const dirent64 *d = nullptr;
    rc = tuvo_readdir_next(&l->rd, &d);
    if (rc < 0) {
      qov_log(QOV_LOG_WARN, "Failed to read directory " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(l->fd, path), strerror(-rc), -rc);
      return rc2mds_error(rc);
    }
    if (!d) break;  // the end: more stays 0
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    uint32_t st = take_entry(l, d, &room, max_size);
    if (st != MDS_OK) return st;
  }
  return MDS_OK;
}

// Hands the pieces to the reply (its head already filled).
void finish_reply(qov_rpc_msg *reply, readdir_pieces *pc, uint32_t count) {
  uint32_t base = uint32_t(MDS_READDIR_HEAD_SIZE + pc->entries_len);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t *at = pc->entries + size_t(i) * MDS_READDIR_ENTRY_SIZE + offsetof(mds_readdir_entry, name_off);
    uint32_t off;
    memcpy(&off, at, 4);
    off += base;
    memcpy(at, &off, 4);
  }
  pc->prev_release = reply->release;
  reply->priv = pc;
  reply->get_chunk = resp_get_chunk;
  reply->release = resp_destructor;
  qov_rpc_msg_set_size(reply, uint32_t(base + pc->names_len));
}

// Opens the request's own descriptor of the directory named by `fh`. The
// handle is checked as every request's is (lookup_dir_by_fh: the inode and
// type it names, a directory of the volume) before anything is read.
int open_dir(tuvo_volume *v, const mds_fh *fh, int *fd) {
  mds_obj_pin dir;
  int rc = lookup_dir_by_fh(v, fh, dir.out());
  if (rc == 0) rc = tuvo_open_at(dir->fd, ".", O_DIRECTORY | O_RDONLY, fd);
  return rc;
}

}  // namespace

uint32_t mds_handle_readdir(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_readdir_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;

  mds_readdir_reply head{};
  int fd = -1;
  uint32_t st = verify_volume_readable(v);
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "READDIR inode=%lu cookie %lx", (unsigned long)rq.dir.ino,
            (unsigned long)rq.cookie);
    int rc = open_dir(v, &rq.dir, &fd);
    if (rc < 0) st = rc2mds_error(rc);
  }
  qov_rpc_msg *msg = nullptr;
  auto *pc = new (std::nothrow) readdir_pieces;
  if (st == MDS_OK) {
    msg = mds_alloc_resp(req, MDS_READDIR_HEAD_SIZE);
    if (!msg || !pc) st = MDS_ERR_SERVER_FAULT;
  }
  if (st == MDS_OK) {
    pc->entries = static_cast<uint8_t *>(malloc(kInitialBuf));
    pc->names = static_cast<char *>(malloc(kInitialBuf));
    pc->entries_cap = pc->names_cap = kInitialBuf;
    if (!pc->entries || !pc->names) {
      qov_log(QOV_LOG_WARN, "Out of memory");
      st = MDS_ERR_DELAY;
    }
  }
  listing l{v, fd, {}, pc};
  if (st == MDS_OK) {
    tuvo_readdir_init(&l.rd, fd);
    st = fill(&l, rq.cookie, rq.max_size);
    tuvo_readdir_fini(&l.rd);
  }
  if (fd >= 0) {
    int rc = attrs_read_wire_post_op(fd, MDS_TYPE_DIR, &head.dir);
    if (rc < 0) {
      char path[MDS_FD_PATH_BUF];
      qov_log(QOV_LOG_WARN, "Failed to get post-op attributes for " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(fd, path), strerror(-rc), -rc);
    }
    tuvo_close_fd(fd);
  }
  if (st != MDS_OK) {
    qov_free_msg(msg);
    if (pc) free_pieces(pc);
    mds_post_op_reply err{};
    err.post = head.dir;
    return mds_resp_make(req, reply, err) ? st : MDS_ERR_SERVER_FAULT;
  }
  head.more = l.more ? 1 : 0;
  head.count = l.count;
  mds_resp_put(msg, head);
  finish_reply(msg, pc, l.count);
  *reply = msg;
  return MDS_OK;
}
