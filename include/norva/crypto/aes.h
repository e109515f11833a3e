/*
 * The AES block cipher (FIPS 197) and the block-cipher modes of the crypto
 * library: ECB, CBC, CBC with ciphertext stealing (CS3), CTR, CBC-MAC,
 * CMAC (SP 800-38B), and the steps of CCM (SP 800-38C) and of GCM (SP
 * 800-38D). Plain functions over the caller's records: no allocation, no
 * locking. A precondition a caller breaks (a length that is not whole
 * blocks, a phase out of order) stops the kernel.
 */
#pragma once

#include <norva/crypto/ghash.h>
#include <norva/types.h>

#define AES_BLOCK_SIZE    16
#define AES_MIN_KEY_SIZE  16
#define AES_MAX_KEY_SIZE  32
#define AES_MAX_ROUND_KEY 60

/* An encryption-only prepared key: the FIPS 197 schedule in native words. */
struct aes_enc_schedule {
	u32 key_length; /* bytes: 16, 24 or 32 */
	u32 rounds;     /* 10, 12 or 14 */
	u32 reserved[2];
	u32 round_keys[AES_MAX_ROUND_KEY];
};
static_assert(sizeof(aes_enc_schedule) == 256);

/* A full prepared key: the equivalent inverse cipher's round keys follow. */
struct aes_full_schedule {
	aes_enc_schedule enc;
	u32 dec_round_keys[AES_MAX_ROUND_KEY];
};
static_assert(sizeof(aes_full_schedule) == 496);

/* A CMAC key: the schedule and the subkeys K1 and K2. */
struct aes_cmac_prepared_key {
	aes_enc_schedule enc;
	u8 k1[AES_BLOCK_SIZE];
	u8 k2[AES_BLOCK_SIZE];
};
static_assert(sizeof(aes_cmac_prepared_key) == 288);

/* The running state of a CMAC or a CBC-MAC. */
struct aes_mac_state {
	const void *key; /* aes_cmac_prepared_key (CMAC) or aes_enc_schedule (CBC-MAC) */
	u32 pending;     /* bytes of the current block absorbed, 0-16 */
	u8 state[AES_BLOCK_SIZE];
};
static_assert(sizeof(aes_mac_state) == 24);

struct aes_ccm_prepared_key {
	aes_enc_schedule enc;
	u32 tag_length;
};

/*
 * A CCM computation. The caller sets it up: the formatted first block
 * already absorbed into mac, counter at counter 1, s0 = AES(counter 0),
 * and both expected lengths.
 */
struct aes_ccm_state {
	const aes_ccm_prepared_key *key;
	u32 reserved;
	u8 mac[AES_BLOCK_SIZE];
	u8 counter[AES_BLOCK_SIZE];
	u8 keystream[AES_BLOCK_SIZE];
	u8 s0[AES_BLOCK_SIZE];
	alignas(8) u64 aad_remaining;
	alignas(8) u64 payload_remaining;
	u32 pending;
	u8 in_payload;
};
static_assert(sizeof(aes_ccm_state) == 96);

struct aes_gcm_prepared_key {
	aes_enc_schedule enc;
	ghash_prepared_key ghash_key;
	u32 tag_length;
};

/*
 * A GCM computation. The caller sets it up (the GHASH context over the
 * key's GHASH key, the encryption of J0) and runs the payload itself:
 * counter mode into the payload, GHASH over the ciphertext, payload_len.
 */
struct aes_gcm_state {
	const aes_gcm_prepared_key *key;
	u32 reserved;
	ghash_hash_ctx ghash;
	u32 reserved2;
	u8 scratch[AES_BLOCK_SIZE];
	u8 counter[AES_BLOCK_SIZE];
	u8 ej0[AES_BLOCK_SIZE];
	alignas(8) u64 aad_len;
	alignas(8) u64 payload_len;
};
static_assert(sizeof(aes_gcm_state) == 104);

extern "C" {
[[nodiscard]] int aes_keylen_check(unsigned length);
[[nodiscard]] int aes_prepareenckey(aes_enc_schedule *key, const u8 *raw, unsigned length);
[[nodiscard]] int aes_preparekey_full(aes_full_schedule *key, const u8 *raw, unsigned length);
void aes_encrypt(const aes_enc_schedule *key, u8 *out, const u8 *in);
void aes_block_decrypt(const aes_full_schedule *key, u8 *out, const u8 *in);

void aes_ecb_encrypt_blocks(u8 *out, const u8 *in, size_t length, const aes_enc_schedule *key);
void aes_ecb_decrypt_blocks(u8 *out, const u8 *in, size_t length, const aes_full_schedule *key);
void aes_cbc_encrypt_blocks(u8 *out, const u8 *in, size_t length, u8 *iv,
			    const aes_enc_schedule *key);
void aes_cbc_decrypt_blocks(u8 *out, const u8 *in, size_t length, u8 *iv,
			    const aes_full_schedule *key);
void aes_cbc_cts_encrypt(u8 *out, const u8 *in, size_t length, u8 *iv,
			 const aes_full_schedule *key);
void aes_cbc_cts_decrypt(u8 *out, const u8 *in, size_t length, u8 *iv,
			 const aes_full_schedule *key);
void aes_ctr_crypt(u8 *out, const u8 *in, size_t length, u8 *counter, const aes_enc_schedule *key);

void aes_cbcmac_blocks(u8 *state, const aes_enc_schedule *key, const u8 *data, size_t block_count,
		       bool encrypt_first, bool encrypt_last);
void aes_cbcmac_init(aes_mac_state *ctx, const aes_enc_schedule *key);
void aes_cbcmac_add(aes_mac_state *ctx, const u8 *data, size_t length);
void aes_cbcmac_finish(aes_mac_state *ctx, u8 *out);
[[nodiscard]] int aes_cmac_preparekey(aes_cmac_prepared_key *key, const u8 *raw, unsigned length);
void aes_cmac_init(aes_mac_state *ctx, const aes_cmac_prepared_key *key);
void aes_cmac_update(aes_mac_state *ctx, const u8 *data, size_t length);
void aes_cmac_final(aes_mac_state *ctx, u8 *out);

void aes_ccm_add_aad(aes_ccm_state *ctx, const u8 *data, size_t length);
void aes_ccm_encrypt_update(aes_ccm_state *ctx, u8 *out, const u8 *in, size_t length);
void aes_ccm_decrypt_update(aes_ccm_state *ctx, u8 *out, const u8 *in, size_t length);
void aes_ccm_encrypt_finish(aes_ccm_state *ctx, u8 *tag_out);
[[nodiscard]] int aes_ccm_decrypt_finish(aes_ccm_state *ctx, const u8 *tag);

void aes_gcm_add_aad(aes_gcm_state *ctx, const u8 *data, size_t length);
void aes_gcm_encrypt_finish(aes_gcm_state *ctx, u8 *tag_out);
[[nodiscard]] int aes_gcm_decrypt_finish(aes_gcm_state *ctx, const u8 *tag);
}

/* The encryption half of a full key. */
static inline const aes_enc_schedule *aes_full_enc(const aes_full_schedule *key)
{
	return &key->enc;
}
