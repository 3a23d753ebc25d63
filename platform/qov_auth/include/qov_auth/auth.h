// Authentication domains of RPC engines.
//
// Every RPC connection starts with a mutual challenge-response keyed by the
// cluster's secret: 32 random bytes kept, as 64 hexadecimal digits, in a
// key file that only its owner (root) may read. The domain's name (a fixed
// word for the metadata/data family, the cluster name for the lock server)
// and the engine's cluster id are labels mixed into every proof, so peers
// of different families never accept each other even under one secret.
//
// Proof (32 bytes) = keyed BLAKE2b-256(secret,
//     "tuvo-rpc-auth-v1" | role (1 byte: 'C' client, 'S' server)
//     | name length (1 byte) | name | cluster id (16 bytes)
//     | client nonce (32 bytes) | server nonce (32 bytes))
// The client proves first, over both nonces; the server answers with its
// own proof only after the client's checked out.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define QOV_AUTH_KEY_BYTES 32
#define QOV_AUTH_NONCE_BYTES 32
#define QOV_AUTH_PROOF_BYTES 32
#define QOV_AUTH_NAME_MAX 255
#define QOV_AUTH_DEFAULT_KEY_FILE "/etc/tarsel/tuvo/cluster.key"
// Environment variable that names another key file.
#define QOV_AUTH_KEY_FILE_ENV "TUVO_CLUSTER_KEY_FILE"

struct qov_auth_domain;

// The key file the next qov_auth_init_domain reads: the path set here, else
// $TUVO_CLUSTER_KEY_FILE, else the default. NULL restores that order.
void qov_auth_set_key_file(const char *path);
const char *qov_auth_key_file(void);

int qov_auth_create_domain(struct qov_auth_domain **out);
// Names the domain and loads the secret. 0, or (with a level 0 log line
// that says what is wrong) -ENOENT when the key file is missing, -EPERM
// when group or others may read it or it is not owned by the caller,
// -EINVAL when it does not hold exactly 64 hexadecimal digits, -ENAMETOOLONG
// for a name over 255 bytes, another -errno when it cannot be read.
int qov_auth_init_domain(struct qov_auth_domain *d, const char *name);
void qov_auth_destroy_domain(struct qov_auth_domain *d);
const char *qov_auth_domain_name(const struct qov_auth_domain *d);

void qov_auth_new_nonce(uint8_t nonce[QOV_AUTH_NONCE_BYTES]);
void qov_auth_proof(const struct qov_auth_domain *d, char role, const uint8_t cluster_id[16],
                    const uint8_t client_nonce[QOV_AUTH_NONCE_BYTES],
                    const uint8_t server_nonce[QOV_AUTH_NONCE_BYTES], uint8_t proof[QOV_AUTH_PROOF_BYTES]);
// Constant-time check of a peer's proof.
bool qov_auth_check(const struct qov_auth_domain *d, char role, const uint8_t cluster_id[16],
                    const uint8_t client_nonce[QOV_AUTH_NONCE_BYTES],
                    const uint8_t server_nonce[QOV_AUTH_NONCE_BYTES], const uint8_t proof[QOV_AUTH_PROOF_BYTES]);

// Writes a new random secret to `path` (mode 0600, through a temporary
// file and rename). For cluster set-up and tests. 0 or -errno.
int qov_auth_write_key_file(const char *path);
