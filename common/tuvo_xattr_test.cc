// Tests of the public attribute names and the attribute-name list.
#include "common/tuvo_xattr.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/tuvo_test_util.h"

namespace {

TEST(XattrNames, PublicToActualBufferBoundary) {
  char buf[64];
  // 16 is exactly enough for prefix, name and NUL, so 15 must fail.
  const std::string name = "color";  // needs 10 + 5 + 1 = 16 bytes
  EXPECT_EQ(0, tuvo_xattr_public2actual_attr_name(name.c_str(), buf, 16));
  EXPECT_STREQ("user.tuvo.color", buf);
  EXPECT_EQ(-ENAMETOOLONG, tuvo_xattr_public2actual_attr_name(name.c_str(), buf, 15));
}

TEST(XattrNames, GetPublicName) {
  struct Case {
    const char *actual;
    const char *want;  // NULL: hidden from clients
  };
  // The prefix must match in full, trailing dot included. A bare prefix yields an empty public
  // name, and names shorter than the prefix are hidden.
  const Case cases[] = {
      {"user.tuvo.color", "color"},      {"user.tuvo.", ""},
      {"user.tuvocolor", NULL},          {"user.other", NULL},
      {"system.posix_acl_access", NULL}, {"user.tuv", NULL},
  };
  for (const Case &c : cases) {
    const char *got = tuvo_xattr_get_public_attr_name(c.actual);
    if (!c.want) {
      EXPECT_EQ(nullptr, got) << c.actual;
    } else {
      ASSERT_NE(nullptr, got) << c.actual;
      EXPECT_STREQ(c.want, got) << c.actual;
    }
  }
}

// names() walks the list with get_first/get_next into a set, so the order of the kernel's list
// does not matter.
class XattrListTest : public TuvoFileTest {
 protected:
  std::set<std::string> names(const tuvo_xattr_list &l) {
    std::set<std::string> s;
    for (const char *n = tuvo_xattr_list_get_first(&l); n; n = tuvo_xattr_list_get_next(&l, n))
      s.insert(n);
    return s;
  }
};

// The fixture's file has no attributes here, so the read succeeds with an empty list whose first
// name is NULL.
TEST_F(XattrListTest, Empty) {
  tuvo_xattr_list l;
  tuvo_xattr_list_init(&l);
  ASSERT_EQ(0, tuvo_xattr_list_read(fd_, &l));
  EXPECT_EQ(0u, tuvo_xattr_list_size(&l));
  EXPECT_EQ(nullptr, tuvo_xattr_list_get_first(&l));
  tuvo_xattr_list_fini(&l);
}

// More than 1024 bytes of names go through the heap buffer; every name
// comes back once, and only ours have a public name.
TEST_F(XattrListTest, LargeListUsesHeap) {
  std::set<std::string> want;
  size_t bytes = 0, ours = 0;
  // Adds names until their packed size passes 2048 bytes, twice the inline buffer. Every name with
  // i divisible by 3 is foreign. Each name counts its length plus the NUL, as in the packed list;
  // for example "user.foreign_0" adds 15 bytes.
  for (int i = 0; bytes <= 2 * TUVO_XATTR_LIST_INLINE; i++) {
    std::string n = (i % 3 ? "user.tuvo.attribute_" : "user.foreign_") + std::to_string(i);
    ASSERT_EQ(0, fsetxattr(fd_, n.c_str(), "v", 1, 0));
    want.insert(n);
    ours += i % 3 ? 1 : 0;
    bytes += n.size() + 1;
  }
  tuvo_xattr_list l;
  tuvo_xattr_list_init(&l);
  ASSERT_EQ(0, tuvo_xattr_list_read(fd_, &l));
  EXPECT_NE(nullptr, l.heap);
  // The list size must equal the packed bytes counted above, which shows no name was lost or
  // added.
  EXPECT_EQ(bytes, tuvo_xattr_list_size(&l));
  std::set<std::string> got = names(l);
  EXPECT_EQ(want, got);
  size_t visible = 0;
  for (const auto &n : got)
    if (tuvo_xattr_get_public_attr_name(n.c_str())) visible++;
  EXPECT_EQ(ours, visible);
  tuvo_xattr_list_fini(&l);
  // fini frees the heap buffer and re-initialises the list, leaving heap NULL.
  EXPECT_EQ(nullptr, l.heap);
}

TEST_F(XattrListTest, SmallListStaysInline) {
  // Two names of 12 packed bytes each (11 characters plus NUL), far below the 1024-byte inline
  // buffer.
  ASSERT_EQ(0, fsetxattr(fd_, "user.tuvo.a", "v", 1, 0));
  ASSERT_EQ(0, fsetxattr(fd_, "user.tuvo.b", "v", 1, 0));
  tuvo_xattr_list l;
  tuvo_xattr_list_init(&l);
  ASSERT_EQ(0, tuvo_xattr_list_read(fd_, &l));
  EXPECT_EQ(nullptr, l.heap);
  EXPECT_EQ((std::set<std::string>{"user.tuvo.a", "user.tuvo.b"}), names(l));
  tuvo_xattr_list_fini(&l);
}

}  // namespace
