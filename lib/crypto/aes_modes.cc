/*
 * The AES confidentiality modes: ECB, CBC, CBC with ciphertext stealing in
 * the form that always swaps the last two blocks (CS3), and CTR with a
 * 128-bit big-endian counter. Every mode works in place (out == in).
 */
#include <norva/bug.h>
#include <norva/crypto/aes.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>

#include "aes_internal.h"

extern "C" {

void aes_ecb_encrypt_blocks(u8 *out, const u8 *in, size_t length, const aes_enc_schedule *key)
{
	BUG_ON(length % AES_BLOCK_SIZE);
	for (size_t i = 0; i < length; i += AES_BLOCK_SIZE)
		aes_encrypt(key, out + i, in + i);
}

void aes_ecb_decrypt_blocks(u8 *out, const u8 *in, size_t length, const aes_full_schedule *key)
{
	BUG_ON(length % AES_BLOCK_SIZE);
	for (size_t i = 0; i < length; i += AES_BLOCK_SIZE)
		aes_block_decrypt(key, out + i, in + i);
}

void aes_cbc_encrypt_blocks(u8 *out, const u8 *in, size_t length, u8 *iv,
			    const aes_enc_schedule *key)
{
	BUG_ON(length % AES_BLOCK_SIZE);
	const u8 *prev = iv;
	for (size_t i = 0; i < length; i += AES_BLOCK_SIZE) {
		u8 block[AES_BLOCK_SIZE];
		aes_xor_blocks(block, in + i, prev);
		aes_encrypt(key, out + i, block);
		prev = out + i;
	}
	if (length)
		memcpy(iv, prev, AES_BLOCK_SIZE);
}

void aes_cbc_decrypt_blocks(u8 *out, const u8 *in, size_t length, u8 *iv,
			    const aes_full_schedule *key)
{
	BUG_ON(length % AES_BLOCK_SIZE);
	if (!length)
		return;
	/* From the last block to the first: each needs the ciphertext before it. */
	u8 last[AES_BLOCK_SIZE];
	memcpy(last, in + length - AES_BLOCK_SIZE, AES_BLOCK_SIZE);
	for (size_t i = length; i > 0; i -= AES_BLOCK_SIZE) {
		size_t at = i - AES_BLOCK_SIZE;
		u8 block[AES_BLOCK_SIZE];
		aes_block_decrypt(key, block, in + at);
		aes_xor_blocks(out + at, block, at ? in + at - AES_BLOCK_SIZE : iv);
	}
	memcpy(iv, last, AES_BLOCK_SIZE);
}

void aes_cbc_cts_encrypt(u8 *out, const u8 *in, size_t length, u8 *iv, const aes_full_schedule *key)
{
	BUG_ON(length < AES_BLOCK_SIZE);
	if (length == AES_BLOCK_SIZE) {
		aes_cbc_encrypt_blocks(out, in, length, iv, &key->enc);
		return;
	}
	size_t n = (length - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
	size_t r = length - n;
	u8 tail[AES_BLOCK_SIZE];
	memcpy(tail, in + n, r);
	aes_cbc_encrypt_blocks(out, in, n, iv, &key->enc);
	/* iv is now Y, the last block produced; the last two blocks change places. */
	u8 block[AES_BLOCK_SIZE];
	memcpy(block, iv, AES_BLOCK_SIZE);
	crypto_xor_inplace(block, tail, unsigned(r));
	memcpy(out + n, iv, r);
	aes_encrypt(&key->enc, out + n - AES_BLOCK_SIZE, block);
	memcpy(iv, out + n - AES_BLOCK_SIZE, AES_BLOCK_SIZE);
	crypto_wipe(block, sizeof(block));
	crypto_wipe(tail, sizeof(tail));
}

void aes_cbc_cts_decrypt(u8 *out, const u8 *in, size_t length, u8 *iv, const aes_full_schedule *key)
{
	BUG_ON(length < AES_BLOCK_SIZE);
	if (length == AES_BLOCK_SIZE) {
		aes_cbc_decrypt_blocks(out, in, length, iv, key);
		return;
	}
	size_t n = (length - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
	size_t r = length - n;
	u8 stolen[AES_BLOCK_SIZE], x[AES_BLOCK_SIZE], tail[AES_BLOCK_SIZE];
	memcpy(stolen, in + n - AES_BLOCK_SIZE, AES_BLOCK_SIZE);
	memcpy(tail, in + n, r);
	aes_cbc_decrypt_blocks(out, in, n - AES_BLOCK_SIZE, iv, key);
	aes_block_decrypt(key, x, stolen);
	/* The full block the encryption chained with: the tail, then X's rest. */
	u8 rebuilt[AES_BLOCK_SIZE];
	memcpy(rebuilt, tail, r);
	memcpy(rebuilt + r, x + r, AES_BLOCK_SIZE - r);
	crypto_xor_copy(out + n, x, tail, unsigned(r));
	aes_block_decrypt(key, out + n - AES_BLOCK_SIZE, rebuilt);
	crypto_xor_inplace(out + n - AES_BLOCK_SIZE, iv, AES_BLOCK_SIZE);
	memcpy(iv, stolen, AES_BLOCK_SIZE);
	crypto_wipe(x, sizeof(x));
	crypto_wipe(rebuilt, sizeof(rebuilt));
}

void aes_ctr_crypt(u8 *out, const u8 *in, size_t length, u8 *counter, const aes_enc_schedule *key)
{
	u8 keystream[AES_BLOCK_SIZE];
	while (length) {
		unsigned n = length < AES_BLOCK_SIZE ? unsigned(length) : AES_BLOCK_SIZE;
		aes_encrypt(key, keystream, counter);
		aes_counter_inc(counter);
		crypto_xor_copy(out, in, keystream, n);
		out += n;
		in += n;
		length -= n;
	}
	crypto_wipe(keystream, sizeof(keystream));
}
}
