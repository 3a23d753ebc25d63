#include "common/tuvo_mds_proto.h"

#include <gtest/gtest.h>

namespace {

TEST(MdsProto, RequestLabelsFollowTheTypes) {
  const uint32_t types[MDS_REQ_COUNT] = {
      MDS_NOOP_REQ,        MDS_LOOKUP_REQ,       MDS_READDIR_REQ,      MDS_READ_LINK_REQ,
      MDS_GET_ATTR_REQ,    MDS_SET_ATTR_REQ,     MDS_CREATE_REQ,       MDS_MKDIR_REQ,
      MDS_LINK_REQ,        MDS_SYMLINK_REQ,      MDS_RENAME_REQ,       MDS_REMOVE_REQ,
      MDS_GET_FS_INFO_REQ, MDS_GET_VDISK_MAP_REQ, MDS_REPORT_VDISK_REQ, MDS_LIST_XATTRS_REQ,
      MDS_GET_XATTR_REQ,   MDS_SET_XATTR_REQ,    MDS_RM_XATTR_REQ,     MDS_TEST_REQ,
      MDS_SYNC_REQ};
  for (int i = 0; i < MDS_REQ_COUNT; i++) EXPECT_EQ(mds_req_label_index(types[i]), i) << types[i];
  EXPECT_STREQ(mds_req_name[mds_req_label_index(MDS_GET_FS_INFO_REQ)], "get_fs_info");
  for (uint32_t t : {4200u, 4203u, 4214u, 4228u, 4247u, 4248u, 0u})
    EXPECT_EQ(mds_req_label_index(t), -1) << t;
}

TEST(MdsProto, StatusTexts) {
  EXPECT_STREQ(mds_status_text(0), "Unknown error code");
  EXPECT_STREQ(mds_status_text(MDS_ERR_NOENT), "Not found");
  EXPECT_STREQ(mds_status_text(MDS_ERR_ROFS), "File system is read-only");
  EXPECT_STREQ(mds_status_text(18), "Unknown error code");
}

}  // namespace
