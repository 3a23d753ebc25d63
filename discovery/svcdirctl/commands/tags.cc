// add-tags and rm-tags: read the record, change its tags, store it only at
// the generation read; a record changed meanwhile is read again.
//   add-tags: the record's tags and the given ones, sorted in byte order,
//             each once;
//   rm-tags:  the record's tags in their order, without those that any
//             pattern matches (shell wildcards).
#include <errno.h>
#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/discov.h"
#include "qov_io/alloc.h"
#include "discovery/svcdirctl/svcdirctl.h"

namespace {

std::vector<std::string> new_tags(const svcdirctl_opts *o, const discov_svc *s) {
  std::vector<std::string> tags(s->tags, s->tags + s->tag_count);
  if (o->cmd == SVCDIRCTL_CMD_ADD_TAGS) {
    tags.insert(tags.end(), o->tags.begin(), o->tags.end());
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
  }
  auto matched = [&](const std::string &t) {
    for (const std::string &pat : o->tags)
      if (fnmatch(pat.c_str(), t.c_str(), 0) == 0) return true;
    return false;
  };
  tags.erase(std::remove_if(tags.begin(), tags.end(), matched), tags.end());
  return tags;
}

void set_tags(discov_svc *s, const std::vector<std::string> &tags) {
  for (uint32_t i = 0; i < s->tag_count; i++) qov_free(s->tags[i]);
  qov_free(s->tags);
  s->tags = tags.empty() ? nullptr : static_cast<char **>(qov_calloc(tags.size(), sizeof(char *)));
  s->tag_count = 0;
  for (const std::string &t : tags) s->tags[s->tag_count++] = qov_strdup(t.c_str());
}

}  // namespace

int svcdirctl_cmd_edit_tags(svcdirctl_ctx *c) {
  const svcdirctl_opts *o = c->o;
  discov *d;
  if (svcdirctl_get_discov(c, &d) < 0) return SVCDIRCTL_EXIT_FAILED;
  for (;;) {
    discov_svc s;
    discov_svc_init(&s);
    int rc = discov_co_get_svc(d, o->id.c_str(), &s);
    if (rc < 0) {
      svcdirctl_fail("Failed to get service info", rc);
      if (rc == -EAGAIN) continue;
      return SVCDIRCTL_EXIT_FAILED;
    }
    // A record stored by another writer without a name or an address
    // cannot be written back as it is (the client refuses such records).
    if (!s.name || !*s.name || !s.addr || !*s.addr) {
      discov_svc_fini(&s);
      svcdirctl_fail("Failed to update service info", -EINVAL);
      return SVCDIRCTL_EXIT_FAILED;
    }
    set_tags(&s, new_tags(o, &s));
    rc = discov_co_update_svc(d, &s);
    discov_svc_fini(&s);
    if (rc == 0) return SVCDIRCTL_EXIT_OK;
    if (rc == -ESTALE) continue;
    svcdirctl_fail("Failed to update service info", rc);
    if (rc != -EAGAIN) return SVCDIRCTL_EXIT_FAILED;
  }
}
