// find: the records of the namespace that match the filters, sorted by
// instance id, as a table or (--json) a JSON array.
#include <fnmatch.h>

#include "discovery/discov.h"
#include "discovery/svcdirctl/svcdirctl.h"

namespace {

// Name pattern, host and every tag pattern (each only when given).
bool matches(const svcdirctl_opts *o, const discov_svc *s) {
  if (o->has_name && fnmatch(o->name.c_str(), s->name, 0) != 0) return false;
  if (o->host && s->host_id != o->host) return false;
  for (const std::string &pat : o->tags) {
    bool any = false;
    for (uint32_t i = 0; !any && i < s->tag_count; i++) any = fnmatch(pat.c_str(), s->tags[i], 0) == 0;
    if (!any) return false;
  }
  return true;
}

}  // namespace

int svcdirctl_cmd_find(svcdirctl_ctx *c) {
  discov *d;
  if (svcdirctl_get_discov(c, &d) < 0) return SVCDIRCTL_EXIT_FAILED;
  discov_svc_map *m = nullptr;
  int rc = discov_co_get_svc_map(d, &m);
  if (rc < 0) {
    svcdirctl_fail("Failed to get service map", rc);
    return SVCDIRCTL_EXIT_FAILED;
  }
  std::vector<const discov_svc *> found;
  for (const discov_svc *s : svcdirctl_sorted(m))
    if (matches(c->o, s)) found.push_back(s);
  int status = SVCDIRCTL_EXIT_OK;
  if (c->o->json) {
    // Output that could not be made is a failure, not an empty success:
    // the control plane reads this array.
    if (svcdirctl_print_json(found) < 0) status = SVCDIRCTL_EXIT_FAILED;
  } else {
    svcdirctl_print_header(false);
    for (const discov_svc *s : found) svcdirctl_print_record(s, nullptr);
  }
  discov_svc_map_put(m);
  return status;
}
