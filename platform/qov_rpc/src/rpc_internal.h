// Internals of the RPC engine shared by its sources.
#pragma once

#include <atomic>
#include <list>
#include <memory>

#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

struct rpc_link;
struct rpc_frame;

// Bytes the engine holds for its peers: incoming requests alive and replies
// queued but not yet written. Shared with the messages so that one freed
// after the engine is gone still finds its counters.
struct mem_account {
  std::atomic<uint64_t> held{0};      // requests + queued replies
  std::atomic<uint64_t> requests{0};  // incoming requests alone
};

// Where an outgoing request waits; see rpc.cc.
enum req_place { REQ_NOWHERE, REQ_WAITING, REQ_QUEUED, REQ_PENDING };

struct msg_state {
  // Aligned replies: the separate data part.
  void *data = nullptr;
  uint32_t data_size = 0;
  // Incoming requests and queued replies: their share of the engine's held
  // bytes; incoming requests also a reference on the endpoint they arrived
  // on.
  std::shared_ptr<mem_account> account;
  uint64_t accounted = 0;
  bool is_request = false;  // counted in account->requests too
  bool holds_ep = false;

  // Outgoing requests, from qov_rpc_call to the completion.
  bool in_call = false;
  int place = REQ_NOWHERE;
  qov_rpc_ep *call_ep = nullptr;
  std::shared_ptr<rpc_link> link;
  std::list<qov_rpc_msg *>::iterator wait_it;   // REQ_WAITING
  std::list<rpc_frame>::iterator frame_it;      // REQ_QUEUED
  bool writing = false;    // its bytes are in an unfinished write
  bool receiving = false;  // its reply body is being read
  bool finished = false;   // the result below is decided
  uint32_t result = 0;
  qov_rpc_msg *result_reply = nullptr;
  qov_timer timer{};
  bool timer_armed = false;
};

struct msg_full {
  qov_rpc_msg m{};
  msg_state st;
};

inline msg_state *msg_st(qov_rpc_msg *m) { return static_cast<msg_state *>(m->impl); }

qov_rpc_msg *rpc_msg_alloc(uint32_t size, uint32_t align);
uint32_t rpc_hdr_type(qov_rpc_msg *m);
const uint8_t *rpc_hdr_xid(qov_rpc_msg *m);
// Drops the endpoint reference an incoming request holds.
void rpc_ep_unref(qov_rpc_ep *ep);
