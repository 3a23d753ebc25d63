// What the fuzz targets share: a quiet log, an event loop to run the
// decoders' coroutines on, a scratch directory, the cluster key, and
// private mount and network namespaces for the targets that run a server.
//
// Everything here is set up once per process, in LLVMFuzzerInitialize or
// on a target's first input, and lives until the process ends: libFuzzer
// runs millions of inputs through one process and never tears it down.
#pragma once

#include <functional>
#include <string>

struct qov_process;

// Log lines are formatted (a bad format argument still shows) but dropped;
// FUZZ_LOG=1 in the environment prints them.
void fuzz_quiet_logs();

// Log lines containing `text` since the process started (counted from the
// first call on: call it once before the lines can come). Any thread.
uint64_t fuzz_log_count(const char *text);

// The process's event loop, started on first use with `file_jobs`
// file-job threads (a later call's count is ignored).
qov_process *fuzz_loop(unsigned file_jobs = 4);
// Runs fn in a new coroutine of the loop and returns its result.
int fuzz_run_co(const std::function<int()> &fn);
// Runs fn on the calling thread inside the loop's context.
void fuzz_in_loop(const std::function<void()> &fn);

// A scratch directory of this process (below $FUZZ_DIR, else /dev/shm:
// syncs cost nothing there), removed at exit.
const std::string &fuzz_scratch_dir();
// Writes `bytes` to `path` (created or truncated, mode 0600). 0 or -errno.
int fuzz_write_file(const std::string &path, const std::string &bytes);
// A file whose bytes are `bytes`, opened read-write, that lives in memory
// only (memfd). The descriptor, or -errno.
int fuzz_memfd(const std::string &bytes);

// A fresh cluster key file in the scratch directory, made the process's
// key (qov_auth_set_key_file). Idempotent.
void fuzz_use_cluster_key();

// Enters private mount and network namespaces (loopback up), before any
// thread starts: call it first in LLVMFuzzerInitialize. Mounts the target
// makes then die with the process. Exits the process when it cannot (the
// targets that need it run as root).
void fuzz_enter_namespaces();
// The set-up of a target that talks over the network: the namespaces, then
// a quiet log. 0.
int fuzz_init_isolated();
// Mounts a fresh tmpfs at `path` (made when missing) inside the private
// namespace. Exits the process on failure.
void fuzz_mount_tmpfs(const std::string &path);
