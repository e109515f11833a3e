/*
 * Drawing into a frame buffer in ordinary kernel memory: rectangle fills,
 * area copies and image draws on aligned big-endian 32-bit words (the
 * first pixel of a line in the most significant bits), at 1 to 32 bits per
 * pixel, and the read and write of /dev/fb<n> over the same memory.
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/fb.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

inline u32 word_get(const u32 *p)
{
	return be32_to_cpu(*reinterpret_cast<const be32 *>(p));
}

inline void word_put(u32 *p, u32 v)
{
	*reinterpret_cast<be32 *>(p) = cpu_to_be32(v);
}

/* Bits [s, 32) of a word, counted from the most significant bit. */
inline u32 mask_from(u32 s)
{
	return s ? 0xFFFFFFFFu >> s : 0xFFFFFFFFu;
}

/* Bits [0, e) of a word; e 0 means the whole word. */
inline u32 mask_to(u32 e)
{
	return e ? ~(0xFFFFFFFFu >> e) : 0xFFFFFFFFu;
}

inline void merge(u32 *p, u32 v, u32 mask)
{
	word_put(p, (v & mask) | (word_get(p) & ~mask));
}

bool not_virtual_warn(fb_info *info, const char *what, bool &warned)
{
	if (info->flags & FBINFO_VIRTFB)
		return false;
	if (!warned) {
		warned = true;
		pr_warn("fb%d: %s: framebuffer is not in virtual address space.\n", info->node,
			what);
	}
	return true;
}

u32 pixel_value(const fb_info *info, u32 color)
{
	if ((info->fix.visual == FB_VISUAL_TRUECOLOR ||
	     info->fix.visual == FB_VISUAL_DIRECTCOLOR) &&
	    info->pseudo_palette)
		return info->pseudo_palette[color];
	return color;
}

/* A word of pixels repeating v, for a bpp that divides 32. */
u32 fill_pattern(u32 v, u32 bpp)
{
	static constexpr u32 repeat[8] = {0,          0xFFFFFFFF, 0x55555555, 0x49249249,
					  0x11111111, 0x42108421, 0x41041041, 0x10204081};
	if (bpp < 32)
		v &= (1u << bpp) - 1;
	if (bpp < 8)
		return v * repeat[bpp];
	if (bpp < 16) {
		u32 p = v | v << bpp;
		return p | p << (2 * bpp);
	}
	return bpp < 32 ? v | v << bpp : v;
}

/*
 * For a bpp that does not divide 32 the pixels run across the words: the
 * line's pixel stream, most significant bit first, 64 bits of it from a
 * pixel's first bit. A word whose bit 31 is bit `phase` of a pixel holds
 * the stream's bits [phase, phase + 32).
 */
u64 fill_stream(u32 v, u32 bpp)
{
	v &= (1u << bpp) - 1;
	u64 st = 0;
	for (int pos = 64; pos > 0;) {
		pos -= int(bpp);
		st |= pos >= 0 ? u64(v) << pos : u64(v) >> -pos;
	}
	return st;
}

inline u32 stream_word(u64 st, u32 phase)
{
	return u32((st << phase) >> 32);
}

inline u32 apply(u32 old, u32 v, u32 mask, u32 rop)
{
	return rop == ROP_XOR ? old ^ (v & mask) : (v & mask) | (old & ~mask);
}

/* The word that holds bit `bit` of the frame, and the bit's offset in it. */
inline u32 *frame_word(fb_info *info, u64 bit, u32 *offset)
{
	uintptr_t base = uintptr_t(info->screen_base);
	u64 b = (base & 3) * 8 + bit;
	*offset = u32(b & 31);
	return reinterpret_cast<u32 *>(base & ~uintptr_t(3)) + (b >> 5);
}

void fill_line(u32 *w, u32 s, u32 nbits, u32 pat, u64 stream, u32 bpp, u32 rop)
{
	bool same = !(32 % bpp);
	/* The phase of bit 31 of the first word: the fill's first pixel starts at bit s. */
	u32 phase = same ? 0 : (bpp - s % bpp) % bpp;
	if (!same)
		pat = stream_word(stream, phase);
	if (s + nbits <= 32) {
		u32 mask = mask_from(s) & mask_to((s + nbits) & 31);
		word_put(w, apply(word_get(w), pat, mask, rop));
		return;
	}
	u32 end = (s + nbits) & 31;
	u32 words = (s + nbits) / 32;
	if (s) {
		word_put(w, apply(word_get(w), pat, mask_from(s), rop));
		w++;
		words--;
		if (!same) {
			phase = (phase + 32) % bpp;
			pat = stream_word(stream, phase);
		}
	}
	if (same && rop == ROP_COPY) {
		fb_store_words(reinterpret_cast<be32 *>(w), cpu_to_be32(pat), words);
		w += words;
	} else {
		for (u32 n = words; n; n--, w++) {
			word_put(w, apply(word_get(w), pat, ~0u, rop));
			if (!same) {
				phase = (phase + 32) % bpp;
				pat = stream_word(stream, phase);
			}
		}
	}
	if (end)
		word_put(w, apply(word_get(w), pat, mask_to(end), rop));
}

/* Copies nbits from (src, ss) to (dst, ds), bits counted from each word's top. */
void copy_bits_forward(u32 *dst, u32 ds, const u32 *src, u32 ss, u32 nbits)
{
	while (nbits) {
		/* Gather the next up-to-32 bits aligned to the destination offset. */
		u32 room = 32 - ds;
		u32 n = nbits < room ? nbits : room;
		u64 pair = u64(word_get(src)) << 32 | (ss + n > 32 ? word_get(src + 1) : 0);
		u32 bits = u32((pair << ss) >> 32);                /* n bits at the top */
		u32 v = bits >> ds;                                /* moved to ds */
		u32 mask = mask_from(ds) & mask_to((ds + n) & 31); /* n bits at ds */
		merge(dst, v, mask);
		nbits -= n;
		ds += n;
		if (ds == 32) {
			ds = 0;
			dst++;
		}
		ss += n;
		src += ss / 32;
		ss &= 31;
	}
}

/* The same from the last bit backwards, for overlaps where the source lies first. */
void copy_bits_backward(u32 *dst, u32 ds, const u32 *src, u32 ss, u32 nbits)
{
	/* End positions (exclusive), in bits from the given words. */
	u64 de = u64(ds) + nbits, se = u64(ss) + nbits;
	while (nbits) {
		u32 *dw = dst + ((de - 1) >> 5);
		u32 dend = u32(((de - 1) & 31) + 1); /* bits used in dw: [.., dend) */
		u32 n = nbits < dend ? nbits : dend;
		u32 dstart = dend - n;
		u64 sfirst = se - n; /* first source bit of this piece */
		const u32 *sw = src + (sfirst >> 5);
		u32 so = u32(sfirst & 31);
		u64 pair = u64(word_get(sw)) << 32 | (so + n > 32 ? word_get(sw + 1) : 0);
		u32 bits = u32((pair << so) >> 32);
		u32 v = bits >> dstart;
		u32 mask = mask_from(dstart) & mask_to(dend & 31);
		merge(dw, v, mask);
		nbits -= n;
		de -= n;
		se -= n;
	}
}

/* The bytes read and write reach: the screen size, smem_len, or the smaller of both. */
u32 frame_total(const fb_info *info)
{
	u32 total = info->screen_size, smem = info->fix.smem_len;
	if (!total)
		return smem;
	return smem && smem < total ? smem : total;
}

/*
 * The four 16-bit pixel pairs of every source byte in one colour pair: the
 * depth-1 draw's table at 16 bits a pixel, rebuilt only when the colours
 * change (console text keeps a few pairs for long runs).
 */
const be32 *pair_table_16(u32 fg, u32 bg)
{
	static be32 table[256 * 4];
	static u32 table_fg, table_bg;
	static bool valid;
	if (!valid || fg != table_fg || bg != table_bg) {
		const u32 pairs[4] = {bg << 16 | bg, bg << 16 | fg, fg << 16 | bg, fg << 16 | fg};
		for (unsigned b = 0; b < 256; b++)
			for (unsigned k = 0; k < 4; k++)
				table[4 * b + k] = cpu_to_be32(pairs[(b >> (6 - 2 * k)) & 3]);
		table_fg = fg;
		table_bg = bg;
		valid = true;
	}
	return table;
}

} // namespace

extern "C" {

void sys_fillrect(fb_info *info, const fb_fill_request *r)
{
	static bool warned;
	(void)not_virtual_warn(info, "sys_fillrect", warned);
	u32 bpp = info->var.bits_per_pixel;
	if (!bpp || bpp > 32 || !r->width || !r->height)
		return;
	u32 value = pixel_value(info, r->color);
	bool same = !(32 % bpp);
	u32 pat = same ? fill_pattern(value, bpp) : 0;
	u64 stream = same ? 0 : fill_stream(value, bpp);
	u32 pitch_bits = info->fix.line_length * 8;
	u32 s0;
	u32 *w0 = frame_word(info, u64(r->dy) * pitch_bits + u64(r->dx) * bpp, &s0);
	u32 nbits = r->width * bpp, height = r->height;
	if (same && r->rop == ROP_COPY && !s0 && !(nbits & 31) && !(info->fix.line_length & 3)) {
		/* Whole words on every line: stored straight, a line at a time. */
		be32 v = cpu_to_be32(pat);
		u32 words = nbits / 32, stride = info->fix.line_length / 4;
		be32 *line = reinterpret_cast<be32 *>(w0);
		for (u32 y = 0; y < height; y++, line += stride)
			fb_store_words(line, v, words);
		return;
	}
	for (u32 y = 0; y < height; y++) {
		u32 s;
		u32 *w = frame_word(info, u64(r->dy + y) * pitch_bits + u64(r->dx) * bpp, &s);
		fill_line(w, s, nbits, pat, stream, bpp, r->rop);
	}
}

void sys_copyarea(fb_info *info, const fb_copy_request *r)
{
	static bool warned;
	(void)not_virtual_warn(info, "sys_copyarea", warned);
	u32 bpp = info->var.bits_per_pixel;
	if (!bpp || bpp > 32 || !r->width || !r->height)
		return;
	u64 pitch_bits = u64(info->fix.line_length) * 8;
	u32 nbits = r->width * bpp;
	bool backward = r->sy < r->dy || (r->sy == r->dy && r->sx < r->dx);
	for (u32 i = 0; i < r->height; i++) {
		u32 y = backward ? r->height - 1 - i : i;
		u32 ds, ss;
		u32 *d = frame_word(info, (r->dy + y) * pitch_bits + u64(r->dx) * bpp, &ds);
		u32 *s = frame_word(info, (r->sy + y) * pitch_bits + u64(r->sx) * bpp, &ss);
		if (backward)
			copy_bits_backward(d, ds, s, ss, nbits);
		else
			copy_bits_forward(d, ds, s, ss, nbits);
	}
}

void sys_imageblit(fb_info *info, const fb_image_request *r)
{
	static bool warned;
	(void)not_virtual_warn(info, "sys_imageblit", warned);
	u32 bpp = info->var.bits_per_pixel;
	if (!bpp || bpp > 32 || !r->width || !r->height)
		return;
	u32 pitch_bits = info->fix.line_length * 8;
	u32 spitch = (r->width + 7) / 8;
	bool mono = r->depth == 1;
	u32 fg = mono ? pixel_value(info, r->fg_color) : 0;
	u32 bg = mono ? pixel_value(info, r->bg_color) : 0;
	u32 vmask = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
	fg &= vmask;
	bg &= vmask;
	const u8 *src = r->data;
	bool aligned_pitch = !(info->fix.line_length & 3);

	/* The 16-bit text path: whole source bytes into four words each, line by line. */
	u32 s0;
	u32 *w0 = frame_word(info, u64(r->dy) * pitch_bits + u64(r->dx) * bpp, &s0);
	if (mono && !s0 && aligned_pitch && bpp == 16 && !(r->width & 7)) {
		const be32 *pairs = pair_table_16(fg, bg);
		u32 words = info->fix.line_length / 4;
		be32 *line = reinterpret_cast<be32 *>(w0);
		for (u32 y = 0; y < r->height; y++, line += words, src += spitch) {
			be32 *bw = line;
			for (u32 i = 0; i < spitch; i++, bw += 4) {
				const be32 *q = pairs + 4 * src[i];
				bw[0] = q[0];
				bw[1] = q[1];
				bw[2] = q[2];
				bw[3] = q[3];
			}
		}
		return;
	}

	for (u32 y = 0; y < r->height; y++) {
		u32 s;
		u32 *w = frame_word(info, u64(r->dy + y) * pitch_bits + u64(r->dx) * bpp, &s);
		if (mono && !s && aligned_pitch) {
			be32 *bw = reinterpret_cast<be32 *>(w);
			if (bpp == 32) {
				for (u32 x = 0; x < r->width; x++)
					bw[x] =
					    cpu_to_be32((src[x / 8] & (0x80 >> (x & 7))) ? fg : bg);
				src += spitch;
				continue;
			}
			if (bpp == 16 && !(r->width & 1)) {
				const be32 *pairs = pair_table_16(fg, bg);
				u32 x = 0;
				const u8 *sb = src;
				for (; x + 8 <= r->width; x += 8, bw += 4) {
					const be32 *q = pairs + 4 * *sb++;
					bw[0] = q[0];
					bw[1] = q[1];
					bw[2] = q[2];
					bw[3] = q[3];
				}
				for (; x < r->width; x += 2)
					*bw++ = pairs[4 * src[x / 8] + ((x & 7) >> 1)];
				src += spitch;
				continue;
			}
			if (bpp == 8 && !(r->width & 3)) {
				u32 f = fg * 0x01010101u, b = bg * 0x01010101u, d = f ^ b;
				for (u32 x = 0; x < r->width; x += 4) {
					u32 nib = (src[x / 8] >> (4 - (x & 7))) & 0xF;
					u32 m = (nib & 8 ? 0xFF000000u : 0) |
						(nib & 4 ? 0xFF0000u : 0) |
						(nib & 2 ? 0xFF00u : 0) | (nib & 1 ? 0xFFu : 0);
					*bw++ = cpu_to_be32(b ^ (d & m));
				}
				src += spitch;
				continue;
			}
		}
		/* General assembly: pixels shifted into a word, merged at the line ends. */
		u32 acc = 0, off = s, first = s;
		for (u32 x = 0; x < r->width; x++) {
			u32 v;
			if (mono)
				v = (src[x / 8] & (0x80 >> (x & 7))) ? fg : bg;
			else
				v = pixel_value(info, src[x]) & vmask;
			u32 room = 32 - off;
			if (bpp <= room) {
				acc |= v << (room - bpp);
				off += bpp;
			} else {
				acc |= v >> (bpp - room);
				merge(w, acc, mask_from(first));
				w++;
				first = 0;
				acc = v << (32 - (bpp - room));
				off = bpp - room;
			}
			if (off == 32) {
				merge(w, acc, mask_from(first));
				w++;
				first = 0;
				acc = 0;
				off = 0;
			}
		}
		if (off)
			merge(w, acc, mask_from(first) & mask_to(off));
		src += mono ? spitch : r->width;
	}
}

ssize_t fb_sysmem_read(fb_info *info, char *buf, size_t count, s64 *pos)
{
	if (!(info->flags & FBINFO_VIRTFB))
		pr_warn("fb%d: Framebuffer is not in virtual address space.\n", info->node);
	if (!info->screen_base)
		return -ENODEV;
	u32 total = frame_total(info);
	if (*pos < 0 || u64(*pos) >= total)
		return 0;
	if (count > total)
		count = total;
	if (u64(*pos) + count > total)
		count = size_t(total - *pos);
	if (info->fbops->sync)
		(void)info->fbops->sync(info);
	unsigned long left = _copy_to_user(buf, info->screen_base + *pos, count);
	size_t done = count - left;
	*pos += s64(done);
	if (count && !done)
		return -EFAULT;
	return ssize_t(done);
}

ssize_t fb_sysmem_write(fb_info *info, const char *buf, size_t count, s64 *pos)
{
	if (!(info->flags & FBINFO_VIRTFB))
		pr_warn("fb%d: Framebuffer is not in virtual address space.\n", info->node);
	if (!info->screen_base)
		return -ENODEV;
	u32 total = frame_total(info);
	if (*pos < 0 || u64(*pos) > total)
		return -EFBIG;
	int err = 0;
	if (count > total) {
		err = -EFBIG;
		count = total;
	}
	if (u64(*pos) + count > total) {
		if (!err)
			err = -ENOSPC;
		count = size_t(total - *pos);
	}
	if (info->fbops->sync)
		(void)info->fbops->sync(info);
	unsigned long left = _copy_from_user(info->screen_base + *pos, buf, count);
	size_t done = count - left;
	*pos += s64(done);
	if (done)
		return ssize_t(done);
	return left ? -EFAULT : err;
}
}
