// Service records and their keys in the cluster key-value store.
//
// Key of a record: "/discov/services/<namespace>/<instance id>", or
// "/discov/services/<instance id>" for a client without a namespace. The
// record prefix of a namespace is the key with an empty instance id. A
// namespace is listed over [prefix + "0", prefix + "{"): instance ids that
// begin with "-" or "." are valid but never listed.
//
// Valid key (namespaces, child namespaces, instance ids): one or more
// non-empty parts joined by single "/", made of ASCII letters, digits and
// "_-@.".
//
// Value: compact JSON, members in this order:
//   {"name":"...","host_id":"%016lx","tags":[...],"addr":"...","port":N}
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct qov_mds_kvstore_msg_item;

#define DISCOV_KEY_ROOT "/discov/services/"
#define DISCOV_HOST_ID_FILE "/etc/tarsel/host_id"

// One record; it owns its strings and tag array.
struct discov_svc {
  char *name;
  char *instance_id;
  uint64_t host_id;
  char **tags;
  uint32_t tag_count;
  char *addr;
  uint16_t port;
  uint64_t generation;  // item generation it was read at; 0 = not read
  bool deleted;         // from a watch item flagged deleted
};

void discov_svc_init(struct discov_svc *s);
// Frees what the record owns and leaves it initialised (empty).
void discov_svc_fini(struct discov_svc *s);

bool kvstore_key_is_valid_key(const char *text);
bool discov_is_valid_instance_id(const char *text);
// An IPv4 address without a port.
bool discov_is_valid_address(const char *text);
const char *kvstore_key_name_range_begin(void);  // "0"
const char *kvstore_key_name_range_end(void);    // "{"
// The part of `key` after its last "/" (all of it without one).
void kvstore_key_get_last_name(const char *key, size_t len, const char **out, size_t *out_len);

// Newly allocated (qov_malloc; free with qov_free).
char *dsc_make_svc_key(const char *ns, const char *instance_id);
char *dsc_make_svc_value(const struct discov_svc *s);
char *dsc_convert_svc_to_json_str(const struct discov_svc *s);

// Fills an empty record from a JSON value of `len` bytes. 0, or -EINVAL
// (logged with the reason; the record is left empty).
int dsc_convert_json_str_to_svc(const char *json, size_t len, struct discov_svc *s);
// Fills an empty record from a reply item of the namespace `ns` (NULL for
// none). 0, -EPROTO (no key or value, key outside the namespace or equal
// to its prefix) or -EINVAL (value); the record is left empty on error.
int dsc_convert_msg_item_to_svc(const struct qov_mds_kvstore_msg_item *item, const char *ns,
                                struct discov_svc *s);

// Reads the host id file ("%lx"). 0, -errno when it cannot be opened, or
// -EINVAL when it holds no number; both print the reason.
int load_current_host_id(const char *path, uint64_t *id);
