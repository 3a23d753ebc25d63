// Backup manager (see qov_stor_bkup_mgr.h).
#include "stor/qov_stor_bkup_mgr.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "stor/qov_btree.h"
#include "stor/qov_stor_backup.h"
#include "stor/qov_stor_blk_alloc.h"
#include "stor/qov_stor_blk_cache.h"
#include "stor/qov_stor_bts.h"

// environ is handed to posix_spawn in exec_tool, so the rotation tool inherits this process's
// environment.
extern char **environ;

namespace {

// Fields follow the order of qov_stor_bkup_settings. Every timer arm reads g_settings again, so a
// change made through qov_stor_bkup_settings_get applies from the next arm on.
qov_stor_bkup_settings g_settings = {10000, 3600000, 300000, 100, 10000, 0, "/usr/bin/kelvo-backup", nullptr};

constexpr const char *kPrefix = "bkup.";

// kAwaitGen waits for checkpoint generation await_gen to be done. kComplete is what
// qov_stor_bkup_mgr_complete reports and what rotation_timer needs before it rotates a file that
// has not failed.
enum scan_status { kNotStarted = 0, kScanning = 1, kAwaitGen = 2, kComplete = 3 };

}  // namespace

struct qov_stor_bkup_mgr {
  qov_stor_bts *s;
  qov_process *p;
  std::string dir;
  qov_stor_blk_cache *cache = nullptr;
  // old is non-null from rotate until on_closed releases it; qov_stor_bkup_mgr_stop keeps
  // returning -1 while it is set.
  qov_stor_backup *cur = nullptr, *old = nullptr;
  uint64_t number = 0;
  qov_timer cold_t, rot_t, mon_t;
  // rotating stays true from rotate until end_rotation (tool spawn failed or tool exited).
  // postponed records a rotation that was due during a checkpoint; on_chkpt_finished consumes it.
  bool rotating = false, postponed = false;
  // Pid of the running rotation tool; monitor_timer stops polling once this is negative.
  pid_t tool = -1;
  qov_stor_clnt scan;
  qov_stor_backup_owner owner;  // copied by every backup
  uint64_t cursor = QOV_STOR_BLK_NONE;  // the last block copied; NONE: start with block 0
  uint64_t pending = QOV_STOR_BLK_NONE; // a block being read for the scan
  // Round in which pending was requested. A read still outstanding across a scan_reset carries an
  // older round, and cold_scan then drops it.
  uint64_t pending_round = 0;
  bool pending_region = false;
  uint64_t round = 0;  // one for every file's scan
  int status = kNotStarted;
  uint64_t await_gen = 0;
};

namespace {

using mgr = qov_stor_bkup_mgr;

// Example: dir "d" and n 7 give "d/bkup.7".
std::string file_path(const mgr *m, uint64_t n) { return m->dir + "/" + kPrefix + std::to_string(n); }

// The highest number of a regular "bkup.<digits>" file in `dir` (0: none);
// -1 when the directory cannot be read.
int64_t highest_number(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) {
    qov_log(QOV_LOG_ERROR, "Failed to scan backup directory %s: %s", dir, strerror(errno));
    return -1;
  }
  uint64_t hi = 0;
  size_t plen = strlen(kPrefix);
  while (dirent *e = readdir(d)) {
    const char *name = e->d_name;
    // A name equal to the prefix alone is skipped. The loop below accepts digits only, so
    // "bkup.12" counts as 12 and "bkup.1a" is ignored; leading zeros parse as decimal, so
    // "bkup.007" counts as 7.
    if (strncmp(name, kPrefix, plen) != 0 || name[plen] == 0) continue;
    bool digits = true;
    for (const char *c = name + plen; *c; c++) digits = digits && *c >= '0' && *c <= '9';
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a symlink named bkup.N is not regular and is ignored.
    if (!digits || fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    hi = std::max<uint64_t>(hi, strtoull(name + plen, nullptr, 10));
  }
  closedir(d);
  return int64_t(hi);
}

void rotate(mgr *m);
void exec_tool(mgr *m);

// ---- The writer's owner ----------------------------------------------------------------

void on_blk_done(void *, uint64_t) {}  // the writer keeps copies of the images

// A rotation that rotation_timer put off during a checkpoint runs here. The flag is cleared first,
// so each postponement leads to one attempt.
void on_chkpt_finished(void *arg, uint64_t, int) {
  auto *m = static_cast<mgr *>(arg);
  if (!m->postponed) return;
  m->postponed = false;
  rotate(m);
}

// Only the file rotated out starts the tool, after it is released. The current file, closed by
// qov_stor_bkup_mgr_stop, is ignored here; stop polls its state instead.
void on_closed(void *arg, qov_stor_backup *b) {
  auto *m = static_cast<mgr *>(arg);
  if (b != m->old) return;  // the current one, closed for the store's stop
  qov_stor_backup_release(b);
  m->old = nullptr;
  exec_tool(m);
}

// Fills the manager's owner record with m as the callback argument and returns its address; both
// create calls in this file pass it.
const qov_stor_backup_owner *owner_of(mgr *m) {
  m->owner = {on_blk_done, on_chkpt_finished, on_closed, m};
  return &m->owner;
}

// State 1 is the started state (qov_stor_bkup_mgr_stop treats 2 and 3 as closing). Checkpoint and
// cold blocks go only to a started file.
bool started(const mgr *m) { return m->cur && qov_stor_backup_state(m->cur) == 1; }

// ---- Checkpoint observer --------------------------------------------------------------

void obs_bind(void *arg, qov_stor_blk_cache *c) {
  auto *m = static_cast<mgr *>(arg);
  // Bound once. rotate and qov_stor_bkup_mgr_start read m->cache->gen, so this must have run
  // before either.
  QOV_ASSERT(!m->cache);
  m->cache = c;
}

int obs_replay_block(void *arg, const void *image, uint32_t len, uint64_t id) {
  auto *m = static_cast<mgr *>(arg);
  // Replayed blocks go only to a file still in state 0; in any other state nothing is copied and 0
  // is returned.
  if (!m->cur || qov_stor_backup_state(m->cur) != 0) return 0;
  return qov_stor_backup_put_initial_blk(m->cur, image, len, id);
}

void obs_chkpt_block(void *arg, const void *image, uint32_t len, uint64_t id) {
  auto *m = static_cast<mgr *>(arg);
  if (started(m)) qov_stor_backup_put_chkpt_blk(m->cur, image, len, id);
}

void obs_chkpt_push(void *arg, uint64_t gen) {
  auto *m = static_cast<mgr *>(arg);
  if (started(m)) qov_stor_backup_push_chkpt_blks(m->cur, gen);
}

void obs_chkpt_finish(void *arg, uint64_t gen) {
  auto *m = static_cast<mgr *>(arg);
  if (started(m)) qov_stor_backup_finish_chkpt(m->cur, gen);
}

void mark_complete(mgr *m) {
  qov_log(QOV_LOG_INFO, "backup %s: cold scan complete", file_path(m, m->number).c_str());
  qov_stor_backup_mark_complete(m->cur);
  m->status = kComplete;
}

void obs_chkpt_done(void *arg, uint64_t gen) {
  auto *m = static_cast<mgr *>(arg);
  // A later generation also completes the file: awaiting 12 and seeing 13 done marks it complete.
  if (started(m) && m->status == kAwaitGen && gen >= m->await_gen) mark_complete(m);
}

const qov_stor_chkpt_observer kObserver = {obs_bind,       obs_replay_block, obs_chkpt_block,
                                           obs_chkpt_push, obs_chkpt_finish, obs_chkpt_done};

// ---- Cold scan -----------------------------------------------------------------------

// The scan reached the last block in use.
void scan_end(mgr *m) {
  qov_stor_blk_cache *c = m->cache;
  // A running checkpoint will carry blocks that changed during the scan, so its generation is
  // awaited. Otherwise dirty or modified blocks are committed and a checkpoint is forced and
  // awaited as gen + 1 (gen 40: complete once 41 is done). With nothing dirty the file completes
  // now.
  if (c->chkpt_state != 0) {
    m->await_gen = c->chkpt_gen;
    m->status = kAwaitGen;
    qov_log(QOV_LOG_DEBUG, "backup: waiting for active checkpoint %llu", (unsigned long long)m->await_gen);
  } else if (c->ndirty || c->nmodified) {
    m->await_gen = c->gen + 1;
    m->status = kAwaitGen;
    qov_log(QOV_LOG_DEBUG, "backup: waiting for next checkpoint %llu", (unsigned long long)m->await_gen);
    qov_stor_blk_cache_commit_dirty(c);
    qov_stor_blk_cache_chkpoint(c);
  } else {
    mark_complete(m);
  }
}

// Copies a clean, valid block into the current file.
void cold_blk_put(mgr *m, qov_stor_blk *b, uint64_t id, bool region) {
  qov_stor_bts *s = m->s;
  // Blocks that are not clean, or have no image, are left for the checkpoint path; cold_scan still
  // moves its cursor past them.
  if (b->state != QOV_BLK_CLEAN || !b->image) {
    qov_log(QOV_LOG_TRACE, "backup: cold scan #%llx ignored", (unsigned long long)id);
    return;
  }
  // The validator depends on the kind of block: region blocks get the allocator's format check, id
  // 0 the superblock check, and any other id the node check of tree 0, which needs at least one
  // index tree.
  bool valid = region ? qov_stor_blk_allocator_validate_blk(&s->ialloc, b)
               : id == 0 ? qov_stor_bts_superblk_validate(b)
                         : s->nindex > 0 && qov_btree_node_validate(&s->trees[0], b);
  if (!valid) {
    qov_log(QOV_LOG_ERROR, "backup: cold scan #%llx fails its validation, not copied", (unsigned long long)id);
    return;
  }
  qov_stor_backup_put_cold_blk(m->cur, b->image, b->len, id);
}

void cold_scan(void *arg) {
  auto *m = static_cast<mgr *>(arg);
  if (!started(m) || m->status == kAwaitGen || m->status == kComplete) return;
  if (m->scan.status == QOV_STOR_CLNT_PENDING) return;  // its continuation comes back here
  // While a rotation runs, the new file's scan waits another full cold delay.
  if (m->rotating) {
    mod_timer(&m->cold_t, g_settings.cold_delay_ms);
    return;
  }
  // More than one outstanding file job means the writer is busy, so the scan retries after the
  // short busy delay.
  if (qov_stor_backup_jobs(m->cur) > 1) {
    mod_timer(&m->cold_t, g_settings.busy_retry_ms);
    return;
  }
  uint64_t id;
  bool region = false;
  // Resumes the block whose read was pending, unless a scan_reset has bumped round since then; in
  // that case the scan restarts from block 0.
  if (m->pending != QOV_STOR_BLK_NONE && m->pending_round == m->round) {
    id = m->pending;
    region = m->pending_region;
  } else if (m->cursor == QOV_STOR_BLK_NONE) {
    id = 0;
  } else {
    int is_region = 0;
    id = qov_stor_blk_allocator_next_used(&m->s->ialloc, m->cursor, &is_region);
    region = is_region;
    // No used id follows the cursor, so the scan has reached its end.
    if (id == QOV_STOR_BLK_NONE) return scan_end(m);
  }
  m->pending = QOV_STOR_BLK_NONE;
  qov_stor_blk *b = qov_stor_clnt_get_blk(&m->scan, &m->s->cache.ops, id, m->s->blk_size, QOV_STOR_GET_READ);
  // The read went asynchronous. The id and its round are remembered, and cold_scan_blk_complete
  // calls back into this function when the read finishes.
  if (!b && m->scan.status == QOV_STOR_CLNT_PENDING) {
    m->pending = id;
    m->pending_region = region;
    m->pending_round = m->round;
    return;
  }
  // The allocator is asked again because the block may have been freed while its read was pending.
  // Id 0 lies outside the allocator.
  if (b && (id == 0 || qov_stor_blk_allocator_chk_used(&m->s->ialloc, id))) cold_blk_put(m, b, id, region);
  if (!b) qov_log(QOV_LOG_ERROR, "backup: cold scan cannot read #%llx: %d", (unsigned long long)id, m->scan.error);
  qov_stor_clnt_release_blks(&m->scan);
  qov_stor_clnt_set_status(&m->scan, QOV_STOR_CLNT_DONE);
  // The cursor advances even past a skipped or unreadable block, so one bad block cannot stall the
  // scan. The zero-delay timer copies the next block on a later turn of the loop.
  m->cursor = id;
  m->status = kScanning;
  mod_timer(&m->cold_t, 0);
}

void cold_scan_blk_complete(qov_stor_clnt *, void *arg) { cold_scan(arg); }

void scan_reset(mgr *m) {
  // Bumping round invalidates any pending read. Cursor NONE restarts the scan at block 0 after the
  // cold delay.
  m->round++;
  m->cursor = QOV_STOR_BLK_NONE;
  m->status = kNotStarted;
  mod_timer(&m->cold_t, g_settings.cold_delay_ms);
}

// ---- Rotation ------------------------------------------------------------------------

void rotate(mgr *m) {
  uint64_t n = m->number + 1;
  std::string path = file_path(m, n);
  // The new file starts at the cache's current generation. If create fails, nothing changes, and
  // the next due timer firing tries again.
  qov_stor_backup *b = qov_stor_backup_create(path.c_str(), m->p, owner_of(m), m->cache->gen);
  if (!b) {
    qov_log(QOV_LOG_ERROR, "[bkup_mgr_backup_switch] cannot start %s", path.c_str());
    return;
  }
  qov_log(QOV_LOG_INFO, "[bkup_mgr_backup_switch] %llu -> %llu", (unsigned long long)m->number,
          (unsigned long long)n);
  // The switch happens before close: on_closed recognises the file through m->old, and the tool it
  // starts takes m->number as --current.
  m->old = m->cur;
  m->cur = b;
  m->number = n;
  m->rotating = true;
  scan_reset(m);
  qov_stor_backup_close(m->old);
}

// Examples: schedule 0 is always due; 25 is due during local hour 1; -6 is due whenever Unix hours
// are divisible by 6.
bool rotation_due() {
  int32_t s = g_settings.schedule;
  if (s == 0) return true;
  time_t now = time(nullptr);
  if (s > 0) {
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_hour == s % 24;
  }
  return (uint64_t(now) / 3600) % uint64_t(-int64_t(s)) == 0;
}

void rotation_timer(void *arg) {
  auto *m = static_cast<mgr *>(arg);
  // The timer is re-armed before any check, so it keeps firing whatever happens below.
  mod_timer(&m->rot_t, g_settings.schedule == 0 ? g_settings.rotation_check_ms : g_settings.hourly_ms);
  if (!started(m) || !rotation_due()) return;
  if (m->rotating) {
    qov_log(QOV_LOG_DEBUG, "backup: still rotating");
  } else if (m->status != kComplete && !qov_stor_backup_failed(m->cur)) {
    qov_log(QOV_LOG_DEBUG, "backup: cold scan not completed yet");
  } else if (m->cache->chkpt_state != 0) {
    qov_log(QOV_LOG_DEBUG, "backup: rotation postponed till checkpoint completion");
    m->postponed = true;
  } else {
    rotate(m);
  }
}

void end_rotation(mgr *m) {
  m->rotating = false;
  m->tool = -1;
}

// The tool's log file: the process's log file with ".bkup-rotate" before
// its extension.
std::string tool_log_file() {
  if (!g_settings.log_file) return "bkup-rotate.log";
  std::string f = g_settings.log_file;
  size_t slash = f.rfind('/'), dot = f.rfind('.');
  // Example: "x/store.log" becomes "x/store.bkup-rotate.log". In "x.d/store" the only dot is
  // before the last slash, so the suffix is appended: "x.d/store.bkup-rotate".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = f.size();
  return f.substr(0, dot) + ".bkup-rotate" + f.substr(dot);
}

void exec_tool(mgr *m) {
  // current and log must outlive posix_spawn, because argv holds their c_str pointers.
  std::string current = std::to_string(m->number), log = tool_log_file();
  std::vector<const char *> argv = {g_settings.tool,  "rotate",      m->dir.c_str(), "--current", current.c_str(),
                                    "--loglevel", "7",           "--logfile",    log.c_str(), "--logsize",
                                    "2x10M",      nullptr};
  pid_t pid;
  // The tool path is used as given, with no PATH search. rc is the error number itself, not errno.
  int rc = posix_spawn(&pid, g_settings.tool, nullptr, nullptr, const_cast<char *const *>(argv.data()), environ);
  if (rc != 0) {
    qov_log(QOV_LOG_ERROR, "[%s] fork failed: %s", g_settings.tool, strerror(rc));
    // A spawn failure ends the rotation at once, clearing rotating so later rotations can run.
    return end_rotation(m);
  }
  m->tool = pid;
  mod_timer(&m->mon_t, g_settings.monitor_ms);
}

void monitor_timer(void *arg) {
  auto *m = static_cast<mgr *>(arg);
  if (m->tool < 0) return;
  int st;
  // WNOHANG polls without blocking the store's loop; 0 means the tool still runs.
  pid_t rc = waitpid(m->tool, &st, WNOHANG);
  if (rc == 0) {
    mod_timer(&m->mon_t, g_settings.monitor_ms);
    return;
  }
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "rotation tool: %s", strerror(errno));
  else if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
    qov_log(QOV_LOG_INFO, "rotation tool exited with code %d", 0);
  else if (WIFEXITED(st))
    qov_log(QOV_LOG_ERROR, "rotation tool failed with code %d", WEXITSTATUS(st));
  else
    qov_log(QOV_LOG_ERROR, "rotation tool terminated by signal %d", WTERMSIG(st));
  // Every outcome other than still running ends the rotation, a waitpid error included.
  end_rotation(m);
}

}  // namespace

qov_stor_bkup_settings *qov_stor_bkup_settings_get(void) { return &g_settings; }

int qov_stor_bkup_mgr_init(qov_stor_bts *s, qov_process *p, const char *dir) {
  int64_t hi = highest_number(dir);
  if (hi < 0) return -1;
  auto *m = new (std::nothrow) mgr;
  if (!m) return -1;
  m->s = s;
  m->p = p;
  m->dir = dir;
  // The next number after the highest: with bkup.3 and bkup.12 present the file is bkup.13; with
  // none it is bkup.1.
  m->number = uint64_t(hi) + 1;
  std::string path = file_path(m, m->number);
  m->cur = qov_stor_backup_create_initial(path.c_str(), p, owner_of(m));
  if (!m->cur) {
    delete m;
    return -1;
  }
  qov_stor_clnt_init(&m->scan, cold_scan_blk_complete, m);
  init_timer(&m->cold_t, p, cold_scan, m);
  init_timer(&m->rot_t, p, rotation_timer, m);
  init_timer(&m->mon_t, p, monitor_timer, m);
  s->bkup = m;
  qov_stor_blk_cache_set_observer(&s->cache, &kObserver, m);
  // Only the rotation timer is armed here; the cold scan timer is first armed by scan_reset in
  // qov_stor_bkup_mgr_start.
  mod_timer(&m->rot_t, g_settings.rotation_check_ms);
  return 0;
}

int qov_stor_bkup_mgr_start(qov_stor_bts *s) {
  mgr *m = s->bkup;
  if (qov_stor_backup_start(m->cur, m->cache->gen) < 0) return -1;
  scan_reset(m);
  return 0;
}

int qov_stor_bkup_mgr_stop(qov_stor_bts *s) {
  mgr *m = s->bkup;
  if (!m || !m->cur) return 0;
  if (m->old) {
    qov_log(QOV_LOG_DEBUG, "backup switching");
    return -1;
  }
  switch (qov_stor_backup_state(m->cur)) {
    // A started file first waits for any pending cold read. Then close is requested and -1
    // returned; later calls see state 2 or 3 until the close completes, and any other state
    // returns 0.
    case 1:
      if (m->scan.status == QOV_STOR_CLNT_PENDING) {
        qov_log(QOV_LOG_DEBUG, "cold scan in progress");
        return -1;
      }
      qov_stor_backup_close(m->cur);
      qov_log(QOV_LOG_DEBUG, "closing backup");
      return -1;
    case 2:
    case 3:
      qov_log(QOV_LOG_DEBUG, "backup is still closing");
      return -1;
    default:
      return 0;
  }
}

void qov_stor_bkup_mgr_fini(qov_stor_bts *s) {
  mgr *m = s->bkup;
  if (!m) return;
  // The timers are deleted synchronously first, so no callback can run on the manager being freed.
  del_timer_sync(&m->cold_t);
  del_timer_sync(&m->rot_t);
  del_timer_sync(&m->mon_t);
  QOV_ASSERT(m->scan.status != QOV_STOR_CLNT_PENDING);
  qov_stor_clnt_fini(&m->scan);
  qov_stor_backup_release(m->cur);
  qov_stor_backup_release(m->old);
  delete m;
  s->bkup = nullptr;
}

uint64_t qov_stor_bkup_mgr_current(const qov_stor_bts *s) { return s->bkup ? s->bkup->number : 0; }
bool qov_stor_bkup_mgr_complete(const qov_stor_bts *s) { return s->bkup && s->bkup->status == kComplete; }
bool qov_stor_bkup_mgr_rotating(const qov_stor_bts *s) { return s->bkup && s->bkup->rotating; }
uint32_t qov_stor_bkup_mgr_jobs(const qov_stor_bts *s) {
  return s->bkup && s->bkup->cur ? qov_stor_backup_jobs(s->bkup->cur) : 0;
}
