/*
 * The AES message authentication codes: CBC-MAC (the running absorb of
 * "cbcmac(aes)" and of CCM) and CMAC (SP 800-38B) with its subkeys. One
 * state record serves both; CMAC holds a full block back until more data
 * follows, because its last block is treated differently.
 */
#include <norva/bug.h>
#include <norva/crypto/aes.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>

#include "aes_internal.h"

namespace
{

/* x * v in GF(2^128) of SP 800-38B: a left shift, 0x87 folded in on carry. */
void cmac_double(u8 *out, const u8 *in)
{
	u8 carry = in[0] >> 7;
	for (unsigned i = 0; i < AES_BLOCK_SIZE - 1; i++)
		out[i] = u8(in[i] << 1 | in[i + 1] >> 7);
	out[AES_BLOCK_SIZE - 1] = u8(in[AES_BLOCK_SIZE - 1] << 1) ^ u8(0x87 & -carry);
}

const aes_enc_schedule *mac_schedule(const aes_mac_state *ctx, bool cmac)
{
	return cmac ? &static_cast<const aes_cmac_prepared_key *>(ctx->key)->enc
		    : static_cast<const aes_enc_schedule *>(ctx->key);
}

/* Points the state at its key, with a zero block and nothing pending. */
void mac_start(aes_mac_state *ctx, const void *key)
{
	ctx->key = key;
	ctx->pending = 0;
	memset(ctx->state, 0, sizeof(ctx->state));
}

/*
 * Absorbs data into the state. With hold_last (CMAC) a block that ends the
 * data stays unencrypted with 16 bytes pending.
 */
void mac_absorb(aes_mac_state *ctx, const u8 *data, size_t length, bool hold_last)
{
	const aes_enc_schedule *key = mac_schedule(ctx, hold_last);
	if (!length)
		return;
	if (ctx->pending == AES_BLOCK_SIZE) {
		/* A held block: more data follows, so it is not the last. */
		aes_encrypt(key, ctx->state, ctx->state);
		ctx->pending = 0;
	}
	if (ctx->pending) {
		size_t n = aes_xor_partial(ctx->state, &ctx->pending, data, length);
		data += n;
		length -= n;
		if (ctx->pending < AES_BLOCK_SIZE || (hold_last && !length))
			return;
		aes_encrypt(key, ctx->state, ctx->state);
		ctx->pending = 0;
	}
	size_t blocks = length / AES_BLOCK_SIZE;
	size_t rest = length % AES_BLOCK_SIZE;
	if (hold_last && blocks && !rest) {
		/* The last whole block is XORed in but left for the final step. */
		aes_cbcmac_blocks(ctx->state, key, data, blocks, false, false);
		ctx->pending = AES_BLOCK_SIZE;
		return;
	}
	if (blocks)
		aes_cbcmac_blocks(ctx->state, key, data, blocks, false, true);
	crypto_xor_inplace(ctx->state, data + blocks * AES_BLOCK_SIZE, unsigned(rest));
	ctx->pending = unsigned(rest);
}

} // namespace

extern "C" {

void aes_cbcmac_blocks(u8 *state, const aes_enc_schedule *key, const u8 *data, size_t block_count,
		       bool encrypt_first, bool encrypt_last)
{
	BUG_ON(!block_count);
	if (encrypt_first)
		aes_encrypt(key, state, state);
	for (size_t i = 0; i + 1 < block_count; i++, data += AES_BLOCK_SIZE) {
		aes_xor_block(state, data);
		aes_encrypt(key, state, state);
	}
	aes_xor_block(state, data);
	if (encrypt_last)
		aes_encrypt(key, state, state);
}

void aes_cbcmac_init(aes_mac_state *ctx, const aes_enc_schedule *key)
{
	mac_start(ctx, key);
}

void aes_cbcmac_add(aes_mac_state *ctx, const u8 *data, size_t length)
{
	mac_absorb(ctx, data, length, false);
}

void aes_cbcmac_finish(aes_mac_state *ctx, u8 *out)
{
	if (ctx->pending)
		aes_encrypt(mac_schedule(ctx, false), out, ctx->state);
	else
		memcpy(out, ctx->state, AES_BLOCK_SIZE);
	crypto_wipe(ctx, sizeof(*ctx));
}

int aes_cmac_preparekey(aes_cmac_prepared_key *key, const u8 *raw, unsigned length)
{
	aes_enc_schedule enc;
	if (int err = aes_prepareenckey(&enc, raw, length))
		return err;
	u8 l[AES_BLOCK_SIZE] = {};
	key->enc = enc;
	aes_encrypt(&key->enc, l, l);
	cmac_double(key->k1, l);
	cmac_double(key->k2, key->k1);
	crypto_wipe(l, sizeof(l));
	crypto_wipe(&enc, sizeof(enc));
	return 0;
}

void aes_cmac_init(aes_mac_state *ctx, const aes_cmac_prepared_key *key)
{
	mac_start(ctx, key);
}

void aes_cmac_update(aes_mac_state *ctx, const u8 *data, size_t length)
{
	mac_absorb(ctx, data, length, true);
}

void aes_cmac_final(aes_mac_state *ctx, u8 *out)
{
	const aes_cmac_prepared_key *key = static_cast<const aes_cmac_prepared_key *>(ctx->key);
	if (ctx->pending == AES_BLOCK_SIZE) {
		aes_xor_block(ctx->state, key->k1);
	} else {
		ctx->state[ctx->pending] ^= 0x80;
		aes_xor_block(ctx->state, key->k2);
	}
	aes_encrypt(&key->enc, out, ctx->state);
	crypto_wipe(ctx, sizeof(*ctx));
}
}
