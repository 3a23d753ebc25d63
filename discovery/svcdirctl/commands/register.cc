// register: stores a record unconditionally (new, or over an existing one).
// Defaults: the address of the tool's own connection to the cluster, the
// host of the host identity file, the instance id NAME@HOST.
#include <inttypes.h>
#include <stdio.h>

#include <string>

#include "discovery/discov.h"
#include "qov_io/alloc.h"
#include "discovery/svcdirctl/svcdirctl.h"

int svcdirctl_cmd_register(svcdirctl_ctx *c) {
  const svcdirctl_opts *o = c->o;
  discov *d;
  if (svcdirctl_get_discov(c, &d) < 0) return SVCDIRCTL_EXIT_FAILED;
  char addr[64];
  std::string a = o->addr;
  if (a.empty()) {
    int rc = discov_co_get_local_private_addr(d, addr, sizeof(addr));
    if (rc < 0) {
      svcdirctl_fail("Cannot get local address", rc);
      return SVCDIRCTL_EXIT_FAILED;
    }
    a = addr;
  }
  uint64_t host = o->host;
  if (!host && svcdirctl_load_host_id(&host) < 0) return SVCDIRCTL_EXIT_FAILED;
  std::string id = o->id;
  if (id.empty()) {
    char h[17];
    snprintf(h, sizeof(h), "%016" PRIx64, host);
    id = o->name + "@" + h;  // valid: the parser checked the name
  }

  discov_svc s;
  discov_svc_init(&s);
  s.name = qov_strdup(o->name.c_str());
  s.instance_id = qov_strdup(id.c_str());
  s.host_id = host;
  s.addr = qov_strdup(a.c_str());
  s.port = o->port;
  if (!o->tags.empty()) s.tags = static_cast<char **>(qov_calloc(o->tags.size(), sizeof(char *)));
  for (const std::string &t : o->tags) s.tags[s.tag_count++] = qov_strdup(t.c_str());
  int rc = discov_co_register_svc(d, &s);
  discov_svc_fini(&s);
  if (rc < 0) {
    svcdirctl_fail("Failed to register service", rc);
    return SVCDIRCTL_EXIT_FAILED;
  }
  return SVCDIRCTL_EXIT_OK;
}
