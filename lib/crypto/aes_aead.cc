/*
 * The steps of the AES authenticated modes: CCM's associated data, payload
 * and tag (SP 800-38C) over a context its caller formatted, and GCM's
 * associated data and tag (SP 800-38D) over GHASH. Tags are compared in
 * constant time; every context is wiped by its final step.
 */
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/crypto/aes.h>
#include <norva/crypto/utils.h>
#include <norva/errno.h>
#include <norva/string.h>

#include "aes_internal.h"

namespace
{

/* Absorbs bytes into the CCM CBC-MAC: full blocks at once, the rest pending. */
void ccm_mac_absorb(aes_ccm_state *ctx, const u8 *data, size_t length)
{
	const aes_enc_schedule *key = &ctx->key->enc;
	while (length) {
		size_t n = aes_xor_partial(ctx->mac, &ctx->pending, data, length);
		data += n;
		length -= n;
		if (ctx->pending == AES_BLOCK_SIZE) {
			aes_encrypt(key, ctx->mac, ctx->mac);
			ctx->pending = 0;
		}
	}
}

void ccm_begin_payload(aes_ccm_state *ctx)
{
	BUG_ON(ctx->aad_remaining);
	if (ctx->in_payload)
		return;
	ctx->in_payload = 1;
	if (ctx->pending) {
		/* The associated data is padded with zeros to a block. */
		aes_encrypt(&ctx->key->enc, ctx->mac, ctx->mac);
		ctx->pending = 0;
	}
}

void ccm_payload(aes_ccm_state *ctx, u8 *out, const u8 *in, size_t length, bool encrypt)
{
	ccm_begin_payload(ctx);
	BUG_ON(length > ctx->payload_remaining);
	ctx->payload_remaining -= length;
	const aes_enc_schedule *key = &ctx->key->enc;
	if (ctx->pending) {
		/* Finish the partial block with the key stream saved for it. */
		size_t n = AES_BLOCK_SIZE - ctx->pending;
		if (n > length)
			n = length;
		for (size_t i = 0; i < n; i++) {
			u8 ks = ctx->keystream[ctx->pending + i];
			u8 plain = encrypt ? in[i] : u8(in[i] ^ ks);
			ctx->mac[ctx->pending + i] ^= plain;
			out[i] = encrypt ? u8(in[i] ^ ks) : plain;
		}
		ctx->pending += unsigned(n);
		in += n;
		out += n;
		length -= n;
		if (ctx->pending < AES_BLOCK_SIZE)
			return;
		aes_encrypt(key, ctx->mac, ctx->mac);
		ctx->pending = 0;
	}
	size_t whole = length / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
	if (whole) {
		if (encrypt) {
			aes_cbcmac_blocks(ctx->mac, key, in, whole / AES_BLOCK_SIZE, false, true);
			aes_ctr_crypt(out, in, whole, ctx->counter, key);
		} else {
			aes_ctr_crypt(out, in, whole, ctx->counter, key);
			aes_cbcmac_blocks(ctx->mac, key, out, whole / AES_BLOCK_SIZE, false, true);
		}
		in += whole;
		out += whole;
		length -= whole;
	}
	if (length) {
		aes_encrypt(key, ctx->keystream, ctx->counter);
		aes_counter_inc(ctx->counter);
		for (size_t i = 0; i < length; i++) {
			u8 plain = encrypt ? in[i] : u8(in[i] ^ ctx->keystream[i]);
			ctx->mac[i] ^= plain;
			out[i] = encrypt ? u8(in[i] ^ ctx->keystream[i]) : plain;
		}
		ctx->pending = unsigned(length);
	}
}

void ccm_tag(aes_ccm_state *ctx, u8 *tag)
{
	BUG_ON(ctx->aad_remaining || ctx->payload_remaining);
	if (ctx->pending)
		aes_encrypt(&ctx->key->enc, ctx->mac, ctx->mac);
	crypto_xor_copy(tag, ctx->mac, ctx->s0, ctx->key->tag_length);
}

void gcm_tag(aes_gcm_state *ctx, u8 *tag)
{
	BUG_ON(ctx->aad_len >= (u64(1) << 61) || ctx->payload_len > (u64(1) << 36) - 32);
	/* The last phase is padded to a block; then the two bit lengths. */
	if (ctx->ghash.pending) {
		u8 zeros[16] = {};
		ghash_update(&ctx->ghash, zeros, 16 - ctx->ghash.pending);
	}
	u8 lengths[16];
	put_unaligned_be64(ctx->aad_len * 8, lengths);
	put_unaligned_be64(ctx->payload_len * 8, lengths + 8);
	ghash_update(&ctx->ghash, lengths, sizeof(lengths));
	ghash_final(&ctx->ghash, ctx->scratch);
	crypto_xor_copy(tag, ctx->scratch, ctx->ej0, ctx->key->tag_length);
}

/*
 * Computes the tag, compares its first length bytes with the given one in
 * constant time (-EBADMSG when they differ) and wipes the state.
 */
template <typename State>
int check_tag(State *ctx, const u8 *tag, unsigned length, void (*compute)(State *, u8 *))
{
	u8 computed[AES_BLOCK_SIZE];
	compute(ctx, computed);
	int ret = __crypto_memneq(computed, tag, length) ? -EBADMSG : 0;
	crypto_wipe(computed, sizeof(computed));
	crypto_wipe(ctx, sizeof(*ctx));
	return ret;
}

} // namespace

extern "C" {

void aes_ccm_add_aad(aes_ccm_state *ctx, const u8 *data, size_t length)
{
	BUG_ON(ctx->in_payload);
	BUG_ON(length > ctx->aad_remaining);
	ctx->aad_remaining -= length;
	ccm_mac_absorb(ctx, data, length);
}

void aes_ccm_encrypt_update(aes_ccm_state *ctx, u8 *out, const u8 *in, size_t length)
{
	ccm_payload(ctx, out, in, length, true);
}

void aes_ccm_decrypt_update(aes_ccm_state *ctx, u8 *out, const u8 *in, size_t length)
{
	ccm_payload(ctx, out, in, length, false);
}

void aes_ccm_encrypt_finish(aes_ccm_state *ctx, u8 *tag_out)
{
	ccm_tag(ctx, tag_out);
	crypto_wipe(ctx, sizeof(*ctx));
}

int aes_ccm_decrypt_finish(aes_ccm_state *ctx, const u8 *tag)
{
	return check_tag(ctx, tag, ctx->key->tag_length, ccm_tag);
}

void aes_gcm_add_aad(aes_gcm_state *ctx, const u8 *data, size_t length)
{
	BUG_ON(ctx->payload_len);
	ghash_update(&ctx->ghash, data, length);
	ctx->aad_len += length;
}

void aes_gcm_encrypt_finish(aes_gcm_state *ctx, u8 *tag_out)
{
	gcm_tag(ctx, tag_out);
	crypto_wipe(ctx, sizeof(*ctx));
}

int aes_gcm_decrypt_finish(aes_gcm_state *ctx, const u8 *tag)
{
	return check_tag(ctx, tag, ctx->key->tag_length, gcm_tag);
}
}
