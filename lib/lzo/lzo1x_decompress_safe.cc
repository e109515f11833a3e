/*
 * The safe LZO1X decompressor, for plain and LZO-RLE streams. Every read
 * and write is checked: reading past the input gives -4, writing past the
 * output -5, a match reaching before the output's start -6. Instructions
 * with a 15-byte margin on both sides take a fast path that copies 8 and 16
 * bytes at a time and checks once.
 */
#include <norva/byteorder.h>
#include <norva/lzo.h>

#include "lzodefs.h"

using namespace norva::lzo;

namespace
{
/* Most zero bytes a length extension may have before the length could overflow. */
constexpr size_t MAX_255_COUNT = size_t(~size_t(0)) / 255 - 2;
constexpr size_t FAST_MARGIN = 15;

inline void copy8(u8 *d, const u8 *s)
{
	__builtin_memcpy(d, s, 8);
}

inline void copy16(u8 *d, const u8 *s)
{
	__builtin_memcpy(d, s, 16);
}

/*
 * A length beyond the instruction's field: zero bytes of 255 each, then a
 * non-zero byte; *t becomes base + 255 * zeros + that byte. 0, or -4 when
 * the input ends first, -1 when the length would overflow.
 */
int length_extension(const u8 *&ip, const u8 *ip_end, size_t base, size_t *t)
{
	const u8 *start = ip;
	while (ip < ip_end && *ip == 0)
		ip++;
	if (ip == ip_end)
		return LZO_E_INPUT_OVERRUN;
	size_t zeros = size_t(ip - start);
	if (zeros > MAX_255_COUNT)
		return LZO_E_ERROR;
	*t = zeros * 255 + base + *ip++;
	return LZO_E_OK;
}

/*
 * The length and the 16-bit distance word of an M3 or M4 match: `field` is
 * the instruction's length field (0: an extension follows, from `base`).
 */
int long_match(const u8 *&ip, const u8 *ip_end, size_t field, size_t base, size_t *len, u32 *v)
{
	if (field == 0) {
		int err = length_extension(ip, ip_end, base, &field);
		if (err)
			return err;
	}
	*len = field + 2;
	if (ip_end - ip < 2)
		return LZO_E_INPUT_OVERRUN;
	*v = get_unaligned_le16(ip);
	ip += 2;
	return LZO_E_OK;
}
} // namespace

extern "C" int lzo1x_decompress_safe(const u8 *in, size_t in_len, u8 *out, size_t *out_len)
{
	const u8 *ip = in;
	const u8 *const ip_end = in + in_len;
	u8 *op = out;
	u8 *const op_end = out + *out_len;
	size_t t, next;
	size_t state = 0;
	const u8 *m_pos;
	int version = 0;
	int err;

#define INPUT_HAS(n)  (size_t(ip_end - ip) >= size_t(n))
#define OUTPUT_HAS(n) (size_t(op_end - op) >= size_t(n))
#define INPUT_NEEDS(n)                             \
	do {                                       \
		if (!INPUT_HAS(n)) {               \
			err = LZO_E_INPUT_OVERRUN; \
			goto fail;                 \
		}                                  \
	} while (0)
#define OUTPUT_NEEDS(n)                             \
	do {                                        \
		if (!OUTPUT_HAS(n)) {               \
			err = LZO_E_OUTPUT_OVERRUN; \
			goto fail;                  \
		}                                   \
	} while (0)

	if (in_len < 3) {
		err = LZO_E_INPUT_OVERRUN;
		goto fail;
	}
	if (in_len >= 5 && *ip == LZO_VERSION_MARKER) {
		version = ip[1];
		ip += 2;
	}

	/* A first byte above 17 is a literal run of byte - 17 bytes. */
	if (*ip > 17) {
		t = *ip++ - 17;
		if (t < 4) {
			next = t;
			goto copy_next;
		}
		INPUT_NEEDS(t);
		OUTPUT_NEEDS(t);
		for (; t; t--)
			*op++ = *ip++;
		state = 4;
	}

	for (;;) {
		INPUT_NEEDS(1);
		t = *ip++;
		if (t < 16) {
			if (state == 0) {
				/* Literal run. */
				if (t == 0) {
					err = length_extension(ip, ip_end, 15, &t);
					if (err)
						goto fail;
				}
				t += 3;
				if (INPUT_HAS(t + FAST_MARGIN) && OUTPUT_HAS(t + FAST_MARGIN)) {
					const u8 *ie = ip + t;
					u8 *oe = op + t;
					do {
						copy16(op, ip);
						op += 16;
						ip += 16;
					} while (ip < ie);
					ip = ie;
					op = oe;
				} else {
					INPUT_NEEDS(t);
					OUTPUT_NEEDS(t);
					for (; t; t--)
						*op++ = *ip++;
				}
				state = 4;
				continue;
			}
			INPUT_NEEDS(1);
			next = t & 3;
			if (state != 4) {
				/* Two bytes at a distance up to 1024, after 1-3 literals. */
				m_pos = op - 1 - (t >> 2) - (size_t(*ip++) << 2);
				t = 2;
			} else {
				/* Three bytes at a distance of 2049 to 3072, after a literal run.
				 */
				m_pos = op - (1 + M2_MAX_OFFSET) - (t >> 2) - (size_t(*ip++) << 2);
				t = 3;
			}
		} else if (t >= 64) {
			/* M2: 3 to 8 bytes at a distance up to 2048. */
			INPUT_NEEDS(1);
			next = t & 3;
			m_pos = op - 1 - ((t >> 2) & 7) - (size_t(*ip++) << 3);
			t = (t >> 5) + 1;
		} else if (t >= 32) {
			/* M3: distance up to 16384. */
			u32 v;
			err = long_match(ip, ip_end, t & 31, 31, &t, &v);
			if (err)
				goto fail;
			next = v & 3;
			m_pos = op - 1 - (v >> 2);
		} else {
			/* M4: distance 16385 to 49151, the end marker, or an LZO-RLE zero run. */
			if (version > 0 && (t & 0xf8) == 0x18 && INPUT_HAS(3) && ip[0] >= 0xfc &&
			    ip[1] == 0xff) {
				size_t run = ((size_t(ip[2]) << 3) | (t & 7)) + MIN_ZERO_RUN;
				next = ip[0] & 3;
				ip += 3;
				OUTPUT_NEEDS(run);
				for (size_t i = 0; i < run; i++)
					op[i] = 0;
				op += run;
				goto copy_next;
			}
			m_pos = op - ((t & 8) << 11);
			u32 v;
			err = long_match(ip, ip_end, t & 7, 7, &t, &v);
			if (err)
				goto fail;
			next = v & 3;
			if (size_t(op - m_pos) == 0 && (v >> 2) == 0) {
				/* The end marker: distance 0, length 3. */
				*out_len = size_t(op - out);
				if (t != 3)
					return LZO_E_ERROR;
				return ip == ip_end ? LZO_E_OK : LZO_E_INPUT_NOT_CONSUMED;
			}
			m_pos -= (v >> 2) + 0x4000;
		}

		/* The match: t bytes from m_pos. */
		if (m_pos < out || m_pos >= op) {
			err = LZO_E_LOOKBEHIND_OVERRUN;
			goto fail;
		}
		if (op - m_pos >= 8 && OUTPUT_HAS(t + FAST_MARGIN)) {
			u8 *oe = op + t;
			do {
				copy8(op, m_pos);
				op += 8;
				m_pos += 8;
			} while (op < oe);
			op = oe;
		} else {
			OUTPUT_NEEDS(t);
			for (size_t i = 0; i < t; i++)
				op[i] = m_pos[i];
			op += t;
		}
	copy_next:
		/* 0 to 3 literals follow the instruction; they set the next state. */
		state = next;
		if (next) {
			if (INPUT_HAS(4) && OUTPUT_HAS(4)) {
				__builtin_memcpy(op, ip, 4);
			} else {
				INPUT_NEEDS(next);
				OUTPUT_NEEDS(next);
				for (size_t i = 0; i < next; i++)
					op[i] = ip[i];
			}
			op += next;
			ip += next;
		}
	}

fail:
	*out_len = size_t(op - out);
	return err;
#undef INPUT_HAS
#undef OUTPUT_HAS
#undef INPUT_NEEDS
#undef OUTPUT_NEEDS
}
