// Test support of the B-tree: an in-memory block operations table that can
// make chosen blocks "not in memory" (the next get leaves the client
// pending and the block's private area is cleared, as the cache does with
// a new image buffer), and an integrity checker that walks a tree.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stor/qov_btree.h"
#include "stor/qov_stor_blk_cache.h"
#include "stor/qov_stor_clnt.h"

class FakeBlocks {
 public:
  FakeBlocks() {
    ops_.ops.get = Get;
    ops_.ops.dirty = Dirty;
    ops_.ops.put = Put;
    ops_.ops.free = Free;
    ops_.fb = this;
  }
  ~FakeBlocks() {
    for (auto &[id, b] : blocks_) {
      free(b->image);
      delete b;
    }
  }
  qov_stor_blk_ops *ops() { return &ops_.ops; }

  // Every block without a reference is dropped from "memory" with
  // probability 1/n: its next get goes pending and it comes back with a
  // cleared private area.
  void EvictSome(std::mt19937 &rng, unsigned n) {
    for (auto &[id, b] : blocks_)
      if (b->ref == 0 && rng() % n == 0) {
        evicted_.insert(id);
        memset(b->priv, 0, sizeof b->priv);
      }
  }
  // What a commit does to the tree's blocks: on_save of every dirty one.
  void Commit() {
    for (auto &[id, b] : blocks_)
      if (b->state == QOV_BLK_DIRTY) {
        if (b->on_save) b->on_save(b);
        b->state = QOV_BLK_CLEAN;
      }
  }
  // Blocks handed out and not freed.
  std::set<uint64_t> Live() const {
    std::set<uint64_t> s;
    for (auto &[id, b] : blocks_)
      if (!freed_.count(id)) s.insert(id);
    return s;
  }
  qov_stor_blk *Block(uint64_t id) { return blocks_.at(id); }
  int pendings = 0;

 private:
  struct Ops {
    qov_stor_blk_ops ops;
    FakeBlocks *fb;
  };
  static FakeBlocks *F(qov_stor_blk_ops *o) { return reinterpret_cast<Ops *>(o)->fb; }

  static qov_stor_blk *Get(qov_stor_blk_ops *o, qov_stor_clnt *c, uint64_t id, uint32_t size, int mode) {
    FakeBlocks *f = F(o);
    qov_stor_blk *b;
    if (id == QOV_STOR_BLK_NONE) {
      EXPECT_EQ(mode, QOV_STOR_GET_CREATE);
      // Reuse a freed block nobody holds, as the allocator would.
      b = nullptr;
      for (uint64_t fid : f->freed_)
        if (f->blocks_[fid]->ref == 0) {
          b = f->blocks_[fid];
          f->freed_.erase(fid);
          break;
        }
      if (!b) {
        b = new qov_stor_blk{};
        b->id = f->next_id_++;
        b->len = size;
        b->image = static_cast<uint8_t *>(calloc(1, size));
        f->blocks_[b->id] = b;
      }
      memset(b->image, 0, size);
      memset(b->priv, 0, sizeof b->priv);
      b->state = QOV_BLK_DIRTY;  // a created block is dirty, as in the cache
      f->evicted_.erase(b->id);
    } else {
      b = f->blocks_.at(id);
      EXPECT_FALSE(f->freed_.count(id)) << "get of freed block " << id;
      if (f->evicted_.erase(id)) {
        f->pendings++;
        qov_stor_clnt_set_status(c, QOV_STOR_CLNT_PENDING);
        return nullptr;
      }
    }
    b->ref++;
    qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
    return b;
  }
  static void Dirty(qov_stor_blk_ops *o, qov_stor_blk *b) {
    EXPECT_GT(b->ref, 0);
    EXPECT_FALSE(F(o)->freed_.count(b->id)) << "dirtying freed block " << b->id;
    b->state = QOV_BLK_DIRTY;
  }
  static void Put(qov_stor_blk_ops *, qov_stor_blk *b) {
    EXPECT_GT(b->ref, 0);
    b->ref--;
  }
  static void Free(qov_stor_blk_ops *o, qov_stor_blk *b, qov_stor_clnt *) {
    EXPECT_TRUE(F(o)->freed_.insert(b->id).second) << "double free " << b->id;
  }

  Ops ops_;
  std::map<uint64_t, qov_stor_blk *> blocks_;
  std::set<uint64_t> evicted_, freed_;
  uint64_t next_id_ = 2;
};

// Walks the tree rooted at `root` through `get(id)` (image of a node) and
// checks node headers and checksums (after on_save when `save`), key order
// against the parent's bounds, levels and that only the root is empty.
// Returns the items in order (key -> value bytes) and the node ids.
struct BtreeCheck {
  std::vector<std::pair<std::string, std::string>> items;
  std::set<uint64_t> nodes;
  int prefixed = 0;   // nodes holding a key prefix
  std::string error;  // empty when the tree is sound
};

inline BtreeCheck CheckBtree(const qov_btree *t, const std::function<uint8_t *(uint64_t)> &image_of,
                             uint64_t root) {
  BtreeCheck out;
  const qov_btree_descr &d = t->d;
  bool var = d.flags & QOV_BTREE_VAR;
  uint32_t size = 1u << d.log2_size;
  struct Frame {
    uint64_t id;
    int level;  // expected, -1 for the root
    std::string lo, hi;
    bool has_lo, has_hi;
  };
  std::vector<Frame> st{{root, -1, "", "", false, false}};
  // Depth-first, children in order, so items come out sorted.
  while (!st.empty() && out.error.empty()) {
    Frame f = st.back();
    st.pop_back();
    uint8_t *p = image_of(f.id);
    char buf[128];
    auto bad = [&](const char *what) {
      snprintf(buf, sizeof buf, "node #%llu: %s", (unsigned long long)f.id, what);
      out.error = buf;
    };
    if (!out.nodes.insert(f.id).second) {
      bad("reached twice");
      break;
    }
    if (memcmp(p, &d, 16) != 0) {
      bad("descriptor differs");
      break;
    }
    if ((d.flags & QOV_BTREE_CHKSUM) && !qov_btree_chksum_valid(p, size)) {
      bad("checksum");
      break;
    }
    int used = qov_btree_node_used(p);
    int level = qov_btree_node_level(p);
    if (p[22] | p[23]) out.prefixed++;
    bool leaf = qov_btree_node_flags(p) & QOV_BTREE_NODE_LEAF;
    bool is_root = qov_btree_node_flags(p) & QOV_BTREE_NODE_ROOT;
    if (is_root != (f.level == -1)) bad("root flag");
    if (f.level >= 0 && level != f.level) bad("level");
    if (leaf != (level == 0)) bad("leaf flag vs level");
    if (used < 0 && !(is_root && leaf)) bad("empty non-root");
    if (leaf && used == 0) bad("leaf with used 0");
    if (!out.error.empty()) break;
    struct Item {
      std::string key, val;
      uint64_t child;
    };
    std::vector<Item> its;
    auto cb = [](const void *pfx, uint32_t plen, const void *key, uint32_t klen, const void *slot, void *user) {
      auto *v = static_cast<std::pair<std::vector<Item> *, std::pair<bool, const qov_btree_descr *>> *>(user);
      Item it;
      const uint8_t *s = static_cast<const uint8_t *>(slot);
      if (!key) {
        uint64_t c;
        memcpy(&c, s, 8);
        it.child = c;
        it.key = "\x01leftmost";
      } else {
        it.key.assign(static_cast<const char *>(pfx), plen);
        it.key.append(static_cast<const char *>(key), klen);
        if (v->second.first) {
          memcpy(&it.child, s, 8);
        } else if (v->second.second->flags & QOV_BTREE_VAR) {
          uint16_t vl = uint16_t(s[0] | (s[1] << 8));
          it.val.assign(reinterpret_cast<const char *>(s + 2), vl);
        } else {
          it.val.assign(reinterpret_cast<const char *>(s), v->second.second->value_size);
        }
      }
      v->first->push_back(it);
    };
    std::pair<std::vector<Item> *, std::pair<bool, const qov_btree_descr *>> ctx{&its, {!leaf, &d}};
    _btree_node_enum(p, cb, &ctx);
    size_t first = leaf ? 0 : 1;
    for (size_t i = first; i < its.size(); i++) {
      if (i > first && !(its[i - 1].key < its[i].key)) bad("keys out of order");
      if (f.has_lo && its[i].key < f.lo) bad("key below the parent's bound");
      if (f.has_hi && !(its[i].key < f.hi)) bad("key at or above the parent's bound");
      if (var && its[i].key.empty()) bad("empty key");
    }
    if (!out.error.empty()) break;
    if (leaf) {
      for (auto &it : its) out.items.emplace_back(it.key, it.val);
      continue;
    }
    // Children pushed in reverse so the leftmost is visited first.
    for (size_t i = its.size(); i-- > 0;) {
      Frame c{its[i].child, level - 1, f.lo, f.hi, f.has_lo, f.has_hi};
      if (i > 0) c.lo = its[i].key, c.has_lo = true;
      if (i + 1 < its.size()) c.hi = its[i + 1].key, c.has_hi = true;
      st.push_back(c);
    }
  }
  return out;
}
