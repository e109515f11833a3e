/*
 * The software Hamming code of NAND pages: 3 code bytes per 256- or
 * 512-byte step, correcting one flipped data bit and noticing a flipped
 * code bit; and the erased-chunk test that tells an erased page with a few
 * stuck bits from an uncorrectable one.
 */
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constexpr u8 bit_count(u8 v)
{
	u8 n = 0;
	for (; v; v &= u8(v - 1))
		n++;
	return n;
}

/* Bits 1, 3, 5 and 7 of a byte packed into 4 bits. */
constexpr u8 odd_bits_index(u8 v)
{
	return u8(((v >> 1) & 1) | ((v >> 2) & 2) | ((v >> 3) & 4) | ((v >> 4) & 8));
}

struct byte_tables {
	u8 parity[256]; /* 1 when the byte has an odd number of set bits */
	u8 bits[256];
	u8 odd[256];
};

constexpr byte_tables make_tables()
{
	byte_tables t{};
	for (unsigned v = 0; v < 256; v++) {
		t.bits[v] = bit_count(u8(v));
		t.parity[v] = t.bits[v] & 1;
		t.odd[v] = odd_bits_index(u8(v));
	}
	return t;
}

constexpr byte_tables tables = make_tables();

/* Every bit pair of x (bits 1/0, 3/2, ...) selected by mask differs. */
constexpr bool pairs_differ(u8 x, u8 mask)
{
	return ((x ^ (x >> 1)) & mask) == mask;
}

} // namespace

extern "C" {

void hamming_ecc_calculate(const u8 *data, u32 step, u8 *code, bool sm_order)
{
	/* Row parities of the offset bits set and clear, from the byte parities. */
	u32 row_set = 0, row_all = 0;
	u8 columns = 0;
	for (u32 a = 0; a < step; a++) {
		u8 v = data[a];
		columns ^= v;
		u32 p = tables.parity[v];
		row_all ^= p;
		row_set ^= p ? a : 0;
	}
	/* A bit n of the offset clear: the parity of all bytes minus those with it set. */
	u32 row_clear = (row_all ? 0x1ff : 0) ^ row_set;
	u8 c0 = 0, c1 = 0, c2 = 0;
	for (unsigned k = 0; k < 4; k++) {
		c0 |= u8(((row_set >> (k + 4)) & 1) << (2 * k + 1) | ((row_clear >> (k + 4)) & 1)
									 << (2 * k));
		c1 |= u8(((row_set >> k) & 1) << (2 * k + 1) | ((row_clear >> k) & 1) << (2 * k));
	}
	c2 = u8(tables.parity[columns & 0xf0] << 7 | tables.parity[columns & 0x0f] << 6 |
		tables.parity[columns & 0xcc] << 5 | tables.parity[columns & 0x33] << 4 |
		tables.parity[columns & 0xaa] << 3 | tables.parity[columns & 0x55] << 2);
	if (step == 512)
		c2 |= u8(((row_set >> 8) & 1) << 1 | ((row_clear >> 8) & 1));
	code[sm_order ? 1 : 0] = u8(~c0);
	code[sm_order ? 0 : 1] = u8(~c1);
	code[2] = step == 512 ? u8(~c2) : u8(~c2 | 3);
}

int ecc_sw_hamming_correct(u8 *data, const u8 *read_code, const u8 *calc_code, u32 step,
			   bool sm_order)
{
	unsigned hi_at = sm_order ? 1 : 0, lo_at = sm_order ? 0 : 1;
	u8 hi = read_code[hi_at] ^ calc_code[hi_at];
	u8 lo = read_code[lo_at] ^ calc_code[lo_at];
	u8 b2 = read_code[2] ^ calc_code[2];
	if (!(hi | lo | b2))
		return 0;
	bool single = pairs_differ(hi, 0x55) && pairs_differ(lo, 0x55) &&
		      pairs_differ(b2, step == 512 ? 0x55 : 0x54);
	if (single) {
		u32 offset = u32(tables.odd[hi]) * 16 + tables.odd[lo];
		if (step == 512)
			offset += u32(tables.odd[b2 & 3]) * 256;
		data[offset] ^= u8(1u << tables.odd[u8(b2 >> 2)]);
		return 1;
	}
	if (tables.bits[hi] + tables.bits[lo] + tables.bits[b2] == 1)
		return 1; /* the flipped bit was in the stored code */
	pr_err("%s: uncorrectable ECC error\n", "ecc_sw_hamming_correct");
	return -EBADMSG;
}

} // extern "C"

namespace
{

/* The zero bits of a region, or -1 once more than `budget` were seen. */
int zero_bits(const u8 *p, int len, int budget)
{
	int zeros = 0;
	while (len > 0 && (reinterpret_cast<uintptr_t>(p) & 3)) {
		zeros += 8 - tables.bits[*p++];
		len--;
		if (zeros > budget)
			return -1;
	}
	for (; len >= 4; len -= 4, p += 4) {
		u32 w;
		memcpy(&w, p, 4);
		if (w == 0xffffffffu)
			continue;
		zeros += 32 - __builtin_popcount(w);
		if (zeros > budget)
			return -1;
	}
	for (; len > 0; len--) {
		zeros += 8 - tables.bits[*p++];
		if (zeros > budget)
			return -1;
	}
	return zeros;
}

} // namespace

extern "C" int nand_erased_chunk_test(void *data, int datalen, void *ecc, int ecclen, void *extra,
				      int extralen, int threshold)
{
	struct {
		void *p;
		int len;
	} regions[3] = {{data, datalen}, {ecc, ecclen}, {extra, extralen}};
	int total = 0;
	int found[3] = {};
	for (unsigned i = 0; i < 3; i++) {
		if (!regions[i].p || regions[i].len <= 0)
			continue;
		int z = zero_bits(static_cast<const u8 *>(regions[i].p), regions[i].len,
				  threshold - total);
		if (z < 0)
			return -EBADMSG;
		found[i] = z;
		total += z;
	}
	for (unsigned i = 0; i < 3; i++)
		if (found[i])
			memset(regions[i].p, 0xff, size_t(regions[i].len));
	return total;
}

extern "C" {

int hamming_ecc_init(nand_base_device *dev)
{
	mtd_device *mtd = &dev->mtd;
	if (!mtd->oob_layout_callbacks) {
		if (mtd->oobsize == 8 || mtd->oobsize == 16)
			mtd->oob_layout_callbacks = &nand_small_page_layout;
		else if (mtd->oobsize == 64 || mtd->oobsize == 128)
			mtd->oob_layout_callbacks = &nand_large_hamming_layout;
		else
			return -ENOTSUPP;
	}
	nand_ecc_settings *s = &dev->ecc.settings;
	s->engine_type = ecc_engine_soft;
	s->algo = ecc_algo_hamming;
	u32 step = dev->user_settings.step_size;
	s->step_size = step == 256 || step == 512 ? step : 256;
	s->strength = 1;
	u32 page = dev->geometry.page_size, oob = dev->geometry.oob_size;
	auto *ctx = static_cast<hamming_ecc_ctx *>(kzalloc(sizeof(hamming_ecc_ctx), GFP_KERNEL));
	u8 *bounce = static_cast<u8 *>(kzalloc(page + oob, GFP_KERNEL));
	u8 *codes = static_cast<u8 *>(kzalloc(2 * oob, GFP_KERNEL));
	if (!ctx || !bounce || !codes) {
		kfree(ctx);
		kfree(bounce);
		kfree(codes);
		return -ENOMEM;
	}
	ctx->dev = dev;
	ctx->page_bounce = bounce;
	ctx->oob_bounce = bounce + page;
	ctx->code_size = 3;
	ctx->calc_buf = codes;
	ctx->code_buf = codes + oob;
	dev->ecc.engine_data = ctx;
	dev->ecc.step_count = page / s->step_size;
	dev->ecc.total = dev->ecc.step_count * ctx->code_size;
	return 0;
}

void hamming_ecc_cleanup(nand_base_device *dev)
{
	auto *ctx = static_cast<hamming_ecc_ctx *>(dev->ecc.engine_data);
	if (!ctx)
		return;
	kfree(ctx->page_bounce);
	kfree(ctx->calc_buf);
	kfree(ctx);
	dev->ecc.engine_data = nullptr;
}

} // extern "C"
