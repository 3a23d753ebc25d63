// Paged B+-tree of the storage engine. Nodes are blocks obtained, dirtied,
// released and freed through a block operations table (qov_stor_clnt.h);
// every block an operation touches is recorded in the caller's store client.
// When a node is not in memory the operation stops with the client pending
// and is repeated from its first step by the client's continuation; a split
// done before the stop leaves the tree consistent.
//
// Descriptor and node layout: qov_btree_format.h.
//
// (T1) Items are in ascending key order; item i's child holds the keys in
//      [key i, key i+1); the leftmost child those below key 0.
// (T2) A child's level is its parent's minus one; leaves are level 0.
// (T3) Only the root may be empty (used -1, a leaf); a non-root leaf holds
//      at least one item; an internal node may hold 0 items and its
//      leftmost child.
// (T4) Inserts split on the way down, below the deepest node with room, so
//      no split propagates upwards. Nodes go away only when empty; there is
//      no rebalancing.
// (T5) With prefix compression a node's prefix area holds a beginning
//      shared by its cut keys (negative markers); a split gives the new
//      node the whole prefix, so a key is cut only where it starts with it.
//
// Everything runs on the store's loop; a tree has no locks. No operation
// suspends: a missing node leaves the client pending.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stor/qov_btree_format.h"
#include "stor/qov_stor_clnt.h"

struct qov_stor_blk;

#define QOV_BTREE_OP_INSERT 0
#define QOV_BTREE_OP_MODIFY 1
#define QOV_BTREE_OP_DELETE 2

struct qov_btree;

typedef int (*qov_btree_cmp_fn)(const void *key, uint32_t klen, const void *prefix, uint32_t plen,
                                const void *stored, uint32_t slen, int prefix_match);
typedef void (*qov_btree_modify_fn)(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen,
                                    int op, void *user);

struct qov_btree_scan_ops {
  // Optional: non-zero skips the subtree below the item with this key.
  int (*skip)(const void *prefix, uint32_t plen, const void *key, uint32_t klen, void *user);
  // Optional: non-zero stops the scan and is returned.
  int (*filter)(const void *prefix, uint32_t plen, const void *key, uint32_t klen, const void *value, void *user);
  int (*visit)(const void *prefix, uint32_t plen, const void *key, uint32_t klen, const void *value, void *user);
  void *user;
};

struct qov_btree {
  struct qov_stor_blk *root;  // referenced for as long as the tree is open
  struct qov_stor_blk_ops *ops;
  struct qov_btree_descr d;
  void (*root_cb)(struct qov_btree *t);  // after the root block changed
  void *owner;                           // the store's word for root_cb
  qov_btree_modify_fn modify_cb;
  void *modify_user;
  qov_btree_cmp_fn cmp;
  int16_t *markers;  // fixed trees: every entry the key size
  uint64_t nodes_freed, nodes_split;
};

// Completes the capacities of `d`; 0, or -1 when it is unusable.
int qov_btree_init_descr(struct qov_btree_descr *d);
// create: a fresh empty root leaf from ops->get(NONE, create); else the
// root block `root_id`, validated, with the root flag. Returns the client's
// status: 0, 1 pending (repeat), -1 with the client's error (6 for an
// unreadable or invalid root). The tree references its root until fini.
int qov_btree_init(struct qov_btree *t, struct qov_stor_clnt *c, struct qov_stor_blk_ops *ops, uint64_t root_id,
                   const struct qov_btree_descr *d, bool create);
// Releases the root, frees the marker array, zeroes `t`. Safe on a zeroed tree.
void qov_btree_fini(struct qov_btree *t);
static inline uint64_t qov_btree_root_id(const struct qov_btree *t);

// Variable-size trees. Pointers returned point at the item's slot start
// (u16 value length, value) and stay valid until the client releases its
// blocks. NULL: client pending, or error (8 not found, 6 bad node / I/O).
void *qov_btree_lookup_vkey(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen);
void *qov_btree_lookup_vkey_node(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen,
                                 struct qov_stor_blk **leaf);
// Resizes the value by `delta` (the caller writes the new bytes).
void *qov_btree_modify_vkey(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen,
                            int32_t delta);
// The key must not exist (caller error). The value bytes are the caller's.
void *qov_btree_insert_vkey(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen,
                            uint32_t vlen);
// The client's status: 0, 1, or -1 (8 when missing).
int qov_btree_delete_vkey(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen);
// Visits items of one node at level 0 from the first above `key` (equal
// included when !strict; NULL key: from the first item); count 0 = to the
// node's end. 0, 1, -1 (8: nothing follows), or the filter's non-zero.
int qov_btree_next_vkey(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                        const struct qov_btree_scan_ops *ops, uint32_t count);
int qov_btree_next_vkey_at_level(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen,
                                 int strict, const struct qov_btree_scan_ops *ops, uint32_t count, uint32_t level);

// Delete runs (variable trees): position as the scan does at level 0
// (ops->scan.skip is used); then, for each item of that leaf, stop() != 0
// ends the run before the item, else prepare()/del() is called and a
// non-zero answer is returned at once with nothing removed. The run is
// removed in one shift; an emptied leaf goes as in delete. 0, 1, -1 (8: the
// run is empty), or the callback's answer.
typedef int (*qov_btree_del_fn)(const void *prefix, uint32_t plen, const void *key, uint32_t klen, const void *slot,
                                void *user);
struct qov_btree_del_ops {
  struct qov_btree_scan_ops scan;
  qov_btree_del_fn stop, prepare, del;
  void *user;
};
int qov_btree_delete_vkeys(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen, int strict,
                           const struct qov_btree_del_ops *ops);
// The same walk calling prepare instead; removes nothing.
int qov_btree_prepare_vkeys_to_delete(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, uint32_t klen,
                                      int strict, const struct qov_btree_del_ops *ops);

// Fixed-size trees: the same with key length = key size; modify does not
// resize; insert returns the slot (value, then key) with the key written.
void *qov_btree_lookup(struct qov_btree *t, struct qov_stor_clnt *c, const void *key);
void *qov_btree_lookup_node(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, struct qov_stor_blk **leaf);
void *qov_btree_modify(struct qov_btree *t, struct qov_stor_clnt *c, const void *key);
void *qov_btree_insert(struct qov_btree *t, struct qov_stor_clnt *c, const void *key);
int qov_btree_delete(struct qov_btree *t, struct qov_stor_clnt *c, const void *key);
int qov_btree_next(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, int strict,
                   const struct qov_btree_scan_ops *ops, uint32_t count);
int qov_btree_next_at_level(struct qov_btree *t, struct qov_stor_clnt *c, const void *key, int strict,
                            const struct qov_btree_scan_ops *ops, uint32_t count, uint32_t level);

// Byte comparison of key against prefix + stored (see the node layout).
int qov_btree_cmp(const void *key, uint32_t klen, const void *prefix, uint32_t plen, const void *stored,
                  uint32_t slen);
int qov_btree_is_prefix(const void *key, uint32_t klen, const void *prefix, uint32_t plen, const void *stored,
                        uint32_t slen);
// True when the node's stored checksum matches (the field is restored).
bool qov_btree_chksum_valid(uint8_t *image, uint32_t size);
// True when the block holds a well-formed node of its tree (`t`).
bool qov_btree_node_validate(const struct qov_btree *t, const struct qov_stor_blk *b);

// On an internal node image without the cache: removes every item (and the
// leftmost pointer) leading to `child`, recomputing the checksum when the
// tree keeps one. Items removed, or -1 when the node has no items.
int _btree_drop_child(uint8_t *image, uint32_t size, uint64_t child);
// Calls cb for the leftmost pointer of an internal node (key NULL, slot =
// the pointer) and for every item (slot = its start); the number of calls.
int _btree_node_enum(uint8_t *image, void (*cb)(const void *prefix, uint32_t plen, const void *key, uint32_t klen,
                                                const void *slot, void *user),
                     void *user);


#include "stor/qov_stor_blk_cache.h"
static inline uint64_t qov_btree_root_id(const struct qov_btree *t) { return t->root->id; }
