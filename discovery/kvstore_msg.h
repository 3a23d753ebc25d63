// Building requests of the cluster key-value message and walking the items
// of its replies; the layout is kvstore_msg_format.h.
//
// The walk trusts nothing in a reply: the item bytes are bounded by the
// reply's real size, an item is yielded only when its header, key and
// value lie inside its own size and inside the item bytes, and the walk
// stops at the first item that does not (the items before it are used).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "discovery/kvstore_msg_format.h"

struct mds_client;
struct qov_rpc_msg;

// An item inside a reply; read it only through the accessors below (items
// need not be aligned).
struct qov_mds_kvstore_msg_item;

// A request of 160 + key size + value size bytes, type 576, through the
// client's message allocation: header and one item filled, value offset =
// key size, maximum reply 1048576. Allocation failure stops the process
// ("allocation failed"). The caller owns the message.
struct qov_rpc_msg *kvstore_msg_alloc(struct mds_client *c, uint32_t op, uint64_t item_gen, uint64_t ttl,
                                      uint32_t flags, const void *key, uint32_t key_size, const void *value,
                                      uint32_t value_size);
void kvstore_msg_set_stor_gen(struct qov_rpc_msg *m, uint64_t gen);

// Reply header fields; a reply shorter than the 104-byte header has none
// (kvstore_msg_reply_ok false; the others return 0).
bool kvstore_msg_reply_ok(const struct qov_rpc_msg *reply);
uint32_t kvstore_msg_get_flags(const struct qov_rpc_msg *reply);
uint64_t kvstore_msg_get_stor_gen(const struct qov_rpc_msg *reply);

// The walk (see above). NULL when there is no (further) whole item.
const struct qov_mds_kvstore_msg_item *kvstore_msg_get_first_item(const struct qov_rpc_msg *reply);
const struct qov_mds_kvstore_msg_item *kvstore_msg_get_next_item(const struct qov_rpc_msg *reply,
                                                                 const struct qov_mds_kvstore_msg_item *item);
uint32_t kvstore_msg_get_item_count(const struct qov_rpc_msg *reply);

const char *kvstore_msg_get_key(const struct qov_mds_kvstore_msg_item *item, uint32_t *size);
const char *kvstore_msg_get_value(const struct qov_mds_kvstore_msg_item *item, uint32_t *size);
uint64_t kvstore_msg_item_gen(const struct qov_mds_kvstore_msg_item *item);
uint32_t kvstore_msg_item_flags(const struct qov_mds_kvstore_msg_item *item);
