// File-job connections: named pools of threads for blocking work.
//
// A job's work function runs on one of the connection's threads; its
// completion, if any, runs afterwards as a job on the loop. Coroutines
// migrate to the same threads (qov_co_migrate_to_thread). Every process has
// a default connection, "file-jobs", whose thread count is set with
// qov_process_set_file_jobs().
#pragma once

struct qov_process;
struct qov_job_conn;

// Creates a connection of `nthreads` (>= 1) threads; thread names are
// `name` cut to 11 characters, a dash and the thread index. 0 or -errno.
int qov_job_conn_create(struct qov_process *p, const char *name, unsigned nthreads,
                        struct qov_job_conn **out);
// Adds threads until the connection has at least `nthreads`. 0 or -errno.
int qov_job_conn_grow(struct qov_job_conn *c, unsigned nthreads);
// Runs the queued jobs, then stops and joins the threads and frees the
// connection. NULL is a no-op. Must not be called from its own threads.
void qov_job_conn_destroy(struct qov_job_conn *c);
// The default connection of the process (NULL before start).
struct qov_job_conn *qov_process_job_conn(struct qov_process *p);

// Queues `work(arg)` on a thread of `c`; when it returns, `done(arg)` (if
// not NULL) runs on the loop, also after terminate (process.h, D2). Safe
// from any thread. 0 or -errno: -ESHUTDOWN when refused (D1, D5) or the
// connection stops; nothing then runs.
int qov_job_conn_submit(struct qov_job_conn *c, void (*work)(void *), void (*done)(void *),
                        void *arg);
