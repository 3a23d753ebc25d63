// The remove manager of a volume: a removed name leaves the tree at once,
// while its object's data goes later.
//
// A directory is removed at once (rmdir). Any other object is renamed
// into the queue directory "q" of "mds/journals/remove" under a random
// name ("%016lx"), where it keeps its inode, attributes and link count;
// the removal queue (remove_queue.h) then removes the data file on its
// data server (the object's last name) or lowers the link count there
// (another name), and only then unlinks the queued name. "q" survives
// restarts: rm_mgr_recover() resubmits every entry found there.
//
// (M1) The link-count map holds, per inode with two or more links, how
//      many of its names are queued. When the object's link count equals
//      that number every name is queued: the entry that makes it so is
//      the last (RM_ITEM_LAST) and the object is flagged removed at once.
// (M2) A data server's "not found" for the removal of a last name, or for
//      the link-count change, counts as done: the data is gone already
//      (a crash between the data server's removal and the unlink of the
//      queued name), or the file never had a data file.
// (M3) A non-last entry that finds fewer than two links (a retried entry
//      whose inode's last entry went first) is handled as the last one:
//      it is the only name left.
// (M4) Unlinking before rm_mgr_recover() has run is a broken invariant:
//      the map would miss the queued names of the last run.
//
// States: created (create) -> recovered (rm_mgr_recover) -> destroyed;
// items pending at destroy stay in "q" for the next start.
//
// Threads: callers of rm_mgr_unlink hold the lock of the directory they
// remove from; the manager locks only the queued object and its map. The
// queue's worker enters the volume's loop (qov_move_to_coroutine) for the
// usage refresh of a removed data file's vDisk.
#pragma once

#include <stdint.h>

#include "mds/remove_queue.h"
#include "qov_io/list.h"

struct rm_mgr;
struct tuvo_volume;

#define RM_QUEUE_DIR "q"
#define RM_QUEUE_DIR_MODE 0777  // a rename into it works under any caller's credentials

// Makes and opens "q" in `remove_dirfd` ("mds/journals/remove"), and the
// queue on the volume's "mds-aux" pool (v->aux), which must outlive the
// manager. 0 with *out, or -errno (logged). The volume (its tree, cache,
// data-server client, vDisk list, usage monitor and loop) must outlive it.
int rm_mgr_create(int remove_dirfd, struct tuvo_volume *v, struct rm_mgr **out);
// Destroys the queue (its pending items are freed; their entries stay in
// "q"), closes the directory. NULL is a no-op. Not on the volume's loop
// (v->loop): it waits for the queue's worker, which enters the loop to
// ask for usage refreshes (vusage_schedule_vdisk_update); a coroutine
// moves off the loop first (qov_co_off_loop).
void rm_mgr_destroy(struct rm_mgr *m);
// Rebuilds the map and the objects' removed flags from "q" and submits
// every entry (names longer than 16 characters are left alone, with a
// warning). 0, or the read's -errno (logged; the manager stays
// unrecovered).
int rm_mgr_recover(struct rm_mgr *m);

// Removes `name` in `dirfd` (see the head of this file) and appends its
// item to `pending`, which the caller hands to rm_mgr_finish_unlink. 0, or
// the -errno of the lstat, rmdir (-ENOTEMPTY) or rename.
int rm_mgr_unlink(struct rm_mgr *m, int dirfd, const char *name, struct qov_list *pending);
// Flags the pending items' objects (M1) and submits those with work left
// in one batch; `pending` is left empty.
void rm_mgr_finish_unlink(struct rm_mgr *m, struct qov_list *pending);
// rm_mgr_unlink of one name, then rm_mgr_finish_unlink.
int rm_mgr_unlink_sync(struct rm_mgr *m, int dirfd, const char *name);
// Takes every entry of `dirfd` ("." and ".." aside) as rm_mgr_unlink does,
// stopping at the first failure; what was taken is finished in every case.
// The number of entries taken, or the first -errno.
int rm_mgr_unlink_all_sync(struct rm_mgr *m, int dirfd);

// The queue directory's descriptor (borrowed).
int rm_mgr_queue_dir(struct rm_mgr *m);
// Test hook: the queue's retry delay.
void rm_mgr_set_retry_ms(struct rm_mgr *m, uint32_t ms);
