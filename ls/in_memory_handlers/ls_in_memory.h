// What runs of the older in-memory lock model. The model kept hosts,
// files, owners, locks, share reservations and pending blocking locks in
// memory and delivered grant notices through the NLM proxy client
// (nlm_proxy_client.h); no request type is routed to it and no pending lock
// is ever made on the live path, so only these pieces are built: the lock
// parameters the POSIX operations read, the granting interval the RPC
// server hands over, and the release of the (always empty) host list at
// shutdown.
#pragma once

#include <stdint.h>

#include "common/tuvo_ls_proto.h"

// A byte-range request's parameters, with the range's last byte.
struct ls_lock_params {
  uint64_t file_id;
  uint64_t start;
  uint64_t len;
  uint64_t end;  // last byte (ls_posix_brlock_calc_end)
  uint64_t owner_id;
  uint32_t type;
  uint32_t semantics;
};

// The last byte of a POSIX range: start + len - 1, or 2^64 - 1 for length
// 0 (to the end of the file). False, logged ("POSIX brlock overflow"), when
// it would wrap; the protocol's validation refuses such ranges first.
bool ls_posix_brlock_calc_end(uint64_t start, uint64_t len, uint64_t *end);
// Reads the lock info into *p. False, logged, for a semantics other than
// POSIX or Windows, or a range whose last byte would wrap.
bool ls_read_lock_params(const ls_lock_info *li, ls_lock_params *p);

// The interval between attempts to deliver a grant notice (ms; default
// 5000), set from ls.lock_granting.retry_interval.
void ls_set_granting_interval(uint32_t ms);
uint32_t ls_get_granting_interval(void);

// Frees the model's hosts with their locks at shutdown. No host is ever
// made on the live path, so the list is empty.
void ls_hosts_destroy(void);
