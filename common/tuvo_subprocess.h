// Outside programs of the services: the data server's mount hooks.
//
// A program is named relative to one process-wide program directory; it
// runs with argv = {its path}, the process's environment plus extra
// entries, standard output inherited and standard error read back and
// logged line by line at level 1 as "<name>: <line>".
//
// The child of the fork runs only async-signal-safe calls: another thread
// may have held a lock (the allocator's, the logger's) at the fork, and the
// child would wait for it forever. So the path, argv and environment are
// built before the fork, and the child only resets its signal mask, moves
// the pipe to descriptor 2, closes every descriptor from 3 on (the RPC
// engine's sockets are not close-on-exec: a hook that left a process
// behind would otherwise keep the server's port), and execs. A failed step
// reaches the parent through a close-on-exec status pipe, and the parent
// logs it as the child's own standard error would have said it
// ("<name>: execve: <text>"); the child exits with status 1.
//
// States of a process: running --wait--> exited --close--> freed. Kill
// signals only a running process; a process is marked exited (under its
// mutex) before it is reaped, so its pid is never signalled once it could
// be reused. Signals go through a pidfd anyway.
//
// All calls block (the data server runs them on file-job threads) and are
// thread-safe; one process object is used by one waiter.
#pragma once

#include <signal.h>

// The longest program directory, terminator excluded.
#define TUVO_SUBPROCESS_DIR_MAX 4095
// Bytes of standard error logged as one line at most.
#define TUVO_SUBPROCESS_LINE_MAX 120

struct tuvo_subprocess;

// Sets the directory programs are found in; "/nonexistent" until set.
// 0, or -ENAMETOOLONG (directory kept) above TUVO_SUBPROCESS_DIR_MAX.
int tuvo_subprocess_set_program_dir(const char *path);

// Starts program `name` of the program directory. `extra_env` is a
// NULL-terminated list of "NAME=value" entries (or NULL); an inherited
// entry of the same NAME is dropped, so the program sees only the given
// value. 0 with *out the caller's (free with tuvo_subprocess_close), or
// -errno: -ENAMETOOLONG (path), -ENOMEM, the pipe's or the fork's error
// (logged). A program that cannot be executed has started: it exits with
// status 1.
int tuvo_subprocess_start(const char *name, const char *const *extra_env, struct tuvo_subprocess **out);
// Logs the program's standard error until it has exited (a process of its
// own that still holds the pipe is not waited for), then reaps it. 0 with
// *status = the exit code, -signal for a death by signal, 1 otherwise; or
// the -errno of waitid (logged).
int tuvo_subprocess_wait(struct tuvo_subprocess *p, int *status);
// Sends `sig` unless the process has exited. 0 or -errno (logged).
int tuvo_subprocess_kill(struct tuvo_subprocess *p, int sig);
// Frees the object (a process not waited for is left to run). NULL is a
// no-op.
void tuvo_subprocess_close(struct tuvo_subprocess *p);
// start, wait and close.
int tuvo_subprocess_run(const char *name, const char *const *extra_env, int *status);
