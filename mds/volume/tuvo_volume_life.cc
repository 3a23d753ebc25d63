// The life cycle of a served volume (see tuvo_volume_life.h).
#include "mds/volume/tuvo_volume_life.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/tuvo_ds_client.h"
#include "common/tuvo_vdisk_layout.h"
#include "mds/create_ahead/ca_dir_pool.h"
#include "mds/create_ahead/ca_file_pool.h"
#include "mds/create_ahead/ca_pool.h"
#include "mds/ds_tracker.h"
#include "mds/inode_usage.h"
#include "mds/journal/mds_journal.h"
#include "mds/mds_config.h"
#include "mds/mds_epoch.h"
#include "mds/mds_recovery.h"
#include "mds/mds_repl.h"
#include "mds/remove.h"
#include "mds/vdisk_mgr.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume_usage.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/file.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

// Name of the epoch storage file, opened relative to the "mds/state" directory descriptor in
// start_epoch.
#define MDS_EPOCH_FILE "mds_epoch"

namespace {

// A function run in a coroutine of a loop, and its caller waiting.
struct loop_job {
  // Borrowed from run_on_loop's caller, which outlives the job because it waits for done.
  const std::function<void()> *fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void run() {
    (*fn)();
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  }
};

int loop_job_co(void *arg) {
  static_cast<loop_job *>(arg)->run();
  return 0;
}

void loop_job_spawn(void *arg) {
  // When spawning fails the job runs fn itself, so done is set either way and the waiter in
  // run_on_loop is woken.
  auto *j = static_cast<loop_job *>(arg);
  // Without a coroutine the loop's context is ours here all the same.
  if (qov_co_spawn(qov_current_process(), loop_job_co, j, nullptr) < 0) j->run();
}

// Runs fn in a coroutine of the volume's loop and waits for it. From a
// file-job thread or a plain thread; the caller's thread stays where it is
// (it may hold the volume manager's mutex).
void run_on_loop(tuvo_volume *v, const std::function<void()> &fn) {
  // Lives on this stack; the wait below keeps it alive until the loop's coroutine has set done.
  loop_job j;
  j.fn = &fn;
  // Only a queued job is waited for; when queuing fails, fn runs on this thread and nothing is
  // waited on.
  if (qov_call_in_job(v->loop, loop_job_spawn, &j) < 0) {
    fn();  // the loop is draining or gone: its data is the caller's now
    return;
  }
  std::unique_lock<std::mutex> g(j.mu);
  j.cv.wait(g, [&] { return j.done; });
}

void on_vdisk_relocated(void *ctx, uint64_t vdisk_id) {
  auto *v = static_cast<tuvo_volume *>(ctx);
  struct relocated {
    tuvo_volume *v;
    uint64_t id;
  };
  // Heap-allocated because the job runs after this callback returns; the job deletes it, or this
  // function does when queuing fails.
  auto *r = new relocated{v, vdisk_id};
  int rc = qov_call_in_job(v->loop, [](void *arg) {
    auto *r = static_cast<relocated *>(arg);
    restart_vdisk_replication_job(r->v, r->id);
    delete r;
  }, r);
  if (rc < 0) delete r;
}

// Tracker callback, also called once directly by tuvo_volume_mount: copies the tracker's current
// data-server list and starts migration against it.
void on_ds_list_updated(void *ctx) {
  auto *v = static_cast<tuvo_volume *>(ctx);
  tuvo_ds_list list;
  ds_tracker_get_ds_list(v->tracker, &list);
  vdisk_mgr_start_migration(v->vdisk_mgr, &list);
}

// Hashes a text form of the volume id; e.g. id 0x2a gives "000000000000002a-MDS", always 20
// characters (16 hex digits and the suffix), so it fits text.
uint64_t ds_client_id(uint64_t volume_id) {
  char text[32];
  int n = snprintf(text, sizeof text, "%016" PRIx64 "-MDS", volume_id);
  return XXH3_64bits(text, size_t(n));
}

// "mds/state" of the metadata vDisk, flock'd: one process per volume. The
// lock comes before the epoch is raised, so a second instance changes
// nothing a running one depends on.
int open_state(tuvo_volume *v) {
  uint64_t id = tuvo_volume_mds_vdisk_id(v->config);
  // 0 means not mounted, below 0 the check failed, above 0 the vDisk is mounted and the open goes
  // on.
  int rc = is_vdisk_mounted(id);
  if (rc == 0) {
    qov_log(QOV_LOG_ERROR, "Metadata vDisk %016" PRIx64 " of volume \"%s\" is not mounted", id, v->name);
    return -ENODEV;
  }
  if (rc < 0) return rc;
  // Once opened, state_fd stays set if the flock below fails; tuvo_volume_release closes it during
  // the destroy that follows.
  rc = open_vdisk_dir(id, TUVO_VDISK_DIR_MDS_STATE, &v->state_fd);
  if (rc < 0) return rc;
  // Non-blocking, so a second process fails at once with -EBUSY instead of waiting for the first
  // one to exit.
  if (flock(v->state_fd, LOCK_EX | LOCK_NB) < 0) {
    rc = errno == EWOULDBLOCK ? -EBUSY : -errno;
    qov_log(QOV_LOG_ERROR, "Volume \"%s\" is served by another process", v->name);
    return rc;
  }
  return 0;
}

int start_epoch(tuvo_volume *v) {
  int rc = mds_epoch_storage_open(v->state_fd, MDS_EPOCH_FILE, &v->epoch);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot open MDS epoch storage");
    return rc;
  }
  uint32_t epoch = 0;
  rc = mds_epoch_start_new(v->epoch, &epoch);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot start new MDS epoch");
    return rc;
  }
  qov_log(QOV_LOG_INFO, "MDS epoch %u of volume \"%s\" has started", epoch, v->name);
  return 0;
}

// Order matters: the vDisk manager is made on state_fd, the epoch is raised only under the lock,
// and the client takes both the manager and the epoch. On failure, whatever was made stays for the
// caller's destroy.
int create_parts(tuvo_volume *v, const tuvo_volume_env *env) {
  int rc = open_state(v);
  if (rc == 0)
    rc = vdisk_mgr_create(&v->config->vdisks, v->state_fd, env->aux, on_vdisk_relocated, v, &v->vdisk_mgr);
  if (rc == 0) rc = start_epoch(v);
  if (rc < 0) return rc;
  uint64_t client_id = ds_client_id(v->id);
  qov_log(QOV_LOG_INFO, "Creating DS client with ID %016" PRIx64, client_id);
  return ds_client_factory_create_client(v->factory, v->vdisk_mgr, client_id, v->epoch, &v->ds_client);
}

int mount_tree(tuvo_volume *v) {
  uint64_t id = tuvo_volume_mds_vdisk_id(v->config);
  // "t" is 0777 and so is the removal queue: the server reaches them by
  // descriptor, local users must not reach them at all.
  char root[4096];
  // Cuts the tree's path at its last '/' to chmod the parent, the vDisk's root, to 0700; a path
  // without '/' is chmod'ed whole.
  int rc = get_vdisk_internal_path(id, TUVO_VDISK_DIR_TREE, root, sizeof root);
  if (rc == 0) {
    char *slash = strrchr(root, '/');
    if (slash) *slash = '\0';
    if (chmod(root, 0700) < 0) rc = -errno;
  }
  if (rc == 0) rc = open_vdisk_dir(id, TUVO_VDISK_DIR_TREE, &v->tree_fd);
  struct stat st;
  if (rc == 0 && (fchmod(v->tree_fd, 0777) < 0 || fstat(v->tree_fd, &st) < 0)) rc = -errno;
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot open the tree of volume \"%s\": %s (errno %d)", v->name, strerror(-rc), -rc);
    // Closes the tree and resets tree_fd to -1 so a failed mount leaves nothing open and destroy
    // does not close it again.
    if (v->tree_fd >= 0) qov_close(v->tree_fd);
    v->tree_fd = -1;
    return rc;
  }
  v->tree_dev = st.st_dev;
  v->tree_ino = st.st_ino;
  return 0;
}

int journal_instance(tuvo_volume *v) {
  // With no journal directory, v->journal stays NULL and the pool entry types below get a NULL
  // journal.
  if (v->config->journal_path.empty()) return 0;
  mds_journal_config jc = {v->config->vol.journal_size, v->config->vol.journal_checkpoint_interval_ms,
                           v->state_fd};
  int rc = mds_journal_create_instance(&jc, &v->journal);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to create journal instance: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

int remove_manager(tuvo_volume *v) {
  int dirfd = -1;
  int rc = open_vdisk_dir(tuvo_volume_mds_vdisk_id(v->config), TUVO_VDISK_DIR_MDS_REMOVE, &dirfd);
  if (rc < 0) return rc;
  rc = rm_mgr_create(dirfd, v, &v->rm);
  // The directory descriptor is closed here whether or not rm_mgr_create succeeded.
  qov_close(dirfd);
  return rc;
}

// One pool on the metadata vDisk's internal directory `index`.
int create_ahead_pool(tuvo_volume *v, unsigned index, uint32_t size, ca_pool_entry_type *type, ca_pool **out) {
  int dirfd = -1;
  int rc = open_vdisk_dir(tuvo_volume_mds_vdisk_id(v->config), index, &dirfd);
  if (rc < 0) return rc;
  ca_pool_config cfg = {size, v->id};
  // Takes the "mds-ca" pool, the remove manager and the inode usage monitor, so post_mount_parts
  // must have made those first.
  rc = ca_pool_create(&cfg, type, dirfd, v->ca, v->rm, v->inode_usage, out);
  qov_close(dirfd);
  return rc;
}

int create_ahead_pools(tuvo_volume *v) {
  ca_pool_entry_type *files = nullptr, *dirs = nullptr;
  // The file entry type takes the journal, data vDisks and data-server client; the dir entry type
  // takes only the journal and volume id.
  int rc = ca_pool_create_file_entry_type(v->journal, v->vdisks, v->ds_client, CA_FILE_POOL_DS_RETRY_MS, v->id, &files);
  if (rc == 0)
    rc = create_ahead_pool(v, TUVO_VDISK_DIR_MDS_CREATE_AHEAD, v->config->vol.create_ahead_file_pool_size, files,
                           &v->file_pool);
  if (rc == 0) rc = ca_pool_create_dir_entry_type(v->journal, v->id, &dirs);
  if (rc == 0)
    rc = create_ahead_pool(v, TUVO_VDISK_DIR_MDS_CREATE_AHEAD_DIRS, v->config->vol.create_ahead_dir_pool_size, dirs,
                           &v->dir_pool);
  return rc;
}

int post_mount_parts(tuvo_volume *v) {
  int rc = open_vdisk_dir(tuvo_volume_mds_vdisk_id(v->config), TUVO_VDISK_DIR_MDS_TMP, &v->tmp_fd);
  if (rc < 0) return rc;
  // A volume without data vDisks has no usage to watch.
  if (!v->vdisks->ids.empty())
    run_on_loop(v, [&] { rc = vusage_mon_create(v->config->size, v->vdisks, v->ds_client, &v->usage); });
  // Follows the dependencies: inode usage needs the tree, the pools need the remove manager, inode
  // usage and journal, and the recovery is made only once all of them exist.
  if (rc == 0) rc = inode_usage_mon_create(v->tree_fd, &v->inode_usage);
  if (rc == 0) rc = remove_manager(v);
  if (rc == 0) rc = journal_instance(v);
  if (rc == 0) rc = create_ahead_pools(v);
  if (rc == 0) rc = mds_repl_mgr_create(v, &v->repl);
  if (rc < 0) return rc;
  v->recovery = mds_recovery_create(v, v->aux);
  if (!v->recovery) return -ENOMEM;
  return mds_recovery_start(v->recovery);
}

}  // namespace

uint64_t tuvo_volume_mds_vdisk_id(const tuvo_volume_config *cfg) {
  // 0 means none configured; e.g. mds_vdisk_id 0 with fs_id 7 gives 7.
  return cfg->mds_vdisk_id ? cfg->mds_vdisk_id : cfg->fs_id;
}

int tuvo_volume_create_from_config(const tuvo_volume_config *cfg, const tuvo_volume_env *env, tuvo_volume **out) {
  const mds_volume_tunables &t = cfg->vol;
  // Megabytes become bytes, e.g. 64 << 20 is 67108864, with the cast making the shift 64-bit; the
  // name points into cfg and tuvo_volume_create strdup's it.
  tuvo_volume_params params = {cfg->name.c_str(), cfg->fs_id, cfg->case_insensitive,
                               {t.cache_max_entries, uint64_t(t.cache_max_size_mb) << 20}};
  tuvo_volume *v = nullptr;
  int rc = tuvo_volume_create(&params, &v);
  if (rc < 0) return rc;
  // The volume keeps its own copy, and vdisks points into it, so both stop being valid together in
  // tuvo_volume_release.
  v->config = new (std::nothrow) tuvo_volume_config(*cfg);
  if (!v->config) {
    tuvo_volume_destroy(v);
    return -ENOMEM;
  }
  v->vdisks = &v->config->vdisks;
  v->loop = env->loop;
  v->aux = env->aux;
  v->ca = env->ca;
  v->tracker = env->tracker;
  v->factory = env->factory;
  rc = create_parts(v, env);
  if (rc < 0) {
    // destroy runs the full teardown, which skips each part not yet made.
    tuvo_volume_destroy(v);
    return rc;
  }
  *out = v;
  return 0;
}

int tuvo_volume_mount(tuvo_volume *v) {
  qov_log(QOV_LOG_DEBUG, "Mounting volume \"%s\"", v->name);
  QOV_ASSERT(!v->mounted);
  int rc = mount_tree(v);
  if (rc < 0) return rc;
  // The manager gets the client only after the tree is open, then remounts every vDisk.
  vdisk_mgr_activate(v->vdisk_mgr, v->ds_client);
  vdisk_mgr_start_remount_all(v->vdisk_mgr);
  // Subscribes first, then applies the current list directly, so a list that existed before the
  // subscription is not missed.
  v->ds_sub = ds_tracker_subscribe(v->tracker, v, on_ds_list_updated);
  on_ds_list_updated(v);
  // Set last, so after a failed mount_tree mounted stays false and tuvo_volume_unmount skips the
  // volume.
  v->mounted = true;
  return 0;
}

int tuvo_volume_post_mount_init(tuvo_volume *v) {
  int rc = post_mount_parts(v);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Post-mount init of volume \"%s\" failed: %s (errno %d)", v->name, strerror(-rc), -rc);
    tuvo_volume_pre_unmount_fini(v);
    return rc;
  }
  // One atomic update swaps pending for running, so no reader sees both bits or neither; from here
  // _tuvo_volume_sync_recovery_state reads the outcome.
  tuvo_volume_update_flags(v, TUVO_VOLUME_RECOVERY_RUNNING, TUVO_VOLUME_RECOVERY_PENDING);
  return 0;
}

void tuvo_volume_pre_unmount_fini(tuvo_volume *v) {
  qov_log(QOV_LOG_INFO, "Preparing volume \"%s\" for unmount", v->name);
  // Runs in the reverse of post_mount_parts, with the recovery, made last, stopped first. Each
  // step acts only on what exists and then resets it, so a half-made volume or a second call frees
  // nothing twice.
  if (v->recovery) {
    qov_log(QOV_LOG_INFO, "Stopping volume recovery");
    mds_recovery_destroy(v->recovery);
    v->recovery = nullptr;
  }
  if (v->repl) {
    qov_log(QOV_LOG_INFO, "Destroying replication manager");
    // Destroyed in a coroutine of the volume's loop; this thread waits until that is done.
    run_on_loop(v, [&] { mds_repl_mgr_co_destroy(v->repl); });
    v->repl = nullptr;
  }
  // The pools go before the remove manager, inode usage monitor and journal they were made with.
  if (v->dir_pool) {
    qov_log(QOV_LOG_INFO, "Stopping create ahead dir pool");
    ca_pool_destroy(v->dir_pool);
    v->dir_pool = nullptr;
  }
  if (v->file_pool) {
    qov_log(QOV_LOG_INFO, "Stopping create ahead file pool");
    ca_pool_destroy(v->file_pool);
    v->file_pool = nullptr;
  }
  if (v->checkpointer) {
    qov_log(QOV_LOG_INFO, "Creating final journal checkpoint");
    // The final checkpoint comes before the checkpointer stops and before the journal closes
    // below; a failure is only logged and the teardown goes on.
    int rc = mds_journal_create_checkpoint(v->journal);
    if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to create final journal checkpoint: %s (errno %d)", strerror(-rc), -rc);
    qov_log(QOV_LOG_INFO, "Stopping journal checkpointer");
    mds_journal_stop_checkpointer(v->journal);
    v->checkpointer = false;
  }
  if (v->rm) {
    qov_log(QOV_LOG_INFO, "Destroying remove manager");
    rm_mgr_destroy(v->rm);
    v->rm = nullptr;
  }
  if (v->inode_usage) {
    qov_log(QOV_LOG_INFO, "Destroying inode usage monitor");
    inode_usage_mon_destroy(v->inode_usage);
    v->inode_usage = nullptr;
  }
  if (v->usage) {
    qov_log(QOV_LOG_INFO, "Stopping volume usage monitor");
    run_on_loop(v, [&] { vusage_mon_co_destroy(v->usage); });
    v->usage = nullptr;
  }
  if (v->journal) {
    qov_log(QOV_LOG_INFO, "Closing journal");
    mds_journal_close(v->journal);
    qov_log(QOV_LOG_INFO, "Destroying journal instance");
    mds_journal_destroy_instance(v->journal);
    v->journal = nullptr;
  }
  if (v->tmp_fd >= 0) qov_close(v->tmp_fd);
  v->tmp_fd = -1;
  qov_log(QOV_LOG_INFO, "Volume \"%s\" is ready for unmount", v->name);
}

void tuvo_volume_unmount(tuvo_volume *v) {
  if (!v->mounted) return;
  qov_log(QOV_LOG_INFO, "Unmounting volume \"%s\"", v->name);
  v->mounted = false;
  vdisk_mgr_start_unmount(v->vdisk_mgr);
  vdisk_mgr_wait_for_completion(v->vdisk_mgr);
  ds_tracker_unsubscribe(v->tracker, v->ds_sub);
  v->ds_sub = nullptr;
  // Waits again after leaving the tracker: a list update that arrived during the first wait may
  // have started a migration through on_ds_list_updated.
  vdisk_mgr_wait_for_completion(v->vdisk_mgr);
  // Deactivated only once no vDisk work is left; the tree descriptor is then closed and reset so
  // destroy does not close it again.
  vdisk_mgr_deactivate(v->vdisk_mgr);
  qov_close(v->tree_fd);
  v->tree_fd = -1;
  qov_log(QOV_LOG_INFO, "Volume \"%s\" unmounted", v->name);
}

void tuvo_volume_release(tuvo_volume *v) {
  if (!v->config) return;  // a volume built by hand: nothing of ours
  qov_log(QOV_LOG_INFO, "Releasing volume \"%s\"", v->name);
  if (v->ds_client) {
    qov_log(QOV_LOG_INFO, "Destroying DS client");
    // The client goes first because it was made on the epoch and vDisk manager freed below; it is
    // destroyed in a coroutine of the loop.
    run_on_loop(v, [&] { ds_client_destroy(v->ds_client); });
    v->ds_client = nullptr;
  }
  if (v->epoch) {
    qov_log(QOV_LOG_INFO, "Closing MDS epoch storage");
    mds_epoch_storage_close(v->epoch);
    v->epoch = nullptr;
  }
  if (v->vdisk_mgr) {
    qov_log(QOV_LOG_INFO, "Destroying DS vDisk manager");
    vdisk_mgr_destroy(v->vdisk_mgr);
    v->vdisk_mgr = nullptr;
  }
  qov_log(QOV_LOG_INFO, "Doing final cleanup");
  // Closed after the vDisk manager that was made on it, so another process can take the volume
  // only once the rest is gone.
  if (v->state_fd >= 0) qov_close(v->state_fd);  // drops the flock
  v->state_fd = -1;
  v->vdisks = nullptr;
  delete v->config;
  v->config = nullptr;
  qov_log(QOV_LOG_INFO, "Volume released");
}

void tuvo_volume_teardown(tuvo_volume *v) {
  // A volume without a configuration is left to tuvo_volume_destroy alone; otherwise the three
  // steps run in order, each skipping what does not exist.
  if (!v->config) return;
  tuvo_volume_pre_unmount_fini(v);
  tuvo_volume_unmount(v);
  tuvo_volume_release(v);
}
