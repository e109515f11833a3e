/* The ChaCha permutation and block function (RFC 8439). */
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/crypto/chacha.h>
#include <norva/crypto/utils.h>

namespace
{

// Turns a 16-word state into 64 bytes of keystream per call. Init lays down the constants and key
// and zeroes words 12 to 15, so a caller sets its counter and nonce after it. Each block permutes
// a copy, adds the original words back and steps word 12, so successive calls give successive
// blocks.
inline u32 rol32(u32 v, unsigned n)
{
	return v << n | v >> (32 - n);
}

#define QR(a, b, c, d)                \
	do {                          \
		a += b;               \
		d = rol32(d ^ a, 16); \
		c += d;               \
		b = rol32(b ^ c, 12); \
		a += b;               \
		d = rol32(d ^ a, 8);  \
		c += d;               \
		b = rol32(b ^ c, 7);  \
	} while (0)

/* The double rounds, their count fixed when compiled so that the loop unrolls. */
template <unsigned Rounds>
void permute(u32 *x)
{
#pragma clang loop unroll(full)
	// Each pass is a column round and a diagonal round, hence the step of 2: 20 rounds take 10
	// passes.
	for (unsigned i = 0; i < Rounds; i += 2) {
		QR(x[0], x[4], x[8], x[12]);
		QR(x[1], x[5], x[9], x[13]);
		QR(x[2], x[6], x[10], x[14]);
		QR(x[3], x[7], x[11], x[15]);
		QR(x[0], x[5], x[10], x[15]);
		QR(x[1], x[6], x[11], x[12]);
		QR(x[2], x[7], x[8], x[13]);
		QR(x[3], x[4], x[9], x[14]);
	}
}

} // namespace

extern "C" {

void chacha_permute_rounds(u32 *x, unsigned rounds)
{
	// Without this check, another count would silently run as 12 rounds.
	BUG_ON(rounds != 12 && rounds != 20);
	if (rounds == 20)
		permute<20>(x);
	else
		permute<12>(x);
}

void chacha_generate_block(chacha_block_state *state, u8 *out, unsigned rounds)
{
	u32 x[16];
	for (int i = 0; i < 16; i++)
		x[i] = state->x[i];
	chacha_permute_rounds(x, rounds);
	for (int i = 0; i < 16; i++)
		put_unaligned_le32(x[i] + state->x[i], out + 4 * i);
	// The counter wraps from 0xffffffff to 0 without a carry into word 13, which may hold nonce.
	state->x[12]++;
	crypto_wipe(x, sizeof(x));
}

void chacha_state_init(chacha_block_state *state, const u8 *key)
{
	/* "expand 32-byte k" */
	state->x[0] = 0x61707865;
	state->x[1] = 0x3320646e;
	state->x[2] = 0x79622d32;
	state->x[3] = 0x6b206574;
	for (int i = 0; i < 8; i++)
		state->x[4 + i] = get_unaligned_le32(key + 4 * i);
	for (int i = 12; i < 16; i++)
		state->x[i] = 0;
}
}
