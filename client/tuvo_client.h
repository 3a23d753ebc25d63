// The client library: file access to the shares of a cluster by share name.
//
// A program makes one tuvo_client for the process on an event loop it owns
// and a discovery client of the cluster (no namespace), opens the file
// system of a share with tuvo_client_open_fs, and calls the blocking file
// operations below with opaque file handles. Every operation runs on the
// caller's thread: it posts its request to the client's loop and waits for
// the answer, so none may be called on that loop's thread. Operations on
// one file system may run on any number of threads at once.
//
// Results. tuvo_client_create and tuvo_client_open_fs return 0 or a
// negative errno; the file operations return a client status (tuvo_status,
// text: tuvo_get_err_msg). Outputs that may be NULL are skipped when NULL;
// outputs marked "also on failure" are filled whenever the server sent them
// and are otherwise marked invalid.
//
// Opaque file handles are 3 to 30 bytes (TUVO_HANDLE_MAX is room for any):
//   off 0 u16 vDisk index, big-endian (0xffff: the file has no data vDisk)
//   | 2 u64 file id, big-endian | 10 u8 file type | 11 u8 flags (bit 0: the
//   file's data and extended attributes live on a data server)
//   | 12 the rest of the metadata server's handle.
// A program may keep them and hand them back later, also to another
// process of the same cluster.
#pragma once

#include <stdint.h>

struct discov;
struct qov_process;
struct tuvo_client;
struct tuvo_fs;

// ---- Statuses ---------------------------------------------------------------------

enum tuvo_status : uint32_t {
  TUVO_OK = 0,
  TUVO_ERR_EXIST = 1,
  TUVO_ERR_IO = 2,
  TUVO_ERR_INVAL = 3,
  TUVO_ERR_PERM = 4,
  TUVO_ERR_NO_FS = 5,
  TUVO_ERR_NOENT = 6,
  TUVO_ERR_NOTDIR = 7,
  TUVO_ERR_DELAY = 8,  // the server could not be reached in time, or asked to wait
  TUVO_ERR_CONFLICT = 9,
  TUVO_ERR_SERVER_FAULT = 10,
  TUVO_ERR_NOTEMPTY = 11,
  TUVO_ERR_BUF_TOO_SMALL = 12,
  TUVO_ERR_TOO_LARGE = 13,
  TUVO_ERR_NOSPC = 14,
  TUVO_ERR_NOTSUPP = 15,
  TUVO_ERR_FBIG = 16,
  TUVO_ERR_ROFS = 17,
};
#define TUVO_STATUS_MAX 17u

// The text of a status; "Unknown error code" above 17.
const char *tuvo_get_err_msg(uint32_t status);

// ---- Client and file systems ---------------------------------------------------------------

#define TUVO_DEFAULT_RETRY_MS 15000u
#define TUVO_RETRY_FOREVER 0xffffffffu

// Copied by tuvo_client_create.
struct tuvo_client_config {
  uint64_t client_id;     // this process, in every request
  uint32_t client_epoch;  // servers register the client with it
  uint32_t ds_pool_size;  // must be non-zero when a file system is opened
  uint8_t custom_timeouts;  // 0: both retry times are TUVO_DEFAULT_RETRY_MS
  uint32_t mds_retry_ms;  // with custom_timeouts: 0 = never retry
  uint32_t ds_retry_ms;
};

// Starts following the metadata servers of the cluster in service
// discovery. From a thread other than the loop's. `d` may be destroyed
// after the client; `loop` must outlive it. 0 with *out, or -errno
// (nothing made).
int tuvo_client_create(const tuvo_client_config *cfg, discov *d, qov_process *loop, tuvo_client **out);
// Every file system of the client must be closed. Same thread rule.
void tuvo_client_destroy(tuvo_client *c);

// Waits for nothing: the share is looked up at the first request, which
// waits for it up to the retry time (the vDisk map is fetched in the
// background). 0 with *out, or -errno (the cluster key cannot be read, ...).
int tuvo_client_open_fs(tuvo_client *c, const char *share, tuvo_fs **out);
// No operation may run on `fs` any more.
void tuvo_client_close_fs(tuvo_fs *fs);

// ---- Arguments and results -------------------------------------------------------------------

#define TUVO_MAX_GROUPS 16

// The caller's identity for one operation (uid 0, gid 0, no groups: the
// superuser). More than TUVO_MAX_GROUPS groups is refused with status 3.
struct tuvo_cred {
  uint32_t uid;
  uint32_t gid;
  uint16_t ngroups;
  uint32_t groups[TUVO_MAX_GROUPS];
};

// The first argument of every file operation.
struct tuvo_fs_ctx {
  tuvo_fs *fs;
  tuvo_cred cred;
};

// A caller-owned output buffer: the library writes at most `cap` bytes and
// sets `len` to the number written.
struct tuvo_buf {
  void *data;
  uint64_t len;
  uint64_t cap;
};

#define TUVO_HANDLE_MAX 48  // a buffer of this size holds any handle
#define TUVO_NO_VDISK 0xffffu

enum tuvo_file_type : uint16_t {
  TUVO_TYPE_NONE = 0,
  TUVO_TYPE_REG = 1,
  TUVO_TYPE_DIR = 2,
  TUVO_TYPE_BLK = 3,
  TUVO_TYPE_CHR = 4,
  TUVO_TYPE_LNK = 5,
  TUVO_TYPE_SOCK = 6,
  TUVO_TYPE_FIFO = 7,
};

// Times are whole seconds.
struct tuvo_attr {
  uint16_t type;  // tuvo_file_type
  uint64_t file_id;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t used;
  uint64_t atime, mtime, ctime;
  uint64_t dev_major, dev_minor;
};

#define TUVO_SET_MODE 0x01u
#define TUVO_SET_UID 0x02u
#define TUVO_SET_GID 0x04u
#define TUVO_SET_SIZE 0x08u
#define TUVO_SET_ATIME 0x10u      // atime as given
#define TUVO_SET_ATIME_NOW 0x20u  // atime = the server's clock
#define TUVO_SET_MTIME 0x40u
#define TUVO_SET_MTIME_NOW 0x80u

struct tuvo_sattr {
  uint32_t mask;  // TUVO_SET_*
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t atime, mtime;
};

// The other fields mean something only when valid is 1.
struct tuvo_post_op_attr {
  uint8_t valid;
  uint64_t size;
  uint64_t used;
  uint64_t atime, mtime, ctime;
};

// A directory or file before and after an operation.
struct tuvo_wcc_data {
  uint8_t before_valid;
  uint64_t before_size;
  uint64_t before_mtime, before_ctime;
  tuvo_post_op_attr after;
};

#define TUVO_FS_RECOVERY_RUNNING 0x1u
#define TUVO_FS_RECOVERY_FAILED 0x2u
#define TUVO_FS_CASE_INSENSITIVE 0x4u

// Block counts are in fragments.
struct tuvo_fs_info {
  uint64_t fs_id;
  uint64_t blocks, bfree, bavail;
  uint64_t files, ffree, favail;
  uint32_t bsize, frsize;
  uint64_t max_read, max_write;
  uint64_t time_delta_ns;
  uint32_t flags;  // TUVO_FS_*
  uint16_t vdisk_count;
  uint64_t min_vdisk_bfree;  // smallest free-block count among the data vDisks
};

// Create modes: a create that finds the name fails (GUARDED), or succeeds
// when the file was made by a create with the same verifier (EXCLUSIVE).
// UNCHECKED is refused by the server as not implemented.
#define TUVO_CREATE_UNCHECKED 1u
#define TUVO_CREATE_GUARDED 2u
#define TUVO_CREATE_EXCLUSIVE 3u
#define TUVO_CREATE_FLAG_CREATED 0x1u  // the file was made by this create

// Extended-attribute set modes.
#define TUVO_XATTR_SET 0u      // create or replace
#define TUVO_XATTR_CREATE 1u   // create only
#define TUVO_XATTR_REPLACE 2u  // replace only

// Directory entry: the entry's handle (`fh`, `fh_len` bytes), its
// attributes when they were asked for (else NULL), and the cookie to pass
// as the start of the next read to continue after it. True to go on.
typedef bool (*tuvo_readdir_cb)(const char *name, const void *fh, uint64_t fh_len, const tuvo_attr *attr,
                                uint64_t cookie, void *ctx);
// One extended-attribute name; true to go on.
typedef bool (*tuvo_xattr_name_cb)(const char *name, void *ctx);

// The retry times of the client's configuration, in milliseconds.
uint32_t tuvo_client_get_mds_retry_timeout(const tuvo_fs_ctx *ctx);
uint32_t tuvo_client_get_ds_retry_timeout(const tuvo_fs_ctx *ctx);

// ---- Namespace operations (the share's metadata server) --------------------------------------
// `dir` is a directory handle of `dir_len` bytes. New handles go to `fh`
// (status 3 when it is too small: the operation was done all the same).

// An empty `dir` (dir_len 0) looks `name` up as an absolute path from the
// share's root. fh and attr on success; dir_attr also on failure.
uint32_t tuvo_client_lookup(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name, tuvo_buf *fh,
                            tuvo_attr *attr, tuvo_post_op_attr *dir_attr);
// A verifier of 0 is replaced by a random one, except in EXCLUSIVE mode.
// fh, flags (TUVO_CREATE_FLAG_*) and attr on success; dir_wcc also on
// failure.
uint32_t tuvo_client_create_file(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                 uint32_t mode, const tuvo_sattr *sattr, uint64_t verifier, tuvo_buf *fh,
                                 uint8_t *flags, tuvo_attr *attr, tuvo_wcc_data *dir_wcc);
// A verifier of 0 is replaced by a random one.
uint32_t tuvo_client_create_dir(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                const tuvo_sattr *sattr, uint64_t verifier, tuvo_buf *fh, tuvo_attr *attr,
                                tuvo_wcc_data *dir_wcc);
uint32_t tuvo_client_create_symlink(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                    const char *target, const tuvo_sattr *sattr, tuvo_buf *fh, tuvo_attr *attr,
                                    tuvo_wcc_data *dir_wcc);
// A new name for the existing file `fh`; attr is the file's.
uint32_t tuvo_client_create_link(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                 const void *fh, uint64_t fh_len, tuvo_attr *attr, tuvo_wcc_data *dir_wcc);
// Neither rename nor remove is retried: a server that does not answer the
// first attempt gives status 8 (the change may or may not have happened).
uint32_t tuvo_client_rename(const tuvo_fs_ctx *ctx, const void *src_dir, uint64_t src_dir_len, const char *src_name,
                            const void *dst_dir, uint64_t dst_dir_len, const char *dst_name, tuvo_wcc_data *src_wcc,
                            tuvo_wcc_data *dst_wcc);
uint32_t tuvo_client_remove(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                            tuvo_wcc_data *dir_wcc);
// One reply's worth of entries from `cookie` (0: the start); the callback
// runs on the caller's thread. *eof is 1 when the directory ends after the
// last entry of the reply. dir_attr also on failure.
uint32_t tuvo_client_read_dir(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, uint64_t cookie,
                              uint8_t want_attrs, tuvo_readdir_cb cb, void *cb_ctx, uint8_t *eof,
                              tuvo_post_op_attr *dir_attr);
// The link's target with its NUL into buf (status 13 when it does not
// fit). attr also on failure.
uint32_t tuvo_client_read_symlink(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, char *buf,
                                  uint64_t size, tuvo_post_op_attr *attr);
// `deadline_ms` NULL: the MDS retry time.
uint32_t tuvo_client_get_fs_info(const tuvo_fs_ctx *ctx, tuvo_fs_info *out, const uint32_t *deadline_ms);

// ---- Attributes (the metadata server, or the file's data server) -------------------------------
// get_attr and set_attr go to the data server when the handle names a data
// vDisk, the extended-attribute calls when its data flag is set.

uint32_t tuvo_client_get_attr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, tuvo_attr *out);
// A ctime guard (seconds) is not supported by the servers: a non-zero one
// gives status 15 and changes nothing. wcc also on failure.
uint32_t tuvo_client_set_attr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const tuvo_sattr *sattr,
                              uint64_t ctime_guard, tuvo_wcc_data *wcc);
// The callback runs on the caller's thread for each name, in order.
uint32_t tuvo_client_list_xattrs(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, tuvo_xattr_name_cb cb,
                                 void *cb_ctx);
// The value into `value`. Status 12 when it does not fit: its size goes to
// *needed when given. On a data server, a `value` of capacity 0 without
// `needed` asks for the size: status 0 with value->len the value's size.
uint32_t tuvo_client_get_xattr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const char *name,
                               tuvo_buf *value, uint64_t *needed);
// `mode` is a TUVO_XATTR_* mode.
uint32_t tuvo_client_set_xattr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const char *name,
                               const void *value, uint64_t len, uint32_t mode);
uint32_t tuvo_client_remove_xattr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const char *name);

// ---- Data (the data server of the file's vDisk) --------------------------------------------------
// Data goes straight between the caller's buffer and the connection: none is
// copied. Each operation first waits for the vDisk map (up to the MDS retry
// time: status 8) and then fails with status 3 when the handle names no data
// vDisk. A data server that does not serve the vDisk is reported to the
// metadata server, which mounts it again; the request is retried until the
// DS retry time has passed (status 8).

// The largest read the server answers in full and the largest write it
// takes: 4 MiB.
#define TUVO_MAX_IO 4194304u

// Up to `length` bytes at `offset` into `buf`; a longer read asks for
// TUVO_MAX_IO bytes (a short read). *bytes_read on success; *eof is 1 when
// the read reached the end of the file: the server said so, or it returned
// fewer bytes than were asked. attr also on failure.
uint32_t tuvo_client_read(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t offset, void *buf,
                          uint32_t length, uint32_t *bytes_read, uint8_t *eof, tuvo_post_op_attr *attr);
// `length` bytes of `data` at `offset`; more than TUVO_MAX_IO gives status 3
// and sends nothing. A non-zero `stable` makes the data durable before the
// answer. *bytes_written on success, *verifier (may be NULL) the server's
// write verifier: a change of it between a write and the sync after it
// means unstable data may be lost, to be written again. wcc also on failure.
uint32_t tuvo_client_write(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t offset, const void *data,
                           uint32_t length, uint32_t stable, uint32_t *bytes_written, uint64_t *verifier,
                           tuvo_wcc_data *wcc);
// Makes every write of the file durable. verifier and wcc also on failure.
uint32_t tuvo_client_sync(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t *verifier,
                          tuvo_wcc_data *wcc);
// Allocates `length` bytes at `offset`. A handle without a data vDisk
// gives status 3 at once.
uint32_t tuvo_client_fallocate(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t offset,
                               uint64_t length);

// ---- Handles --------------------------------------------------------------------------------------

// The file id and file type of an opaque handle. 0, or -EINVAL when it is
// no handle (not 3 to 30 bytes).
int tuvo_decode_file_info(const void *fh, uint64_t len, uint64_t *file_id, uint32_t *type);
