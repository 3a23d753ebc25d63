// svcdirctl: see svcdirctl.h.
//
// Start: parse the command line (usage errors end the run before anything
// else), start the event loop, run the command with the main thread inside
// the loop's context, destroy the discovery handle there, stop the loop and
// exit with the command's status.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "discovery/discov.h"
#include "qov_client/mds_client.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "discovery/svcdirctl/svcdirctl.h"

void svcdirctl_fail(const char *msg, int err) {
  fflush(stdout);
  if (err)
    fprintf(stderr, "%s: %s (errno %d)\n", msg, strerror(-err), -err);
  else
    fprintf(stderr, "%s\n", msg);
}

int svcdirctl_get_discov(svcdirctl_ctx *c, discov **out) {
  if (!c->d) {
    const svcdirctl_opts *o = c->o;
    bool writes = o->cmd != SVCDIRCTL_CMD_FIND && o->cmd != SVCDIRCTL_CMD_WATCH;
    int rc = discov_create(o->cluster.c_str(), o->ns.empty() ? nullptr : o->ns.c_str(), writes ? 1 : 0, c->p,
                           &c->d);
    if (rc < 0) {
      svcdirctl_fail("Failed to create service discovery client", rc);
      return rc;
    }
  }
  *out = c->d;
  return 0;
}

int svcdirctl_load_host_id(uint64_t *id) {
  const char *env = getenv(SVCDIRCTL_HOST_ID_FILE_ENV);
  int rc = load_current_host_id(env && *env ? env : DISCOV_HOST_ID_FILE, id);
  if (rc < 0) svcdirctl_fail("Cannot find current host ID", rc);
  return rc;
}

namespace {

int run_command(svcdirctl_ctx *c) {
  switch (c->o->cmd) {
    case SVCDIRCTL_CMD_FIND: return svcdirctl_cmd_find(c);
    case SVCDIRCTL_CMD_WATCH: return svcdirctl_cmd_watch(c);
    case SVCDIRCTL_CMD_REGISTER: return svcdirctl_cmd_register(c);
    case SVCDIRCTL_CMD_UNREGISTER: return svcdirctl_cmd_unregister(c);
    case SVCDIRCTL_CMD_ADD_TAGS:
    case SVCDIRCTL_CMD_RM_TAGS: return svcdirctl_cmd_edit_tags(c);
    default: return SVCDIRCTL_EXIT_USAGE;  // the parser refuses it first
  }
}

}  // namespace

int main(int argc, char **argv) {
  svcdirctl_opts o;
  int status = svcdirctl_parse_args(argc, argv, &o);
  if (status != 0) return status;
  qov_set_log_level(qov_get_log_level() + o.verbose);
  const char *conf_dir = getenv(SVCDIRCTL_CONF_DIR_ENV);
  if (conf_dir && *conf_dir) mds_client_set_conf_dir(conf_dir);

  qov_check_build_version("unknown");
  svcdirctl_ctx c;
  c.o = &o;
  int rc = qov_process_alloc_(&c.p);
  if (rc == 0) rc = qov_process_start(c.p, "eventloop");
  if (rc == 0) rc = qov_move_to_coroutine(c.p);
  if (rc < 0) {
    svcdirctl_fail("Failed to start event loop", rc);
    qov_process_free(c.p);
    return SVCDIRCTL_EXIT_FAILED;
  }
  status = run_command(&c);
  discov_destroy(c.d);
  qov_move_from_coroutine();
  fflush(stdout);
  qov_process_free(c.p);
  return status;
}
