// A fuzz target: one decoder of the tree fed with arbitrary bytes through
// the entry its server, client or reader uses.
//
// Each target is one source file that defines
//   LLVMFuzzerTestOneInput   the bytes through the decoder, and the checks
//                            that say what a sound answer is; a broken one
//                            ends the process (fuzz_fail), as a crash does
//   fuzz_seeds               valid inputs, built by the code the tests and
//                            the peers build them with
// and, when it needs the process set up first, LLVMFuzzerInitialize (else
// the one of fuzz_env.cc quiets the log); a target that starts a server
// may define fuzz_teardown, which the replay main calls after the last
// input, so that the leak check at the end sees what the inputs lost and
// not the server's work in flight.
//
// The same source builds two programs (fuzz/CMakeLists.txt): with clang and
// libFuzzer (scripts/fuzz.sh), and with the tree's own compiler and the
// replay main (fuzz_replay_main.cc), which runs a checked-in corpus through
// the target in the test suite and writes the seeds.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

struct fuzz_seed {
  std::string name;   // file name in the corpus directory
  std::string bytes;
};
// The target's seeds (see above).
void fuzz_seeds(std::vector<fuzz_seed> *out);
// Optional (see above).
__attribute__((weak)) void fuzz_teardown();

// A property of the target does not hold: prints the reason and aborts, so
// that libFuzzer keeps the input as a crash and the replay test fails.
[[noreturn]] void fuzz_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(cond, ...)      \
  do {                             \
    if (!(cond)) fuzz_fail(__VA_ARGS__); \
  } while (0)

// Reads an input front to back. Past the end every number reads as 0 and
// every byte run as empty, so a short input is just a smaller case.
class fuzz_reader {
 public:
  fuzz_reader(const uint8_t *data, size_t size) : p_(data), left_(size) {}

  template <typename T>
  T num() {
    T v{};
    size_t n = left_ < sizeof v ? left_ : sizeof v;
    if (n) memcpy(&v, p_, n);
    p_ += n;
    left_ -= n;
    return v;
  }
  uint8_t u8() { return num<uint8_t>(); }
  uint16_t u16() { return num<uint16_t>(); }
  uint32_t u32() { return num<uint32_t>(); }
  uint64_t u64() { return num<uint64_t>(); }
  // Up to n bytes.
  std::string bytes(size_t n) {
    if (n > left_) n = left_;
    std::string s(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  // A run of bytes with a 16-bit length in front.
  std::string chunk() { return bytes(u16()); }
  std::string rest() { return bytes(left_); }
  size_t left() const { return left_; }

 private:
  const uint8_t *p_;
  size_t left_;
};

// The value of type T at byte `off` of a message; its bytes beyond the
// message's end read as zero.
template <typename T>
T fuzz_field(const std::string &m, size_t off) {
  T v{};
  if (off < m.size()) memcpy(&v, m.data() + off, sizeof v < m.size() - off ? sizeof v : m.size() - off);
  return v;
}

// The NUL-terminated text at byte `off` of a message, or "" when it does not
// end inside.
inline std::string fuzz_text_at(const std::string &m, size_t off) {
  if (off >= m.size()) return "";
  size_t nul = m.find('\0', off);
  return nul == std::string::npos ? "" : m.substr(off, nul - off);
}

// An input that is a message: its bytes, at least the 24-byte transport
// header (zero-filled), as an RPC engine delivers every message.
std::string fuzz_input_msg(const uint8_t *data, size_t size);

// An input that is a request and the reply to it: u16 length and the
// request message, then the reply after its transport header.
struct fuzz_exchange {
  std::string request, reply;
};
fuzz_exchange fuzz_input_exchange(const uint8_t *data, size_t size);
// The input of a seed of that form.
std::string fuzz_exchange_seed(const std::string &request, const std::string &reply_body);

// Appends a value's bytes, for building seeds in the reader's layout.
template <typename T>
void fuzz_put(std::string *s, T v) {
  s->append(reinterpret_cast<const char *>(&v), sizeof v);
}
inline void fuzz_put_chunk(std::string *s, const std::string &b) {
  fuzz_put<uint16_t>(s, uint16_t(b.size()));
  s->append(b, 0, uint16_t(b.size()));
}
