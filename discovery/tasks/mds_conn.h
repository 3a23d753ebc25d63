// The discovery library's connection to the storage cluster's metadata
// service, and the tasks that wait for it.
//
// States: not connected (a retry timer tries the next address at once
// after a failure, and waits 5000 ms once every address failed) -> connected
// (tasks start at once) -> closing (final: no new tasks; waiting tasks end
// with -ECANCELED). A connection that fails returns to not connected. When
// the loop drains after qov_process_terminate, waiting tasks and every
// later one end with -ESHUTDOWN (the RPC engine ends the connection).
//
// A task is one request: its coroutine sleeps until the task is finished;
// its start step runs on the loop once the connection is up (or the task
// ends with -ETIMEDOUT when the connection did not come up within its
// wait). The start step and the completions it sets up run on the loop
// and end the task with mds_conn_task_finish.
//
// References: the connection holds one for its opener (dropped by
// mds_conn_close) and one per live task; the last one finishes the engine
// and frees the connection. Everything runs on the loop of `p`; the
// counts are atomic because the handles that own them may be shared.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct qov_process;
struct mds_client;
struct mds_conn;
struct mds_conn_task;

typedef void (*mds_conn_start_fn)(struct mds_conn_task *t, void *args);

#define MDS_CONN_RETRY_MS 5000u
#define MDS_CONN_WRITE_FLAG 0x40u

// Sets the client up for `cluster` on a new engine of kind TOOL and arms
// the retry timer; runs in a coroutine of `p`. 0 with *out, or the client
// environment's -errno (nothing is left behind).
int mds_conn_create(const char *cluster, int write_access, struct qov_process *p, struct mds_conn **out);
// Closes once (a second close is a broken invariant): calls in flight end
// with the RPC error of a closed connection, waiting tasks with -ECANCELED.
// In the loop's context.
void mds_conn_close(struct mds_conn *c);

// Refused on a closing connection (broken invariant). Takes a reference.
struct mds_conn_task *mds_conn_task_create(struct mds_conn *c, uint32_t wait_ms, mds_conn_start_fn start,
                                           void *args);
// Runs the task in the calling coroutine to its end, frees it and returns
// its result. May suspend.
int mds_conn_co_task_run(struct mds_conn_task *t);
// Ends the task with `result` (on the loop). Only once per task.
void mds_conn_task_finish(struct mds_conn_task *t, int result);
// The client, or NULL once the connection is closing.
struct mds_client *mds_conn_get_client(struct mds_conn_task *t);
