// B-tree: node search, top-down split on insert, value resize, delete with
// removal of emptied nodes, one-node scans and delete runs, and key prefix
// compression after splits. Layout and invariants in qov_btree.h.
#include "stor/qov_btree.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "stor/qov_stor_blk_cache.h"

namespace {

// Node view in the block's private area; the cache clears it with a new
// image buffer, so a zero `init` means "validate before use".
struct bt_view {
  // Zero after the cache hands out a new image buffer; init_node or format_node sets it to 1, so
  // each image is validated only once.
  uint8_t init;
  qov_btree *tree;
  qov_stor_blk *parent;  // set by every walk; meaningful during one operation
  int32_t parent_idx;    // item of the parent leading here, -1 leftmost
};
static_assert(sizeof(bt_view) <= QOV_STOR_BLK_PRIV, "node view fits the private area");

// The private area is raw bytes of the block; the static_assert above guarantees a bt_view fits in
// it.
bt_view *view(qov_stor_blk *b) { return reinterpret_cast<bt_view *>(b->priv); }

constexpr auto rd16 = qov_btree_rd16;
// wr16 stores the low byte first; the 32- and 64-bit helpers below copy in host byte order through
// memcpy, which tolerates unaligned slot offsets.
void wr16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void wr64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Geometry of a node, from the descriptor at its start.
struct geom {
  const qov_btree_descr *d;
  bool leaf, var;
  // ss is the bytes of one slot, cap the slots a node holds, limit the most slots one item may
  // span, soff where slots begin after header and prefix area, moff where the 2-byte per-slot
  // marker array starts after all cap slots.
  uint32_t ss, cap, limit, soff, moff;
  uint32_t parea;  // bytes of the prefix area (0 without prefix compression)
};

geom geom_of(const qov_btree_descr *d, bool leaf) {
  geom g;
  g.d = d;
  g.leaf = leaf;
  g.var = d->flags & QOV_BTREE_VAR;
  // A leaf slot holds value and key bytes plus, in variable trees, a 2-byte value length; an
  // internal slot holds an 8-byte child id and key bytes. Example: key_size 8, value_size 8,
  // variable: leaf ss 18, internal ss 16.
  g.ss = leaf ? d->key_size + d->value_size + (g.var ? 2u : 0u) : d->key_size + 8u;
  g.cap = leaf ? d->leaf_cap : d->int_cap;
  g.limit = leaf ? d->leaf_item_slots : d->int_item_slots;
  // Room for the longest key an internal node can hold (key_size times int_item_slots), reserved
  // in every node of a prefix tree.
  g.parea = (d->flags & QOV_BTREE_PREFIX) ? uint32_t(d->key_size) * d->int_item_slots : 0;
  g.soff = QOV_BTREE_HDR + g.parea;
  // Example: cap 100 and ss 18 put the markers 1800 bytes after soff.
  g.moff = g.soff + g.cap * g.ss;
  return g;
}

geom geom_img(const uint8_t *p) {
  return geom_of(reinterpret_cast<const qov_btree_descr *>(p), qov_btree_node_flags(p) & QOV_BTREE_NODE_LEAF);
}

void set_used(uint8_t *p, int16_t v) { wr16(p + QOV_BTREE_OFF_USED, uint16_t(v)); }
// used is -1 only in an empty root leaf; callers that iterate or count slots treat it as zero.
int used0(const uint8_t *p) { return qov_btree_node_used(p) < 0 ? 0 : qov_btree_node_used(p); }
uint8_t *slot(const geom &g, uint8_t *p, int i) { return p + g.soff + size_t(i) * g.ss; }
uint32_t prefix_len(const uint8_t *p) { return qov_btree_node_prefix_len(p); }

// A positive marker is the stored length of an uncut key starting in slot i, a bitwise-not value
// marks a key stored without the node prefix, and 0 marks a continuation slot. Fixed-size trees
// keep no markers: every slot starts one uncut key_size item.
int16_t marker(const geom &g, const uint8_t *p, int i) {
  if (!g.var) return int16_t(g.d->key_size);
  return int16_t(rd16(p + g.moff + 2 * i));
}
void set_marker(const geom &g, uint8_t *p, int i, int16_t m) {
  if (g.var) wr16(p + g.moff + 2 * i, uint16_t(m));
}

// Bytes in front of the key in a slot: the child id in internal nodes, the value in fixed leaves,
// the 2-byte length plus value in variable leaves.
uint32_t item_hdr(const geom &g, const uint8_t *s) {
  if (!g.leaf) return 8;
  return g.var ? 2u + rd16(s) : g.d->value_size;
}

// Example: ss 18, a 22-byte header (2 + 20-byte value) and a 10-byte key need (32 + 17) / 18 = 2
// slots.
uint32_t slots_for(const geom &g, uint32_t hdr, uint32_t klen) {
  if (g.limit == 1) return 1;
  uint32_t n = (hdr + klen + g.ss - 1) / g.ss;
  return n ? n : 1;
}

// Stored key length of a first-slot marker; negative: the prefix was cut off.
uint32_t stored_len(int16_t m) { return m < 0 ? uint32_t(int16_t(~m)) : uint32_t(m); }

// i must be an item start; a continuation slot's marker 0 would yield the size of an item with an
// empty key.
uint32_t item_slots(const geom &g, uint8_t *p, int i) {
  return slots_for(g, item_hdr(g, slot(g, p, i)), stored_len(marker(g, p, i)));
}

// The stored key bytes of item i; *pfx/*plen the node prefix in front of
// them when the item's key is cut (else NULL/0).
const uint8_t *item_key(const geom &g, uint8_t *p, int i, uint32_t *klen, const uint8_t **pfx = nullptr,
                        uint32_t *plen = nullptr) {
  uint8_t *s = slot(g, p, i);
  int16_t m = marker(g, p, i);
  *klen = stored_len(m);
  if (pfx) {
    *pfx = m < 0 ? p + QOV_BTREE_HDR : nullptr;
    *plen = m < 0 ? prefix_len(p) : 0;
  }
  // The key follows the slot's header bytes; for a cut key callers compare the prefix first, then
  // these bytes.
  return s + item_hdr(g, s);
}

// Builds the whole key, node prefix first, so a separator can be stored in a parent whose prefix
// differs.
std::vector<uint8_t> full_key(const geom &g, uint8_t *p, int i) {
  uint32_t kl, pl;
  const uint8_t *pf;
  const uint8_t *k = item_key(g, p, i, &kl, &pf, &pl);
  // For uncut keys pf is null with pl 0, an empty range.
  std::vector<uint8_t> out(pf, pf + pl);
  out.insert(out.end(), k, k + kl);
  return out;
}

// Index -1 stands for the leftmost child kept in the node header, which has no key.
uint64_t item_child(const geom &g, uint8_t *p, int i) { return i < 0 ? qov_btree_node_leftmost(p) : rd64(slot(g, p, i)); }

// Moves slots [from, used) and their markers to start at `to`.
void move_slots(const geom &g, uint8_t *p, int from, int to, int used) {
  // Nothing to move when `from` is at or past the end; memmove copes with overlap in both
  // directions, as inserts (to > from) and deletes (to < from) need.
  if (from >= used) return;
  memmove(slot(g, p, to), slot(g, p, from), size_t(used - from) * g.ss);
  if (g.var) memmove(p + g.moff + 2 * to, p + g.moff + 2 * from, size_t(used - from) * 2);
}
// Cleared markers read 0, the continuation value, so cleared slots never look like item starts.
void zero_slots(const geom &g, uint8_t *p, int from, int n) {
  if (n <= 0) return;
  memset(slot(g, p, from), 0, size_t(n) * g.ss);
  if (g.var) memset(p + g.moff + 2 * from, 0, size_t(n) * 2);
}

// Sums the image as if the CRC field were zero, the form btree_on_save writes; the stored value is
// put back so the image is left unchanged.
uint32_t node_crc(uint8_t *p, uint32_t size) {
  uint32_t saved = rd32(p + QOV_BTREE_OFF_CRC);
  wr32(p + QOV_BTREE_OFF_CRC, 0);
  uint32_t crc = qov_crc32(0, p, size);
  wr32(p + QOV_BTREE_OFF_CRC, saved);
  return crc;
}

bool header_ok(const qov_btree_descr *d, const uint8_t *p, uint32_t size) {
  // The node's first bytes must equal the tree's descriptor byte for byte.
  if (memcmp(p, d, sizeof *d) != 0) return false;
  if (!d->int_cap || !d->leaf_cap || !d->key_size) return false;
  if (!d->int_item_slots || d->int_item_slots > d->leaf_item_slots) return false;
  bool var = d->flags & QOV_BTREE_VAR;
  // Fixed-size trees (no QOV_BTREE_VAR) must use single-slot items and no prefix compression.
  if (!var && (d->leaf_item_slots > 1 || (d->flags & QOV_BTREE_PREFIX))) return false;
  uint16_t fl = qov_btree_node_flags(p);
  int used = qov_btree_node_used(p);
  bool leaf = fl & QOV_BTREE_NODE_LEAF;
  // used -1 is allowed only for the empty tree: a root that is a leaf.
  if (used == -1 && !((fl & QOV_BTREE_NODE_ROOT) && leaf)) return false;
  // A leaf other than the empty root holds 1 to leaf_cap slots; an internal node may hold zero
  // items and only its leftmost child.
  if (leaf && used != -1 && (used < 1 || used > d->leaf_cap)) return false;
  if (!leaf && (used < 0 || used > d->int_cap)) return false;
  if ((qov_btree_node_level(p) == 0) != leaf) return false;
  if (prefix_len(p) != 0 && !(d->flags & QOV_BTREE_PREFIX)) return false;
  if (prefix_len(p) > uint32_t(d->key_size) * d->int_item_slots) return false;
  if (rd32(p + QOV_BTREE_OFF_RESERVED) != 0) return false;
  // The image length must be exactly 2^log2_size.
  return size == (1u << d->log2_size);
}

uint32_t node_size(const qov_btree *t) { return 1u << t->d.log2_size; }

// Save hook of every tree block: refuses to write a malformed node, and zeroes the CRC field
// before summing so the result matches node_crc; without QOV_BTREE_CHKSUM the field stays 0.
void btree_on_save(qov_stor_blk *b) {
  uint8_t *p = b->image;
  // Freed nodes and blocks without an image are written as they are.
  if (!p || p[0] == QOV_BTREE_KIND_FREED) return;
  qov_btree *t = view(b)->tree;
  if (!header_ok(&t->d, p, b->len)) qov_fatal("btree: saving a malformed node #%llx", (unsigned long long)b->id);
  wr32(p + QOV_BTREE_OFF_CRC, 0);
  if (t->d.flags & QOV_BTREE_CHKSUM) wr32(p + QOV_BTREE_OFF_CRC, qov_crc32(0, p, b->len));
}

// Writes a blank node (descriptor copy, used -1, level, flags) and takes the block over so its
// save hook runs; callers set used and, for internal nodes, the leftmost child.
void format_node(qov_btree *t, qov_stor_blk *b, bool leaf, bool root, uint16_t level) {
  memset(b->image, 0, b->len);
  memcpy(b->image, &t->d, sizeof t->d);
  set_used(b->image, -1);
  wr16(b->image + QOV_BTREE_OFF_LEVEL, level);
  wr16(b->image + QOV_BTREE_OFF_FLAGS, uint16_t((leaf ? QOV_BTREE_NODE_LEAF : 0) | (root ? QOV_BTREE_NODE_ROOT : 0)));
  bt_view *v = view(b);
  *v = {};
  v->init = 1;
  v->tree = t;
  b->owner = t;
  b->on_save = btree_on_save;
}

// Records err on the client and returns the status the error state yields, so callers can return
// fail(...) directly.
int fail(qov_stor_clnt *c, int err) {
  c->error = err;
  return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_ERROR);
}

// Sets up the node view of a block the tree reads for the first time.
// false: the node is malformed (client error 6).
bool init_node(qov_btree *t, qov_stor_clnt *c, qov_stor_blk *b) {
  // Already validated since this image buffer arrived; the CRC and header checks are skipped.
  if (view(b)->init) return true;
  if (!qov_btree_node_validate(t, b)) {
    qov_log(QOV_LOG_ERROR, "btree: invalid node #%llx", (unsigned long long)b->id);
    fail(c, QOV_STOR_ERR_IO);
    return false;
  }
  bt_view *v = view(b);
  *v = {};
  v->init = 1;
  v->tree = t;
  b->owner = t;
  b->on_save = btree_on_save;
  return true;
}

void mark_dirty(qov_btree *t, qov_stor_clnt *c, qov_stor_blk *b) {
  t->ops->dirty(t->ops, b);
  qov_stor_clnt_data_dirty(c, b->sn);
}

// Binary search of `key` in node p; *found set. Returns the item index of
// the key, or the last item below it (-1 none); -2 when must_exist and
// absent.
int lookup_key(qov_btree *t, uint8_t *p, const void *key, uint32_t klen, bool must_exist, bool *found) {
  // Searches slot indices, not items: a midpoint landing on a continuation slot moves back to its
  // item's start, and lo jumps past the whole item.
  geom g = geom_img(p);
  // hi is exclusive; the empty root (used -1) gives an empty range and the answer -1.
  int lo = 0, hi = used0(p), ans = -1;
  *found = false;
  while (lo != hi) {
    int mid = (lo + hi) / 2;
    if (g.limit > 1)
      while (mid > lo && marker(g, p, mid) == 0) mid--;
    uint32_t slen, plen;
    const uint8_t *pf;
    const uint8_t *sk = item_key(g, p, mid, &slen, &pf, &plen);
    int r = t->cmp(key, klen, pf, plen, sk, slen, 0);
    if (r == 0) {
      *found = true;
      return mid;
    }
    // Key above item mid: remember it and resume after its last slot. Example: items at slots 0, 2
    // and 3 (three slots), used 6, key above all: mid 3, ans 3, lo 6, result 3.
    if (r > 0) {
      ans = mid;
      lo = mid + int(item_slots(g, p, mid));
    } else {
      hi = mid;
    }
  }
  // Not found: -2 with must_exist, else the predecessor an insert goes after.
  return must_exist ? -2 : ans;
}

// Whether p takes one more item without a split: a leaf needs the slots of `reserve` bytes (40
// bytes with ss 18: 3 slots), an internal node room for the longest separator a child split sends
// up.
bool has_room(qov_btree *t, uint8_t *p, uint32_t reserve) {
  geom g = geom_img(p);
  uint32_t need = g.leaf ? (reserve + g.ss - 1) / g.ss : t->d.int_item_slots;
  if (g.leaf && g.limit == 1) need = 1;
  return uint32_t(used0(p)) + need <= g.cap;
}

// Inserts an item after item a (-1: at the front) of a dirtied node.
// Returns its slot start.
uint8_t *insert_key(uint8_t *p, int a, const void *key, uint32_t klen, uint32_t vlen) {
  geom g = geom_img(p);
  uint32_t plen = prefix_len(p);
  // The key is stored cut only when it begins with the whole node prefix; other keys stay whole
  // with a positive marker.
  bool cut = plen && klen >= plen && memcmp(key, p + QOV_BTREE_HDR, plen) == 0;
  if (cut) {
    key = static_cast<const uint8_t *>(key) + plen;
    klen -= plen;
  }
  // Slot count comes from the stored, possibly cut, length; internal items carry an 8-byte child
  // id.
  uint32_t need = slots_for(g, g.leaf ? (g.var ? 2 + vlen : g.d->value_size) : 8, klen);
  // First insert into an empty root.
  if (qov_btree_node_used(p) < 0) set_used(p, 0);
  int used = qov_btree_node_used(p);
  // The new item starts right after item a's last slot.
  int pos = a < 0 ? 0 : a + int(item_slots(g, p, a));
  QOV_ASSERT(pos <= used && uint32_t(used) + need <= g.cap);
  move_slots(g, p, pos, pos + int(need), used);
  zero_slots(g, p, pos, int(need));
  set_used(p, int16_t(used + int(need)));
  // Only the first slot gets a marker; a cut length is stored as ~klen, so a zero-length cut key
  // reads -1, never the continuation 0.
  set_marker(g, p, pos, cut ? int16_t(~int16_t(klen)) : int16_t(klen));
  uint8_t *s = slot(g, p, pos);
  if (g.leaf && g.var) wr16(s, uint16_t(vlen));
  memcpy(s + item_hdr(g, s), key, klen);
  // The caller fills the child id or value in front of the key; value bytes are left zeroed.
  return s;
}

// Moves the longest beginning all stored keys share (when at least one
// slot's worth of key bytes) into the node's prefix area and packs the
// items into the slots they then need.
void try_compress_prefixes(uint8_t *p) {
  geom g = geom_img(p);
  int used = qov_btree_node_used(p);
  if (used <= 0) return;
  std::vector<int> items;
  // Starts of all items, in order.
  for (int i = 0; i < used; i += int(item_slots(g, p, i))) items.push_back(i);
  bool first_cut = marker(g, p, items.front()) < 0, last_cut = marker(g, p, items.back()) < 0, any_cut = false;
  for (int i : items) any_cut |= marker(g, p, i) < 0;
  // Proceeds only when no key is cut, or when the first and the last are both cut.
  if ((first_cut && !last_cut) || (any_cut && !first_cut)) return;
  // With no cut keys the old prefix is unused; resetting it lets new bytes start at the area's
  // beginning.
  if (!any_cut) wr16(p + QOV_BTREE_OFF_PREFIX_LEN, 0);
  uint32_t c = UINT32_MAX, fl;
  const uint8_t *fk = item_key(g, p, items.front(), &fl);
  for (int i : items) {
    uint32_t kl;
    const uint8_t *k = item_key(g, p, i, &kl);
    // Only stored bytes are compared; for cut keys they follow the existing prefix, so the shared
    // bytes are appended after it.
    uint32_t n = 0, lim = std::min(c, std::min(kl, fl));
    while (n < lim && k[n] == fk[n]) n++;
    c = n;
    if (!c) break;
  }
  uint32_t plen = prefix_len(p);
  // Gives up when nothing is shared, fewer than key_size bytes would be saved, or the prefix area
  // cannot take them. Example: "abcdef12" and "abcdef34" with key_size 4 share 6 bytes, so
  // "abcdef" joins the prefix and "12", "34" stay.
  if (c == UINT32_MAX || c == 0 || c < g.d->key_size || plen + c > g.parea) return;
  int16_t old_used = int16_t(used);
  // Copied now, since fk points into slots about to be rewritten.
  std::vector<uint8_t> fkey(fk, fk + c);
  // Rebuild the items, cut by c bytes, into fresh slots.
  std::vector<uint8_t> slots(size_t(g.cap) * g.ss, 0), marks(size_t(g.cap) * 2, 0);
  uint32_t pos = 0;
  for (int i : items) {
    uint8_t *s = slot(g, p, i);
    uint32_t hdr = item_hdr(g, s), kl;
    const uint8_t *k = item_key(g, p, i, &kl);
    uint32_t nk = kl - c, n = slots_for(g, hdr, nk);
    uint8_t *d = slots.data() + size_t(pos) * g.ss;
    memcpy(d, s, hdr);
    memcpy(d + hdr, k + c, nk);
    // Every key is now cut; a fully absorbed key gets ~0, which reads -1.
    uint16_t m = uint16_t(int16_t(~int16_t(nk)));
    marks[2 * pos] = uint8_t(m);
    marks[2 * pos + 1] = uint8_t(m >> 8);
    pos += n;
  }
  memcpy(p + QOV_BTREE_HDR + plen, fkey.data(), c);
  wr16(p + QOV_BTREE_OFF_PREFIX_LEN, uint16_t(plen + c));
  // All cap slots and markers are rewritten, clearing the slots packing freed.
  memcpy(slot(g, p, 0), slots.data(), slots.size());
  memcpy(p + g.moff, marks.data(), marks.size());
  // used may drop, since shorter keys can need fewer slots.
  set_used(p, int16_t(pos));
  qov_log(QOV_LOG_TRACE2, "%p[%d] -> [%d]", (void *)p, old_used, int(pos));
}

// Splits full node n (parent per its view, or none for the root). 0, or
// the client's status when the new block was refused.
int split(qov_btree *t, qov_stor_clnt *c, qov_stor_blk *n) {
  uint32_t size = node_size(t);
  // The new block comes first, so a refusal returns before n changes.
  qov_stor_blk *nb = qov_stor_clnt_get_blk(c, t->ops, QOV_STOR_BLK_NONE, size, QOV_STOR_GET_CREATE);
  if (!nb) return c->status;
  uint8_t *np = n->image;
  bool leaf = qov_btree_node_flags(np) & QOV_BTREE_NODE_LEAF;
  format_node(t, nb, leaf, false, qov_btree_node_level(np));
  mark_dirty(t, c, n);
  qov_stor_blk *parent = view(n)->parent;
  int pidx = view(n)->parent_idx;
  // Splitting the root grows the tree: a new internal root one level up takes n as its leftmost
  // child and receives the separator.
  if (qov_btree_node_flags(np) & QOV_BTREE_NODE_ROOT) {
    wr16(np + QOV_BTREE_OFF_FLAGS, uint16_t(qov_btree_node_flags(np) & ~QOV_BTREE_NODE_ROOT));
    // The root is taken through the block ops rather than the client, so the tree holds its
    // reference as it did for n.
    qov_stor_blk *r = t->ops->get(t->ops, c, QOV_STOR_BLK_NONE, size, QOV_STOR_GET_CREATE);
    QOV_ASSERT(r);
    format_node(t, r, false, true, uint16_t(qov_btree_node_level(np) + 1));
    set_used(r->image, 0);
    wr64(r->image + QOV_BTREE_OFF_LEFTMOST, n->id);
    qov_stor_clnt_data_dirty(c, r->sn);
    t->root = r;
    qov_log(QOV_LOG_TRACE, "btree: new root #%llx", (unsigned long long)r->id);
    if (t->root_cb) t->root_cb(t);
    qov_stor_clnt_take_blk(c, t->ops, n);  // the tree's reference to n
    parent = r;
    pidx = -1;
  }
  geom g = geom_img(np);
  int used = qov_btree_node_used(np);
  // Splits at the middle slot, moved back to an item start; h > 0 keeps n non-empty.
  int h = used / 2;
  if (g.limit > 1)
    while (h > 0 && marker(g, np, h) == 0) h--;
  QOV_ASSERT(h > 0);
  uint8_t *bp = nb->image;
  std::vector<uint8_t> sep;
  // The new node takes N's whole prefix, so cut keys stay cut.
  memcpy(bp + QOV_BTREE_OFF_PREFIX_LEN, np + QOV_BTREE_OFF_PREFIX_LEN, 2);
  memcpy(bp + QOV_BTREE_HDR, np + QOV_BTREE_HDR, g.parea);
  // A leaf moves items from h on and sends up a copy of the new node's first full key, which stays
  // in the leaf.
  if (leaf) {
    memcpy(slot(g, bp, 0), slot(g, np, h), size_t(used - h) * g.ss);
    if (g.var) memcpy(bp + g.moff, np + g.moff + 2 * h, size_t(used - h) * 2);
    set_used(bp, int16_t(used - h));
    sep = full_key(g, bp, 0);
  } else {
    // An internal node promotes item h: its key becomes the separator, its child the new leftmost,
    // and only later items move. Example: used 10, h 5, one-slot item 5: slots 6 to 9 move, new
    // used 4.
    int after = h + int(item_slots(g, np, h));
    QOV_ASSERT(after < used);
    memcpy(slot(g, bp, 0), slot(g, np, after), size_t(used - after) * g.ss);
    if (g.var) memcpy(bp + g.moff, np + g.moff + 2 * after, size_t(used - after) * 2);
    set_used(bp, int16_t(used - after));
    wr64(bp + QOV_BTREE_OFF_LEFTMOST, item_child(g, np, h));
    sep = full_key(g, np, h);
  }
  zero_slots(g, np, h, used - h);
  set_used(np, int16_t(h));
  // The parent has room: it is the node lookup_leaf remembered, or the fresh root, so insert_key's
  // room assertion holds.
  mark_dirty(t, c, parent);
  // Placed right after the item leading to n, so the new node's keys sort between this separator
  // and the next.
  uint8_t *s = insert_key(parent->image, pidx, sep.data(), uint32_t(sep.size()), 0);
  // insert_key returns the slot start, where the child id precedes the key.
  wr64(s, nb->id);
  // Both halves get a compression try, as their narrower key ranges may share a longer beginning.
  if (t->d.flags & QOV_BTREE_PREFIX) {
    try_compress_prefixes(np);
    try_compress_prefixes(bp);
  }
  t->nodes_split++;
  qov_log(QOV_LOG_TRACE, "btree_split: #%llx -> #%llx", (unsigned long long)n->id, (unsigned long long)nb->id);
  return 0;
}

// The child of item idx of p, obtained through the client, its view set.
qov_stor_blk *get_child(qov_btree *t, qov_stor_clnt *c, qov_stor_blk *p, int idx) {
  geom g = geom_img(p->image);
  uint64_t id = item_child(g, p->image, idx);
  qov_stor_blk *b = qov_stor_clnt_get_blk(c, t->ops, id, node_size(t), QOV_STOR_GET_READ);
  if (!b) return nullptr;
  if (!init_node(t, c, b)) return nullptr;
  // A child must sit exactly one level below its parent; otherwise the image counts as an I/O
  // error.
  if (qov_btree_node_level(b->image) + 1 != qov_btree_node_level(p->image)) {
    qov_log(QOV_LOG_ERROR, "btree: level mismatch #%llx", (unsigned long long)id);
    fail(c, QOV_STOR_ERR_IO);
    return nullptr;
  }
  // These links let split and delete_child go back up this walk's path; every walk rewrites them.
  view(b)->parent = p;
  view(b)->parent_idx = idx;
  return b;
}

// Finds the leaf for key; with `reserve` makes room for that many bytes by
// splitting below the deepest node with room. NULL: client pending/error.
qov_stor_blk *lookup_leaf(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, bool existing,
                          uint32_t reserve, int *idx, bool *found) {
  // Each pass walks from the root; a split changes the path, so the walk restarts until the leaf
  // has room.
  for (;;) {
    // remembered is the deepest node on the path with room, full the first node without room below
    // it.
    qov_stor_blk *n = t->root, *remembered = nullptr, *full = nullptr;
    view(n)->parent = nullptr;
    view(n)->parent_idx = -1;
    for (;;) {
      // Example: root with room, full child, full leaf: remembered is the root and full the child,
      // which splits first into the root; the next pass splits the leaf if still needed.
      if (reserve) {
        if (has_room(t, n->image, reserve))
          remembered = n, full = nullptr;
        else if (!full)
          full = n;  // the first full node below the remembered one
      }
      bool leaf = qov_btree_node_flags(n->image) & QOV_BTREE_NODE_LEAF;
      // Only a leaf lookup can give -2; internal nodes always yield a child index, -1 meaning
      // leftmost.
      int i = lookup_key(t, n->image, key, klen, leaf && existing, found);
      if (i == -2) {
        fail(c, QOV_STOR_ERR_NOT_FOUND);
        return nullptr;
      }
      if (leaf) {
        // With reserve, the leaf counts only if it had room itself.
        if (!reserve || remembered == n) {
          qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
          *idx = i;
          return n;
        }
        break;
      }
      n = get_child(t, c, n, i);
      if (!n) return nullptr;
    }
    // Split the topmost full node below the remembered one and walk again.
    if (split(t, c, full) != 0) return nullptr;
  }
}

// Checks by assertion only: a variable tree and klen from 1 to the longest key an internal node
// can hold; returns 0.
int check_vkey(qov_btree *t, uint32_t klen) {
  QOV_ASSERT(t->d.flags & QOV_BTREE_VAR);
  QOV_ASSERT(klen >= 1 && klen <= uint32_t(t->d.key_size) * t->d.int_item_slots);
  return 0;
}
// Longest value: leaf_item_slots times (key_size + value_size) less the longest key, so with its
// 2-byte length an item fits leaf_item_slots slots. Example: key 16, value 8, leaf slots 4,
// internal slots 2: 96 - 32 = 64.
uint32_t max_vlen(const qov_btree *t) {
  return (uint32_t(t->d.key_size) + t->d.value_size) * t->d.leaf_item_slots -
         uint32_t(t->d.key_size) * t->d.int_item_slots;
}

// Removes item idx (-1: the leftmost child) of node b, or, with run > 0,
// the `run` slots from idx of a leaf; then removes b when it became empty
// and is not the root, on up the tree.
void delete_child(qov_btree *t, qov_stor_clnt *c, qov_stor_blk *b, int idx, int run = 0) {
  // run applies only to the first node; each parent loses one item.
  for (;; run = 0) {
    uint8_t *p = b->image;
    geom g = geom_img(p);
    mark_dirty(t, c, b);
    int used = qov_btree_node_used(p);
    bool empty = false;
    // Removing the leftmost child: item 0's child takes its place and item 0 goes, keeping key
    // order; with no items left the node is empty.
    if (!g.leaf && idx < 0) {
      if (used > 0) {
        wr64(p + QOV_BTREE_OFF_LEFTMOST, item_child(g, p, 0));
        idx = 0;
      } else {
        empty = true;
      }
    }
    if (!empty) {
      // run counts slots, not items.
      int n = run ? run : int(item_slots(g, p, idx));
      // Example: used 7, a 2-slot item at 3: slots 5 and 6 move to 3 and 4, slots 5 and 6 are
      // zeroed, used becomes 5.
      move_slots(g, p, idx + n, idx, used);
      zero_slots(g, p, used - n, n);
      used -= n;
      set_used(p, int16_t(used));
      // A leaf without items is empty; an internal node without items still has its leftmost child
      // and stays.
      empty = g.leaf && used == 0;
      if (!g.leaf && used == 0)
        qov_log(QOV_LOG_TRACE, "btree: #%llx (h=%d) has no keys", (unsigned long long)b->id, qov_btree_node_level(p));
    }
    if (!empty) return;
    // An emptied root becomes the empty tree: a level-0 leaf with used -1 and no leftmost child.
    if (qov_btree_node_flags(p) & QOV_BTREE_NODE_ROOT) {
      set_used(p, -1);
      wr16(p + QOV_BTREE_OFF_LEVEL, 0);
      wr16(p + QOV_BTREE_OFF_FLAGS, QOV_BTREE_NODE_LEAF | QOV_BTREE_NODE_ROOT);
      wr64(p + QOV_BTREE_OFF_LEFTMOST, 0);
      return;
    }
    qov_log(QOV_LOG_TRACE, "btree: #%llx (h=%d) is empty", (unsigned long long)b->id, qov_btree_node_level(p));
    // Read before the view is cleared; the links come from the walk that found b in this
    // operation.
    qov_stor_blk *parent = view(b)->parent;
    int pidx = view(b)->parent_idx;
    set_used(p, -1);
    t->nodes_freed++;
    if (t->ops->free) t->ops->free(t->ops, b, c);
    // The freed kind makes btree_on_save skip this image.
    p[0] = QOV_BTREE_KIND_FREED;
    *view(b) = {};
    b->owner = nullptr;
    // Next, remove b's pointer from its parent.
    b = parent;
    idx = pidx;
  }
}

struct next_out {
  qov_stor_blk *node;
  int pos;
};

// Positions a scan at `level`: the node and slot of the first item to
// visit. Returns the client's status (-1 with 8 when nothing follows).
int lookup_next(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                const qov_btree_scan_ops *ops, uint32_t level, next_out *out) {
  qov_stor_blk *n = t->root;
  view(n)->parent = nullptr;
  view(n)->parent_idx = -1;
  // A level above the root holds nothing.
  if (qov_btree_node_level(n->image) < level) return fail(c, QOV_STOR_ERR_NOT_FOUND);
  bool found = false;
  int ans;
  for (;;) {
    // A null key starts from the leftmost child and slot 0.
    ans = key ? lookup_key(t, n->image, key, klen, false, &found) : -1;
    if (qov_btree_node_level(n->image) <= level) break;
    n = get_child(t, c, n, ans);
    if (!n) return c->status;
  }
  geom g = geom_img(n->image);
  // Start at 0 before all items, at the equal item when found and not strict, else after item ans.
  // Example: items at 0, 2, 3; key equal to item 2 with strict: pos 3.
  int pos = ans < 0 ? 0 : (found && !strict) ? ans : ans + int(item_slots(g, n->image, ans));
  if (pos < qov_btree_node_used(n->image)) {
    *out = {n, pos};
    return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
  }
  // Climb to the first ancestor with an item after the path.
  qov_stor_blk *p;
  int next;
  for (;;) {
    p = view(n)->parent;
    if (!p) return fail(c, QOV_STOR_ERR_NOT_FOUND);
    geom pg = geom_img(p->image);
    int pidx = view(n)->parent_idx;
    // The item after the one leading here; -1 (leftmost) means item 0.
    next = pidx < 0 ? 0 : pidx + int(item_slots(pg, p->image, pidx));
    if (next < qov_btree_node_used(p->image)) break;
    n = p;
  }
  geom pg = geom_img(p->image);
  // skip is asked about the item after `next`; a true answer passes the whole subtree under
  // `next`, whose keys lie below that item's key.
  if (ops && ops->skip) {
    for (;;) {
      int after = next + int(item_slots(pg, p->image, next));
      if (after >= qov_btree_node_used(p->image)) break;
      uint32_t sl, pl;
      const uint8_t *pf;
      const uint8_t *sk = item_key(pg, p->image, after, &sl, &pf, &pl);
      if (!ops->skip(pf, pl, sk, sl, ops->user)) break;
      next = after;
    }
  }
  n = get_child(t, c, p, next);
  while (n && qov_btree_node_level(n->image) > level) n = get_child(t, c, n, -1);
  if (!n) return c->status;
  *out = {n, 0};
  return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
}

// Visits one node only, from lookup_next's start, at most count items (0: to the node's end); a
// strict call with the last key visited continues.
int next_at_level(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                  const qov_btree_scan_ops *ops, uint32_t count, uint32_t level) {
  next_out o{};
  int rc = lookup_next(t, c, key, klen, strict, ops, level, &o);
  if (rc != 0) return rc;
  uint8_t *p = o.node->image;
  geom g = geom_img(p);
  int used = qov_btree_node_used(p);
  uint32_t done = 0;
  for (int i = o.pos; i < used && (!count || done < count); i += int(item_slots(g, p, i)), done++) {
    uint32_t kl, pl;
    const uint8_t *pf;
    const uint8_t *k = item_key(g, p, i, &kl, &pf, &pl);
    // Leaf items pass their slot start (value part first); internal items pass no value.
    const uint8_t *v = g.leaf ? slot(g, p, i) : nullptr;
    if (ops->filter) {
      int f = ops->filter(pf, pl, k, kl, v, ops->user);
      // A non-zero filter answer ends the scan and is returned; items already visited stay
      // visited.
      if (f) return f;
    }
    ops->visit(pf, pl, k, kl, v, ops->user);
  }
  return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
}

// Keys compare as unsigned bytes; a shorter key that is a prefix sorts first.
int btree_cmp(const void *key, uint32_t klen, const void *prefix, uint32_t plen, const void *stored, uint32_t slen,
              int pm) {
  // A null key sorts below every stored key.
  if (!key) return -1;
  const uint8_t *k = static_cast<const uint8_t *>(key);
  // plen 0 compares against stored bytes alone.
  if (plen) {
    int r = memcmp(k, prefix, klen < plen ? klen : plen);
    if (r) return r;
    // With pm set, a key running out inside the prefix counts as matching.
    if (klen < plen) return pm ? 0 : -1;
    k += plen;
    klen -= plen;
  }
  int r = memcmp(k, stored, klen < slen ? klen : slen);
  if (r) return r;
  if (klen == slen) return 0;
  // Example: key "ab" against stored "abc" gives -1, or 0 with pm set.
  if (klen < slen) return pm ? 0 : -1;
  return 1;
}

}  // namespace

// Checks a descriptor and fills in node capacities: fixed trees get single-slot items, variable
// trees pay 2 marker bytes per slot plus any prefix area. -1 when the sizes do not fit.
int qov_btree_init_descr(qov_btree_descr *d) {
  if (!d->log2_size || d->log2_size > 16 || !d->key_size) return -1;
  // a is the room for slots and markers after the header.
  int64_t s = int64_t(1) << d->log2_size, a = s - QOV_BTREE_HDR;
  uint32_t k, v;
  if (d->flags & QOV_BTREE_VAR) {
    if (!d->int_item_slots || d->int_item_slots > d->leaf_item_slots) return -1;
    // Internal slots cost k + 8 (key, marker, child id), leaf slots k + v (key, value, length,
    // marker).
    k = d->key_size + 2u;
    v = d->value_size + 2u;
    if (d->flags & QOV_BTREE_PREFIX) a -= int64_t(d->key_size) * d->int_item_slots;
  } else {
    if (d->flags & QOV_BTREE_PREFIX) return -1;
    d->int_item_slots = d->leaf_item_slots = 1;
    k = d->key_size;
    v = d->value_size;
  }
  if (s < int64_t(QOV_BTREE_HDR) || a < 0) {
    d->int_cap = d->leaf_cap = 0;
    return -1;
  }
  // Example: variable tree, key 8, value 8: 18 bytes per internal slot, 20 per leaf slot.
  int64_t ic = a / (k + 8), lc = a / (k + v);
  if (ic > 0x7fff || lc > 0x7fff) return -1;  // used is an i16
  d->int_cap = uint16_t(ic);
  d->leaf_cap = uint16_t(lc);
  // Each node kind must hold at least four items of the most slots allowed.
  if (!d->int_cap || !d->leaf_cap || d->int_cap / 4 < d->int_item_slots || d->leaf_cap / 4 < d->leaf_item_slots)
    return -1;
  d->kind = 0;
  return 0;
}

// Compares with a CRC over the whole image, its CRC field counted as zero.
bool qov_btree_chksum_valid(uint8_t *image, uint32_t size) {
  return node_crc(image, size) == rd32(image + QOV_BTREE_OFF_CRC);
}

bool qov_btree_node_validate(const qov_btree *t, const qov_stor_blk *b) {
  if (!b->image || b->len != node_size(t)) return false;
  if ((t->d.flags & QOV_BTREE_CHKSUM) && !qov_btree_chksum_valid(b->image, b->len)) return false;
  return header_ok(&t->d, b->image, b->len);
}

int qov_btree_init(qov_btree *t, qov_stor_clnt *c, qov_stor_blk_ops *ops, uint64_t root_id, const qov_btree_descr *d,
                   bool create) {
  *t = {};
  t->ops = ops;
  t->d = *d;
  t->cmp = btree_cmp;
  // Fixed trees get an array of key_size markers, one per slot of the larger node kind;
  // qov_btree_fini frees it.
  if (!(d->flags & QOV_BTREE_VAR)) {
    uint32_t n = d->int_cap > d->leaf_cap ? d->int_cap : d->leaf_cap;
    t->markers = static_cast<int16_t *>(qov_malloc(n * sizeof(int16_t)));
    for (uint32_t i = 0; i < n; i++) t->markers[i] = int16_t(d->key_size);
  }
  uint32_t size = node_size(t);
  // Taken through the block ops, so the tree holds the root's reference until qov_btree_fini puts
  // it.
  qov_stor_blk *b = ops->get(ops, c, create ? QOV_STOR_BLK_NONE : root_id, size,
                             create ? QOV_STOR_GET_CREATE : QOV_STOR_GET_READ);
  if (!b) return c->status;
  t->root = b;
  if (create) {
    // A new tree is one empty root leaf.
    format_node(t, b, true, true, 0);
    qov_stor_clnt_data_dirty(c, b->sn);
  } else if (!init_node(t, c, b) || !(qov_btree_node_flags(b->image) & QOV_BTREE_NODE_ROOT)) {
    qov_log(QOV_LOG_ERROR, "btree: invalid root #%llx", (unsigned long long)root_id);
    return fail(c, QOV_STOR_ERR_IO);
  }
  return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
}

void qov_btree_fini(qov_btree *t) {
  // Releases the reference taken in init or by a root split.
  if (t->root) t->ops->put(t->ops, t->root);
  qov_free(t->markers);
  *t = {};
}

void *qov_btree_lookup_vkey_node(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, qov_stor_blk **leaf) {
  int idx;
  bool found;
  qov_stor_blk *b = lookup_leaf(t, c, key, klen, true, 0, &idx, &found);
  if (!b) return nullptr;
  if (leaf) *leaf = b;
  // Slot start of the found item: the value (after a 2-byte length in variable leaves), then the
  // key.
  return slot(geom_img(b->image), b->image, idx);
}

void *qov_btree_lookup_vkey(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen) {
  check_vkey(t, klen);
  return qov_btree_lookup_vkey_node(t, c, key, klen, nullptr);
}

void *qov_btree_modify_vkey(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int32_t delta) {
  check_vkey(t, klen);
  int idx;
  bool found;
  // Only a growing value reserves room, so any split happens before the change.
  qov_stor_blk *b = lookup_leaf(t, c, key, klen, true, delta > 0 ? uint32_t(delta) : 0, &idx, &found);
  if (!b) return nullptr;
  // The callback runs before the node changes.
  if (t->modify_cb) t->modify_cb(t, c, key, klen, QOV_BTREE_OP_MODIFY, t->modify_user);
  mark_dirty(t, c, b);
  uint8_t *p = b->image;
  geom g = geom_img(p);
  uint8_t *s = slot(g, p, idx);
  // delta 0 only dirties the node and returns the slot.
  if (delta == 0) return s;
  uint32_t old = rd16(s), nv = uint32_t(int64_t(old) + delta);
  // Stored key length, cut or not; the key follows the value and moves with it.
  klen = stored_len(marker(g, p, idx));
  QOV_ASSERT(int64_t(old) + delta >= 0 && nv <= max_vlen(t));
  int used = qov_btree_node_used(p);
  // Example: ss 18, stored key 10, old value 4: 16 bytes, 1 slot; delta +10: 26 bytes, 2 slots, so
  // later items shift one slot and the key moves from s+6 to s+16.
  int h = int(slots_for(g, 2 + old, klen)), m = int(slots_for(g, 2 + nv, klen));
  // Growing: open slots first, then move the key forward inside the larger item.
  if (m > h) {
    QOV_ASSERT(used + m - h <= int(g.cap));
    move_slots(g, p, idx + h, idx + m, used);
    zero_slots(g, p, idx + h, m - h);
    memmove(s + 2 + nv, s + 2 + old, klen);
  } else {
    // Shrinking: pull the key back before later items slide over its old bytes.
    memmove(s + 2 + nv, s + 2 + old, klen);
    move_slots(g, p, idx + h, idx + m, used);
    zero_slots(g, p, used - (h - m), h - m);
  }
  set_used(p, int16_t(used + m - h));
  // The length is written last; slot s itself never moves.
  wr16(s, uint16_t(nv));
  return s;
}

void *qov_btree_insert_vkey(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, uint32_t vlen) {
  check_vkey(t, klen);
  QOV_ASSERT(vlen <= max_vlen(t));
  int idx;
  bool found;
  // The reserve counts the whole item with uncut key and 2-byte length.
  qov_stor_blk *b = lookup_leaf(t, c, key, klen, false, klen + vlen + 2, &idx, &found);
  if (!b) return nullptr;
  QOV_ASSERT(!found);
  mark_dirty(t, c, b);
  // The caller writes vlen value bytes after the returned slot's 2-byte length.
  uint8_t *s = insert_key(b->image, idx, key, klen, vlen);
  if (t->modify_cb) t->modify_cb(t, c, key, klen, QOV_BTREE_OP_INSERT, t->modify_user);
  return s;
}

int qov_btree_delete_vkey(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen) {
  int idx;
  bool found;
  qov_stor_blk *b = lookup_leaf(t, c, key, klen, true, 0, &idx, &found);
  if (!b) return c->status;
  if (t->modify_cb) t->modify_cb(t, c, key, klen, QOV_BTREE_OP_DELETE, t->modify_user);
  // Uses the parent links lookup_leaf just set, to remove nodes this empties.
  delete_child(t, c, b, idx);
  return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
}

int qov_btree_next_vkey(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                        const qov_btree_scan_ops *ops, uint32_t count) {
  QOV_ASSERT(t->d.flags & QOV_BTREE_VAR);
  return next_at_level(t, c, key, klen, strict, ops, count, 0);
}

int qov_btree_next_vkey_at_level(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                                 const qov_btree_scan_ops *ops, uint32_t count, uint32_t level) {
  QOV_ASSERT(t->d.flags & QOV_BTREE_VAR);
  return next_at_level(t, c, key, klen, strict, ops, count, level);
}

namespace {

// The run of items of one leaf from the scan position up to the first one
// `stop` answers non-zero for; each passed to `each` (prepare or delete),
// whose non-zero answer is returned at once. *run gets the run's slots.
int walk_run(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int strict, const qov_btree_del_ops *ops,
             qov_btree_del_fn each, next_out *o, int *run) {
  // Run deletes work on leaves only.
  int rc = lookup_next(t, c, key, klen, strict, &ops->scan, 0, o);
  if (rc != 0) return rc;
  uint8_t *p = o->node->image;
  geom g = geom_img(p);
  int used = qov_btree_node_used(p), i = o->pos;
  // Stays in the found leaf; items in later leaves need another call.
  for (; i < used; i += int(item_slots(g, p, i))) {
    uint32_t kl, pl;
    const uint8_t *pf;
    const uint8_t *k = item_key(g, p, i, &kl, &pf, &pl);
    // The stop item and all after it stay out of the run.
    if (ops->stop && ops->stop(pf, pl, k, kl, slot(g, p, i), ops->user)) break;
    if (each) {
      int r = each(pf, pl, k, kl, slot(g, p, i), ops->user);
      if (r) return r;
    }
  }
  *run = i - o->pos;
  if (!*run) return fail(c, QOV_STOR_ERR_NOT_FOUND);
  return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
}

}  // namespace

int qov_btree_delete_vkeys(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                           const qov_btree_del_ops *ops) {
  QOV_ASSERT(t->d.flags & QOV_BTREE_VAR);
  next_out o{};
  int run = 0;
  // del sees every item of the run before any removal; a non-zero answer leaves the node
  // untouched.
  int rc = walk_run(t, c, key, klen, strict, ops, ops->del, &o, &run);
  if (rc != 0) return rc;
  // Removes the run, then any nodes this empties, through the links lookup_next set.
  delete_child(t, c, o.node, o.pos, run);
  return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
}

int qov_btree_prepare_vkeys_to_delete(qov_btree *t, qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                                      const qov_btree_del_ops *ops) {
  QOV_ASSERT(t->d.flags & QOV_BTREE_VAR);
  next_out o{};
  int run = 0;
  // The same walk with prepare, leaving the tree unchanged.
  return walk_run(t, c, key, klen, strict, ops, ops->prepare, &o, &run);
}

// Removes every pointer to `child` from internal image p directly, with no client or dirtying;
// returns the items removed, -1 when p has no items.
int _btree_drop_child(uint8_t *p, uint32_t size, uint64_t child) {
  geom g = geom_img(p);
  QOV_ASSERT(!g.leaf);
  int used = qov_btree_node_used(p);
  if (used <= 0) return -1;
  int removed = 0;
  auto erase = [&](int i) {
    int n = int(item_slots(g, p, i));
    move_slots(g, p, i + n, i, used);
    zero_slots(g, p, used - n, n);
    used -= n;
    set_used(p, int16_t(used));
    removed++;
  };
  // The leftmost pointer takes item 0's child and item 0 is erased, as in delete_child.
  if (qov_btree_node_leftmost(p) == child) {
    wr64(p + QOV_BTREE_OFF_LEFTMOST, item_child(g, p, 0));
    erase(0);
  }
  // i stays put after an erase, since the next item moved into slot i.
  for (int i = 0; i < used;) {
    if (item_child(g, p, i) == child)
      erase(i);
    else
      i += int(item_slots(g, p, i));
  }
  // The CRC is redone as on save, over a zeroed field.
  if (g.d->flags & QOV_BTREE_CHKSUM) {
    wr32(p + QOV_BTREE_OFF_CRC, 0);
    wr32(p + QOV_BTREE_OFF_CRC, qov_crc32(0, p, size));
  }
  return removed;
}

// ---- Fixed-size trees -----------------------------------------------------------

void *qov_btree_lookup_node(qov_btree *t, qov_stor_clnt *c, const void *key, qov_stor_blk **leaf) {
  // Reuses the variable path with klen key_size; check_vkey is skipped as it asserts
  // QOV_BTREE_VAR.
  QOV_ASSERT(!(t->d.flags & QOV_BTREE_VAR));
  return qov_btree_lookup_vkey_node(t, c, key, t->d.key_size, leaf);
}
void *qov_btree_lookup(qov_btree *t, qov_stor_clnt *c, const void *key) { return qov_btree_lookup_node(t, c, key, nullptr); }

void *qov_btree_modify(qov_btree *t, qov_stor_clnt *c, const void *key) {
  QOV_ASSERT(!(t->d.flags & QOV_BTREE_VAR));
  int idx;
  bool found;
  qov_stor_blk *b = lookup_leaf(t, c, key, t->d.key_size, true, 0, &idx, &found);
  if (!b) return nullptr;
  if (t->modify_cb) t->modify_cb(t, c, key, t->d.key_size, QOV_BTREE_OP_MODIFY, t->modify_user);
  mark_dirty(t, c, b);
  // Node already dirty; the caller may change the value in place.
  return slot(geom_img(b->image), b->image, idx);
}

void *qov_btree_insert(qov_btree *t, qov_stor_clnt *c, const void *key) {
  QOV_ASSERT(!(t->d.flags & QOV_BTREE_VAR));
  uint32_t ks = t->d.key_size;
  int idx;
  bool found;
  // Reserve one whole item; a fixed leaf needs one slot anyway.
  qov_stor_blk *b = lookup_leaf(t, c, key, ks, false, ks + t->d.value_size, &idx, &found);
  if (!b) return nullptr;
  QOV_ASSERT(!found);
  mark_dirty(t, c, b);
  uint8_t *s = insert_key(b->image, idx, key, ks, 0);
  if (t->modify_cb) t->modify_cb(t, c, key, ks, QOV_BTREE_OP_INSERT, t->modify_user);
  return s;
}

int qov_btree_delete(qov_btree *t, qov_stor_clnt *c, const void *key) {
  QOV_ASSERT(!(t->d.flags & QOV_BTREE_VAR));
  return qov_btree_delete_vkey(t, c, key, t->d.key_size);
}

int qov_btree_next(qov_btree *t, qov_stor_clnt *c, const void *key, int strict, const qov_btree_scan_ops *ops,
                   uint32_t count) {
  // Level 0 scans leaves.
  return qov_btree_next_at_level(t, c, key, strict, ops, count, 0);
}

int qov_btree_next_at_level(qov_btree *t, qov_stor_clnt *c, const void *key, int strict,
                            const qov_btree_scan_ops *ops, uint32_t count, uint32_t level) {
  QOV_ASSERT(!(t->d.flags & QOV_BTREE_VAR));
  return next_at_level(t, c, key, t->d.key_size, strict, ops, count, level);
}

int qov_btree_cmp(const void *key, uint32_t klen, const void *prefix, uint32_t plen, const void *stored,
                  uint32_t slen) {
  return btree_cmp(key, klen, prefix, plen, stored, slen, 0);
}

int qov_btree_is_prefix(const void *key, uint32_t klen, const void *prefix, uint32_t plen, const void *stored,
                        uint32_t slen) {
  if (!key) return 0;
  // Non-zero when key equals or begins prefix plus stored bytes. Example: "ab" against prefix "a"
  // and stored "bcd" gives 1; "abcde" gives 0.
  return btree_cmp(key, klen, prefix, plen, stored, slen, 1) == 0 && klen <= plen + slen;
}

// Calls cb per item, preceded for internal nodes by a keyless call whose slot is the header's
// leftmost field; returns the number of calls.
int _btree_node_enum(uint8_t *p, void (*cb)(const void *prefix, uint32_t plen, const void *key, uint32_t klen,
                                            const void *slot, void *user),
                     void *user) {
  geom g = geom_img(p);
  int n = 0;
  if (!g.leaf) {
    cb(nullptr, 0, nullptr, 0, p + QOV_BTREE_OFF_LEFTMOST, user);
    n++;
  }
  // An empty root leaf (used -1) makes no item calls.
  int used = qov_btree_node_used(p);
  for (int i = 0; i < used; i += int(item_slots(g, p, i)), n++) {
    uint32_t kl, pl;
    const uint8_t *pf;
    const uint8_t *k = item_key(g, p, i, &kl, &pf, &pl);
    cb(pf, pl, k, kl, slot(g, p, i), user);
  }
  return n;
}
