/*
 * The .xz stream decoder: stream header, blocks (header, data, padding,
 * check), index and stream footer, each resumable at any byte. The index is
 * checked against what the blocks actually were through two summary
 * records (sums of sizes with a CRC-32 chained over them), so that no list
 * of blocks needs to be kept.
 */
#include <norva/byteorder.h>
#include <norva/crc32.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "xz_private.h"

namespace
{
constexpr u8 HEADER_MAGIC[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr u8 FOOTER_MAGIC[2] = {'Y', 'Z'};
constexpr size_t STREAM_HEADER_SIZE = 12;
constexpr u64 VLI_UNKNOWN = ~0ull;
constexpr u32 VLI_BYTES_MAX = 9;
constexpr u8 CHECK_NONE = 0;
constexpr u8 CHECK_CRC32 = 1;
constexpr u8 FILTER_LZMA2 = 0x21;

enum class xz_seq : u8 {
	stream_header,
	block_start,
	block_header,
	block_data,
	block_padding,
	block_check,
	index,
	index_padding,
	index_check,
	stream_footer,
};

/* Sums over the blocks, with a CRC-32 chained over the sums after each. */
struct xz_summary {
	u64 unpadded;
	u64 uncompressed;
	u32 crc32;
};

enum class index_field : u8 { count, unpadded, uncompressed };
} // namespace

struct xz_dec {
	xz_seq seq;
	xz_mode mode;
	u8 check_type;
	bool allow_buf_error; /* the previous call made no progress */
	u32 pos;              /* within the check field being compared */
	size_t in_start;      /* start of the input still to be added to the index CRC */
	size_t out_start;
	u32 crc32;

	/* The block header's announced sizes (VLI_UNKNOWN when absent) and its size. */
	u64 hdr_compressed;
	u64 hdr_uncompressed;
	u32 hdr_size;

	/* The current block's counted sizes, and all blocks so far. */
	u64 blk_compressed;
	u64 blk_uncompressed;
	u64 blk_count;
	xz_summary blk_hash;

	/* The index being read. */
	index_field idx_field;
	u64 idx_count;
	u64 idx_unpadded; /* of the record being read */
	u64 idx_size;
	xz_summary idx_hash;

	u64 vli;
	u32 vli_shift;

	size_t temp_pos;
	size_t temp_size;
	u8 temp[1024];

	bool bcj_active;
	bcj_dec *bcj;
	lzma2_dec *lzma2;
};

u32 xz_crc32(const u8 *buf, size_t size, u32 crc)
{
	return ~crc32_le(~crc, buf, size);
}

namespace
{
/* Collects into temp up to temp_size bytes; true when complete. */
bool fill_temp(xz_dec *s, xz_buf *b)
{
	size_t n = b->in_size - b->in_pos;
	if (n > s->temp_size - s->temp_pos)
		n = s->temp_size - s->temp_pos;
	KLIBC(memcpy)(s->temp + s->temp_pos, b->in + b->in_pos, n);
	b->in_pos += n;
	s->temp_pos += n;
	return s->temp_pos == s->temp_size;
}

/* A variable-length integer: XZ_OK (more input needed), XZ_STREAM_END, XZ_DATA_ERROR. */
xz_ret dec_vli(xz_dec *s, const u8 *in, size_t *in_pos, size_t in_size)
{
	if (s->vli_shift == 0)
		s->vli = 0;
	while (*in_pos < in_size) {
		u8 byte = in[(*in_pos)++];
		s->vli |= u64(byte & 0x7f) << s->vli_shift;
		if (!(byte & 0x80)) {
			/* The shortest encoding only: no zero byte after the first. */
			if (byte == 0 && s->vli_shift != 0)
				return XZ_DATA_ERROR;
			s->vli_shift = 0;
			return XZ_STREAM_END;
		}
		s->vli_shift += 7;
		if (s->vli_shift == 7 * VLI_BYTES_MAX)
			return XZ_DATA_ERROR;
	}
	return XZ_OK;
}

void summary_add(xz_summary *h, u64 unpadded, u64 uncompressed)
{
	h->unpadded += unpadded;
	h->uncompressed += uncompressed;
	u8 sums[16];
	put_unaligned_le64(h->unpadded, sums);
	put_unaligned_le64(h->uncompressed, sums + 8);
	h->crc32 = xz_crc32(sums, sizeof(sums), h->crc32);
}

/* Adds the index bytes consumed since in_start to its size and CRC-32. */
void index_update(xz_dec *s, const xz_buf *b)
{
	size_t n = b->in_pos - s->in_start;
	s->idx_size += n;
	s->crc32 = xz_crc32(b->in + s->in_start, n, s->crc32);
	s->in_start = b->in_pos;
}

/* Compares a stored CRC-32, least significant byte first, as it arrives. */
xz_ret crc_compare(xz_dec *s, xz_buf *b, u32 crc)
{
	while (s->pos < 32) {
		if (b->in_pos == b->in_size)
			return XZ_OK;
		if (((crc >> s->pos) & 0xff) != b->in[b->in_pos++])
			return XZ_DATA_ERROR;
		s->pos += 8;
	}
	s->pos = 0;
	s->crc32 = 0;
	return XZ_STREAM_END;
}

xz_ret dec_stream_header(xz_dec *s)
{
	if (KLIBC(memcmp)(s->temp, HEADER_MAGIC, sizeof(HEADER_MAGIC)) != 0)
		return XZ_FORMAT_ERROR;
	if (xz_crc32(s->temp + 6, 2, 0) != get_unaligned_le32(s->temp + 8))
		return XZ_DATA_ERROR;
	/* Check types other than none and CRC-32 are valid but not supported. */
	if (s->temp[6] != 0 || s->temp[7] > CHECK_CRC32)
		return XZ_OPTIONS_ERROR;
	s->check_type = s->temp[7];
	return XZ_OK;
}

xz_ret dec_stream_footer(xz_dec *s)
{
	if (KLIBC(memcmp)(s->temp + 10, FOOTER_MAGIC, sizeof(FOOTER_MAGIC)) != 0)
		return XZ_DATA_ERROR;
	if (xz_crc32(s->temp + 4, 6, 0) != get_unaligned_le32(s->temp))
		return XZ_DATA_ERROR;
	/* The backward size counts 4-byte units of the index less one (its CRC). */
	if ((s->idx_size >> 2) >= (1ull << 32) ||
	    (s->idx_size >> 2) != get_unaligned_le32(s->temp + 4))
		return XZ_DATA_ERROR;
	if (s->temp[8] != 0 || s->temp[9] != s->check_type)
		return XZ_DATA_ERROR;
	return XZ_STREAM_END;
}

xz_ret dec_block_header(xz_dec *s)
{
	/* temp holds the whole header; its last 4 bytes are its CRC-32. */
	s->temp_size -= 4;
	if (xz_crc32(s->temp, s->temp_size, 0) != get_unaligned_le32(s->temp + s->temp_size))
		return XZ_DATA_ERROR;
	s->temp_pos = 2;

	u8 flags = s->temp[1];
	if (flags & 0x3e)
		return XZ_OPTIONS_ERROR;
	s->vli_shift = 0;
	s->hdr_compressed = VLI_UNKNOWN;
	if (flags & 0x40) {
		if (dec_vli(s, s->temp, &s->temp_pos, s->temp_size) != XZ_STREAM_END)
			return XZ_DATA_ERROR;
		s->hdr_compressed = s->vli;
	}
	s->hdr_uncompressed = VLI_UNKNOWN;
	if (flags & 0x80) {
		if (dec_vli(s, s->temp, &s->temp_pos, s->temp_size) != XZ_STREAM_END)
			return XZ_DATA_ERROR;
		s->hdr_uncompressed = s->vli;
	}

	/* Two filters: a BCJ filter without properties, then LZMA2. */
	s->bcj_active = flags & 0x01;
	if (s->bcj_active) {
		if (s->temp_size - s->temp_pos < 2)
			return XZ_OPTIONS_ERROR;
		xz_ret ret = bcj_decoder_reset(s->bcj, s->temp[s->temp_pos++]);
		if (ret != XZ_OK)
			return ret;
		if (s->temp[s->temp_pos++] != 0)
			return XZ_OPTIONS_ERROR;
	}
	if (s->temp_size - s->temp_pos < 2)
		return XZ_DATA_ERROR;
	if (s->temp[s->temp_pos++] != FILTER_LZMA2)
		return XZ_OPTIONS_ERROR;
	if (s->temp[s->temp_pos++] != 1)
		return XZ_OPTIONS_ERROR;
	if (s->temp_size - s->temp_pos < 1)
		return XZ_DATA_ERROR;
	xz_ret ret = lzma2_decoder_reset(s->lzma2, s->temp[s->temp_pos++]);
	if (ret != XZ_OK)
		return ret;
	while (s->temp_pos < s->temp_size)
		if (s->temp[s->temp_pos++] != 0)
			return XZ_OPTIONS_ERROR;

	s->temp_pos = 0;
	s->blk_compressed = 0;
	s->blk_uncompressed = 0;
	return XZ_OK;
}

xz_ret dec_block_data(xz_dec *s, xz_buf *b)
{
	s->in_start = b->in_pos;
	s->out_start = b->out_pos;
	xz_ret ret =
	    s->bcj_active ? bcj_decode_run(s->bcj, s->lzma2, b) : lzma2_decode_run(s->lzma2, b);
	s->blk_compressed += b->in_pos - s->in_start;
	s->blk_uncompressed += b->out_pos - s->out_start;
	if (s->blk_compressed > s->hdr_compressed || s->blk_uncompressed > s->hdr_uncompressed)
		return XZ_DATA_ERROR;
	if (s->check_type == CHECK_CRC32)
		s->crc32 = xz_crc32(b->out + s->out_start, b->out_pos - s->out_start, s->crc32);
	if (ret != XZ_STREAM_END)
		return ret;

	if ((s->hdr_compressed != VLI_UNKNOWN && s->hdr_compressed != s->blk_compressed) ||
	    (s->hdr_uncompressed != VLI_UNKNOWN && s->hdr_uncompressed != s->blk_uncompressed))
		return XZ_DATA_ERROR;
	u64 unpadded = s->hdr_size + s->blk_compressed + (s->check_type == CHECK_CRC32 ? 4 : 0);
	summary_add(&s->blk_hash, unpadded, s->blk_uncompressed);
	s->blk_count++;
	return XZ_STREAM_END;
}

/* Index records; XZ_STREAM_END when the last one is read. */
xz_ret dec_index(xz_dec *s, xz_buf *b)
{
	for (;;) {
		if (s->idx_field != index_field::count && s->idx_count == 0)
			return XZ_STREAM_END;
		xz_ret ret = dec_vli(s, b->in, &b->in_pos, b->in_size);
		if (ret != XZ_STREAM_END)
			return ret;
		switch (s->idx_field) {
		case index_field::count:
			s->idx_count = s->vli;
			if (s->idx_count != s->blk_count)
				return XZ_DATA_ERROR;
			s->idx_field = index_field::unpadded;
			break;
		case index_field::unpadded:
			s->idx_unpadded = s->vli;
			s->idx_field = index_field::uncompressed;
			break;
		case index_field::uncompressed:
			summary_add(&s->idx_hash, s->idx_unpadded, s->vli);
			s->idx_count--;
			s->idx_field = index_field::unpadded;
			break;
		}
	}
}

xz_ret dec_main(xz_dec *s, xz_buf *b)
{
	xz_ret ret;
	/* The caller's buffer may have changed: the index CRC resumes here. */
	s->in_start = b->in_pos;
	for (;;) {
		switch (s->seq) {
		case xz_seq::stream_header:
			if (!fill_temp(s, b))
				return XZ_OK;
			ret = dec_stream_header(s);
			if (ret != XZ_OK)
				return ret;
			s->seq = xz_seq::block_start;
			break;

		case xz_seq::block_start:
			if (b->in_pos == b->in_size)
				return XZ_OK;
			if (b->in[b->in_pos] == 0) {
				/* The index indicator: the first byte of the index. */
				s->in_start = b->in_pos++;
				s->seq = xz_seq::index;
				break;
			}
			s->hdr_size = (u32(b->in[b->in_pos]) + 1) * 4;
			s->temp_size = s->hdr_size;
			s->temp_pos = 0;
			s->seq = xz_seq::block_header;
			break;

		case xz_seq::block_header:
			if (!fill_temp(s, b))
				return XZ_OK;
			ret = dec_block_header(s);
			if (ret != XZ_OK)
				return ret;
			s->seq = xz_seq::block_data;
			break;

		case xz_seq::block_data:
			ret = dec_block_data(s, b);
			if (ret != XZ_STREAM_END)
				return ret;
			s->seq = xz_seq::block_padding;
			break;

		case xz_seq::block_padding:
			/* Zero bytes up to a multiple of 4 of the compressed size. */
			while (s->blk_compressed & 3) {
				if (b->in_pos == b->in_size)
					return XZ_OK;
				if (b->in[b->in_pos++] != 0)
					return XZ_DATA_ERROR;
				s->blk_compressed++;
			}
			s->seq = xz_seq::block_check;
			break;

		case xz_seq::block_check:
			if (s->check_type == CHECK_CRC32) {
				ret = crc_compare(s, b, s->crc32);
				if (ret != XZ_STREAM_END)
					return ret;
			}
			s->seq = xz_seq::block_start;
			break;

		case xz_seq::index:
			ret = dec_index(s, b);
			if (ret != XZ_STREAM_END) {
				index_update(s, b);
				return ret;
			}
			s->seq = xz_seq::index_padding;
			break;

		case xz_seq::index_padding:
			while ((s->idx_size + (b->in_pos - s->in_start)) & 3) {
				if (b->in_pos == b->in_size) {
					index_update(s, b);
					return XZ_OK;
				}
				if (b->in[b->in_pos++] != 0)
					return XZ_DATA_ERROR;
			}
			index_update(s, b);
			if (s->blk_hash.unpadded != s->idx_hash.unpadded ||
			    s->blk_hash.uncompressed != s->idx_hash.uncompressed ||
			    s->blk_hash.crc32 != s->idx_hash.crc32)
				return XZ_DATA_ERROR;
			s->seq = xz_seq::index_check;
			break;

		case xz_seq::index_check:
			ret = crc_compare(s, b, s->crc32);
			if (ret != XZ_STREAM_END)
				return ret;
			s->temp_size = STREAM_HEADER_SIZE;
			s->temp_pos = 0;
			s->seq = xz_seq::stream_footer;
			break;

		case xz_seq::stream_footer:
			if (!fill_temp(s, b))
				return XZ_OK;
			return dec_stream_footer(s);
		}
	}
}
} // namespace

extern "C" xz_dec *xz_decoder_create(xz_mode mode, u32 dict_max)
{
	xz_dec *s = static_cast<xz_dec *>(kmalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->mode = mode;
	s->bcj = bcj_decoder_create(mode == XZ_SINGLE);
	s->lzma2 = s->bcj ? lzma2_decoder_create(mode, dict_max) : nullptr;
	if (!s->lzma2) {
		bcj_decoder_free(s->bcj);
		kfree(s);
		return nullptr;
	}
	xz_decoder_reset(s);
	return s;
}

extern "C" void xz_decoder_reset(xz_dec *s)
{
	s->seq = xz_seq::stream_header;
	s->allow_buf_error = false;
	s->pos = 0;
	s->crc32 = 0;
	s->check_type = CHECK_NONE;
	s->blk_compressed = s->blk_uncompressed = s->blk_count = 0;
	s->blk_hash = {};
	s->idx_field = index_field::count;
	s->idx_count = 0;
	s->idx_size = 0;
	s->idx_hash = {};
	s->vli = 0;
	s->vli_shift = 0;
	s->temp_pos = 0;
	s->temp_size = STREAM_HEADER_SIZE;
	s->bcj_active = false;
}

extern "C" xz_ret xz_decoder_run(xz_dec *s, xz_buf *b)
{
	if (s->mode == XZ_SINGLE)
		xz_decoder_reset(s);
	size_t in_start = b->in_pos, out_start = b->out_pos;
	xz_ret ret = dec_main(s, b);

	if (s->mode == XZ_SINGLE) {
		if (ret == XZ_OK)
			ret = b->in_pos == b->in_size ? XZ_DATA_ERROR : XZ_BUF_ERROR;
		if (ret != XZ_STREAM_END) {
			b->in_pos = in_start;
			b->out_pos = out_start;
		}
	} else if (ret == XZ_OK && in_start == b->in_pos && out_start == b->out_pos) {
		if (s->allow_buf_error)
			ret = XZ_BUF_ERROR;
		s->allow_buf_error = true;
	} else {
		s->allow_buf_error = false;
	}
	return ret;
}

extern "C" void xz_decoder_free(xz_dec *s)
{
	if (!s)
		return;
	lzma2_decoder_free(s->lzma2);
	bcj_decoder_free(s->bcj);
	kfree(s);
}
