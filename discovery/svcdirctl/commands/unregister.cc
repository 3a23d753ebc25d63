// unregister: removes a record if it exists; a record that does not exist
// is success, with or without --force (forced share unregistration relies
// on that). Without --force the record must be registered on the expected
// host (--host, or the host identity file's) and is removed only at the
// generation just read.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>

#include "discovery/discov.h"
#include "discovery/svcdirctl/svcdirctl.h"

int svcdirctl_cmd_unregister(svcdirctl_ctx *c) {
  const svcdirctl_opts *o = c->o;
  discov *d;
  if (svcdirctl_get_discov(c, &d) < 0) return SVCDIRCTL_EXIT_FAILED;
  int rc;
  if (o->force) {
    rc = discov_co_unregister_svc(d, o->id.c_str(), nullptr);
  } else {
    uint64_t host = o->host;
    if (!host && svcdirctl_load_host_id(&host) < 0) return SVCDIRCTL_EXIT_FAILED;
    discov_svc s;
    discov_svc_init(&s);
    rc = discov_co_get_svc(d, o->id.c_str(), &s);
    if (rc == -ENOENT) return SVCDIRCTL_EXIT_OK;
    if (rc < 0) {
      svcdirctl_fail("Failed to get service info", rc);
      return SVCDIRCTL_EXIT_FAILED;
    }
    if (s.host_id != host) {
      char msg[128];
      snprintf(msg, sizeof(msg), "Service is registered on host %" PRIu64 ", expected host %" PRIu64, s.host_id,
               host);
      discov_svc_fini(&s);
      svcdirctl_fail(msg, 0);
      return SVCDIRCTL_EXIT_OTHER_HOST;
    }
    uint64_t gen = s.generation;
    discov_svc_fini(&s);
    rc = discov_co_unregister_svc(d, o->id.c_str(), &gen);
  }
  // Gone already (never there, or removed meanwhile): what was asked for.
  if (rc == -ENOENT) return SVCDIRCTL_EXIT_OK;
  if (rc < 0) {
    svcdirctl_fail("Failed to unregister service", rc);
    return SVCDIRCTL_EXIT_FAILED;
  }
  return SVCDIRCTL_EXIT_OK;
}
