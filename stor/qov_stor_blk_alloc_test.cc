// Block allocator over the real block cache and an in-memory index file:
// placement of the first unit, reuse held back while the freeing request
// holds the block, reload of regions from the file (valid, zeroed, damaged,
// cut short), and a B-tree on top whose nodes match the units in use.
#include "stor/qov_stor_blk_alloc.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "stor/qov_btree.h"
#include "qov_io/crc.h"
#include "stor/qov_stor_blk_cache.h"
#include "stor/testing/stor_test_util.h"

namespace {

constexpr uint32_t kNode = 8192;   // two identifier units
constexpr uint64_t kBase = kNode / QOV_STOR_BLK_UNIT;

// One file ("index") behind a block cache, with no log: what the
// allocator needs of a store.
struct OneFileStore {
  MemFs fs;
  qov_gio_fop *op = nullptr;
  qov_stor_bfile bf{};
  qov_stor_blk_cache cache{};
  qov_stor_clnt c{};

  OneFileStore() {
    qov_gio_fmgr *m = fs.mgr();
    op = m->ops->op_alloc(m, "index");
    EXPECT_GE(qov_gio_co_create(op), 0);
    Attach();
  }
  void Attach() {
    bf.io = op->file;
    qov_list_init(&bf.chkpt_link);
    qov_stor_blk_cache_fops fops{[](void *s, uint64_t) { return &static_cast<OneFileStore *>(s)->bf; },
                                 [](void *, uint64_t) {}, this};
    EXPECT_EQ(qov_stor_blk_cache_init(&cache, &fops, nullptr, false), 0);
    qov_stor_clnt_init(&c, nullptr, nullptr);
  }
  // What a commit and checkpoint leave in the file: every dirty block's
  // saved image written in place. Then a fresh cache, as after a restart.
  void Persist() {
    for (qov_rb_node *n = qov_rb_first(&cache.tree); n; n = qov_rb_next(&cache.tree, n)) {
      qov_stor_blk *b = qov_rb_entry(n, qov_stor_blk, node);
      if (b->state != QOV_BLK_DIRTY && b->state != QOV_BLK_MODIFIED) continue;
      if (b->on_save) b->on_save(b);
      auto &bytes = fs.Bytes("index");
      uint64_t off = b->id * QOV_STOR_BLK_UNIT;
      if (bytes.size() < off + b->len) bytes.resize(off + b->len);
      memcpy(bytes.data() + off, b->image, b->len);
    }
  }
  void Restart() {
    qov_stor_clnt_fini(&c);
    qov_stor_blk_cache_fini(&cache);
    Attach();
  }
  ~OneFileStore() {
    qov_stor_clnt_fini(&c);
    qov_stor_blk_cache_fini(&cache);
    EXPECT_EQ(qov_gio_co_close(op), 0);
    fs.mgr()->ops->op_free(op);
  }
  uint64_t Size() { return fs.Bytes("index").size(); }
};

TEST(BlkAlloc, FirstUnitAndHeldUnitsAreSkipped) {
  OneFileStore st;
  qov_stor_blk_allocator a;
  ASSERT_EQ(qov_stor_blk_allocator_init_ex(&a, kBase, kNode, kNode, 0, &st.cache.ops), 0);
  EXPECT_EQ(a.bits, 65536u - 1024u);  // (8192 x 8 - 256) rounded down to 1024
  ASSERT_EQ(qov_stor_blk_allocator_init_regions(&a, &st.c, 0), 0);
  EXPECT_EQ(a.nregions, 0u);
  // The first allocation makes region 0 and hands out unit 63.
  qov_stor_blk *b = qov_stor_clnt_get_blk(&st.c, &a.ops, QOV_STOR_BLK_NONE, kNode, QOV_STOR_GET_CREATE);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a.nregions, 1u);
  EXPECT_EQ(b->id, kBase + 2 + 63 * 2);
  EXPECT_EQ(a.used, 1u);
  // Freed and asked again in the same request: the block is still held, so
  // another unit comes out; once released, the freed unit is handed out.
  uint64_t freed = b->id;
  a.ops.free(&a.ops, b, &st.c);
  EXPECT_EQ(a.used, 0u);
  qov_stor_blk *b2 = qov_stor_clnt_get_blk(&st.c, &a.ops, QOV_STOR_BLK_NONE, kNode, QOV_STOR_GET_CREATE);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->id, kBase + 2 + 62 * 2);
  EXPECT_EQ(st.c.status, QOV_STOR_CLNT_DONE);
  qov_stor_clnt_release_blks(&st.c);
  qov_stor_blk *b3 = qov_stor_clnt_get_blk(&st.c, &a.ops, QOV_STOR_BLK_NONE, kNode, QOV_STOR_GET_CREATE);
  ASSERT_NE(b3, nullptr);
  EXPECT_EQ(b3->id, freed);
  EXPECT_EQ(qov_stor_blk_allocator_chk_used(&a, freed), 1);
  EXPECT_EQ(qov_stor_blk_allocator_chk_used(&a, freed - 2), 1);
  EXPECT_EQ(qov_stor_blk_allocator_chk_used(&a, freed - 4), 0);
  EXPECT_EQ(qov_stor_blk_allocator_chk_used(&a, kBase), 1);  // the region block
  qov_stor_clnt_release_blks(&st.c);
  qov_stor_blk_allocator_fini(&a);
}

// Regions read back from the file: what was saved loads with its counts; a
// region block whose head is zero is rebuilt empty; a damaged one fails the
// load; a file that ends inside a region still loads it.
TEST(BlkAlloc, ReloadRegions) {
  struct Case {
    const char *name;
    int damage;  // 0 none, 1 zero the first 32 bytes, 2 flip a bitmap byte, 3 wrong unit length
    bool cut;    // file ends right after the region block
    int rc;
    uint64_t used;
  } cases[] = {
      {"saved region", 0, false, 0, 3},
      {"file ends inside the region", 0, true, 0, 3},
      {"zeroed head is rebuilt empty", 1, false, 0, 0},
      {"flipped bitmap byte fails the checksum", 2, false, -1, 0},
      {"other unit length", 3, false, -1, 0},
  };
  for (auto &tc : cases) {
    OneFileStore st;
    qov_stor_blk_allocator a;
    ASSERT_EQ(qov_stor_blk_allocator_init_ex(&a, kBase, kNode, kNode, 1024, &st.cache.ops), 0);
    for (int i = 0; i < 3; i++)
      ASSERT_NE(qov_stor_clnt_get_blk(&st.c, &a.ops, QOV_STOR_BLK_NONE, kNode, QOV_STOR_GET_CREATE), nullptr);
    qov_stor_clnt_release_blks(&st.c);
    st.Persist();
    qov_stor_blk_allocator_fini(&a);
    st.Restart();
    auto &bytes = st.fs.Bytes("index");
    uint8_t *rb = bytes.data() + kBase * QOV_STOR_BLK_UNIT;
    if (tc.damage == 1) memset(rb, 0, 32);
    if (tc.damage == 2) rb[40] ^= 1;
    if (tc.damage == 3) {
      rb[16] = 0;
      rb[17] = 0x40;  // 16384
    }
    uint64_t size = tc.cut ? (kBase + 2) * QOV_STOR_BLK_UNIT : st.Size();
    ASSERT_EQ(qov_stor_blk_allocator_init_ex(&a, kBase, kNode, kNode, 1024, &st.cache.ops), 0);
    EXPECT_EQ(qov_stor_blk_allocator_init_regions(&a, &st.c, size), tc.rc) << tc.name;
    if (tc.rc == 0) {
      EXPECT_EQ(a.nregions, 1u) << tc.name;
      EXPECT_EQ(a.used, tc.used) << tc.name;
    }
    qov_stor_blk_allocator_fini(&a);
  }
}

// A B-tree over the allocator through many splits and removals: after a
// reload the units in use are exactly the tree's nodes.
TEST(BlkAlloc, UnitsInUseAreTheTreeNodes) {
  OneFileStore st;
  qov_stor_blk_allocator a;
  // 1024 units of 4 KiB per region: several regions get used.
  ASSERT_EQ(qov_stor_blk_allocator_init_ex(&a, 1, 4096, 4096, 1024, &st.cache.ops), 0);
  qov_btree_descr d{0, 12, 8, 8, 0, 0, 2, 16, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
  ASSERT_EQ(qov_btree_init_descr(&d), 0);
  qov_btree t;
  ASSERT_EQ(qov_btree_init(&t, &st.c, &a.ops, QOV_STOR_BLK_NONE, &d, true), 0);
  std::mt19937 rng(3);
  std::set<std::string> keys;
  for (int i = 0; i < 30000; i++) {
    char k[32];
    snprintf(k, sizeof k, "key-%08u", unsigned(rng() % 200000));
    if (keys.count(k)) continue;
    ASSERT_NE(qov_btree_insert_vkey(&t, &st.c, k, uint32_t(strlen(k)), 100), nullptr);
    keys.insert(k);
    qov_stor_clnt_release_blks(&st.c);
    qov_stor_clnt_data_ignore_dirty(&st.c);
  }
  size_t n = 0;
  for (auto it = keys.begin(); it != keys.end(); n++) {
    if (n % 3 == 0) {
      ++it;
      continue;
    }
    ASSERT_EQ(qov_btree_delete_vkey(&t, &st.c, it->data(), uint32_t(it->size())), 0);
    qov_stor_clnt_release_blks(&st.c);
    qov_stor_clnt_data_ignore_dirty(&st.c);
    it = keys.erase(it);
  }
  EXPECT_GT(a.nregions, 1u);
  auto chk = [&](qov_btree *tree) {
    std::set<uint64_t> used;
    int is_region;
    for (uint64_t id = qov_stor_blk_allocator_next_used(&a, QOV_STOR_BLK_NONE, &is_region); id != QOV_STOR_BLK_NONE;
         id = qov_stor_blk_allocator_next_used(&a, id, &is_region))
      if (!is_region) used.insert(id);
    std::set<uint64_t> nodes;
    std::vector<uint64_t> st_ids{tree->root->id};
    while (!st_ids.empty()) {
      uint64_t id = st_ids.back();
      st_ids.pop_back();
      nodes.insert(id);
      qov_stor_blk *b = qov_stor_blk_cache_lookup(&st.cache, id);
      if (!b) return std::string("node not cached");
      if (qov_btree_node_flags(b->image) & QOV_BTREE_NODE_LEAF) continue;
      _btree_node_enum(b->image, [](const void *, uint32_t, const void *, uint32_t, const void *slot, void *u) {
        uint64_t c;
        memcpy(&c, slot, 8);
        static_cast<std::vector<uint64_t> *>(u)->push_back(c);
      }, &st_ids);
    }
    return nodes == used ? std::string() : std::string("allocator and tree disagree");
  };
  EXPECT_EQ(chk(&t), "");
  EXPECT_EQ(a.used, t.nodes_split + 1 - t.nodes_freed + (qov_btree_node_level(t.root->image)));
  qov_btree_fini(&t);
  qov_stor_blk_allocator_fini(&a);
}

}  // namespace
