/*
 * LZO1X-1 compression, plain and with the LZO-RLE zero runs. Input is cut
 * into chunks of at most 49152 bytes (49151 for LZO-RLE, so that no match
 * reaches the distance that marks a zero run); the dictionary holds, per
 * hash of 4 bytes, the last position seen within the chunk. Literals left
 * over at a chunk's end are carried into the next.
 */
#include <norva/byteorder.h>
#include <norva/lzo.h>
#include <norva/string.h>

#include "lzodefs.h"

using namespace norva::lzo;

namespace
{
/* The output cursor; the bounded forms check every write against the end. */
template <bool Bounded>
struct lzo_out {
	u8 *op;
	u8 *op_end;    /* the capacity, or the worst case of the unbounded forms */
	u8 *state_pos; /* the byte whose low 2 bits count the literals after it */
	const u8 *in_end;

	bool room(size_t n) const { return !Bounded || size_t(op_end - op) >= n; }
};

/* A length beyond the instruction's field: zero bytes of 255 each, then the rest. */
template <bool Bounded>
bool put_extension(lzo_out<Bounded> &o, size_t v)
{
	size_t zeros = (v - 1) / 255;
	if (!o.room(zeros + 1))
		return false;
	KLIBC(memset)(o.op, 0, zeros);
	o.op += zeros;
	*o.op++ = u8(v - zeros * 255);
	return true;
}

/* A run of t >= 1 literals; `first` when no instruction has been written yet. */
template <bool Bounded>
bool put_literals(lzo_out<Bounded> &o, const u8 *lit, size_t t, bool first)
{
	if (first && t <= 238) {
		if (!o.room(1))
			return false;
		*o.op++ = u8(17 + t);
	} else if (t <= 3) {
		o.state_pos[0] |= u8(t);
	} else if (t <= 18) {
		if (!o.room(1))
			return false;
		*o.op++ = u8(t - 3);
	} else {
		if (!o.room(1))
			return false;
		*o.op++ = 0;
		if (!put_extension(o, t - 18))
			return false;
	}
	if (!o.room(t))
		return false;
	u8 *op = o.op;
	o.op += t;
	if (size_t(o.op_end - op) >= t + 15 && size_t(o.in_end - lit) >= t + 15) {
		/* 16 bytes at a time, the last piece running past the run into room both sides
		 * have. */
		for (size_t i = 0; i < t; i += 16)
			__builtin_memcpy(op + i, lit + i, 16);
		return true;
	}
	for (; t >= 16; t -= 16, op += 16, lit += 16)
		__builtin_memcpy(op, lit, 16);
	for (; t; t--)
		*op++ = *lit++;
	return true;
}

/* A match of m_len >= 4 bytes at distance m_off in the shortest form. */
template <bool Bounded>
bool put_match(lzo_out<Bounded> &o, size_t m_len, u32 m_off)
{
	if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
		if (!o.room(2))
			return false;
		m_off -= 1;
		o.state_pos = o.op;
		*o.op++ = u8(((m_len - 1) << 5) | ((m_off & 7) << 2));
		*o.op++ = u8(m_off >> 3);
		return true;
	}
	if (!o.room(1))
		return false;
	if (m_off <= M3_MAX_OFFSET) {
		m_off -= 1;
		if (m_len <= M3_MAX_LEN) {
			*o.op++ = u8(M3_MARKER | (m_len - 2));
		} else {
			*o.op++ = M3_MARKER;
			if (!put_extension(o, m_len - M3_MAX_LEN))
				return false;
		}
	} else {
		m_off -= 0x4000;
		u8 high = u8((m_off & 0x4000) >> 11);
		if (m_len <= M4_MAX_LEN) {
			*o.op++ = u8(M4_MARKER | high | (m_len - 2));
		} else {
			*o.op++ = u8(M4_MARKER | high);
			if (!put_extension(o, m_len - M4_MAX_LEN))
				return false;
		}
	}
	if (!o.room(2))
		return false;
	o.state_pos = o.op;
	*o.op++ = u8(m_off << 2);
	*o.op++ = u8(m_off >> 6);
	return true;
}

/* A run of r + 4 zero bytes (LZO-RLE). */
template <bool Bounded>
bool put_zero_run(lzo_out<Bounded> &o, size_t run)
{
	if (!o.room(4))
		return false;
	size_t r = run - MIN_ZERO_RUN;
	*o.op++ = u8(M4_MARKER | 8 | (r & 7));
	o.state_pos = o.op;
	*o.op++ = 0xfc;
	*o.op++ = 0xff;
	*o.op++ = u8(r >> 3);
	return true;
}

inline u32 dict_hash(u32 dv)
{
	return (dv * 0x1824429du) >> (32 - DICT_BITS);
}

/*
 * Length of the match at ip against m (known equal for 4 bytes), not
 * extended past limit. Machine words are compared; the first differing byte
 * follows from the trailing zeros of their difference, read little-endian.
 * A match found within 4 bytes of limit starts past it and is not extended.
 */
inline size_t match_length(const u8 *ip, const u8 *m, const u8 *limit)
{
	const u8 *p = ip + MIN_MATCH;
	m += MIN_MATCH;
	while (p < limit && size_t(limit - p) >= sizeof(unsigned long)) {
		unsigned long a, b;
		__builtin_memcpy(&a, p, sizeof(a));
		__builtin_memcpy(&b, m, sizeof(b));
		if (a != b) {
#if NORVA_BIG_ENDIAN
			return size_t(p - ip) + (__builtin_clzl(a ^ b) >> 3);
#else
			return size_t(p - ip) + (__builtin_ctzl(a ^ b) >> 3);
#endif
		}
		p += sizeof(a);
		m += sizeof(b);
	}
	while (p < limit && *p == *m) {
		p++;
		m++;
	}
	return size_t(p - ip);
}

/*
 * Compresses one chunk [in, in + in_len) with `ti` literals pending before
 * it. Returns the literals left pending at its end, or -1 when a bounded
 * output runs out. `start` tells whether no instruction has been written.
 */
template <bool Bounded, int Version>
ssize_t compress_chunk(const u8 *in, size_t in_len, lzo_out<Bounded> &o, size_t ti, u16 *dict,
		       const u8 *out_start)
{
	const u8 *const in_end = in + in_len;
	const u8 *const ip_end = in_end - TAIL_MARGIN;
	const u8 *ii = in - ti; /* start of the pending literals */
	const u8 *ip = in;

	KLIBC(memset)(dict, 0, DICT_SIZE * sizeof(u16));
	for (;;) {
		if (ip >= ip_end)
			break;
		u32 dv = get_unaligned_le32(ip);

		/*
		 * A zero run: measured up to its limit, never into the tail. It
		 * cannot open the stream, where a first byte above 17 is a
		 * literal run: a literal goes first then.
		 */
		if (Version == 1 && dv == 0 && !(ip == ii && o.op == out_start)) {
			const u8 *limit = ip + MAX_ZERO_RUN;
			if (limit > ip_end)
				limit = ip_end;
			const u8 *z = ip + 4;
			while (limit - z >= 4 && get_unaligned_le32(z) == 0)
				z += 4;
			while (z < limit && *z == 0)
				z++;
			size_t t = size_t(ip - ii);
			if (t && !put_literals(o, ii, t, o.op == out_start))
				return -1;
			if (!put_zero_run(o, size_t(z - ip)))
				return -1;
			ip = ii = z;
			continue;
		}

		u32 h = dict_hash(dv);
		const u8 *m_pos = in + dict[h];
		dict[h] = u16(ip - in);
		if (m_pos >= ip || get_unaligned_le32(m_pos) != dv) {
			/* The step grows by one for every 32 bytes since the last match. */
			ip += 1 + (size_t(ip - ii) >> 5);
			continue;
		}

		size_t t = size_t(ip - ii);
		if (t && !put_literals(o, ii, t, o.op == out_start))
			return -1;
		size_t m_len = match_length(ip, m_pos, ip_end);
		u32 m_off = u32(ip - m_pos);
		/* No ordinary M4 instruction may read as a zero run. */
		if (Version == 1 && m_off > M3_MAX_OFFSET &&
		    ((m_off - 0x4000) & 0x403f) == 0x403f && m_len >= 261 && m_len <= 264)
			m_len = 260;
		if (!put_match(o, m_len, m_off))
			return -1;
		ip += m_len;
		ii = ip;
	}
	return ssize_t(in_end - ii);
}

template <bool Bounded, int Version>
int lzo_compress_generic(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem)
{
	lzo_out<Bounded> o = {out, out + (Bounded ? *out_len : lzo1x_worst_compress(in_len)), out,
			      in + in_len};
	u16 *dict = static_cast<u16 *>(wrkmem);
	const size_t limit = Version == 1 ? 49151 : 49152;

	if (Version == 1) {
		if (!o.room(2))
			return LZO_E_OUTPUT_OVERRUN;
		*o.op++ = LZO_VERSION_MARKER;
		*o.op++ = LZORLE_VERSION;
	}
	const u8 *const out_start = o.op;
	const u8 *ip = in;
	size_t l = in_len, t = 0;
	while (l > TAIL_MARGIN) {
		size_t ll = l < limit ? l : limit;
		ssize_t left = compress_chunk<Bounded, Version>(ip, ll, o, t, dict, out_start);
		if (left < 0)
			return LZO_E_OUTPUT_OVERRUN;
		t = size_t(left);
		ip += ll;
		l -= ll;
	}
	t += l;
	if (t && !put_literals(o, in + in_len - t, t, o.op == out_start))
		return LZO_E_OUTPUT_OVERRUN;
	if (!o.room(3))
		return LZO_E_OUTPUT_OVERRUN;
	*o.op++ = M4_MARKER | 1;
	*o.op++ = 0;
	*o.op++ = 0;
	*out_len = size_t(o.op - out);
	return LZO_E_OK;
}
} // namespace

extern "C" int lzo1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem)
{
	return lzo_compress_generic<false, 0>(in, in_len, out, out_len, wrkmem);
}

extern "C" int lzorle1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len,
				   void *wrkmem)
{
	return lzo_compress_generic<false, 1>(in, in_len, out, out_len, wrkmem);
}

extern "C" int lzo1x_1_compress_bounded(const u8 *in, size_t in_len, u8 *out, size_t *out_len,
					void *wrkmem)
{
	return lzo_compress_generic<true, 0>(in, in_len, out, out_len, wrkmem);
}

extern "C" int lzorle1x_1_compress_bounded(const u8 *in, size_t in_len, u8 *out, size_t *out_len,
					   void *wrkmem)
{
	return lzo_compress_generic<true, 1>(in, in_len, out, out_len, wrkmem);
}
