// B-tree tests: descriptor geometry, a random mix of operations against a
// std::map model with nodes dropped from memory (pending re-runs), splits
// and removal of emptied nodes at every level, and malformed nodes.
#include "stor/qov_btree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "stor/testing/btree_test_util.h"

namespace {

struct DescrCase {
  const char *name;
  qov_btree_descr in;
  int rc;
  uint16_t int_cap, leaf_cap;
};

TEST(BtreeDescr, Table) {
  const DescrCase cases[] = {
      // 32 KiB, key 40, value 48: 32728 / 50 and 32728 / 92.
      {"example from the format", {0, 15, 40, 48, 0, 0, 1, 1, QOV_BTREE_VAR}, 0, 654, 355},
      {"fixed tree: item slots forced to 1", {0, 12, 8, 8, 0, 0, 9, 9, 0}, 0, 4056 / 16, 4056 / 16},
      {"zero node size", {0, 0, 8, 8, 0, 0, 1, 1, QOV_BTREE_VAR}, -1, 0, 0},
      {"zero key size", {0, 12, 0, 8, 0, 0, 1, 1, QOV_BTREE_VAR}, -1, 0, 0},
      {"internal item slots above leaf ones", {0, 12, 8, 8, 0, 0, 3, 2, QOV_BTREE_VAR}, -1, 0, 0},
      {"internal item slots zero", {0, 12, 8, 8, 0, 0, 0, 2, QOV_BTREE_VAR}, -1, 0, 0},
      {"node below the header", {0, 5, 8, 8, 0, 0, 1, 1, QOV_BTREE_VAR}, -1, 0, 0},
      {"fewer than four largest items per node", {0, 9, 8, 8, 0, 0, 8, 8, QOV_BTREE_VAR}, -1, 0, 0},
      // The prefix area (8 x 2) comes off first: (4056 - 16) / 18, / 20.
      {"prefix compression", {0, 12, 8, 8, 0, 0, 2, 2, QOV_BTREE_VAR | QOV_BTREE_PREFIX}, 0, 224, 202},
      {"prefix on a fixed tree", {0, 12, 8, 8, 0, 0, 1, 1, QOV_BTREE_PREFIX}, -1, 0, 0},
  };
  for (const auto &tc : cases) {
    qov_btree_descr d = tc.in;
    EXPECT_EQ(qov_btree_init_descr(&d), tc.rc) << tc.name;
    if (tc.rc == 0) {
      EXPECT_EQ(d.int_cap, tc.int_cap) << tc.name;
      EXPECT_EQ(d.leaf_cap, tc.leaf_cap) << tc.name;
    }
  }
}

struct Harness {
  FakeBlocks fb;
  qov_btree t{};
  qov_stor_clnt c{};
  std::mt19937 rng{7};
  unsigned evict_one_in = 0;

  explicit Harness(qov_btree_descr d) {
    EXPECT_EQ(qov_btree_init_descr(&d), 0);
    qov_stor_clnt_init(&c, nullptr, nullptr);
    EXPECT_EQ(qov_btree_init(&t, &c, fb.ops(), QOV_STOR_BLK_NONE, &d, true), 0);
    End();
  }
  ~Harness() {
    qov_btree_fini(&t);
    qov_stor_clnt_fini(&c);
  }
  // Runs op until it is not pending, as a client's continuation would.
  template <typename F>
  auto Run(F op) {
    for (;;) {
      c.status = 0;
      c.error = 0;
      auto r = op();
      if (c.status != QOV_STOR_CLNT_PENDING) return r;
      qov_stor_clnt_release_blks(&c);
    }
  }
  void End() {
    qov_stor_clnt_release_blks(&c);
    qov_stor_clnt_data_ignore_dirty(&c);
    fb.Commit();
    if (evict_one_in) fb.EvictSome(rng, evict_one_in);
  }
  BtreeCheck Check() {
    return CheckBtree(&t, [&](uint64_t id) { return fb.Block(id)->image; }, t.root->id);
  }
  bool var() const { return t.d.flags & QOV_BTREE_VAR; }
  // Inserts "k%05d" of i x step for i < n with empty values; the keys.
  std::vector<std::string> InsertNumbered(int n, int step = 1) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) {
      char k[16];
      snprintf(k, sizeof k, "k%05d", i * step);
      keys.push_back(k);
      void *v = Run([&] { return qov_btree_insert_vkey(&t, &c, k, uint32_t(strlen(k)), 0); });
      EXPECT_NE(v, nullptr) << k;
      End();
    }
    return keys;
  }
  std::string Key(const std::string &k) const { return var() ? k : k + std::string(t.d.key_size - k.size(), '\0'); }
};

struct ModelCase {
  const char *name;
  qov_btree_descr d;
  int nkeys;
  bool expect_prefix;
};

// Random inserts, value resizes, deletes, lookups and scans against a
// std::map, with nodes dropped from memory so that operations go pending
// and are re-run; the tree grows to several levels, then is emptied.
TEST(Btree, RandomAgainstModel) {
  const ModelCase cases[] = {
      {"variable, 1 KiB nodes, checksums", {0, 10, 8, 8, 0, 0, 8, 12, QOV_BTREE_VAR | QOV_BTREE_CHKSUM}, 1500, false},
      {"variable, 512-byte nodes, one slot per item", {0, 9, 24, 24, 0, 0, 1, 1, QOV_BTREE_VAR}, 1000, false},
      {"fixed 8/8, 512-byte nodes", {0, 9, 8, 8, 0, 0, 1, 1, QOV_BTREE_CHKSUM}, 1500, false},
      {"variable, prefix compression", {0, 10, 4, 8, 0, 0, 8, 12, QOV_BTREE_VAR | QOV_BTREE_PREFIX | QOV_BTREE_CHKSUM},
       1000, true},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h(tc.d);
    h.evict_one_in = 5;
    std::mt19937 rng(42);
    std::map<std::string, std::string> model;
    uint32_t kmax = h.var() ? std::min<uint32_t>(h.t.d.key_size * h.t.d.int_item_slots, 40) : h.t.d.key_size;
    uint32_t vmax = h.var() ? std::min<uint32_t>((h.t.d.key_size + h.t.d.value_size) * h.t.d.leaf_item_slots -
                                                     h.t.d.key_size * h.t.d.int_item_slots, 100)
                            : h.t.d.value_size;
    auto rand_key = [&] {
      // A small alphabet so keys share beginnings and differ in length.
      std::string k(h.var() ? 1 + rng() % (kmax < 12 ? kmax : 12) : 6, 'a');
      for (auto &ch : k) ch = char('a' + rng() % 4);
      if (h.var() && rng() % 8 == 0) k.resize(1 + rng() % kmax, 'z');
      return h.Key(k.substr(0, kmax));
    };
    auto rand_val = [&](uint32_t n) {
      std::string v(n, 0);
      for (auto &ch : v) ch = char(rng());
      return v;
    };
    auto write_val = [&](uint8_t *s, const std::string &v) {
      if (h.var()) {
        ASSERT_EQ(uint32_t(s[0] | (s[1] << 8)), v.size());
        memcpy(s + 2, v.data(), v.size());
      } else {
        memcpy(s, v.data(), v.size());
      }
    };
    auto read_val = [&](const uint8_t *s) {
      if (!h.var()) return std::string(reinterpret_cast<const char *>(s), h.t.d.value_size);
      return std::string(reinterpret_cast<const char *>(s + 2), s[0] | (s[1] << 8));
    };
    uint16_t max_height = 0;
    int max_prefixed = 0;
    int phase_ops = tc.nkeys * 3;
    for (int op = 0; op < phase_ops * 2; op++) {
      bool draining = op >= phase_ops;
      std::string k = rand_key();
      if (draining && !model.empty() && rng() % 2) {
        auto it = model.lower_bound(k);
        if (it == model.end()) it = model.begin();
        k = it->first;
      }
      unsigned what = rng() % 10;
      bool exists = model.count(k);
      if (!draining && what < 5 && !exists) {
        std::string v = rand_val(h.var() ? rng() % (vmax + 1) : vmax);
        auto *s = static_cast<uint8_t *>(h.Run([&] {
          return h.var() ? qov_btree_insert_vkey(&h.t, &h.c, k.data(), uint32_t(k.size()), uint32_t(v.size()))
                         : qov_btree_insert(&h.t, &h.c, k.data());
        }));
        ASSERT_NE(s, nullptr) << "insert " << op;
        write_val(s, v);
        model[k] = v;
      } else if (!draining && what < 7 && exists) {
        std::string v = rand_val(h.var() ? rng() % (vmax + 1) : vmax);
        int32_t delta = h.var() ? int32_t(v.size()) - int32_t(model[k].size()) : 0;
        auto *s = static_cast<uint8_t *>(h.Run([&] {
          return h.var() ? qov_btree_modify_vkey(&h.t, &h.c, k.data(), uint32_t(k.size()), delta)
                         : qov_btree_modify(&h.t, &h.c, k.data());
        }));
        ASSERT_NE(s, nullptr) << "modify " << op;
        write_val(s, v);
        model[k] = v;
      } else if (what < 9 || draining) {
        int rc = h.Run([&] {
          return h.var() ? qov_btree_delete_vkey(&h.t, &h.c, k.data(), uint32_t(k.size()))
                         : qov_btree_delete(&h.t, &h.c, k.data());
        });
        ASSERT_EQ(rc, exists ? 0 : -1) << "delete " << op;
        if (!exists) {
          EXPECT_EQ(h.c.error, QOV_STOR_ERR_NOT_FOUND);
        }
        model.erase(k);
      } else {
        auto *s = static_cast<uint8_t *>(h.Run([&] {
          return h.var() ? qov_btree_lookup_vkey(&h.t, &h.c, k.data(), uint32_t(k.size()))
                         : qov_btree_lookup(&h.t, &h.c, k.data());
        }));
        ASSERT_EQ(s != nullptr, exists) << "lookup " << op;
        if (s) {
          EXPECT_EQ(read_val(s), model[k]);
        } else {
          EXPECT_EQ(h.c.error, QOV_STOR_ERR_NOT_FOUND);
        }
      }
      h.End();
      max_height = std::max<uint16_t>(max_height, qov_btree_node_level(h.t.root->image));
      if (op % 500 == 0 || op == phase_ops - 1) {
        BtreeCheck chk = h.Check();
        ASSERT_EQ(chk.error, "") << "op " << op;
        max_prefixed = std::max(max_prefixed, chk.prefixed);
        std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
        ASSERT_EQ(chk.items, want) << "op " << op;
        // Every block handed out and not freed is a node of the tree.
        ASSERT_EQ(chk.nodes, h.fb.Live()) << "op " << op;
      }
    }
    // Drain what is left.
    for (auto &[k, v] : model) {
      ASSERT_EQ(h.Run([&] { return qov_btree_delete_vkey(&h.t, &h.c, k.data(), uint32_t(k.size())); }), 0);
      h.End();
    }
    model.clear();
    EXPECT_GE(max_height, 2) << "the tree never reached three levels";
    EXPECT_EQ(max_prefixed > 0, tc.expect_prefix) << max_prefixed << " nodes held a prefix";
    EXPECT_GT(h.t.nodes_split, 10u);
    EXPECT_GT(h.t.nodes_freed, 10u);
    EXPECT_GT(h.fb.pendings, 10);
    // Emptied: one empty leaf root of level 0, every other node freed.
    const uint8_t *r = h.t.root->image;
    EXPECT_EQ(qov_btree_node_used(r), -1);
    EXPECT_EQ(qov_btree_node_level(r), 0);
    EXPECT_EQ(h.fb.Live(), std::set<uint64_t>{h.t.root->id});
  }
}

int collect(const void *, uint32_t, const void *key, uint32_t klen, const void *, void *user) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(static_cast<const char *>(key), klen);
  return 0;
}

// Scans walk leaf by leaf: strict from a leaf's last key goes on in the
// next leaf, non-strict includes the key, a filter's answer is returned.
TEST(Btree, ScanAcrossLeaves) {
  Harness h({0, 9, 8, 8, 0, 0, 1, 1, QOV_BTREE_VAR});
  // Empty tree: a scan and a lookup find nothing.
  qov_btree_scan_ops sops{nullptr, nullptr, collect, nullptr};
  std::vector<std::string> seen;
  sops.user = &seen;
  EXPECT_EQ(qov_btree_next_vkey(&h.t, &h.c, nullptr, 0, 0, &sops, 0), -1);
  EXPECT_EQ(h.c.error, QOV_STOR_ERR_NOT_FOUND);
  EXPECT_EQ(qov_btree_lookup_vkey(&h.t, &h.c, "a", 1), nullptr);
  h.End();
  std::vector<std::string> keys = h.InsertNumbered(400, 3);
  // Whole tree, one leaf per call, restarting strictly after the last key.
  std::string last;
  bool first = true;
  while (true) {
    size_t before = seen.size();
    int rc = qov_btree_next_vkey(&h.t, &h.c, first ? nullptr : last.data(), uint32_t(last.size()), 1, &sops, 0);
    h.End();
    if (rc == -1) {
      EXPECT_EQ(h.c.error, QOV_STOR_ERR_NOT_FOUND);
      break;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_GT(seen.size(), before);
    last = seen.back();
    first = false;
  }
  EXPECT_EQ(seen, keys);
  // Non-strict from an existing key visits it first; a key between two
  // visits the next one; count limits the visit.
  struct {
    const char *from;
    int strict;
    const char *want;
  } cases[] = {{"k00030", 0, "k00030"}, {"k00030", 1, "k00033"}, {"k00031", 0, "k00033"}, {"a", 1, "k00000"}};
  for (auto &cs : cases) {
    seen.clear();
    ASSERT_EQ(qov_btree_next_vkey(&h.t, &h.c, cs.from, uint32_t(strlen(cs.from)), cs.strict, &sops, 1), 0)
        << cs.from;
    ASSERT_EQ(seen.size(), 1u) << cs.from;
    EXPECT_EQ(seen[0], cs.want) << cs.from;
    h.End();
  }
  // A filter's non-zero answer ends the scan and is returned as it is.
  sops.filter = [](const void *, uint32_t, const void *, uint32_t, const void *, void *) { return 77; };
  h.c.status = 0;
  EXPECT_EQ(qov_btree_next_vkey(&h.t, &h.c, nullptr, 0, 0, &sops, 0), 77);
  h.End();
}

// A node whose bytes were damaged on disk is never used: the operation
// fails with an I/O error instead.
TEST(Btree, DamagedNodeIsRefused) {
  Harness h({0, 9, 8, 8, 0, 0, 1, 1, QOV_BTREE_VAR | QOV_BTREE_CHKSUM});
  h.InsertNumbered(200);
  ASSERT_GE(qov_btree_node_level(h.t.root->image), 1);
  uint64_t leaf = qov_btree_node_leftmost(h.t.root->image);
  while (qov_btree_node_level(h.fb.Block(leaf)->image) > 0) leaf = qov_btree_node_leftmost(h.fb.Block(leaf)->image);
  qov_stor_blk *b = h.fb.Block(leaf);
  const struct {
    const char *name;
    int off;
  } cases[] = {{"payload byte (checksum)", 100}, {"descriptor byte", 3}};
  for (auto &cs : cases) {
    std::vector<uint8_t> saved(b->image, b->image + b->len);
    b->image[cs.off] ^= 0x40;
    memset(b->priv, 0, sizeof b->priv);  // as after a read from disk
    h.c.status = 0;
    EXPECT_EQ(qov_btree_lookup_vkey(&h.t, &h.c, "k00000", 6), nullptr) << cs.name;
    EXPECT_EQ(h.c.status, QOV_STOR_CLNT_ERROR) << cs.name;
    EXPECT_EQ(h.c.error, QOV_STOR_ERR_IO) << cs.name;
    h.End();
    memcpy(b->image, saved.data(), saved.size());
  }
  h.c.status = 0;
  EXPECT_NE(qov_btree_lookup_vkey(&h.t, &h.c, "k00000", 6), nullptr);
  h.End();
}

// Without checksums only the header's structural checks stand between a
// damaged node and its use. Each case breaks one rule that one check alone
// catches: on a leaf or an internal node below the root (a lookup reads
// it), or on the root (the tree is opened on it).
TEST(Btree, DamagedHeaderIsRefusedWithoutChecksums) {
  enum where { kLeaf, kInternal, kRoot };
  using value_fn = uint32_t (*)(const qov_btree_descr &);
  const struct {
    const char *name;
    bool prefix_tree;
    where node;
    uint32_t off, width;
    value_fn value;
  } cases[] = {
      {"descriptor byte", false, kLeaf, 3, 1, [](const qov_btree_descr &d) { return uint32_t(d.key_size >> 8) ^ 1u; }},
      {"leaf that is no root marked empty", false, kLeaf, QOV_BTREE_OFF_USED, 2,
       [](const qov_btree_descr &) { return 0xffffu; }},
      {"leaf with no item", false, kLeaf, QOV_BTREE_OFF_USED, 2, [](const qov_btree_descr &) { return 0u; }},
      {"leaf over its capacity", false, kLeaf, QOV_BTREE_OFF_USED, 2,
       [](const qov_btree_descr &d) { return uint32_t(d.leaf_cap + 1); }},
      {"internal node with a negative count", false, kInternal, QOV_BTREE_OFF_USED, 2,
       [](const qov_btree_descr &) { return 0xfffeu; }},
      {"internal node over its capacity", false, kInternal, QOV_BTREE_OFF_USED, 2,
       [](const qov_btree_descr &d) { return uint32_t(d.int_cap + 1); }},
      {"internal root at level 0", false, kRoot, QOV_BTREE_OFF_LEVEL, 2, [](const qov_btree_descr &) { return 0u; }},
      {"prefix without prefix compression", false, kLeaf, QOV_BTREE_OFF_PREFIX_LEN, 2,
       [](const qov_btree_descr &) { return 1u; }},
      {"prefix longer than its area", true, kLeaf, QOV_BTREE_OFF_PREFIX_LEN, 2,
       [](const qov_btree_descr &d) { return uint32_t(d.key_size) * d.int_item_slots + 1; }},
      {"reserved word set", false, kInternal, QOV_BTREE_OFF_RESERVED, 4, [](const qov_btree_descr &) { return 1u; }},
  };
  for (auto &cs : cases) {
    Harness h({0, 9, 8, 8, 0, 0, 1, 1, uint16_t(QOV_BTREE_VAR | (cs.prefix_tree ? QOV_BTREE_PREFIX : 0))});
    // Three levels: the root's leftmost child is internal, and a leaf below.
    while (qov_btree_node_level(h.t.root->image) < 2) h.InsertNumbered(500, 3);
    uint64_t id = h.t.root->id;
    if (cs.node != kRoot) id = qov_btree_node_leftmost(h.t.root->image);
    if (cs.node == kLeaf)
      while (qov_btree_node_level(h.fb.Block(id)->image) > 0) id = qov_btree_node_leftmost(h.fb.Block(id)->image);
    qov_stor_blk *b = h.fb.Block(id);
    uint32_t v = cs.value(h.t.d);
    memcpy(b->image + cs.off, &v, cs.width);
    memset(b->priv, 0, sizeof b->priv);  // as after a read from disk
    h.c.status = 0;
    if (cs.node == kRoot) {
      qov_btree reopened{};
      EXPECT_EQ(qov_btree_init(&reopened, &h.c, h.fb.ops(), id, &h.t.d, false), -1) << cs.name;
      qov_btree_fini(&reopened);
    } else {
      EXPECT_EQ(qov_btree_lookup_vkey(&h.t, &h.c, "k00000", 6), nullptr) << cs.name;
      EXPECT_EQ(h.c.status, QOV_STOR_CLNT_ERROR) << cs.name;
    }
    EXPECT_EQ(h.c.error, QOV_STOR_ERR_IO) << cs.name;
    h.End();
  }
}

// Delete runs remove the items of one leaf from the scan position up to
// the stop callback; prepare visits the same run without removing it; a
// delete callback's answer stops everything. Repeated runs empty the tree.
TEST(Btree, DeleteRuns) {
  Harness h({0, 9, 8, 8, 0, 0, 1, 1, QOV_BTREE_VAR | QOV_BTREE_CHKSUM});
  std::map<std::string, std::string> model;
  for (auto &k : h.InsertNumbered(300)) model[k] = "";
  struct Ctx {
    std::string stop_at;
    std::vector<std::string> seen;
    int del_rc = 0;
  } ctx;
  auto stop = [](const void *, uint32_t, const void *k, uint32_t kl, const void *, void *u) {
    auto *x = static_cast<Ctx *>(u);
    return int(!x->stop_at.empty() && std::string(static_cast<const char *>(k), kl) >= x->stop_at);
  };
  auto note = [](const void *, uint32_t, const void *k, uint32_t kl, const void *, void *u) {
    auto *x = static_cast<Ctx *>(u);
    x->seen.emplace_back(static_cast<const char *>(k), kl);
    return x->del_rc;
  };
  qov_btree_del_ops ops{{nullptr, nullptr, nullptr, nullptr}, stop, note, note, &ctx};
  struct Case {
    const char *name;
    const char *from;
    int strict;
    const char *stop_at;
    int del_rc;
    int rc;
  } cases[] = {
      {"stop before the first item: empty run", "k00010", 0, "k00000", 0, -1},
      {"delete callback refuses", "k00010", 0, "k00013", 9, 9},
      {"strict run of two", "k00010", 1, "k00013", 0, 0},
      {"run from an existing key", "k00020", 0, "k00022", 0, 0},
  };
  for (auto &tc : cases) {
    ctx.stop_at = tc.stop_at;
    ctx.del_rc = tc.del_rc;
    ctx.seen.clear();
    h.c.status = 0;
    int prc = qov_btree_prepare_vkeys_to_delete(&h.t, &h.c, tc.from, 6, tc.strict, &ops);
    std::vector<std::string> prepared = ctx.seen;
    h.End();
    ctx.seen.clear();
    h.c.status = 0;
    EXPECT_EQ(qov_btree_delete_vkeys(&h.t, &h.c, tc.from, 6, tc.strict, &ops), tc.rc) << tc.name;
    EXPECT_EQ(prc, tc.rc) << tc.name;
    EXPECT_EQ(prepared, ctx.seen) << tc.name;
    if (tc.rc == 0)
      for (auto &k : ctx.seen) model.erase(k);
    if (tc.rc == -1) {
      EXPECT_EQ(h.c.error, QOV_STOR_ERR_NOT_FOUND) << tc.name;
    }
    h.End();
    BtreeCheck chk = h.Check();
    ASSERT_EQ(chk.error, "") << tc.name;
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    ASSERT_EQ(chk.items, want) << tc.name;
  }
  // Whole leaves from the start until nothing is left.
  ctx.stop_at.clear();
  ctx.del_rc = 0;
  int runs = 0;
  for (;; runs++) {
    h.c.status = 0;
    int rc = qov_btree_delete_vkeys(&h.t, &h.c, nullptr, 0, 0, &ops);
    h.End();
    if (rc == -1) break;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(h.Check().error, "");
  }
  EXPECT_GT(runs, 10);
  EXPECT_EQ(qov_btree_node_used(h.t.root->image), -1);
  EXPECT_EQ(h.fb.Live(), std::set<uint64_t>{h.t.root->id});
}

// Dropping a child from an internal node image: the leftmost pointer moves
// to item 0's child; the checksum is kept right.
TEST(Btree, DropChildFromImage) {
  Harness h({0, 9, 8, 8, 0, 0, 1, 1, QOV_BTREE_VAR | QOV_BTREE_CHKSUM});
  h.InsertNumbered(100);
  const uint8_t *r = h.t.root->image;
  ASSERT_GE(qov_btree_node_used(r), 2);
  std::vector<uint8_t> img(r, r + h.t.root->len);
  uint64_t left = qov_btree_node_leftmost(img.data()), next;
  memcpy(&next, img.data() + QOV_BTREE_HDR, 8);
  int used = qov_btree_node_used(img.data());
  EXPECT_EQ(_btree_drop_child(img.data(), uint32_t(img.size()), left), 1);
  EXPECT_EQ(qov_btree_node_leftmost(img.data()), next);
  EXPECT_LT(qov_btree_node_used(img.data()), used);
  EXPECT_TRUE(qov_btree_chksum_valid(img.data(), uint32_t(img.size())));
  EXPECT_EQ(_btree_drop_child(img.data(), uint32_t(img.size()), 12345), 0);
}

}  // namespace
