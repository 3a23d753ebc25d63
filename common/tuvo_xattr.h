// Public extended-attribute names and the list of a file's attribute names.
//
// A client's attribute name N is stored on disk as "user.tuvo." followed by
// N. Only attributes with that prefix are visible to clients, without it;
// everything else on a file (ACLs, our own attributes) stays hidden.
//
// tuvo_xattr_list holds the packed names as flistxattr(2) returns them:
//   name0 NUL name1 NUL ... nameK NUL
// in a 1024-byte inline buffer, or in a heap buffer when the names do not
// fit there.
// (I1) first == NULL exactly when the list is empty; else the names lie in
//      [first, end) and end[-1] is NUL.
// (I2) heap is non-NULL only after a read that needed it; fini frees it.
#pragma once

#include <stddef.h>

#define TUVO_XATTR_PREFIX "user.tuvo."
#define TUVO_XATTR_PREFIX_LEN 10
#define TUVO_XATTR_LIST_INLINE 1024

// Writes "user.tuvo." + public_name into buf. 0, or -ENAMETOOLONG when buf
// is smaller than strlen(public_name) + 11.
int tuvo_xattr_public2actual_attr_name(const char *public_name, char *buf, size_t size);
// The public part of an on-disk name (pointing into `actual_name`), or NULL
// when the name does not start with "user.tuvo.".
const char *tuvo_xattr_get_public_attr_name(const char *actual_name);

// Caller-owned; one thread or coroutine at a time.
struct tuvo_xattr_list {
  char inline_buf[TUVO_XATTR_LIST_INLINE];
  char *heap;         // owned, or NULL while inline_buf suffices
  const char *first;  // first name, NULL for an empty list
  const char *end;    // one past the last name's NUL
};

void tuvo_xattr_list_init(struct tuvo_xattr_list *list);
void tuvo_xattr_list_fini(struct tuvo_xattr_list *list);
// Bytes of the packed names, 0 when empty.
size_t tuvo_xattr_list_size(const struct tuvo_xattr_list *list);
const char *tuvo_xattr_list_get_first(const struct tuvo_xattr_list *list);
// The name after `name` (which must come from this list), NULL after the last.
const char *tuvo_xattr_list_get_next(const struct tuvo_xattr_list *list, const char *name);
// Reads the attribute names of the open file `fd` into a list that owns no
// heap buffer yet (a broken invariant otherwise). 0, the negative errno of
// flistxattr, or -EIO (logged) when the kernel's list is not terminated.
int tuvo_xattr_list_read(int fd, struct tuvo_xattr_list *list);
