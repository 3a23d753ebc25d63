// Small-payload LZ4 compression (see lz4.h).
#include "qov_io/lz4.h"

int LZ4t_compress_fast(const char *src, char *dst, int srcSize, int dstCapacity, int acceleration) {
  // Compression never suspends, so a coroutine cannot move to another thread
  // while it uses this thread's table.
  static thread_local LZ4_stream_t state;
  return LZ4_compress_fast_extState(&state, src, dst, srcSize, dstCapacity, acceleration);
}
