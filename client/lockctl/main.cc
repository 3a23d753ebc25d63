// tarsel-tuvo-lockctl: lists a share's Windows byte-range locks and
// removes one of them (cli.h for the command line).
#include <stdio.h>
#include <string.h>

#include "client/lockctl/cli.h"
#include "client/lockctl/commands/commands.h"
#include "client/tuvo_client.h"
#include "discovery/discov.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

#define LOCKCTL_CLIENT_ID 12345
#define LOCKCTL_CLIENT_EPOCH 1
#define LOCKCTL_DS_POOL 8

int run(const lockctl_args &a, qov_process *loop) {
  discov *d = nullptr;
  int rc = discov_create(a.cluster.c_str(), nullptr, 0, loop, &d);
  if (rc < 0) {
    fprintf(stderr, "Failed to create discovery client: %d (%s)\n", -rc, strerror(-rc));
    return 1;
  }
  tuvo_client_config cfg = {};
  cfg.client_id = LOCKCTL_CLIENT_ID;
  cfg.client_epoch = LOCKCTL_CLIENT_EPOCH;
  cfg.ds_pool_size = LOCKCTL_DS_POOL;
  tuvo_client *client = nullptr;
  rc = tuvo_client_create(&cfg, d, loop, &client);
  int result = 1;
  if (rc < 0) {
    fprintf(stderr, "Failed to create TUVO client: %d (%s)\n", -rc, strerror(-rc));
  } else {
    lockctl_env env = {&a, client, loop};
    result = a.cmd == LOCKCTL_CMD_SEARCH_LOCKS ? cmd_search_locks(&env) : cmd_remove_brlock(&env);
    tuvo_client_destroy(client);
  }
  if (qov_move_to_coroutine(loop) == 0) {
    discov_destroy(d);
    qov_move_from_coroutine();
  }
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  // An operator's tool: the libraries' progress lines and warnings
  // (connections made, first requests retried) stay out of its output; it
  // prints its own line for every failure, and errors still show.
  qov_set_log_level(QOV_LOG_ERROR);
  lockctl_args a;
  std::string error;
  lockctl_parse p = parse_args(argc, argv, &a, &error);
  if (p != LOCKCTL_PARSE_OK) {
    if (p == LOCKCTL_PARSE_ERROR) fprintf(stderr, "ERROR: %s\n\n", error.c_str());
    print_usage(stdout, a.cmd);
    return 255;
  }
  qov_process *loop = nullptr;
  int rc = qov_process_alloc_(&loop);
  if (rc == 0) rc = qov_process_start(loop, "eventloop");
  if (rc < 0) {
    fprintf(stderr, "Failed to start event loop: %d\n", rc);
    if (loop) qov_process_free(loop);
    return 1;
  }
  int result = run(a, loop);
  fflush(stdout);
  qov_process_terminate(loop);
  qov_process_wait(loop);
  qov_process_free(loop);
  return result;
}
