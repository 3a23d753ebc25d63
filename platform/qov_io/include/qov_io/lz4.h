// LZ4 block compression in the standard LZ4 block format.
//
// The block calls come from liblz4 itself and are used by their own names:
//   LZ4_compress_fast(src, dst, srcSize, dstCapacity, acceleration)
//   LZ4_compress_default(src, dst, srcSize, dstCapacity)
//   LZ4_compressBound(inputSize)
//   LZ4_decompress_safe(src, dst, compressedSize, dstCapacity)
// Compression returns the block size, or 0 when dst is too small.
// LZ4_decompress_safe returns the decompressed size or a negative number for
// a block that is corrupt, truncated or larger than dstCapacity; it never
// reads or writes outside the given buffers, so it is the only decompressor
// to use on bytes read from disk or network.
#pragma once

#include <lz4.h>

// LZ4_compress_fast() for small payloads (the callers use it below 16 KiB),
// same arguments, result and block format. LZ4_compress_fast() keeps its
// ~16 KiB match table on the stack, too much for a coroutine stack; this one
// uses a per-thread table instead. Does not suspend; any thread.
int LZ4t_compress_fast(const char *src, char *dst, int srcSize, int dstCapacity, int acceleration);
