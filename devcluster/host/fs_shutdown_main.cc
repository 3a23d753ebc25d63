// tuvo-fs-shutdown PATH: a power loss of the file system holding PATH.
//
// The file system is shut down without flushing its log
// (FS_IOC_SHUTDOWN with FS_GOING_DOWN_NOLOGFLUSH, ext4 and XFS): every later
// access fails, nothing more reaches the disk, and what the disk holds is
// what a power loss at this moment would leave. Unmount it and mount the
// image again to see what survived: synced data, and no unsynced data.
// Exit status 0; 3 when the file system cannot be shut down this way; 1 on
// another failure.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// From the kernel's uapi (include/uapi/linux/fs.h); older headers lack them.
#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif
#ifndef FS_GOING_DOWN_NOLOGFLUSH
#define FS_GOING_DOWN_NOLOGFLUSH 0x2
#endif

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: tuvo-fs-shutdown PATH\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "tuvo-fs-shutdown: cannot open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  uint32_t how = FS_GOING_DOWN_NOLOGFLUSH;
  if (ioctl(fd, FS_IOC_SHUTDOWN, &how) < 0) {
    int err = errno;
    fprintf(stderr, "tuvo-fs-shutdown: cannot shut down the file system of %s: %s\n", argv[1], strerror(err));
    close(fd);
    return err == ENOTTY || err == EOPNOTSUPP ? 3 : 1;
  }
  close(fd);
  return 0;
}
