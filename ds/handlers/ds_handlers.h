// The request handlers of the data server: the 19 requests of the
// data-server protocol (common/tuvo_ds_proto.h) as operations on the
// mounted vDisks of the vDisk manager (ds/ds_vdisk_mgr.h).
//
// A handler reads the request (one contiguous piece, as the request front
// receives it), works under the resources below, and returns the status of
// its reply; a reply it allocated carries the body (sizes below), else the
// front sends the bare 32-byte reply.
//
// Resources of a request, taken in this order and released in reverse on
// every path:
//   vDisk reference     ds_vdisk_mgr_get_vdisk      not mounted: status 7
//   vDisk write lock    ds_vdisk_try_write_lock     modifying requests only;
//                                                   never waits: busy or
//                                                   read-only is status 9
//   data file           ds_vdisk_co_get_data_file   missing: status 8
//   replication slot    ds_repl_queue_reserve_slot  SETATTR, MODRANGE: the
//                                                   change is queued at once;
//                                                   a slot not filled is
//                                                   cancelled
//
// Replies (bytes): READ 112 + data (104 on failure), WRITE 168 (152),
// COMMIT 160 (152), GETATTR 120, CREATE 128, SETATTR 152 always, GETXATTR
// 40 + value (40), LISTXATTRS 32 + names, VDISK_USAGE_CTL 120, REPLICATE
// 48 + 96 per change; every other reply and every failure not named is the
// bare 32. A reply that cannot be allocated is status 11.
//
// Durability of a change (the journal open: the vDisk's journal state 2):
//   operation             journal open             otherwise
//   setattr without size  type-1 record, dirty     journaled sync of the file
//   setattr with size     journaled sync           journaled sync
//   setxattr              type-2 record, dirty     journaled sync
//   removexattr           type-3 record, dirty     journaled sync
//   remove                type-4 record, dirty     fsync of the directory
//   write, commit,        not journaled: a write with the sync flag, COMMIT
//   create, modrange      and MODRANGE sync the file's data; CREATE syncs
//                         the new name
// A record is appended after the change is made and before the reply; an
// append that fails (a record too large for the journal among others)
// falls back to the right-hand column. The journaled sync raises the
// file's revision to the LSN the change is durable up to (the journal's
// last LSN; the record's in replay) and then fsyncs the file, so that no
// older record is ever replayed over its newer state.
// Replication: WRITE and COMMIT go through the delayed collector (size,
// used, mtime); SETATTR and MODRANGE queue their change at once; CREATE,
// the extended attributes and REMOVE queue nothing, REMOVE cancels the
// file's pending delayed change.
//
// (H1) Every size a request declares is checked against the bytes it
//      carries, summed in 64 bits, before any vDisk is touched: status 5,
//      never a read past the message.
// (H2) A reply is at most DS_MAX_MSG_SIZE bytes whatever the request asks:
//      a larger READ is a short read, a GETXATTR limit is cut to it.
// (H3) A REPLICATE waits at most DS_REPLICATE_MAX_WAIT_MS for changes.
//
// Everything runs in the request's coroutine on the event loop and may
// suspend. Handlers keep no state between requests.
#pragma once

#include <stdint.h>

#include "ds/ds_rpc_server.h"

struct ds_vdisk;
struct ds_wire_set_attrs;
struct qov_rpc_msg;

// The longest wait of a REPLICATE for new changes (H3); the metadata
// server asks 30000.
#define DS_REPLICATE_MAX_WAIT_MS 60000u
// Bytes of data a READ reply holds at most (H2).
#define DS_READ_MAX_DATA (DS_MAX_MSG_SIZE - DS_READ_REPLY_HDR)

// The dispatch table of the request front: 19 entries.
void ds_get_handlers(const struct ds_handler_desc **list, uint32_t *count);

uint32_t ds_co_handle_noop_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_read_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_write_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_commit_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_create_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_getattr_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_setattr_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_getxattr_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_listxattrs_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req,
                                     struct qov_rpc_msg **reply);
uint32_t ds_co_handle_setxattr_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_removexattr_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req,
                                      struct qov_rpc_msg **reply);
uint32_t ds_co_handle_remove_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_modrange_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_vdiskusagectl_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req,
                                        struct qov_rpc_msg **reply);
uint32_t ds_co_handle_mount_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_unmount_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);
uint32_t ds_co_handle_replicate_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req,
                                    struct qov_rpc_msg **reply);
uint32_t ds_co_handle_repl_recovery_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req,
                                        struct qov_rpc_msg **reply);
uint32_t ds_co_handle_test_req(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);

// ---- Journal replay ----------------------------------------------------------------
// Applies one record of the data journal at mount (ds_vdisk_replay_fn;
// ds/journal/ds_journal_format.h): to a file whose revision is below the
// record's LSN, which it then stamps on the file with an fsync; a file
// that is gone is skipped, and a REMOVE spares a file whose revision shows
// it was created after the removal. A record of an unknown type is
// skipped; a damaged one is -ENOTRECOVERABLE. 0 or the error that ends
// the replay.
int ds_co_replay(const void *record, uint32_t len, uint64_t lsn, struct ds_vdisk *v);
struct ds_jrec;
int ds_co_replay_setattr(const struct ds_jrec *rec, uint64_t lsn, struct ds_vdisk *v);
int ds_co_replay_setxattr(const struct ds_jrec *rec, uint64_t lsn, struct ds_vdisk *v);
int ds_co_replay_removexattr(const struct ds_jrec *rec, uint64_t lsn, struct ds_vdisk *v);
int ds_co_replay_remove(const struct ds_jrec *rec, uint64_t lsn, struct ds_vdisk *v);

// ---- Operations shared with journal replay ----------------------------------------
// `lsn` is the record's LSN in replay and NULL for a live request: replay
// applies a change only to a file whose revision is below the LSN and
// stamps the LSN on it; a live change stamps the journal's last LSN.
// 0 or -errno; each takes the vDisk's write lock itself.

// Sets the attributes of `set` (its mask not empty, else -EINVAL; a
// non-zero 16-byte ctime `guard` is refused with -EOPNOTSUPP), makes them
// durable and queues their change. With `wcc` the attributes before and
// after (each block zero when not known). A failed set still queues the
// attributes that are on disk.
int ds_co_setattr_impl(struct ds_vdisk *v, uint64_t file_id, const struct ds_wire_set_attrs *set,
                       const uint8_t *guard, struct ds_wcc_data *wcc, const uint64_t *lsn);
// The public name's attribute; flags 0 create or replace, 1 create only, 2
// replace only (others -EINVAL). -ENOENT for a missing attribute to replace.
int ds_co_setxattr_impl(struct ds_vdisk *v, uint64_t file_id, const char *name, const void *value, uint32_t size,
                        uint32_t flags, const uint64_t *lsn);
// -ENOENT for a missing file or attribute.
int ds_co_removexattr_impl(struct ds_vdisk *v, uint64_t file_id, const char *name, const uint64_t *lsn);
// Removes the data file (a missing one counts as removed) and its pending
// delayed change, and makes the removal durable.
int ds_co_remove_impl(struct ds_vdisk *v, uint64_t file_id);
// The public name's value into buf (capacity bytes), its length in
// *out_len; a value that does not fit is -ERANGE with *out_len its length.
// -ENOENT for a missing attribute; status 7 of a vDisk that is not mounted
// comes back as -ENODEV.
int ds_co_getxattr(struct ds_vdisk_mgr *mgr, uint64_t vdisk_id, uint64_t file_id, const char *name, void *buf,
                   uint32_t capacity, uint32_t *out_len);
