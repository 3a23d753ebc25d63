// tarsel-tuvo-ls, the per-share lock server: its main object.
//
// Start-up (ls_main.cc), in this order, each failure ending the process
// with status 1:
//   configuration -> signals blocked -> (daemon: detach, log file) ->
//   event-loop process and signal handler -> metrics -> storage directory
//   -> epoch (ls_epoch.h) -> loop started; in the loop's context: store
//   open (ls_bt_stor.h) -> cluster version -> metrics endpoint -> RPC
//   server listening (ls_rpc.h) -> NLM proxy client -> the store's
//   start-up commit durable -> state READY -> out of the loop's context:
//   ".service_port" written and locked.
// Shutdown (first SIGTERM, SIGINT, SIGQUIT, SIGUSR1 or SIGUSR2; a
// coroutine of the loop), in this order:
//   state TERMINATING (the gate refuses with 34) -> metrics endpoint
//   stopped -> listener closed, requests inside finish and answer,
//   incoming connections reset, RPC engine finalised -> NLM proxy client
//   -> configuration released -> store closed (retried every 100 ms while
//   the engine is busy) -> metrics registry freed (the engines' series
//   live in it) -> loop terminated.
// SIGHUP reloads the cluster version; after the configuration is released
// it is ignored.
//
// States (`state`): STARTING -> READY (start-up done) -> TERMINATING (the
// first termination signal, or a start-up that failed). Only READY lets
// requests in. A signal during start-up only sets TERMINATING; the
// start-up then stops the server itself once it is through (`started`
// tells the signal handler that the shutdown is its to start).
//
// Everything runs on the loop thread ("ls-eventloop"), or on the main
// thread while it holds the loop's context.
#pragma once

#include <stdint.h>

struct qov_process;
struct ls_config;
struct ls_bt_stor;
struct ls_stats;
struct ls_rpc_server;

enum ls_srv_state : uint32_t {
  LS_STATE_STARTING = 0,
  LS_STATE_READY = 1,
  LS_STATE_TERMINATING = 2,
};

struct ls_srv {
  qov_process *p = nullptr;
  ls_config *cfg = nullptr;  // owned; NULL once the shutdown released it
  ls_bt_stor *stor = nullptr;
  uint32_t state = LS_STATE_STARTING;
  bool started = false;  // start-up is through: signals start the shutdown
  uint32_t epoch = 0;    // this start's lock-server epoch
  ls_stats *stats = nullptr;
  ls_rpc_server *rpc = nullptr;
};
