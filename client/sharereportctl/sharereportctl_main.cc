// sharereportctl: see cli.h.
//
// Start: parse the command line (usage errors end the run before anything
// else), start the event loop, make the discovery client and the client
// library's client, open the share, ask for its file-system information as
// the superuser with the default retry time, print it, and take everything
// down in reverse order: the discovery client inside the loop's context,
// the loop last. A failure after the loop started takes down what was made
// and exits with its status.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "client/sharereportctl/cli.h"
#include "client/tuvo_client.h"
#include "client/tuvo_client_conv.h"
#include "discovery/discov.h"
#include "qov_client/mds_client.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "qov_io/random.h"

namespace {

// What the run made, taken down in reverse.
struct report_run {
  qov_process *p = nullptr;
  discov *d = nullptr;
  tuvo_client *client = nullptr;
  tuvo_fs *fs = nullptr;

  ~report_run() {
    tuvo_client_close_fs(fs);
    tuvo_client_destroy(client);
    if (d && qov_move_to_coroutine(p) == 0) {
      discov_destroy(d);
      qov_move_from_coroutine();
    }
    qov_process_free(p);  // stops the loop and waits for it
  }
};

// The client status text of a negative errno.
const char *errno_text(int rc) { return tuvo_get_err_msg(posix2tuvo_error(uint32_t(-rc))); }

int run(const sharereportctl_opts &o) {
  report_run r;
  if (qov_process_alloc_(&r.p) < 0 || qov_process_start(r.p, "eventloop") < 0) {
    sharereportctl_print_error("Failed to start event loop");
    return SHAREREPORTCTL_EXIT_FAILED;
  }
  if (discov_create(o.cluster.c_str(), nullptr, 0, r.p, &r.d) < 0) {
    sharereportctl_print_error("Failed to create service discovery client");
    return SHAREREPORTCTL_EXIT_FAILED;
  }
  tuvo_client_config cfg = {};
  qov_random_bytes(&cfg.client_id, sizeof cfg.client_id);
  cfg.client_epoch = 1;
  cfg.ds_pool_size = 1;
  cfg.custom_timeouts = 0;
  if (int rc = tuvo_client_create(&cfg, r.d, r.p, &r.client); rc < 0) {
    sharereportctl_print_error("Failed to create TUVO client: %s", errno_text(rc));
    return SHAREREPORTCTL_EXIT_NO_CLIENT;
  }
  if (int rc = tuvo_client_open_fs(r.client, o.name.c_str(), &r.fs); rc < 0) {
    sharereportctl_print_error("Failed to open filesystem '%s': %s", o.name.c_str(), errno_text(rc));
    return SHAREREPORTCTL_EXIT_NO_CLIENT;
  }
  tuvo_fs_ctx ctx = {};  // uid 0, gid 0, no groups
  ctx.fs = r.fs;
  tuvo_fs_info info;
  if (uint32_t s = tuvo_client_get_fs_info(&ctx, &info, nullptr); s != TUVO_OK) {
    sharereportctl_print_error("Failed to get filesystem info: %s", tuvo_get_err_msg(s));
    return int(s);
  }
  if (o.json)
    sharereportctl_print_json(stdout, o.name.c_str(), info);
  else
    sharereportctl_print_plain(stdout, o.name.c_str(), info);
  fflush(stdout);
  return SHAREREPORTCTL_EXIT_OK;
}

}  // namespace

int main(int argc, char **argv) {
  sharereportctl_opts o;
  if (int status = sharereportctl_parse_args(argc, argv, &o)) return status;
  const char *conf_dir = getenv(SHAREREPORTCTL_CONF_DIR_ENV);
  if (conf_dir && *conf_dir) mds_client_set_conf_dir(conf_dir);
  return run(o);
}
