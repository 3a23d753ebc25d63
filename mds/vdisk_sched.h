// Placement of a volume's data vDisks on its data servers, and the
// scheduler that turns wishes (a new data-server list, remounts, unmount
// all) into transitions: unmount from the old data servers, record the new
// map, mount on the new ones. The vDisk manager (vdisk_mgr.h) runs the
// transitions; this part decides what each one does.
//
// vDisk map: the volume's vDisk list, a data-server list, and for each
// vDisk index the position of its data server in that list. A map is
// never changed once made; readers hold it by a shared pointer, so a map
// replaced while a request handler or the data-server client still reads
// it stays alive until the last of them lets go.
//
// File "vdisk_map" (an A/B file, common/tuvo_ab_file.h, in the metadata
// vDisk's "mds/state"): one 16-byte record per vDisk index, in list
// order, little-endian:
//   off 0 u64 vDisk id | 8 u64 host id of its data server (0: none)
// Written at each commit of a placement made from a non-empty data-server
// list; read only by the first placement after a start, so that a restart
// keeps the vDisks where they are.
//
// Placement (vdisk_plan_placement; N vDisks, M > 0 data servers): every
// data server ends with base = N / M or base + 1 vDisks, exactly N % M of
// them with base + 1; a vDisk stays where it is unless its data server has
// more than its share (an overloaded server keeps its highest-indexed
// vDisks; the base + 1 shares go to the servers reached first in index
// order); the others are handed out from the highest index down, starting
// at the data server `start`, to the servers below their share. That is
// the fewest moves any even placement needs.
//
// Pending changes, kept until the next transition takes them:
//   flag 1 target state (2 mounted, 4 unmounted)   remount all / unmount all
//   flag 2 a new data-server list                  set list
//   flag 4 remount marks per vDisk index           remount one
//   flag 8 remount every vDisk                     remount all
//
// States and their moves (anything else is a broken invariant):
//   0 new, 4 unmounted, 2 mounted, 3 aborted  -> 6 (begin), 1, itself
//   6 begun (unmounting)                      -> 5 (commit), 3 (abort)
//   5 committed (mounting)                    -> 2 or 4 (finish), 3 (abort)
//   1 destroyed                               -> none
//
// (S1) Every operation holds the scheduler's mutex; the published map is
//      read without it.
// (S2) An aborted transition hands all its work back: the wishes it took
//      return to the pending ones unless newer ones replaced them, and
//      every vDisk it was unmounting or mounting is marked for remount, so
//      a cancelled transition loses nothing.
// (S3) A remount asked for while there is no map (before the first
//      data-server list, or with none) stays pending until there is one.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "mds/ds_tracker.h"

struct tuvo_vdisk_list;
struct vdisk_sched;

#define VDISK_NO_SERVER 0xffffffffu
#define VDISK_MAP_FILE "vdisk_map"
#define VDISK_MAP_RECORD_SIZE 16u

enum vdisk_sched_state : uint32_t {
  VDISK_STATE_NEW = 0,
  VDISK_STATE_DESTROYED = 1,
  VDISK_STATE_MOUNTED = 2,
  VDISK_STATE_ABORTED = 3,
  VDISK_STATE_UNMOUNTED = 4,
  VDISK_STATE_COMMITTED = 5,
  VDISK_STATE_BEGUN = 6,
};

#define VDISK_CHANGE_TARGET 0x1u
#define VDISK_CHANGE_LIST 0x2u
#define VDISK_CHANGE_REMOUNT 0x4u
#define VDISK_CHANGE_REMOUNT_ALL 0x8u

struct vdisk_map {
  std::vector<uint64_t> vdisks;     // the volume's vDisk list
  tuvo_ds_list servers;             // sorted by host id
  std::vector<uint32_t> server_of;  // per vDisk index; VDISK_NO_SERVER for none
};

// The data server of vDisk index `i`, or NULL.
const tuvo_ds_info *vdisk_map_server(const vdisk_map *m, uint32_t i);

// Plans the placement (see above) of the vDisks whose current data
// servers are `current` (positions below `nservers`, or VDISK_NO_SERVER)
// on `nservers` > 0 data servers; the hand-out starts at `start` (mod
// nservers). *planned gets a position for every vDisk.
void vdisk_plan_placement(const std::vector<uint32_t> &current, uint32_t nservers, uint32_t start,
                          std::vector<uint32_t> *planned);

// One entry of an unmount or mount list.
struct vdisk_mount_entry {
  uint64_t vdisk_id;
  tuvo_ds_info server;
};

// Opens (creating, mode 0644) "vdisk_map" in `state_dirfd` and reserves
// its data for the list's count. 0 with *out, or -errno (logged).
int vdisk_sched_create(const tuvo_vdisk_list *list, int state_dirfd, vdisk_sched **out);
// Moves to state 1 (no transition may be under way) and frees everything.
void vdisk_sched_destroy(vdisk_sched *s);

void vdisk_sched_remount_all(vdisk_sched *s);
void vdisk_sched_unmount_all(vdisk_sched *s);
void vdisk_sched_remount(vdisk_sched *s, uint32_t vdisk_index);
void vdisk_sched_set_ds_list(vdisk_sched *s, const tuvo_ds_list *list);

// The published map, or none. Any thread, without the mutex.
std::shared_ptr<const vdisk_map> vdisk_sched_get_map(vdisk_sched *s);
uint32_t vdisk_sched_get_state(vdisk_sched *s);

// Starts a transition with the pending changes and fills *unmount. 0, or
// -errno of reading a broken "vdisk_map" (-EINVAL for a wrong size or
// ids; logged): the changes are pending again and no transition began.
int vdisk_sched_change_begin(vdisk_sched *s, std::vector<vdisk_mount_entry> *unmount);
// Installs the planned map (writing "vdisk_map" first) and fills *mount.
// 0, or the write's -errno (logged): the changes are pending again and
// the transition is dropped.
int vdisk_sched_change_commit(vdisk_sched *s, std::vector<vdisk_mount_entry> *mount);
// Moves to the transition's target; a mounted volume publishes its map.
void vdisk_sched_change_finish(vdisk_sched *s);
// Moves to state 3 and hands the work back (S2).
void vdisk_sched_change_abort(vdisk_sched *s);
