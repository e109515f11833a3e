/*
 * The branch-conversion (BCJ) filters of the XZ decoder: in executable code
 * compressed with them, the targets of calls and branches were made
 * absolute so that repeated calls to one function compress better; here
 * they become relative again. Supported: x86, PowerPC, ARM, ARM-Thumb,
 * SPARC, ARM64 and RISC-V.
 *
 * The filter runs on what the LZMA2 decoder produced. Bytes at the end that
 * may begin an instruction not yet complete are held back in a 16-byte
 * buffer until more data arrives or the block ends; with little output room
 * the LZMA2 decoder writes into that buffer and the filtered bytes are
 * delivered from it. In single-call mode the whole block is filtered in
 * place once the LZMA2 decoder has finished with it, since the output is
 * its dictionary.
 */
#include <norva/byteorder.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "xz_private.h"

namespace
{
enum bcj_filter : u8 {
	BCJ_X86 = 4,
	BCJ_POWERPC = 5,
	BCJ_ARM = 7,
	BCJ_ARMTHUMB = 8,
	BCJ_SPARC = 9,
	BCJ_ARM64 = 10,
	BCJ_RISCV = 11,
};

constexpr size_t BCJ_BUF = 16;
} // namespace

struct bcj_dec {
	u8 type;
	bool single_call;
	bool started;     /* single call: the block's output start is known */
	xz_ret lzma2_ret; /* of the last LZMA2 call */
	u32 pos;          /* stream position of the next byte to filter */
	u32 x86_prev_mask;
	u32 x86_prev_pos; /* stream position of the last 0xE8/0xE9 byte */
	size_t out_start;
	size_t filtered; /* temp[0, filtered) is ready for the caller */
	size_t size;     /* temp[filtered, size) awaits filtering */
	u8 temp[BCJ_BUF];
};

namespace
{
inline bool x86_ms_byte(u8 b)
{
	return b == 0x00 || b == 0xff;
}

/*
 * x86: a call (E8) or jump (E9) whose 32-bit operand's top byte is 00 or FF.
 * The mask remembers which of the previous bytes were such opcodes, so that
 * an operand is not taken for an instruction.
 */
size_t bcj_x86(bcj_dec *s, u8 *buf, size_t size)
{
	static constexpr bool mask_allowed[8] = {true, true,  true,  false,
						 true, false, false, false};
	static constexpr u8 mask_bit[8] = {0, 1, 2, 2, 3, 3, 3, 3};
	u32 mask = s->x86_prev_mask;
	size_t i = 0;

	if (size < 5)
		return 0;
	while (i <= size - 5) {
		u8 op = buf[i];
		if (op != 0xe8 && op != 0xe9) {
			i++;
			continue;
		}
		u32 here = s->pos + u32(i);
		u32 offset = here - s->x86_prev_pos;
		s->x86_prev_pos = here;
		if (offset > 5) {
			mask = 0;
		} else {
			for (u32 k = 0; k < offset; k++)
				mask = (mask & 0x77) << 1;
		}
		u8 b = buf[i + 4];
		if (x86_ms_byte(b) && mask_allowed[(mask >> 1) & 7] && (mask >> 1) < 0x10) {
			u32 src = get_unaligned_le32(buf + i + 1);
			u32 dest;
			for (;;) {
				dest = src - (here + 5);
				if (mask == 0)
					break;
				u32 j = mask_bit[mask >> 1];
				b = u8(dest >> (24 - j * 8));
				if (!x86_ms_byte(b))
					break;
				src = dest ^ ((1u << (32 - j * 8)) - 1);
			}
			dest &= 0x01ffffff;
			dest |= 0u - (dest & 0x01000000);
			put_unaligned_le32(dest, buf + i + 1);
			i += 5;
			mask = 0;
		} else {
			i++;
			mask |= 1;
			if (x86_ms_byte(b))
				mask |= 0x10;
		}
	}
	s->x86_prev_mask = mask;
	return i;
}

/* PowerPC: a relative branch with link ("bl"), big-endian. */
size_t bcj_powerpc(bcj_dec *s, u8 *buf, size_t size)
{
	size_t i;
	for (i = 0; i + 4 <= size; i += 4) {
		u32 v = get_unaligned_be32(buf + i);
		if ((v & 0xfc000003) == 0x48000001) {
			v = (((v & 0x03fffffc) - (s->pos + u32(i))) & 0x03fffffc) | 0x48000001;
			put_unaligned_be32(v, buf + i);
		}
	}
	return i;
}

/* ARM: BL, little-endian, the target counted from the instruction plus 8. */
size_t bcj_arm(bcj_dec *s, u8 *buf, size_t size)
{
	size_t i;
	for (i = 0; i + 4 <= size; i += 4) {
		if (buf[i + 3] != 0xeb)
			continue;
		u32 addr = (u32(buf[i]) | u32(buf[i + 1]) << 8 | u32(buf[i + 2]) << 16) << 2;
		addr -= s->pos + u32(i) + 8;
		addr >>= 2;
		buf[i] = u8(addr);
		buf[i + 1] = u8(addr >> 8);
		buf[i + 2] = u8(addr >> 16);
	}
	return i;
}

/* ARM-Thumb: the two halves of BL, 2-byte aligned, from the instruction plus 4. */
size_t bcj_armthumb(bcj_dec *s, u8 *buf, size_t size)
{
	size_t i;
	for (i = 0; i + 4 <= size; i += 2) {
		if ((buf[i + 1] & 0xf8) != 0xf0 || (buf[i + 3] & 0xf8) != 0xf8)
			continue;
		u32 addr = (u32(buf[i + 1]) & 7) << 19 | u32(buf[i]) << 11 |
			   (u32(buf[i + 3]) & 7) << 8 | buf[i + 2];
		addr <<= 1;
		addr -= s->pos + u32(i) + 4;
		addr >>= 1;
		buf[i + 1] = u8(0xf0 | ((addr >> 19) & 7));
		buf[i] = u8(addr >> 11);
		buf[i + 3] = u8(0xf8 | ((addr >> 8) & 7));
		buf[i + 2] = u8(addr);
		i += 2;
	}
	return i;
}

/* SPARC: CALL, big-endian, when the displacement's top bits are all equal. */
size_t bcj_sparc(bcj_dec *s, u8 *buf, size_t size)
{
	size_t i;
	for (i = 0; i + 4 <= size; i += 4) {
		u32 instr = get_unaligned_be32(buf + i);
		if ((instr >> 22) != 0x100 && (instr >> 22) != 0x1ff)
			continue;
		instr <<= 2;
		instr -= s->pos + u32(i);
		instr >>= 2;
		instr = ((0u - ((instr >> 22) & 1)) << 22 & 0x3fffffff) | (instr & 0x3fffff) |
			0x40000000;
		put_unaligned_be32(instr, buf + i);
	}
	return i;
}

/* ARM64: BL (26-bit word displacement) and ADRP (page displacement within +-512 MB). */
size_t bcj_arm64(bcj_dec *s, u8 *buf, size_t size)
{
	size_t i;
	for (i = 0; i + 4 <= size; i += 4) {
		u32 pc = s->pos + u32(i);
		u32 instr = get_unaligned_le32(buf + i);
		if ((instr >> 26) == 0x25) {
			u32 src = instr;
			instr = 0x94000000 | ((src - (pc >> 2)) & 0x03ffffff);
			put_unaligned_le32(instr, buf + i);
		} else if ((instr & 0x9f000000) == 0x90000000) {
			u32 src = ((instr >> 29) & 3) | ((instr >> 3) & 0x001ffffc);
			/* Only displacements the encoder converted (within +-512 MB). */
			if ((src + 0x00020000) & 0x001c0000)
				continue;
			u32 dest = src - (pc >> 12);
			instr &= 0x9000001f;
			instr |= (dest & 3) << 29;
			instr |= (dest & 0x0003fffc) << 3;
			instr |= (0u - (dest & 0x00020000)) & 0x00e00000;
			put_unaligned_le32(instr, buf + i);
		}
	}
	return i;
}

/*
 * RISC-V: JAL with rd x1 or x5, and AUIPC paired with the next instruction
 * when AUIPC's rd is that instruction's rs1 and its opcode's low bits are
 * 11. The encoder stored a pair as AUIPC with rd x2 carrying the second
 * instruction's low 20 bits, followed by the absolute address big-endian;
 * a real AUIPC x0/x2 that would read as such a pair it stored as a "fake"
 * pair in the pair form, restored here without conversion. Instructions
 * are 2-byte aligned and little-endian.
 */
size_t bcj_riscv(bcj_dec *s, u8 *buf, size_t size)
{
	size_t i;
	for (i = 0; i + 8 <= size; i += 2) {
		u32 pc = s->pos + u32(i);
		u32 instr = buf[i];
		if (instr == 0xef) {
			u32 b1 = buf[i + 1];
			if (b1 & 0x0d)
				continue;
			u32 addr = (b1 & 0xf0) << 13 | u32(buf[i + 2]) << 9 | u32(buf[i + 3]) << 1;
			addr -= pc;
			buf[i + 1] = u8((b1 & 0x0f) | ((addr >> 8) & 0xf0));
			buf[i + 2] =
			    u8(((addr >> 16) & 0x0f) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xe0));
			buf[i + 3] = u8(((addr >> 4) & 0x7f) | ((addr >> 13) & 0x80));
			i += 4 - 2;
			continue;
		}
		if ((instr & 0x7f) != 0x17)
			continue;
		instr = get_unaligned_le32(buf + i);
		u32 instr2;
		if (instr & 0xe80) {
			/* rd is neither x0 nor x2: only a fake pair is stored so. */
			instr2 = get_unaligned_le32(buf + i + 4);
			if (((instr << 8) ^ (instr2 - 3)) & 0xf8003) {
				i += 6 - 2;
				continue;
			}
			u32 addr = (instr & 0xfffff000) + (instr2 >> 20);
			instr = 0x17 | 2 << 7 | instr2 << 12;
			instr2 = addr;
		} else {
			/* rd x2, the pair's low opcode bits set, and an rs1 other than x0 and x2.
			 */
			u32 rs1 = instr >> 27;
			if (u32((instr - 0x3117) << 18) >= (rs1 & 0x1d)) {
				i += 4 - 2;
				continue;
			}
			u32 addr = get_unaligned_be32(buf + i + 4) - pc;
			instr2 = instr >> 12 | addr << 20;
			instr = 0x17 | rs1 << 7 | ((addr + 0x800) & 0xfffff000);
		}
		put_unaligned_le32(instr, buf + i);
		put_unaligned_le32(instr2, buf + i + 4);
		i += 8 - 2;
	}
	return i;
}

/* Filters buf[0, size) at the current stream position; returns the bytes done. */
size_t bcj_apply(bcj_dec *s, u8 *buf, size_t size)
{
	size_t done = 0;
	switch (s->type) {
	case BCJ_X86:
		done = bcj_x86(s, buf, size);
		break;
	case BCJ_POWERPC:
		done = bcj_powerpc(s, buf, size);
		break;
	case BCJ_ARM:
		done = bcj_arm(s, buf, size);
		break;
	case BCJ_ARMTHUMB:
		done = bcj_armthumb(s, buf, size);
		break;
	case BCJ_SPARC:
		done = bcj_sparc(s, buf, size);
		break;
	case BCJ_ARM64:
		done = bcj_arm64(s, buf, size);
		break;
	case BCJ_RISCV:
		done = bcj_riscv(s, buf, size);
		break;
	}
	s->pos += u32(done);
	return done;
}

/* Copies filtered bytes of the buffer out, as room allows. */
void bcj_deliver(bcj_dec *s, xz_buf *b)
{
	size_t n = s->filtered;
	if (n > b->out_size - b->out_pos)
		n = b->out_size - b->out_pos;
	KLIBC(memcpy)(b->out + b->out_pos, s->temp, n);
	b->out_pos += n;
	s->filtered -= n;
	s->size -= n;
	KLIBC(memmove)(s->temp, s->temp + n, s->size);
}
} // namespace

bcj_dec *bcj_decoder_create(bool single_call)
{
	bcj_dec *s = static_cast<bcj_dec *>(kmalloc(sizeof(*s), GFP_KERNEL));
	if (s)
		s->single_call = single_call;
	return s;
}

xz_ret bcj_decoder_reset(bcj_dec *s, u8 id)
{
	switch (id) {
	case BCJ_X86:
	case BCJ_POWERPC:
	case BCJ_ARM:
	case BCJ_ARMTHUMB:
	case BCJ_SPARC:
	case BCJ_ARM64:
	case BCJ_RISCV:
		break;
	default:
		return XZ_OPTIONS_ERROR;
	}
	s->type = id;
	s->started = false;
	s->lzma2_ret = XZ_OK;
	s->pos = 0;
	s->x86_prev_mask = 0;
	s->x86_prev_pos = 0u - 6; /* no opcode seen: more than 5 bytes back */
	s->filtered = 0;
	s->size = 0;
	return XZ_OK;
}

xz_ret bcj_decode_run(bcj_dec *s, lzma2_dec *lzma2, xz_buf *b)
{
	if (s->single_call) {
		if (!s->started) {
			s->out_start = b->out_pos;
			s->started = true;
		}
		xz_ret ret = lzma2_decode_run(lzma2, b);
		if (ret == XZ_STREAM_END)
			bcj_apply(s, b->out + s->out_start, b->out_pos - s->out_start);
		return ret;
	}

	/* Filtered bytes held from the last call go first. */
	if (s->filtered) {
		bcj_deliver(s, b);
		if (s->filtered)
			return XZ_OK;
	}
	if (s->lzma2_ret == XZ_STREAM_END && s->size == 0)
		return XZ_STREAM_END;

	if (b->out_size - b->out_pos >= BCJ_BUF) {
		/* Decode straight into the output, behind the bytes held unfiltered. */
		size_t start = b->out_pos;
		KLIBC(memcpy)(b->out + start, s->temp, s->size);
		b->out_pos += s->size;
		s->size = 0;
		s->lzma2_ret = lzma2_decode_run(lzma2, b);
		if (s->lzma2_ret != XZ_OK && s->lzma2_ret != XZ_STREAM_END)
			return s->lzma2_ret;
		size_t n = b->out_pos - start;
		size_t done = bcj_apply(s, b->out + start, n);
		if (s->lzma2_ret == XZ_STREAM_END)
			return XZ_STREAM_END; /* a trailing part-instruction stays as it is */
		size_t tail = n - done;
		b->out_pos -= tail;
		KLIBC(memcpy)(s->temp, b->out + b->out_pos, tail);
		s->size = tail;
		return XZ_OK;
	}

	/* Little room: decode into the buffer, filter there, deliver what fits. */
	xz_buf tb = {b->in, b->in_pos, b->in_size, s->temp, s->size, BCJ_BUF};
	s->lzma2_ret = lzma2_decode_run(lzma2, &tb);
	b->in_pos = tb.in_pos;
	if (s->lzma2_ret != XZ_OK && s->lzma2_ret != XZ_STREAM_END)
		return s->lzma2_ret;
	s->size = tb.out_pos;
	size_t done = bcj_apply(s, s->temp, s->size);
	s->filtered = s->lzma2_ret == XZ_STREAM_END ? s->size : done;
	bcj_deliver(s, b);
	if (s->lzma2_ret == XZ_STREAM_END && s->size == 0)
		return XZ_STREAM_END;
	return XZ_OK;
}

void bcj_decoder_free(bcj_dec *s)
{
	kfree(s);
}
