// The cluster key file of the RPC handshake (qov_auth/auth.h): the bytes
// as the key file a domain loads, then the proofs of the handshake made
// and checked with the key it loaded.
//
// Checks: a key loads (0) or is refused with -EINVAL; a loaded key is 64
// hexadecimal digits, nothing but line ends and blanks after them (in the
// 128 bytes the reader reads); the
// domain's proof of one role checks with it and not as the other role.
//
// Links: qov_auth
#include <errno.h>
#include <sys/stat.h>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "qov_auth/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string key(reinterpret_cast<const char *>(data), size);
  std::string path = fuzz_scratch_dir() + "/fuzz.key";
  if (fuzz_write_file(path, key) < 0 || chmod(path.c_str(), 0600) != 0) fuzz_fail("cannot write the key file");
  qov_auth_set_key_file(path.c_str());
  qov_auth_domain *d = nullptr;
  if (qov_auth_create_domain(&d) < 0) fuzz_fail("no domain");
  int rc = qov_auth_init_domain(d, "fuzz-domain");
  FUZZ_CHECK(rc == 0 || rc == -EINVAL, "key load returned %d", rc);
  if (rc == 0) {
    // The reader judges the first 128 bytes of the file.
    std::string head = key.substr(0, 128);
    size_t digits = std::min(head.find_first_not_of("0123456789abcdefABCDEF"), head.size());
    FUZZ_CHECK(digits == 2 * QOV_AUTH_KEY_BYTES && head.find_first_not_of("\r\n ", digits) == std::string::npos,
               "a key file that is not 64 hexadecimal digits loaded");
    uint8_t id[16] = {1}, cn[QOV_AUTH_NONCE_BYTES] = {2}, sn[QOV_AUTH_NONCE_BYTES] = {3}, proof[QOV_AUTH_PROOF_BYTES];
    qov_auth_proof(d, 'C', id, cn, sn, proof);
    FUZZ_CHECK(qov_auth_check(d, 'C', id, cn, sn, proof), "a proof does not check with its own key");
    FUZZ_CHECK(!qov_auth_check(d, 'S', id, cn, sn, proof), "a client's proof checks as the server's");
  }
  qov_auth_destroy_domain(d);
  return 0;
}

// Key files as qov_auth_write_key_file writes them, and as an operator
// might: without the line end, upper case, with blanks after it.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  std::string path = fuzz_scratch_dir() + "/seed.key";
  std::string written;
  if (qov_auth_write_key_file(path.c_str()) == 0) {
    FILE *f = fopen(path.c_str(), "rb");
    char buf[256];
    size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
    if (f) fclose(f);
    written.assign(buf, n);
  }
  out->push_back({"written", written});
  out->push_back({"bare", std::string(64, 'a')});
  out->push_back({"upper", std::string(64, 'F') + "\r\n"});
  out->push_back({"blanks", std::string(64, '0') + "   \n"});
}
