/*
 * Tests the registry's reference counting across a removal that runs on another thread, then the
 * readable and writable checks of a volume against a table of flag and recovery-outcome cases.
 */
#include "mds/volume/tuvo_volume_mgr.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/tuvo_mds_proto.h"
#include "mds/mds_recovery.h"
#include "mds/mds_utils.h"
#include "mds/volume/tuvo_volume.h"

namespace {

tuvo_volume *new_volume(const char *name, uint64_t id) {
  tuvo_volume_params prm = {name, id, false, {0, 0}};
  tuvo_volume *v = nullptr;
  // Because this is EXPECT and not ASSERT, a failed create records a test failure and returns the
  // null pointer.
  EXPECT_EQ(tuvo_volume_create(&prm, &v), 0);
  return v;
}

// Registration, lookups by id and the references that keep a volume.
TEST(VolumeMgr, ReferencesKeepAVolumeUntilTheLastHolderLetsGo) {
  tuvo_volume_mgr *mgr = nullptr;
  ASSERT_EQ(tuvo_volume_mgr_create(&mgr), 0);
  tuvo_volume *a = new_volume("a", 1);
  ASSERT_EQ(tuvo_volume_mgr_add_volume(mgr, a), 0);
  tuvo_volume *twin = new_volume("a2", 1);
  // Id 1 is taken by a, so twin is refused. The caller still owns twin, which is registered later
  // once a is gone.
  EXPECT_EQ(tuvo_volume_mgr_add_volume(mgr, twin), -EEXIST);
  EXPECT_EQ(tuvo_volume_mgr_get_volume(mgr, 2), nullptr);

  tuvo_volume *held = tuvo_volume_mgr_get_volume(mgr, 1);
  ASSERT_EQ(held, a);
  // Removal waits for the holder; meanwhile the id is refused to lookups
  // and to a new volume.
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(tuvo_volume_mgr_remove_volume_instance(mgr, "a"), 0);
    removed = true;
  });
  // This spins until the remover has marked a pending unmount. Every lookup that still succeeds
  // took a reference on a, so that reference is put back at once.
  while (tuvo_volume_mgr_get_volume(mgr, 1) != nullptr) {
    tuvo_volume_mgr_put_volume(mgr, a);  // the lookup's own reference
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This gives -EBUSY rather than success because a stays in the map as long as held keeps its
  // reference.
  EXPECT_EQ(tuvo_volume_mgr_add_volume(mgr, twin), -EBUSY);
  // The remover is still blocked in its wait, since held's reference keeps the volume registered.
  EXPECT_FALSE(removed.load());
  tuvo_volume_mgr_put_volume(mgr, held);  // the last reference: released
  remover.join();
  EXPECT_TRUE(removed.load());
  // The entry was erased on release, so a second removal by name finds nothing.
  EXPECT_EQ(tuvo_volume_mgr_remove_volume_instance(mgr, "a"), -ENOENT);

  ASSERT_EQ(tuvo_volume_mgr_add_volume(mgr, twin), 0);
  // Id 1 now maps to twin, so the lookup returns it with one more reference, which the next line
  // drops.
  EXPECT_EQ(tuvo_volume_mgr_get_volume(mgr, 1), twin);
  tuvo_volume_mgr_put_volume(mgr, twin);
  tuvo_volume_mgr_destroy(mgr);  // releases the registry's reference
}

// The volume checks by flags and the recovery's outcome.
TEST(VolumeMgr, VolumeChecks) {
  mds_recovery rec;
  struct {
    const char *what;
    uint32_t flags;
    bool running, succeeded;
    uint32_t readable, writable, flags_after;
  } cases[] = {
      {"serving", 0, false, false, MDS_OK, MDS_OK, 0},
      {"recovery pending", TUVO_VOLUME_RECOVERY_PENDING, false, false, MDS_ERR_DELAY, MDS_ERR_DELAY,
       TUVO_VOLUME_RECOVERY_PENDING},
      {"recovery still running", TUVO_VOLUME_RECOVERY_RUNNING, true, false, MDS_ERR_DELAY, MDS_ERR_DELAY,
       TUVO_VOLUME_RECOVERY_RUNNING},
      {"recovery ended well", TUVO_VOLUME_RECOVERY_RUNNING, false, true, MDS_OK, MDS_OK, 0},
      {"recovery failed: read-only", TUVO_VOLUME_RECOVERY_RUNNING, false, false, MDS_OK, MDS_ERR_ROFS,
       TUVO_VOLUME_RECOVERY_FAILED},
      {"failed earlier", TUVO_VOLUME_RECOVERY_FAILED, false, false, MDS_OK, MDS_ERR_ROFS,
       TUVO_VOLUME_RECOVERY_FAILED},
  };
  for (const auto &c : cases) {
    tuvo_volume *v = new_volume("v", 7);
    // A single recovery object is shared by all cases, so running and succeeded are set again on
    // each iteration.
    v->recovery = &rec;
    rec.running = c.running;
    rec.succeeded = c.succeeded;
    // The first call clears TUVO_VOLUME_RECOVERY_PENDING and the second sets the case's flags, so
    // each case starts from exactly c.flags.
    tuvo_volume_update_flags(v, 0, TUVO_VOLUME_RECOVERY_PENDING);
    tuvo_volume_update_flags(v, c.flags, 0);
    EXPECT_EQ(verify_volume_readable(v), c.readable) << c.what;
    EXPECT_EQ(verify_volume_writable(v), c.writable) << c.what;
    // The checks themselves move the flags. For example, a running recovery that has ended with
    // success leaves 0, and one that ended with failure leaves TUVO_VOLUME_RECOVERY_FAILED.
    EXPECT_EQ(v->flags.load(), c.flags_after) << c.what;
    tuvo_volume_destroy(v);
  }
}

}  // namespace
