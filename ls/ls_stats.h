// Metrics of the lock server, served by a Prometheus endpoint on an
// ephemeral port of 0.0.0.0 that ".prometheus_listen" in the run directory
// names (utils/stats_utils.h).
//
//   metric                       kind       label    counts
//   ls_nr_pending                gauge      -        requests between the gate and their reply
//   ls_req_latency_ms            histogram  req      gate to reply, ms (observed kinds)
//   ls_req_total                 counter    req      replies sent (observed kinds)
//   ls_error_total               counter    req      of them, with a transport error
//   ls_lock_delivery_retry_cnt   gauge      address  } the grant notices of the older
//   ls_lock_delivery_latency_ms  histogram  address  } in-memory model; nothing on the
//   ls_lock_queuing_latency_ms   histogram  file     } live path updates them
//   ls_lock_cancelled            counter    address  }
//   ls_file_queue_len            gauge      file     }
//   ls_file_rejected_cnt         counter    file     }
// and in the same registry the RPC engine's series (prefix "ls") and the
// storage engine's. Request kinds (the `req` label) by index:
//   0 null_req  1 test  2 lock  3 blocking_lock  4 cancel  5 unlock  6 share
//   7 unshare  8 free_all  9 granted_res; 10 no kind (the control requests).
// Every kind but null_req is observed. An ls_status other than 0 counts as
// done; errors count transport errors only.
//
// Updates do nothing before ls_statistics_start. Everything but the
// updates runs on the server's loop; updates are safe anywhere.
#pragma once

#include <stdint.h>

#include <string>

struct qov_process;
struct qov_rpc;
struct qov_rpc_observer;
struct qov_stats_registry;
struct qov_stats_metric;
struct qov_stats_child;
struct qov_prom_exporter;

#define LS_REQ_KINDS 10u
#define LS_REQ_NO_KIND 10u
#define LS_PROMETHEUS_ADDR "0.0.0.0:0"

struct ls_stats {
  qov_stats_registry *reg = nullptr;
  std::string run_base;      // "/var/run/tarsel/tuvo"
  std::string run_instance;  // share name (or fs id)
  bool started = false;
  qov_prom_exporter *exporter = nullptr;
  qov_rpc_observer *rpc_obs = nullptr;
  qov_stats_metric *nr_pending = nullptr, *req_latency = nullptr, *req_total = nullptr, *error_total = nullptr;
  qov_stats_metric *delivery_retry = nullptr, *delivery_latency = nullptr, *queuing_latency = nullptr;
  qov_stats_metric *cancelled = nullptr, *queue_len = nullptr, *rejected = nullptr;
  qov_stats_child *pending = nullptr;
  qov_stats_child *total[LS_REQ_KINDS] = {}, *errors[LS_REQ_KINDS] = {}, *latency[LS_REQ_KINDS] = {};
};

// The registry (its collectors bound to `p`'s loop) with every metric and
// its `req` children, for the run directory `run_base`/ls/`run_instance`.
// 0 with *out set (free with ls_statistics_destroy), or the registry's
// -errno.
int ls_statistics_create(qov_process *p, const char *run_base, const char *run_instance, ls_stats **out);
qov_stats_registry *ls_statistics_registry(ls_stats *s);
// Starts the endpoint and publishes its port; 0 also when started before,
// or the endpoint's -errno (logged). A failure to publish is only logged.
int ls_statistics_start(ls_stats *s);
// Stops the endpoint; the metrics stay and updates go on.
void ls_statistics_stop(ls_stats *s);
// Frees the metrics and the registry, with the endpoint when still up. The
// RPC and storage engines' series must be gone. NULL is a no-op.
void ls_statistics_destroy(ls_stats *s);

// The RPC engine's series, while the engine lives (ls_stats_forget_rpc
// before it is finalised). Loop only.
void ls_stats_observe_rpc(ls_stats *s, qov_rpc *rpc);
void ls_stats_forget_rpc(ls_stats *s);

// The kind index of a message type (0 to 9, or LS_REQ_NO_KIND).
uint32_t ls_req_prometheus_type(uint32_t type);
// A request passed the gate.
void ls_stat_msg(ls_stats *s, uint32_t type);
// Its reply went out: `latency_us` after arrival, with `transport_error`.
void ls_observe_msg(ls_stats *s, uint32_t type, uint32_t transport_error, uint64_t latency_us);

// The in-memory model's grant notices; `address` is "A.B.C.D:PORT".
void ls_statistics_add_delivered(ls_stats *s, const char *address, uint32_t attempts, uint64_t latency_us);
void ls_statistics_add_queued(ls_stats *s, uint64_t file_id, uint64_t latency_us);
void ls_statistics_add_cancelled(ls_stats *s, const char *address);
void ls_statistics_inc_queue_len(ls_stats *s, uint64_t file_id);
void ls_statistics_dec_queue_len(ls_stats *s, uint64_t file_id);
void ls_statistics_add_rejected(ls_stats *s, uint64_t file_id);
