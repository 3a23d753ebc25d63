// "remove-brlock": removes one Windows byte-range lock by its id and the
// lock server's epoch.
#include <stdio.h>
#include <string.h>

#include "client/lockctl/commands/commands.h"
#include "client/ls_client_ops.h"

// Looks up the share's file-system id, opens a lock-server client and sends one removal with the
// parsed epoch, lock id and semantics; exit status 1 on any failure, with the reason on standard
// error.
int cmd_remove_brlock(const lockctl_env *env) {
  const lockctl_args *a = env->args;
  uint64_t fs_id = 0;
  if (resolve_fs_id(env, &fs_id) < 0) {
    fprintf(stderr, "Failed to resolve share name '%s'\n", a->share.c_str());
    return 1;
  }
  ls_client *lc = nullptr;
  if (make_ls_client(env, &lc) < 0) return 1;
  uint32_t status = 0;
  int rc = ls_ctrl_remove_brlock(lc, fs_id, a->ls_epoch, a->lock_id, a->semantics, &status);
  // Destroyed before the result is checked, so every path after creation releases the client.
  ls_client_destroy(lc);
  if (rc < 0) {
    fprintf(stderr, "Failed to remove byte-range lock: %d (%s)\n", -rc, strerror(-rc));
    return 1;
  }
  // A transport failure (rc < 0) is handled first; status is read only when the request completed.
  if (status == LS_STATUS_NOT_FOUND) {
    fprintf(stderr, "Lock not found: ID 0x%016lx (epoch 0x%08x)\n", (unsigned long)a->lock_id, a->ls_epoch);
    return 1;
  }
  if (status != LS_STATUS_OK) {
    fprintf(stderr, "Remove operation failed with status: %d\n", int(status));
    return 1;
  }
  printf("Successfully removed lock ID 0x%016lx (epoch 0x%08x)\n", (unsigned long)a->lock_id, a->ls_epoch);
  return 0;
}
