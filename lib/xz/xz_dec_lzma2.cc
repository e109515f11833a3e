/*
 * The LZMA2 decoder of the XZ decoder: the chunk layer (dictionary and
 * state resets, new properties, uncompressed chunks), the range decoder and
 * the LZMA symbol decoder, with the dictionary either the caller's output
 * (single call) or a circular buffer copied out as it fills.
 *
 * Resuming at any input byte: a symbol is decoded only when the input
 * holds at least SYM_MAX bytes past its start, which is the most one symbol
 * can read, or holds the rest of the chunk. A short tail of input is staged
 * in a small buffer of the decoder until more arrives; at a chunk's end the
 * staged bytes are followed by zeros so that corrupt data that reads past
 * the chunk stays in bounds, and is then caught by the byte count.
 */
#include <norva/byteorder.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

#include "xz_private.h"

namespace
{
/* Probabilities: 11 bits, adapting by 1/32 of the distance to the bound. */
constexpr u32 PROB_BITS = 11;
constexpr u16 PROB_INIT = 1u << (PROB_BITS - 1);
constexpr u32 MOVE_BITS = 5;
constexpr u32 RC_TOP = 1u << 24;

/*
 * Input bytes one symbol may read. After each bit the range is topped up
 * by one byte when it fell below 2^24; a probability bit shrinks the range
 * by at most 2^6.05 (probabilities stay at or above 31/2048) and a direct
 * bit by 2. The longest symbol, a match with distance slot 63, has 18
 * probability bits before its 26 direct bits and 4 more after: at most
 * 22 * 6.05 + 26 < 160 bits of shrinking, so at most 20 bytes, plus one.
 */
constexpr size_t SYM_MAX = 21;

constexpr u32 STATES = 12;
constexpr u32 LIT_STATES = 7; /* states below this follow a literal */
constexpr u32 POS_STATES_MAX = 1u << 4;
constexpr u32 LEN_LOW_SYMBOLS = 8, LEN_MID_SYMBOLS = 8, LEN_HIGH_SYMBOLS = 256;
constexpr u32 MATCH_LEN_MIN = 2;
constexpr u32 DIST_STATES = 4;
constexpr u32 DIST_SLOTS = 64;
constexpr u32 DIST_MODEL_START = 4;
constexpr u32 DIST_MODEL_END = 14;
constexpr u32 FULL_DISTANCES = 1u << (DIST_MODEL_END / 2);
constexpr u32 ALIGN_BITS = 4;
constexpr u32 ALIGN_SIZE = 1u << ALIGN_BITS;
constexpr u32 LITERAL_CODER_SIZE = 0x300;
constexpr u32 LITERAL_CODERS_MAX = 1u << 4; /* lc + lp <= 4 */

struct len_probs {
	u16 choice;
	u16 choice2;
	u16 low[POS_STATES_MAX][LEN_LOW_SYMBOLS];
	u16 mid[POS_STATES_MAX][LEN_MID_SYMBOLS];
	u16 high[LEN_HIGH_SYMBOLS];
};

/* Every probability of the model; the literal coders last, since only some are used. */
struct lzma_probs {
	u16 is_match[STATES][POS_STATES_MAX];
	u16 is_rep[STATES];
	u16 is_rep0[STATES];
	u16 is_rep1[STATES];
	u16 is_rep2[STATES];
	u16 is_rep0_long[STATES][POS_STATES_MAX];
	u16 dist_slot[DIST_STATES][DIST_SLOTS];
	/* Reverse bit trees of slots 4-13, indexed from 1 at (base distance - slot). */
	u16 dist_special[FULL_DISTANCES - DIST_MODEL_END + 1];
	u16 dist_align[ALIGN_SIZE];
	len_probs match_len;
	len_probs rep_len;
	u16 literal[LITERAL_CODERS_MAX][LITERAL_CODER_SIZE];
};

struct rc_dec {
	u32 range;
	u32 code;
};

/*
 * The dictionary: buf[start, pos) is decoded but not yet delivered
 * (multi-call modes only); `full` bytes of history can be referenced.
 * Single call: buf is the caller's output and end its size. Otherwise a
 * circular buffer of `size` bytes (allocated: `allocated`, at most `max`).
 */
struct dictionary {
	u8 *buf;
	size_t start;
	size_t pos;
	size_t full;
	size_t limit;
	size_t end;
	u32 size;
	u32 allocated;
	u32 max;
	xz_mode mode;
	u32 total; /* bytes since the dictionary reset: the position for the coders */
};

enum class lzma2_seq : u8 {
	header, /* collecting a chunk header */
	lzma,   /* compressed data */
	copy,   /* uncompressed data */
};
} // namespace

struct lzma2_dec {
	lzma_probs probs;
	rc_dec rc;
	bool rc_need_init;
	u32 state;
	u32 rep0, rep1, rep2, rep3;
	u32 lc;
	u32 lp_mask;
	u32 pos_mask;
	u32 pending_len; /* bytes of the current match still to copy */

	dictionary dict;

	lzma2_seq seq;
	bool need_dict_reset;
	bool need_props;
	u8 hdr[6];
	u8 hdr_len;
	u8 hdr_need;
	u32 uncompressed; /* left in the current chunk */
	u32 compressed;   /* left in the current chunk (staged bytes included) */

	size_t stage_len;
	u8 stage[3 * SYM_MAX];
};

namespace
{
/* ---- dictionary ---- */

void dict_reset(lzma2_dec *s, const xz_buf *b)
{
	dictionary &d = s->dict;
	if (d.mode == XZ_SINGLE) {
		d.buf = b->out;
		d.start = d.pos = b->out_pos;
		d.end = b->out_size;
	} else {
		d.start = d.pos = 0;
		d.end = d.size;
	}
	d.full = 0;
	d.limit = d.pos;
	d.total = 0;
}

/* Room for this round: the caller's output (multi-call), the chunk's size. */
void dict_set_limit(dictionary &d, const xz_buf *b, u32 chunk_left)
{
	size_t room = d.end - d.pos;
	if (d.mode != XZ_SINGLE && room > b->out_size - b->out_pos)
		room = b->out_size - b->out_pos;
	if (room > chunk_left)
		room = chunk_left;
	d.limit = d.pos + room;
}

/* The byte dist + 1 positions back; dist < full. */
inline u8 dict_get(const dictionary &d, u32 dist)
{
	size_t back = d.pos - dist - 1;
	if (dist >= d.pos)
		back += d.end;
	return d.buf[back];
}

inline void dict_grow(dictionary &d, size_t n)
{
	d.full += n;
	if (d.mode != XZ_SINGLE && d.full > d.end)
		d.full = d.end;
}

/* Copies up to *len bytes of history from distance dist + 1, as room allows. */
void dict_repeat(dictionary &d, u32 *len, u32 dist)
{
	size_t n = d.limit - d.pos;
	if (n > *len)
		n = *len;
	*len -= u32(n);
	size_t back = d.pos - dist - 1;
	if (dist >= d.pos)
		back += d.end;
	u8 *buf = d.buf;
	size_t pos = d.pos;
	d.pos += n;
	dict_grow(d, n);
	if (dist + 1 >= n && back + n <= d.end) {
		/* Source and destination do not overlap, nor does the source wrap. */
		KLIBC(memcpy)(buf + pos, buf + back, n);
		return;
	}
	while (n--) {
		buf[pos++] = buf[back++];
		if (back == d.end)
			back = 0;
	}
}

/* Delivers buf[start, pos) to the caller (multi-call) and wraps at the end. */
void dict_flush(dictionary &d, xz_buf *b)
{
	size_t n = d.pos - d.start;
	if (d.mode == XZ_SINGLE) {
		b->out_pos = d.pos;
	} else {
		KLIBC(memcpy)(b->out + b->out_pos, d.buf + d.start, n);
		b->out_pos += n;
		if (d.pos == d.end)
			d.pos = 0;
	}
	d.start = d.pos;
	d.total += u32(n);
}

/* ---- range decoder ---- */

/* One bit under probability *p; the range is topped up right after. */
__always_inline u32 rc_bit(rc_dec &rc, u16 *p, const u8 *in, size_t &ip)
{
	u32 bound = (rc.range >> PROB_BITS) * *p;
	u32 bit;
	if (rc.code < bound) {
		rc.range = bound;
		*p = u16(*p + (((1u << PROB_BITS) - *p) >> MOVE_BITS));
		bit = 0;
	} else {
		rc.range -= bound;
		rc.code -= bound;
		*p = u16(*p - (*p >> MOVE_BITS));
		bit = 1;
	}
	if (rc.range < RC_TOP) {
		rc.range <<= 8;
		rc.code = (rc.code << 8) | in[ip++];
	}
	return bit;
}

/* A bit tree of `bits` levels: the symbol read most significant bit first. */
__always_inline u32 rc_bittree(rc_dec &rc, u16 *probs, u32 bits, const u8 *in, size_t &ip)
{
	u32 m = 1;
	for (u32 i = 0; i < bits; i++)
		m = (m << 1) | rc_bit(rc, &probs[m], in, ip);
	return m - (1u << bits);
}

/* A reverse bit tree: least significant bit first, added to *dest. */
__always_inline void rc_bittree_reverse(rc_dec &rc, u16 *probs, u32 *dest, u32 bits, const u8 *in,
					size_t &ip)
{
	u32 m = 1;
	for (u32 i = 0; i < bits; i++) {
		u32 bit = rc_bit(rc, &probs[m], in, ip);
		m = (m << 1) | bit;
		*dest |= bit << i;
	}
}

/* Bits of equal probability, most significant first, added to *dest. */
__always_inline void rc_direct(rc_dec &rc, u32 *dest, u32 bits, const u8 *in, size_t &ip)
{
	u32 v = 0;
	while (bits--) {
		rc.range >>= 1;
		u32 bit = rc.code >= rc.range;
		if (bit)
			rc.code -= rc.range;
		v = (v << 1) | bit;
		if (rc.range < RC_TOP) {
			rc.range <<= 8;
			rc.code = (rc.code << 8) | in[ip++];
		}
	}
	*dest += v;
}

/* ---- LZMA symbols ---- */

void lzma_state_reset(lzma2_dec *s)
{
	s->state = 0;
	s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
	s->pending_len = 0;
	/* The model's probabilities are all u16: reset them as one array. */
	static_assert(sizeof(lzma_probs) % sizeof(u16) == 0);
	u16 *p = reinterpret_cast<u16 *>(&s->probs);
	size_t n = (sizeof(lzma_probs) - sizeof(s->probs.literal)) / sizeof(u16) +
		   (size_t(LITERAL_CODER_SIZE) << s->lc) * (s->lp_mask + 1);
	for (size_t i = 0; i < n; i++)
		p[i] = PROB_INIT;
}

/* lc, lp, pb from the properties byte; LZMA2 allows lc + lp <= 4. */
bool lzma_props(lzma2_dec *s, u8 props)
{
	if (props >= 9 * 5 * 5)
		return false;
	u32 lc = props % 9, lp = (props / 9) % 5, pb = props / 45;
	if (lc + lp > 4)
		return false;
	s->lc = lc;
	s->lp_mask = (1u << lp) - 1;
	s->pos_mask = (1u << pb) - 1;
	return true;
}

__always_inline u32 lzma_len(rc_dec &rc, len_probs &l, u32 pos_state, const u8 *in, size_t &ip)
{
	if (!rc_bit(rc, &l.choice, in, ip))
		return MATCH_LEN_MIN + rc_bittree(rc, l.low[pos_state], 3, in, ip);
	if (!rc_bit(rc, &l.choice2, in, ip))
		return MATCH_LEN_MIN + LEN_LOW_SYMBOLS +
		       rc_bittree(rc, l.mid[pos_state], 3, in, ip);
	return MATCH_LEN_MIN + LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS +
	       rc_bittree(rc, l.high, 8, in, ip);
}

__always_inline u32 lzma_distance(rc_dec &rc, lzma_probs &p, u32 len, const u8 *in, size_t &ip)
{
	u32 dist_state = len - MATCH_LEN_MIN < DIST_STATES ? len - MATCH_LEN_MIN : DIST_STATES - 1;
	u32 slot = rc_bittree(rc, p.dist_slot[dist_state], 6, in, ip);
	if (slot < DIST_MODEL_START)
		return slot;
	u32 footer = (slot >> 1) - 1;
	u32 dist = (2 | (slot & 1)) << footer;
	if (slot < DIST_MODEL_END) {
		rc_bittree_reverse(rc, p.dist_special + dist - slot, &dist, footer, in, ip);
	} else {
		u32 high = 0;
		rc_direct(rc, &high, footer - ALIGN_BITS, in, ip);
		dist += high << ALIGN_BITS;
		rc_bittree_reverse(rc, p.dist_align, &dist, ALIGN_BITS, in, ip);
	}
	return dist;
}

/*
 * Decodes symbols starting at in[*ipos] while the dictionary has room and
 * a symbol may start at or before `safe`. False on corrupt data.
 */
bool lzma_decode(lzma2_dec *s, const u8 *in, size_t *ipos, size_t safe)
{
	dictionary &d = s->dict;
	size_t ip = *ipos;

	if (s->pending_len)
		dict_repeat(d, &s->pending_len, s->rep0);
	if (s->rc_need_init) {
		if (ip > safe)
			return true;
		/* The range coder's first byte is always 0. */
		if (in[ip] != 0)
			return false;
		s->rc.code = get_unaligned_be32(in + ip + 1);
		s->rc.range = ~0u;
		s->rc_need_init = false;
		ip += 5;
	}

	rc_dec rc = s->rc;
	lzma_probs &p = s->probs;
	u32 state = s->state;
	const u32 base_total = d.total - u32(d.start);
	while (d.pos < d.limit && ip <= safe && !s->pending_len) {
		/* Position since the dictionary reset (the bytes delivered plus those pending). */
		u32 pos = base_total + u32(d.pos);
		u32 pos_state = pos & s->pos_mask;

		if (!rc_bit(rc, &p.is_match[state][pos_state], in, ip)) {
			u32 prev = d.full ? dict_get(d, 0) : 0;
			u16 *probs =
			    p.literal[((pos & s->lp_mask) << s->lc) + (prev >> (8 - s->lc))];
			u32 sym = 1;
			if (state >= LIT_STATES) {
				/* After a match: follow the byte at rep0 until a bit differs. */
				u32 match_byte = dict_get(d, s->rep0);
				do {
					u32 match_bit = (match_byte >> 7) & 1;
					match_byte <<= 1;
					u32 bit = rc_bit(rc, &probs[((1 + match_bit) << 8) + sym],
							 in, ip);
					sym = (sym << 1) | bit;
					if (bit != match_bit)
						break;
				} while (sym < 0x100);
			}
			while (sym < 0x100)
				sym = (sym << 1) | rc_bit(rc, &probs[sym], in, ip);
			d.buf[d.pos++] = u8(sym);
			dict_grow(d, 1);
			state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
			continue;
		}

		u32 len;
		if (!rc_bit(rc, &p.is_rep[state], in, ip)) {
			s->rep3 = s->rep2;
			s->rep2 = s->rep1;
			s->rep1 = s->rep0;
			len = lzma_len(rc, p.match_len, pos_state, in, ip);
			state = state < LIT_STATES ? 7 : 10;
			s->rep0 = lzma_distance(rc, p, len, in, ip);
		} else {
			if (!rc_bit(rc, &p.is_rep0[state], in, ip)) {
				if (!rc_bit(rc, &p.is_rep0_long[state][pos_state], in, ip)) {
					/* One byte from rep0. */
					state = state < LIT_STATES ? 9 : 11;
					len = 1;
					goto copy;
				}
			} else {
				u32 dist;
				if (!rc_bit(rc, &p.is_rep1[state], in, ip)) {
					dist = s->rep1;
				} else {
					if (!rc_bit(rc, &p.is_rep2[state], in, ip)) {
						dist = s->rep2;
					} else {
						dist = s->rep3;
						s->rep3 = s->rep2;
					}
					s->rep2 = s->rep1;
				}
				s->rep1 = s->rep0;
				s->rep0 = dist;
			}
			len = lzma_len(rc, p.rep_len, pos_state, in, ip);
			state = state < LIT_STATES ? 8 : 11;
		}
	copy:
		/* Also refuses the end-of-payload marker (distance all ones). */
		if (s->rep0 >= d.full) {
			s->rc = rc;
			return false;
		}
		s->pending_len = len;
		dict_repeat(d, &s->pending_len, s->rep0);
	}
	s->rc = rc;
	s->state = state;
	*ipos = ip;
	return true;
}

/*
 * Runs the symbol decoder over the chunk's compressed bytes: straight from
 * the caller's input while SYM_MAX bytes remain beyond a symbol's start,
 * else through the stage. Staged bytes are decoded with the caller's next
 * bytes copied behind them; of those copies only what was decoded counts as
 * consumed, so that decoding returns to the caller's buffer as soon as the
 * stage is drained. Input shorter than a symbol is staged and consumed.
 * False on corrupt data.
 */
bool lzma2_chunk_data(lzma2_dec *s, xz_buf *b)
{
	for (;;) {
		size_t avail = b->in_size - b->in_pos;
		size_t out_before = s->dict.pos;
		size_t in_before = b->in_pos;
		bool stage_used = false;

		if (s->stage_len == 0 && avail >= SYM_MAX) {
			size_t ip = b->in_pos;
			size_t safe = b->in_size - SYM_MAX;
			if (safe > ip + s->compressed)
				safe = ip + s->compressed;
			if (!lzma_decode(s, b->in, &ip, safe))
				return false;
			if (ip - b->in_pos > s->compressed)
				return false; /* read past the chunk */
			s->compressed -= u32(ip - b->in_pos);
			b->in_pos = ip;
		} else {
			size_t old = s->stage_len;
			size_t take = s->compressed - old;
			if (take > avail)
				take = avail;
			if (take > SYM_MAX)
				take = SYM_MAX;
			if (take > 2 * SYM_MAX - old)
				take = 2 * SYM_MAX - old;
			KLIBC(memcpy)(s->stage + old, b->in + b->in_pos, take);
			size_t total = old + take;
			bool whole = total == s->compressed;
			if (!whole && total < SYM_MAX) {
				s->stage_len = total;
				b->in_pos += take;
				return true; /* waits for input */
			}
			size_t safe;
			if (whole) {
				/* Zeros behind the chunk's last byte keep corrupt reads in bounds.
				 */
				KLIBC(memset)(s->stage + total, 0, sizeof(s->stage) - total);
				safe = total;
			} else {
				safe = total - SYM_MAX;
				if (old && safe > old - 1)
					safe = old - 1;
			}
			size_t ip = 0;
			if (!lzma_decode(s, s->stage, &ip, safe))
				return false;
			if (ip > total)
				return false; /* read into the padding: the chunk is corrupt */
			s->compressed -= u32(ip);
			stage_used = ip > 0;
			if (ip >= old) {
				b->in_pos += ip - old;
				s->stage_len = 0;
			} else {
				/* Keep the undecoded bytes; the copies count only when all were
				 * taken. */
				size_t keep_end = take == avail ? total : old;
				if (keep_end == total)
					b->in_pos += take;
				s->stage_len = keep_end - ip;
				KLIBC(memmove)(s->stage, s->stage + ip, s->stage_len);
			}
		}

		size_t produced = s->dict.pos - out_before;
		s->uncompressed -= u32(produced);
		if (s->uncompressed == 0 || s->dict.pos == s->dict.limit)
			return true;
		if (produced == 0 && b->in_pos == in_before && !stage_used)
			return true; /* waits for input */
	}
}

/* Validates a complete chunk header and prepares its data. */
xz_ret lzma2_chunk_start(lzma2_dec *s, const xz_buf *b)
{
	u8 c = s->hdr[0];
	if (c == 1 || c >= 0xe0) {
		dict_reset(s, b);
		s->need_dict_reset = false;
		s->need_props = true;
	} else if (s->need_dict_reset) {
		return XZ_DATA_ERROR;
	}

	if (c < 0x80) {
		s->uncompressed = (u32(s->hdr[1]) << 8 | s->hdr[2]) + 1;
		s->seq = lzma2_seq::copy;
		return XZ_OK;
	}

	s->uncompressed = ((u32(c) & 0x1f) << 16 | u32(s->hdr[1]) << 8 | s->hdr[2]) + 1;
	s->compressed = (u32(s->hdr[3]) << 8 | s->hdr[4]) + 1;
	if (c >= 0xc0) {
		if (!lzma_props(s, s->hdr[5]))
			return XZ_DATA_ERROR;
		s->need_props = false;
		lzma_state_reset(s);
	} else if (s->need_props) {
		return XZ_DATA_ERROR;
	} else if (c >= 0xa0) {
		lzma_state_reset(s);
	}
	s->rc_need_init = true;
	s->stage_len = 0;
	s->seq = lzma2_seq::lzma;
	return XZ_OK;
}

/* Ends an LZMA chunk: every byte consumed and the range coder back at zero. */
bool lzma2_chunk_done(const lzma2_dec *s)
{
	return s->pending_len == 0 && s->compressed == 0 && s->stage_len == 0 && s->rc.code == 0;
}
} // namespace

lzma2_dec *lzma2_decoder_create(xz_mode mode, u32 dict_max)
{
	lzma2_dec *s = static_cast<lzma2_dec *>(kmalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->dict.mode = mode;
	s->dict.max = dict_max;
	s->dict.buf = nullptr;
	s->dict.allocated = 0;
	if (mode == XZ_PREALLOC) {
		s->dict.buf = static_cast<u8 *>(vmalloc_noprof(dict_max));
		if (!s->dict.buf) {
			kfree(s);
			return nullptr;
		}
		s->dict.allocated = dict_max;
	}
	return s;
}

xz_ret lzma2_decoder_reset(lzma2_dec *s, u8 props)
{
	if (props >= 40)
		return XZ_OPTIONS_ERROR;
	dictionary &d = s->dict;
	d.size = (2u | (props & 1)) << (props / 2 + 11);
	if (d.mode != XZ_SINGLE) {
		if (d.size > d.max)
			return XZ_MEMLIMIT_ERROR;
		if (d.mode == XZ_DYNALLOC && d.allocated < d.size) {
			vfree(d.buf);
			d.buf = static_cast<u8 *>(vmalloc_noprof(d.size));
			if (!d.buf) {
				d.allocated = 0;
				return XZ_MEM_ERROR;
			}
			d.allocated = d.size;
		}
	}
	s->seq = lzma2_seq::header;
	s->hdr_len = 0;
	s->need_dict_reset = true;
	s->need_props = true;
	s->pending_len = 0;
	s->stage_len = 0;
	return XZ_OK;
}

xz_ret lzma2_decode_run(lzma2_dec *s, xz_buf *b)
{
	for (;;) {
		switch (s->seq) {
		case lzma2_seq::header: {
			if (b->in_pos == b->in_size)
				return XZ_OK;
			u8 c = b->in[b->in_pos++];
			if (s->hdr_len == 0) {
				if (c == 0)
					return XZ_STREAM_END;
				if (c >= 0x80)
					s->hdr_need = c >= 0xc0 ? 6 : 5;
				else if (c <= 2)
					s->hdr_need = 3;
				else
					return XZ_DATA_ERROR;
			}
			s->hdr[s->hdr_len++] = c;
			if (s->hdr_len == s->hdr_need) {
				s->hdr_len = 0;
				xz_ret r = lzma2_chunk_start(s, b);
				if (r != XZ_OK)
					return r;
			}
			break;
		}
		case lzma2_seq::lzma: {
			dict_set_limit(s->dict, b, s->uncompressed);
			size_t in_before = b->in_pos, out_before = b->out_pos;
			if (!lzma2_chunk_data(s, b))
				return XZ_DATA_ERROR;
			dict_flush(s->dict, b);
			if (s->uncompressed == 0) {
				if (!lzma2_chunk_done(s))
					return XZ_DATA_ERROR;
				s->seq = lzma2_seq::header;
			} else if (b->in_pos == in_before && b->out_pos == out_before) {
				return XZ_OK;
			}
			break;
		}
		case lzma2_seq::copy: {
			dict_set_limit(s->dict, b, s->uncompressed);
			dictionary &d = s->dict;
			size_t n = d.limit - d.pos;
			if (n > b->in_size - b->in_pos)
				n = b->in_size - b->in_pos;
			KLIBC(memcpy)(d.buf + d.pos, b->in + b->in_pos, n);
			d.pos += n;
			dict_grow(d, n);
			b->in_pos += n;
			s->uncompressed -= u32(n);
			dict_flush(d, b);
			if (s->uncompressed == 0)
				s->seq = lzma2_seq::header;
			else if (n == 0)
				return XZ_OK;
			break;
		}
		}
	}
}

void lzma2_decoder_free(lzma2_dec *s)
{
	if (!s)
		return;
	if (s->dict.mode != XZ_SINGLE)
		vfree(s->dict.buf);
	kfree(s);
}
