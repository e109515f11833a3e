/*
 * gzip inflation for the kernel payload, through zlib's raw inflate (window
 * bits -15): the wanted bytes straight into the output, the others into one
 * 32 KB window from the wrapper's heap. zlib's own memory
 * (its state and sliding window) comes from one work area carved by a bump
 * allocator, so an inflation costs three heap blocks, all freed at the end.
 */
#include "decompress.h"

#include <zlib.h>

#include "bwstring.h"
#include "stdio.h"

namespace
{

constexpr unsigned long WINDOW_SIZE = 32 * 1024;
/* zlib's inflate needs 1 << windowBits plus about 7 KB for its state. */
constexpr unsigned long INFLATE_WORKSPACE = (1UL << MAX_WBITS) + 8 * 1024;

enum : u8 {
	GZ_FHCRC = 0x02,
	GZ_FEXTRA = 0x04,
	GZ_FNAME = 0x08,
	GZ_FCOMMENT = 0x10,
	GZ_FRESERVED = 0xe0,
};

struct window_state {
	unsigned long decompressed_bytes; /* stream bytes produced so far */
	unsigned long limit;              /* skip + the wanted size */
	unsigned long skip;
	u8 *output_buffer;
};

window_state st;

struct work_area {
	u8 *base;
	unsigned long used, size;
};

voidpf work_alloc(voidpf opaque, uInt items, uInt size)
{
	work_area *w = static_cast<work_area *>(opaque);
	u64 n = BOOT_ALIGN((u64)items * size, (u64)8);
	if (n > w->size - w->used)
		return Z_NULL;
	void *p = w->base + w->used;
	w->used += (unsigned long)n;
	return p;
}

void work_free(voidpf, voidpf) {}

/*
 * Where the next bytes of the stream go: the wanted ones straight to their
 * place in the output (no second copy, and zlib keeps only its last window
 * of them), the others to the window, never across the wanted range's
 * start. zlib takes no null output pointer, so the first window of an
 * output at address 0 goes through the window.
 */
u8 *output_target(u8 *window, uInt *room)
{
	unsigned long pos = st.decompressed_bytes;
	unsigned long left = pos < st.skip ? st.skip - pos : pos < st.limit ? st.limit - pos : 0;
	/* As a number: the output may start at address 0. */
	uptr to = (uptr)st.output_buffer + (pos - st.skip);
	if (pos >= st.skip && pos < st.limit && to) {
		*room = (uInt)left;
		return reinterpret_cast<u8 *>(to);
	}
	*room = left && left < WINDOW_SIZE ? (uInt)left : WINDOW_SIZE;
	return window;
}

/* Takes one chunk of the stream; -1 ends the inflation. */
long flush(const u8 *chunk, unsigned long len)
{
	if (st.decompressed_bytes >= st.limit)
		return -1;
	unsigned long pos = st.decompressed_bytes;
	unsigned long end = pos + len;
	uptr to = (uptr)st.output_buffer + (pos - st.skip);
	if (end > st.skip && pos < st.limit && (uptr)chunk != to) {
		unsigned long from = pos > st.skip ? pos : st.skip;
		unsigned long upto = end < st.limit ? end : st.limit;
		memcpy(st.output_buffer + (from - st.skip), chunk + (from - pos), upto - from);
	}
	st.decompressed_bytes = end;
	return (long)len;
}

/* Skips the gzip header; returns an error text or null. */
const char *gzip_header(const u8 *in, unsigned long len, unsigned long *offset)
{
	if (len < 10 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 0x08)
		return "Not a gzip file";
	u8 flags = in[3];
	unsigned long pos = 10;

	if (flags & GZ_FRESERVED)
		return "header error";
	if (flags & GZ_FEXTRA) {
		if (len - pos < 2)
			return "header error";
		unsigned long xlen = in[pos] | (unsigned long)in[pos + 1] << 8;
		if (len - pos - 2 < xlen)
			return "header error";
		pos += 2 + xlen;
	}
	static constexpr u8 strings[] = {GZ_FNAME, GZ_FCOMMENT};
	for (u8 field : strings) {
		if (!(flags & field))
			continue;
		const void *nul = memchr(in + pos, 0, len - pos);
		if (!nul)
			return "header error";
		pos = (unsigned long)(static_cast<const u8 *>(nul) - in) + 1;
	}
	if (flags & GZ_FHCRC) {
		if (len - pos < 2)
			return "header error";
		pos += 2;
	}
	*offset = pos;
	return nullptr;
}

/* Inflates the raw stream; returns an error text or null at the stream's end. */
const char *inflate_stream(z_stream *strm, u8 *window)
{
	for (;;) {
		uInt room;
		u8 *to = output_target(window, &room);
		strm->next_out = to;
		strm->avail_out = room;
		int rc = inflate(strm, Z_NO_FLUSH);
		unsigned long produced = room - strm->avail_out;
		if (produced && flush(to, produced) != (long)produced)
			return "write error";
		if (rc == Z_STREAM_END)
			return nullptr;
		if (rc == Z_BUF_ERROR && strm->avail_in == 0)
			return "read error"; /* nothing more can be read in */
		if (rc != Z_OK)
			return "uncompression error";
	}
}

} // namespace

/*
 * The gzip trailer (CRC-32 and length) is not read: inflation stops one
 * chunk after the wanted bytes, so the rest of the stream costs nothing.
 */
long partial_decompress(const void *inbuf, unsigned long input_size, void *outbuf,
			unsigned long output_size, unsigned long skip)
{
	st = window_state{0, skip + output_size, skip, static_cast<u8 *>(outbuf)};
	const u8 *in = static_cast<const u8 *>(inbuf);
	u8 *window = nullptr, *work = nullptr;
	z_stream *strm = nullptr;
	const char *err = nullptr;
	bool ended = false;
	unsigned long offset = 0;

	if (!platform_ops.malloc || !(window = static_cast<u8 *>(platform_ops.malloc(WINDOW_SIZE))))
		err = "Out of memory while allocating output buffer";
	else if (!(strm = static_cast<z_stream *>(platform_ops.malloc(sizeof(z_stream)))))
		err = "Out of memory while allocating z_stream";
	else if (!(work = static_cast<u8 *>(platform_ops.malloc(INFLATE_WORKSPACE))))
		err = "Out of memory while allocating workspace";
	else if (!in)
		err = "read error";
	else
		err = gzip_header(in, input_size, &offset);

	if (!err) {
		work_area area{work, 0, INFLATE_WORKSPACE};
		memset(strm, 0, sizeof(*strm));
		strm->next_in = const_cast<u8 *>(in + offset);
		strm->avail_in = (uInt)(input_size - offset);
		strm->zalloc = work_alloc;
		strm->zfree = work_free;
		strm->opaque = &area;
		if (inflateInit2(strm, -MAX_WBITS) != Z_OK) {
			err = "uncompression error";
		} else {
			err = inflate_stream(strm, window);
			ended = !err;
			inflateEnd(strm);
		}
	}

	if (platform_ops.free) {
		platform_ops.free(work);
		platform_ops.free(strm);
		platform_ops.free(window);
	}

	bool filled = st.decompressed_bytes >= st.limit;
	/* Once the window is full, the early stop of a partial inflation is silent. */
	if (err && !filled) {
		printf("Decompression error: '%s'\n\r", err);
		return -1;
	}
	if (filled)
		return (long)output_size;
	return ended ? 0 : -1;
}
