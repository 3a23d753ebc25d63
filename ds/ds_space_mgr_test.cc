// The space manager on a real ext4 directory. Limits are set relative to
// the used blocks U the manager sees, inside one turn of the loop, so that
// no refresh (and no other writer of the file system) moves U meanwhile.
#include <vector>

#include "ds/ds_space_mgr.h"
#include "ds/testing/ds_test_util.h"
#include "qov_io/coroutine.h"

namespace {

using DsSpaceTest = DsVdiskTest;

TEST_F(DsSpaceTest, ReservationsAgainstSoftAndHardLimits) {
  InLoop([&] {
    ds_space_mgr *m;
    ASSERT_EQ(ds_space_mgr_co_create(data_fd_, nullptr, &m), 0);
    ds_space_stat st;
    ds_space_mgr_stat(m, &st);
    ASSERT_GT(st.frsize, 0u);
    const uint64_t ten = 10 * st.frsize;  // 40960 bytes with 4 KiB fragments
    uint64_t n = 0;

    // No limits yet: every write that needs space must reserve, and cannot.
    EXPECT_FALSE(ds_space_mgr_has_limits(m));
    EXPECT_TRUE(ds_space_mgr_reservation_required(m, 1));
    EXPECT_EQ(ds_space_mgr_co_reserve_space(m, ten, &n), -EBUSY);
    ds_usage_limits bad{10, 5};
    EXPECT_EQ(ds_space_mgr_set_limits(m, &bad), -EINVAL);
    EXPECT_FALSE(ds_space_mgr_has_limits(m)) << "refused limits are not kept";

    // U = soft - 10: the write reaches soft and reserves its 10 blocks.
    uint64_t u = ds_space_mgr_used(m);
    ds_usage_limits l{u + 10, u + 110};
    ASSERT_EQ(ds_space_mgr_set_limits(m, &l), 0);
    EXPECT_FALSE(ds_space_mgr_reservation_required(m, ten - st.frsize)) << "one block short of soft";
    EXPECT_TRUE(ds_space_mgr_reservation_required(m, ten));
    ASSERT_EQ(ds_space_mgr_co_reserve_space(m, ten, &n), 0);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(ds_space_mgr_used(m), u + 10);
    ds_space_mgr_commit_reservation(m, n);
    ds_space_stat after;
    ds_space_mgr_stat(m, &after);
    EXPECT_EQ(after.bfree, st.bfree - 10) << "committed blocks count until the next statvfs";
    EXPECT_EQ(ds_space_mgr_used(m), u + 10);

    // U = hard - 5: the same write passes the hard limit.
    u = ds_space_mgr_used(m);
    l = {u, u + 5};
    ASSERT_EQ(ds_space_mgr_set_limits(m, &l), 0);
    EXPECT_EQ(ds_space_mgr_co_reserve_space(m, ten, &n), -ENOSPC);
    ASSERT_EQ(ds_space_mgr_co_reserve_space(m, 5 * st.frsize, &n), 0) << "exactly up to hard";
    ds_space_mgr_cancel_reservation(m, n);
    EXPECT_EQ(ds_space_mgr_used(m), u);

    // A refresh takes the file system's figures again.
    ASSERT_EQ(ds_space_mgr_co_refresh(m), 0);
    ds_space_mgr_co_destroy(m);
  });
}

TEST_F(DsSpaceTest, OverheadComesOffTheTotal) {
  InLoop([&] {
    ds_space_mgr *m;
    ASSERT_EQ(ds_space_mgr_co_create(data_fd_, nullptr, &m), 0);
    ds_space_stat st, s;
    ds_space_mgr_stat(m, &st);
    ds_space_mgr_add_overhead(m, DS_SPACE_VDISK_OVERHEAD);
    ds_space_mgr_stat(m, &s);
    EXPECT_EQ(s.blocks, st.blocks - DS_SPACE_VDISK_OVERHEAD);
    // More overhead than blocks: nothing left, nothing negative.
    ds_space_mgr_add_overhead(m, int64_t(st.blocks));
    ds_space_mgr_stat(m, &s);
    EXPECT_EQ(s.blocks, 0u);
    EXPECT_EQ(s.bfree, 0u);
    EXPECT_EQ(s.bavail, 0u);
    ds_space_mgr_add_overhead(m, -int64_t(st.blocks) - DS_SPACE_VDISK_OVERHEAD);
    ds_space_mgr_stat(m, &s);
    EXPECT_EQ(s.blocks, st.blocks);
    ds_space_mgr_co_destroy(m);
  });
}

// Without limits, a write over allocated blocks needs no space and goes
// ahead; one into a hole needs a reservation and is refused (-EBUSY).
TEST_F(DsSpaceTest, WithoutLimitsOnlyWritesIntoHolesAreRefused) {
  InLoop([&] {
    ds_space_mgr *m;
    ASSERT_EQ(ds_space_mgr_co_create(data_fd_, nullptr, &m), 0);
    ds_file *f;
    ASSERT_EQ(Create(1, &f), 0);
    std::vector<char> buf(8192 + 512);
    char *b = buf.data() + (512 - uintptr_t(buf.data()) % 512);
    size_t done;
    ASSERT_EQ(ds_file_co_write(f, b, 4096, 0, &done), 0);
    struct {
      uint64_t off;
      int rc;
    } cases[] = {{0, 0}, {4096, -EBUSY}};
    for (const auto &c : cases) {
      uint64_t need = 0, n = 0;
      ASSERT_TRUE(ds_space_mgr_reservation_required(m, 4096));
      ASSERT_EQ(ds_file_co_get_write_space_req(f, c.off, 4096, &need), 0);
      int rc = need ? ds_space_mgr_co_reserve_space(m, need, &n) : 0;
      EXPECT_EQ(rc, c.rc) << c.off;
    }
    ds_vdisk_co_put_data_file(&vd_, f);
    ds_space_mgr_co_destroy(m);
  });
}

struct Writer {
  ds_space_mgr *m;
  uint64_t bytes;
  uint64_t blocks = 0;
  int rc = 1;
};

// 64 writers reserve while a refresh holds the lock: each passed the first
// check before the refresh, all together far more than the room left. Once
// they get the lock, the hard limit still holds.
TEST_F(DsSpaceTest, WritersWaitingForARefreshNeverPassTheHardLimit) {
  InLoop([&] {
    ds_space_mgr *m;
    ASSERT_EQ(ds_space_mgr_co_create(data_fd_, nullptr, &m), 0);
    ds_space_stat st;
    ds_space_mgr_stat(m, &st);
    uint64_t u = ds_space_mgr_used(m);
    ds_usage_limits l{0, u + 10};
    ASSERT_EQ(ds_space_mgr_set_limits(m, &l), 0);

    qov_co *refresh;
    ASSERT_EQ(qov_co_create(
                  p_, [](void *a) { return ds_space_mgr_co_refresh(static_cast<ds_space_mgr *>(a)); }, m, nullptr,
                  &refresh),
              0);
    std::vector<Writer> w(64, Writer{m, st.frsize});
    std::vector<qov_co *> cos(64);
    for (int i = 0; i < 64; i++)
      ASSERT_EQ(qov_co_create(
                    p_,
                    [](void *a) {
                      auto *w = static_cast<Writer *>(a);
                      w->rc = ds_space_mgr_co_reserve_space(w->m, w->bytes, &w->blocks);
                      return 0;
                    },
                    &w[i], nullptr, &cos[i]),
                0);
    EXPECT_EQ(qov_co_join(refresh), 0);
    for (auto *co : cos) qov_co_join(co);
    int ok = 0;
    for (const auto &x : w) ok += x.rc == 0;
    EXPECT_LT(ok, 64);
    // The reservations hold the lock: no refresh has moved the figures
    // since the first of them. (Without any, a timer refresh may have taken
    // in what other users of this file system wrote meanwhile.)
    if (ok > 0) {
      EXPECT_LE(ds_space_mgr_used(m), l.hard);
    }
    for (const auto &x : w)
      if (x.rc == 0) ds_space_mgr_cancel_reservation(m, x.blocks);
    ds_space_mgr_co_destroy(m);
  });
}

}  // namespace
