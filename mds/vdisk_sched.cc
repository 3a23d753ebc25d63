/*
 * Turns queued wishes (a new data-server list, remounts, unmount all) into one transition at a
 * time and keeps the vDisk map that clients read. Wishes collect in `pending` under the mutex.
 * change_begin moves them into `tr`, plans a placement when a non-empty list arrives, and returns
 * the unmount list. change_commit writes "vdisk_map", installs the planned map in `current` and
 * returns the mount list. change_finish moves to the target and publishes `current` when mounted,
 * while change_abort hands the wishes back with remount marks. move_allowed enforces the call
 * order begin, then commit, then finish, with abort allowed after begin or commit; readers load
 * `published` without the lock.
 */
#include "mds/vdisk_sched.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/tuvo_ab_file.h"
#include "mds/vdisk_list.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// Wishes not yet taken by a transition.
struct vdisk_changes {
  uint32_t flags = 0;  // VDISK_CHANGE_*
  // Meaningful only while VDISK_CHANGE_TARGET is set in flags; the same holds for list with
  // VDISK_CHANGE_LIST and remount with VDISK_CHANGE_REMOUNT.
  uint32_t target = 0;
  tuvo_ds_list list;
  std::vector<uint8_t> remount;  // per vDisk index
};

// The one transition under way, owned by vdisk_sched::tr from change_begin until change_finish,
// change_abort or a failed commit drops it.
struct vdisk_transition {
  vdisk_changes changes;
  // Filled only when a non-empty list arrives, from `current` or else from the map file; commit
  // compares it with the planned host to decide what to mount.
  std::vector<uint64_t> cur_host;   // per vDisk; 0 for none (with a new list)
  // VDISK_NO_SERVER where the current host is 0 or missing from the new list; this is the input to
  // vdisk_plan_placement.
  std::vector<uint32_t> cur_on_new; // the current placement on the new list
  std::shared_ptr<vdisk_map> planned;
  std::vector<uint8_t> set;  // unmount set after begin, mount set after commit
  // Commit compares this with the target: a move from new, unmounted or aborted to mounted
  // remounts every vDisk.
  uint32_t state_before = 0;
  uint32_t target = 0;
};

}  // namespace

struct vdisk_sched {
  // Every per-vDisk vector here, in transitions and in maps, is indexed by position in this list.
  std::vector<uint64_t> vdisks;  // immutable
  tuvo_ab_file *file = nullptr;

  std::mutex mutex;
  // Guarded by mutex (S1).
  std::shared_ptr<const vdisk_map> current;
  // Null until the first wish after a start or after a transition took the previous ones.
  std::unique_ptr<vdisk_changes> pending;
  std::unique_ptr<vdisk_transition> tr;
  uint32_t target = VDISK_STATE_UNMOUNTED;
  uint32_t state = VDISK_STATE_NEW;

  // Atomic shared pointer so vdisk_sched_get_map needs no mutex; a reader still holding a replaced
  // map keeps it alive.
  std::atomic<std::shared_ptr<const vdisk_map>> published;
};

namespace {

// Idle states may begin, be destroyed, or stay as they are. From committed, finish picks mounted
// or unmounted by the transition's target. Begun and committed cannot be destroyed.
bool move_allowed(uint32_t from, uint32_t to) {
  switch (from) {
    case VDISK_STATE_NEW:
    case VDISK_STATE_UNMOUNTED:
    case VDISK_STATE_MOUNTED:
    case VDISK_STATE_ABORTED:
      return to == VDISK_STATE_BEGUN || to == VDISK_STATE_DESTROYED || to == from;
    case VDISK_STATE_BEGUN:
      return to == VDISK_STATE_COMMITTED || to == VDISK_STATE_ABORTED;
    case VDISK_STATE_COMMITTED:
      return to == VDISK_STATE_MOUNTED || to == VDISK_STATE_UNMOUNTED || to == VDISK_STATE_ABORTED;
    default:
      return false;
  }
}

// Logs the disallowed move and stops through QOV_BUG; begin and commit call this before touching
// anything.
void check_move_locked(vdisk_sched *s, uint32_t to) {
  if (move_allowed(s->state, to)) return;
  qov_log(QOV_LOG_ERROR, "Invalid transition from %d to %d", int(s->state), int(to));
  QOV_BUG();
}

void move_locked(vdisk_sched *s, uint32_t to) {
  check_move_locked(s, to);
  s->state = to;
}

// Created lazily with one remount mark per vDisk, so callers may index any vDisk.
vdisk_changes &pending_locked(vdisk_sched *s) {
  if (!s->pending) {
    s->pending = std::make_unique<vdisk_changes>();
    s->pending->remount.assign(s->vdisks.size(), 0);
  }
  return *s->pending;
}

// Hands a transition's wishes back where nothing newer replaced them; with
// `mark`, every vDisk of its current set is to be remounted (S2).
void give_back_locked(vdisk_sched *s, vdisk_transition &tr, bool mark) {
  vdisk_changes &p = pending_locked(s);
  const vdisk_changes &c = tr.changes;
  // A list or target given back is restored only if no newer one arrived meanwhile; remount marks
  // are ORed in either way.
  if ((c.flags & VDISK_CHANGE_LIST) && !(p.flags & VDISK_CHANGE_LIST)) {
    p.list = c.list;
    p.flags |= VDISK_CHANGE_LIST;
  }
  if ((c.flags & VDISK_CHANGE_TARGET) && !(p.flags & VDISK_CHANGE_TARGET)) {
    p.target = c.target;
    p.flags |= VDISK_CHANGE_TARGET;
  }
  p.flags |= c.flags & VDISK_CHANGE_REMOUNT_ALL;
  if (c.flags & VDISK_CHANGE_REMOUNT) {
    for (size_t i = 0; i < p.remount.size(); i++) p.remount[i] |= c.remount[i];
    p.flags |= VDISK_CHANGE_REMOUNT;
  }
  // Error paths in begin and commit pass false; abort passes true.
  if (!mark) return;
  // Before commit `set` is the unmount set and after commit the mount set, so an abort marks
  // whatever was being unmounted or mounted.
  for (size_t i = 0; i < tr.set.size(); i++) {
    if (!tr.set[i]) continue;
    p.remount[i] = 1;
    p.flags |= VDISK_CHANGE_REMOUNT;
  }
}

void log_ds_list(const tuvo_ds_list &l) {
  qov_log(QOV_LOG_INFO, "New data servers:");
  qov_log(QOV_LOG_INFO, "%-16s : %s", "HOST ID", "ADDR");
  // The address is printed high byte first from the 32-bit `ip`.
  for (const tuvo_ds_info &d : l.entries)
    qov_log(QOV_LOG_INFO, "%016lx : %u.%u.%u.%u:%d", (unsigned long)d.host_id, d.ip >> 24, (d.ip >> 16) & 0xff,
            (d.ip >> 8) & 0xff, d.ip & 0xff, int(d.port));
  qov_log(QOV_LOG_INFO, "--- end of list ---");
}

void log_mount_list(const char *title, const std::vector<vdisk_mount_entry> &l) {
  qov_log(QOV_LOG_INFO, "%s", title);
  qov_log(QOV_LOG_INFO, "%-16s @ %-16s", "VDISK", "HOST");
  for (const vdisk_mount_entry &e : l)
    qov_log(QOV_LOG_INFO, "%016lx @ %016lx", (unsigned long)e.vdisk_id, (unsigned long)e.server.host_id);
  qov_log(QOV_LOG_INFO, "--- end of list ---");
}

void log_plan(const vdisk_transition &tr) {
  const vdisk_map &m = *tr.planned;
  qov_log(QOV_LOG_INFO, "Vdisk migration plan:");
  qov_log(QOV_LOG_INFO, "%-16s: %-16s -> %-16s", "VDISK", "CURRENT HOST", "NEW HOST");
  for (size_t i = 0; i < m.vdisks.size(); i++) {
    uint64_t to = m.servers.entries[m.server_of[i]].host_id;
    // vDisks that keep their host are left out; host 0 is shown as "unassigned".
    if (tr.cur_host[i] == to) continue;
    if (tr.cur_host[i] == 0)
      qov_log(QOV_LOG_INFO, "%016lx: %16s -> %016lx", (unsigned long)m.vdisks[i], "unassigned", (unsigned long)to);
    else
      qov_log(QOV_LOG_INFO, "%016lx: %016lx -> %016lx", (unsigned long)m.vdisks[i], (unsigned long)tr.cur_host[i],
              (unsigned long)to);
  }
}

// The host of every vDisk as "vdisk_map" records it (0: none; an empty file
// leaves every vDisk without one). 0 or -errno (logged).
int read_map_file_locked(vdisk_sched *s, std::vector<uint64_t> *hosts) {
  size_t n = s->vdisks.size();
  hosts->assign(n, 0);
  // No payload is longer than either copy: that bounds the buffer.
  struct stat a, b;
  if (fstat(s->file->fd_a, &a) != 0 || fstat(s->file->fd_b, &b) != 0) {
    int err = errno;
    qov_log(QOV_LOG_ERROR, "Failed to read vDisk map file: %s (errno %d)", strerror(err), err);
    return -err;
  }
  // Sized to the larger copy, the expected payload and at least 1, so the buffer is never empty
  // and the read can report an over-long payload through `len`. Example: 7 vDisks expect 112
  // bytes.
  std::vector<uint8_t> buf(std::max<size_t>({size_t(a.st_size), size_t(b.st_size), n * VDISK_MAP_RECORD_SIZE, 1}));
  uint32_t len = 0;
  int rc = tuvo_ab_file_read(s->file, buf.data(), uint32_t(buf.size()), &len);
  // No payload yet: every host stays 0, so the plan treats every vDisk as unplaced.
  if (rc == -ENODATA) {
    qov_log(QOV_LOG_WARN, "Empty vDisk map file");
    return 0;
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read vDisk map file: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  // A size other than n records fails; for example 96 bytes against 112 gives -EINVAL.
  if (len != n * VDISK_MAP_RECORD_SIZE) {
    qov_log(QOV_LOG_ERROR, "Invalid size of vDisk map file (expected: %zu, actual: %zu)", n * VDISK_MAP_RECORD_SIZE,
            size_t(len));
    return -EINVAL;
  }
  for (size_t i = 0; i < n; i++) {
    uint64_t id;
    memcpy(&id, buf.data() + i * VDISK_MAP_RECORD_SIZE, 8);
    // Records must name the volume's vDisks in list order; a swapped pair fails at the first
    // mismatch.
    if (id != s->vdisks[i]) {
      qov_log(QOV_LOG_ERROR, "Invalid %u-th vdisk ID in vDisk map file (expected: %016lx, actual: %016lx)",
              unsigned(i), (unsigned long)s->vdisks[i], (unsigned long)id);
      return -EINVAL;
    }
    memcpy(&(*hosts)[i], buf.data() + i * VDISK_MAP_RECORD_SIZE + 8, 8);
  }
  return 0;
}

int write_map_file_locked(vdisk_sched *s, const vdisk_map &m) {
  // One record per vDisk, matching the n * VDISK_MAP_RECORD_SIZE reserved by vdisk_sched_create;
  // an unplaced vDisk gets host 0.
  std::vector<uint8_t> buf(m.vdisks.size() * VDISK_MAP_RECORD_SIZE);
  for (size_t i = 0; i < m.vdisks.size(); i++) {
    const tuvo_ds_info *d = vdisk_map_server(&m, uint32_t(i));
    uint64_t host = d ? d->host_id : 0;
    memcpy(buf.data() + i * VDISK_MAP_RECORD_SIZE, &m.vdisks[i], 8);
    memcpy(buf.data() + i * VDISK_MAP_RECORD_SIZE + 8, &host, 8);
  }
  int rc = tuvo_ab_file_write_sync(s->file, buf.data(), uint32_t(buf.size()));
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to write to vDisk map file: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

// The hand-out start: a data server chosen from the clock.
uint32_t clock_start(uint32_t nservers) {
  // nservers must be non-zero; begin calls this only with a non-empty list. The start is a hash of
  // the monotonic clock, reduced mod nservers.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(XXH3_64bits(&ts, sizeof ts) % nservers);
}

void publish(vdisk_sched *s, std::shared_ptr<const vdisk_map> m) { s->published.store(std::move(m)); }

// The entries of `set` with their data servers by `pos` on `servers`.
std::vector<vdisk_mount_entry> make_list(const vdisk_sched *s, const std::vector<uint8_t> &set,
                                         const std::vector<uint32_t> &pos, const tuvo_ds_list &servers) {
  std::vector<vdisk_mount_entry> l;
  // Skips vDisks outside `set` and those without a position, such as vDisks whose server left the
  // list.
  for (size_t i = 0; i < set.size(); i++)
    if (set[i] && i < pos.size() && pos[i] != VDISK_NO_SERVER) l.push_back({s->vdisks[i], servers.entries[pos[i]]});
  return l;
}

}  // namespace

const tuvo_ds_info *vdisk_map_server(const vdisk_map *m, uint32_t i) {
  // nullptr for an index past server_of or for an unplaced vDisk.
  if (i >= m->server_of.size() || m->server_of[i] == VDISK_NO_SERVER) return nullptr;
  return &m->servers.entries[m->server_of[i]];
}

void vdisk_plan_placement(const std::vector<uint32_t> &current, uint32_t nservers, uint32_t start,
                          std::vector<uint32_t> *planned) {
  QOV_ASSERT(nservers > 0);
  uint32_t n = uint32_t(current.size());
  std::vector<uint32_t> load(nservers, 0);
  for (uint32_t d : current)
    if (d != VDISK_NO_SERVER) load[d]++;
  // Example: 10 vDisks on 3 servers gives base 3 and extra 1, so loads end as one 4 and two 3s.
  uint32_t base = n / nservers, extra = n % nservers;
  std::vector<bool> closed(nservers, false);
  std::vector<uint32_t> to_place;
  *planned = current;
  // First pass: vDisks stay unless their data server has too many.
  for (uint32_t i = 0; i < n; i++) {
    uint32_t d = current[i];
    if (d == VDISK_NO_SERVER) {
      to_place.push_back(i);
    } else if (closed[d] || load[d] <= base) {
      continue;
    } else if (load[d] == base + 1 && extra > 0) {
      closed[d] = true;
      extra--;
    } else {
      to_place.push_back(i);
      load[d]--;
    }
  }
  // Second pass: the rest, highest index first, to the servers with room.
  for (uint32_t k = 0; k < nservers && !to_place.empty(); k++) {
    uint32_t d = (start + k) % nservers;
    if (closed[d]) continue;
    uint32_t quota = base;
    if (extra > 0) {
      quota = base + 1;
      extra--;
    }
    while (load[d] < quota && !to_place.empty()) {
      (*planned)[to_place.back()] = d;
      to_place.pop_back();
      load[d]++;
    }
  }
  // The quotas left after the first pass add up to exactly the vDisks still to place.
  QOV_ASSERT(to_place.empty());
}

int vdisk_sched_create(const tuvo_vdisk_list *list, int state_dirfd, vdisk_sched **out) {
  auto s = std::make_unique<vdisk_sched>();
  s->vdisks = list->ids;
  int rc = tuvo_ab_file_open_at(state_dirfd, VDISK_MAP_FILE, O_RDWR | O_CREAT, 0644, &s->file);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open vDisk map file: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  // Reserves room for one record per vDisk. On failure the file is closed and the unique_ptr frees
  // the scheduler; state starts at new and target at unmounted.
  rc = tuvo_ab_file_allocate(s->file, s->vdisks.size() * VDISK_MAP_RECORD_SIZE);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to allocate space in vDisk map file: %s (errno %d)", strerror(-rc), -rc);
    tuvo_ab_file_close(s->file);
    return rc;
  }
  *out = s.release();
  return 0;
}

void vdisk_sched_destroy(vdisk_sched *s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> l(s->mutex);
    // Bugs if a transition is begun or committed; the file is closed outside the lock.
    move_locked(s, VDISK_STATE_DESTROYED);
    QOV_ASSERT(!s->tr);
  }
  int rc = tuvo_ab_file_close(s->file);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to close vDisk map file: %s (errno %d)", strerror(-rc), -rc);
  delete s;
}

void vdisk_sched_remount_all(vdisk_sched *s) {
  std::lock_guard<std::mutex> l(s->mutex);
  vdisk_changes &p = pending_locked(s);
  p.target = VDISK_STATE_MOUNTED;
  // Flags are ORed, so repeated calls merge; a later unmount_all replaces the target but leaves
  // REMOUNT_ALL set.
  p.flags |= VDISK_CHANGE_TARGET | VDISK_CHANGE_REMOUNT_ALL;
}

void vdisk_sched_unmount_all(vdisk_sched *s) {
  std::lock_guard<std::mutex> l(s->mutex);
  vdisk_changes &p = pending_locked(s);
  p.target = VDISK_STATE_UNMOUNTED;
  p.flags |= VDISK_CHANGE_TARGET;
}

void vdisk_sched_remount(vdisk_sched *s, uint32_t vdisk_index) {
  std::lock_guard<std::mutex> l(s->mutex);
  QOV_ASSERT(vdisk_index < s->vdisks.size());
  vdisk_changes &p = pending_locked(s);
  p.remount[vdisk_index] = 1;
  p.flags |= VDISK_CHANGE_REMOUNT;
}

void vdisk_sched_set_ds_list(vdisk_sched *s, const tuvo_ds_list *list) {
  std::lock_guard<std::mutex> l(s->mutex);
  vdisk_changes &p = pending_locked(s);
  // A later list replaces an earlier one that no begin has taken yet.
  p.list = *list;
  p.flags |= VDISK_CHANGE_LIST;
}

std::shared_ptr<const vdisk_map> vdisk_sched_get_map(vdisk_sched *s) { return s->published.load(); }

uint32_t vdisk_sched_get_state(vdisk_sched *s) {
  std::lock_guard<std::mutex> l(s->mutex);
  return s->state;
}

int vdisk_sched_change_begin(vdisk_sched *s, std::vector<vdisk_mount_entry> *unmount) {
  std::lock_guard<std::mutex> l(s->mutex);
  // Checked before the pending wishes are taken, so a disallowed begin changes nothing.
  check_move_locked(s, VDISK_STATE_BEGUN);
  QOV_ASSERT(!s->tr);
  size_t n = s->vdisks.size();
  auto tr = std::make_unique<vdisk_transition>();
  // Wishes arriving during this transition go to a fresh pending record.
  if (s->pending) tr->changes = std::move(*s->pending);
  s->pending.reset();
  // A transition without remount wishes still gets n zero marks, so give_back and commit can index
  // them.
  tr->changes.remount.resize(n, 0);
  tr->state_before = s->state;
  tr->target = (tr->changes.flags & VDISK_CHANGE_TARGET) ? tr->changes.target : s->target;
  tr->set.assign(n, 0);
  // Where each vDisk of the unmount set sits now, and on which list.
  std::vector<uint32_t> pos;
  const tuvo_ds_list *servers = nullptr;

  if (tr->changes.flags & VDISK_CHANGE_LIST) {
    const tuvo_ds_list &list = tr->changes.list;
    log_ds_list(list);
    if (!list.entries.empty()) {
      // With no map yet (first list after a start), hosts come from the file so a restart keeps
      // the placement.
      if (s->current) {
        tr->cur_host.assign(n, 0);
        for (size_t i = 0; i < n; i++) {
          const tuvo_ds_info *d = vdisk_map_server(s->current.get(), uint32_t(i));
          tr->cur_host[i] = d ? d->host_id : 0;
        }
      } else {
        int rc = read_map_file_locked(s, &tr->cur_host);
        if (rc < 0) {
          // The wishes return unmarked and the state is unchanged.
          give_back_locked(s, *tr, false);
          return rc;
        }
      }
      tr->cur_on_new.assign(n, VDISK_NO_SERVER);
      for (size_t i = 0; i < n; i++) {
        int d = tr->cur_host[i] ? tuvo_ds_list_find(&list, tr->cur_host[i]) : -1;
        if (d >= 0) tr->cur_on_new[i] = uint32_t(d);
      }
      auto planned = std::make_shared<vdisk_map>();
      planned->vdisks = s->vdisks;
      planned->servers = list;
      vdisk_plan_placement(tr->cur_on_new, uint32_t(list.entries.size()), clock_start(uint32_t(list.entries.size())),
                           &planned->server_of);
      tr->planned = planned;
      log_plan(*tr);
      // Everything when unmounting. Otherwise only vDisks moving between two servers that are both
      // on the new list; a vDisk on a removed server is mounted elsewhere without an unmount.
      for (size_t i = 0; i < n; i++)
        tr->set[i] = tr->target == VDISK_STATE_UNMOUNTED ||
                     (tr->cur_on_new[i] != VDISK_NO_SERVER && planned->server_of[i] != tr->cur_on_new[i]);
      pos = tr->cur_on_new;
      servers = &tr->changes.list;
    }
    // No map is published while the list changes, even for an empty list.
    publish(s, nullptr);
  } else if (s->state == VDISK_STATE_MOUNTED && tr->target == VDISK_STATE_MOUNTED) {
    // The published map stays: clients keep using it meanwhile.
  } else {
    // Only a mapped volume moving to unmounted unmounts everything, for example mounted with
    // unmount_all; a volume going to mounted unmounts nothing here.
    if (s->current && s->state != tr->target && tr->target == VDISK_STATE_UNMOUNTED) tr->set.assign(n, 1);
    publish(s, nullptr);
  }
  // Without a new non-empty list, unmount positions come from the committed map.
  if (!servers && s->current) {
    pos = s->current->server_of;
    servers = &s->current->servers;
  }
  // The state changes only after every step that can fail.
  move_locked(s, VDISK_STATE_BEGUN);
  *unmount = servers ? make_list(s, tr->set, pos, *servers) : std::vector<vdisk_mount_entry>{};
  s->tr = std::move(tr);
  log_mount_list("Unmount list:", *unmount);
  return 0;
}

int vdisk_sched_change_commit(vdisk_sched *s, std::vector<vdisk_mount_entry> *mount) {
  std::lock_guard<std::mutex> l(s->mutex);
  check_move_locked(s, VDISK_STATE_COMMITTED);
  vdisk_transition &tr = *s->tr;
  const vdisk_changes &c = tr.changes;
  size_t n = s->vdisks.size();
  // The wished target takes effect at commit.
  if (c.flags & VDISK_CHANGE_TARGET) s->target = c.target;
  std::vector<uint8_t> set(n, 0);
  if (c.flags & VDISK_CHANGE_LIST) {
    if (!c.list.entries.empty()) {
      // The file is written before `current` changes; on a write error `current` keeps the old
      // map.
      int rc = write_map_file_locked(s, *tr.planned);
      if (rc < 0) {
        give_back_locked(s, tr, false);
        s->tr.reset();
        return rc;
      }
      s->current = tr.planned;
      if (s->target == VDISK_STATE_MOUNTED) {
        for (size_t i = 0; i < n; i++) {
          uint64_t host = tr.planned->servers.entries[tr.planned->server_of[i]].host_id;
          // A vDisk mounts when all are remounted, when it is marked, or when its host changed,
          // which includes host 0 (unplaced) and a removed server.
          set[i] = (c.flags & VDISK_CHANGE_REMOUNT_ALL) || host != tr.cur_host[i] ||
                   ((c.flags & VDISK_CHANGE_REMOUNT) && c.remount[i]);
        }
      }
    } else {
      // An empty list drops the map but leaves the file holding the last placement.
      s->current.reset();
    }
  } else if (s->current && s->target != VDISK_STATE_UNMOUNTED) {
    if (c.flags & VDISK_CHANGE_REMOUNT_ALL) {
      set.assign(n, 1);
    } else if (c.flags & VDISK_CHANGE_REMOUNT) {
      set = c.remount;
    } else if (tr.state_before != s->target) {
      QOV_ASSERT(s->target == VDISK_STATE_MOUNTED);
      set.assign(n, 1);
    }
  }
  // A remount with no map to remount on (no data servers yet) waits for
  // one: the first list after a start must still remount every vDisk.
  if (!s->current && s->target == VDISK_STATE_MOUNTED && (c.flags & (VDISK_CHANGE_REMOUNT | VDISK_CHANGE_REMOUNT_ALL))) {
    vdisk_changes &p = pending_locked(s);
    p.flags |= c.flags & (VDISK_CHANGE_REMOUNT | VDISK_CHANGE_REMOUNT_ALL);
    // begin sized c.remount to n, so the marks can be ORed index by index.
    for (size_t i = 0; i < n; i++) p.remount[i] |= c.remount[i];
  }
  // From here `set` is the mount set, which an abort after commit marks for remount.
  tr.set = set;
  move_locked(s, VDISK_STATE_COMMITTED);
  *mount = s->current ? make_list(s, set, s->current->server_of, s->current->servers) : std::vector<vdisk_mount_entry>{};
  log_mount_list("Mount list:", *mount);
  return 0;
}

void vdisk_sched_change_finish(vdisk_sched *s) {
  std::lock_guard<std::mutex> l(s->mutex);
  QOV_ASSERT(s->tr);
  // Finish is allowed only from committed, to mounted or unmounted. A volume left unmounted keeps
  // the null published map that begin stored.
  move_locked(s, s->tr->target);
  if (s->tr->target == VDISK_STATE_MOUNTED) publish(s, s->current);
  s->tr.reset();
}

void vdisk_sched_change_abort(vdisk_sched *s) {
  std::lock_guard<std::mutex> l(s->mutex);
  QOV_ASSERT(s->tr);
  // Allowed from begun or committed; `true` marks every vDisk in the transition's set for remount
  // (S2).
  move_locked(s, VDISK_STATE_ABORTED);
  give_back_locked(s, *s->tr, true);
  s->tr.reset();
}
