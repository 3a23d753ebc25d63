// The commands of tarsel-tuvo-lockctl. Each returns the program's exit
// status (0, or 1 with its reason on standard error).
#pragma once

#include <stdint.h>

#include "client/lockctl/cli.h"

struct qov_process;
struct tuvo_client;
struct ls_client;

// What every command needs: the share's file-system client and the loop.
struct lockctl_env {
  const lockctl_args *args;
  tuvo_client *client;
  qov_process *loop;
};

int cmd_search_locks(const lockctl_env *env);
int cmd_remove_brlock(const lockctl_env *env);

// The share's file-system id: 0, or -1 with the reason printed.
int resolve_fs_id(const lockctl_env *env, uint64_t *fs_id);
// The file id of `path` in the share: 0, or -1 with the reason printed.
int resolve_file_id(const lockctl_env *env, const char *path, uint64_t *file_id);
// A lock-server client of the cluster with a random client id: 0, or -1
// with the reason printed.
int make_ls_client(const lockctl_env *env, ls_client **out);
