/*
 * Identification of raw NAND chips: the built-in table of chip IDs, the
 * makers, the period of the READ ID answer and the classic extended-ID
 * decoding of the geometry.
 */
#include <norva/rawnand.h>

extern "C" {

/* Full-ID entries first, then the chips known by their device ID alone. */
const nand_chip_id_entry raw_nand_builtin_ids[] = {
    {"TC58NVG0S3E 1G 3.3V 8-bit", {0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00}, 2048, 128, 128 * 1024, 0, 8, 64, 1, 512},
    {"TC58NVG1S3H 2G 3.3V 8-bit", {0x98, 0xda, 0x90, 0x15, 0x76, 0x00, 0x00, 0x00}, 2048, 256, 128 * 1024, 0, 5, 128, 8, 512},
    {"TC58NVG2S0F 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 4096, 512, 256 * 1024, 0, 8, 224, 4, 512},
    {"TC58NVG2S0H 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x16, 0x08, 0x00}, 4096, 512, 256 * 1024, 0, 8, 256, 8, 512},
    {"TC58NVG3S0F 8G 3.3V 8-bit", {0x98, 0xd3, 0x90, 0x26, 0x76, 0x15, 0x02, 0x08}, 4096, 1024, 256 * 1024, 0, 8, 232, 4, 512},
    {"TC58NVG5D2 32G 3.3V 8-bit", {0x98, 0xd7, 0x94, 0x32, 0x76, 0x56, 0x09, 0x00}, 8192, 4096, 1024 * 1024, 0, 8, 640, 40, 1024},
    {"TC58NVG6D2 64G 3.3V 8-bit", {0x98, 0xde, 0x94, 0x82, 0x76, 0x56, 0x04, 0x20}, 8192, 8192, 2048 * 1024, 0, 8, 640, 40, 1024},
    {"SDTNQGAMA 64G 3.3V 8-bit", {0x45, 0xde, 0x94, 0x93, 0x76, 0x57, 0x00, 0x00}, 16384, 8192, 4096 * 1024, 0, 6, 1280, 40, 1024},
    {"SDTNRGAMA 64G 3.3V 8-bit", {0x45, 0xde, 0x94, 0x93, 0x76, 0x50, 0x00, 0x00}, 16384, 8192, 4096 * 1024, 0, 6, 1280, 40, 1024},
    {"H27UCG8T2ATR-BC 64G 3.3V 8-bit", {0xad, 0xde, 0x94, 0xda, 0x74, 0xc4, 0x00, 0x00}, 8192, 8192, 2048 * 1024, 0x2000, 6, 640, 40, 1024},
    {"H27UCG8T2ETR-BC 64G 3.3V 8-bit", {0xad, 0xde, 0x14, 0xa7, 0x42, 0x4a, 0x00, 0x00}, 16384, 8192, 4096 * 1024, 0x2000, 6, 1664, 40, 1024},
    {"TH58NVG2S3HBAI4 4G 3.3V 8-bit", {0x98, 0xdc, 0x91, 0x15, 0x76, 0x00, 0x00, 0x00}, 2048, 512, 128 * 1024, 0, 5, 128, 8, 512},
    {"TH58NVG3S0HBAI4 8G 3.3V 8-bit", {0x98, 0xd3, 0x91, 0x26, 0x76, 0x00, 0x00, 0x00}, 4096, 1024, 256 * 1024, 0, 5, 256, 8, 512},
    {"NAND 4MiB 5V 8-bit", {0, 0x6b}, 512, 4, 8 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 4MiB 3,3V 8-bit", {0, 0xe3}, 512, 4, 8 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 4MiB 3,3V 8-bit", {0, 0xe5}, 512, 4, 8 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 8MiB 3,3V 8-bit", {0, 0xd6}, 512, 8, 8 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 8MiB 3,3V 8-bit", {0, 0xe6}, 512, 8, 8 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 16MiB 1,8V 8-bit", {0, 0x33}, 512, 16, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 16MiB 3,3V 8-bit", {0, 0x73}, 512, 16, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 16MiB 1,8V 16-bit", {0, 0x43}, 512, 16, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 16MiB 3,3V 16-bit", {0, 0x53}, 512, 16, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 32MiB 1,8V 8-bit", {0, 0x35}, 512, 32, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 32MiB 3,3V 8-bit", {0, 0x75}, 512, 32, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 32MiB 1,8V 16-bit", {0, 0x45}, 512, 32, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 32MiB 3,3V 16-bit", {0, 0x55}, 512, 32, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 64MiB 1,8V 8-bit", {0, 0x36}, 512, 64, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0x76}, 512, 64, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 64MiB 1,8V 16-bit", {0, 0x46}, 512, 64, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 64MiB 3,3V 16-bit", {0, 0x56}, 512, 64, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 128MiB 1,8V 8-bit", {0, 0x78}, 512, 128, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 128MiB 1,8V 8-bit", {0, 0x39}, 512, 128, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 128MiB 3,3V 8-bit", {0, 0x79}, 512, 128, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0x72}, 512, 128, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0x49}, 512, 128, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 128MiB 3,3V 16-bit", {0, 0x74}, 512, 128, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 128MiB 3,3V 16-bit", {0, 0x59}, 512, 128, 16 * 1024, chip_opt_wait_ready_after_read | chip_opt_bus_16bit, 0, 16, 0, 0},
    {"NAND 256MiB 3,3V 8-bit", {0, 0x71}, 512, 256, 16 * 1024, chip_opt_wait_ready_after_read, 0, 16, 0, 0},
    {"NAND 64MiB 1,8V 8-bit", {0, 0xa2}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 8-bit", {0, 0xa0}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0xf2}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0xd0}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0xf0}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 16-bit", {0, 0xb2}, 0, 64, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 16-bit", {0, 0xb0}, 0, 64, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 16-bit", {0, 0xc2}, 0, 64, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 16-bit", {0, 0xc0}, 0, 64, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 8-bit", {0, 0xa1}, 0, 128, 0, 0, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 8-bit", {0, 0xf1}, 0, 128, 0, 0, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 8-bit", {0, 0xd1}, 0, 128, 0, 0, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0xb1}, 0, 128, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0xad}, 0, 128, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 16-bit", {0, 0xc1}, 0, 128, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 256MiB 1,8V 8-bit", {0, 0xaa}, 0, 256, 0, 0, 0, 0, 0, 0},
    {"NAND 256MiB 3,3V 8-bit", {0, 0xda}, 0, 256, 0, 0, 0, 0, 0, 0},
    {"NAND 256MiB 1,8V 16-bit", {0, 0xba}, 0, 256, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 256MiB 3,3V 16-bit", {0, 0xca}, 0, 256, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 512MiB 1,8V 8-bit", {0, 0xac}, 0, 512, 0, 0, 0, 0, 0, 0},
    {"NAND 512MiB 3,3V 8-bit", {0, 0xdc}, 0, 512, 0, 0, 0, 0, 0, 0},
    {"NAND 512MiB 1,8V 16-bit", {0, 0xbc}, 0, 512, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 512MiB 3,3V 16-bit", {0, 0xcc}, 0, 512, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 1GiB 1,8V 8-bit", {0, 0xa3}, 0, 1024, 0, 0, 0, 0, 0, 0},
    {"NAND 1GiB 3,3V 8-bit", {0, 0xd3}, 0, 1024, 0, 0, 0, 0, 0, 0},
    {"NAND 1GiB 1,8V 16-bit", {0, 0xb3}, 0, 1024, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 1GiB 3,3V 16-bit", {0, 0xc3}, 0, 1024, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 2GiB 1,8V 8-bit", {0, 0xa5}, 0, 2048, 0, 0, 0, 0, 0, 0},
    {"NAND 2GiB 3,3V 8-bit", {0, 0xd5}, 0, 2048, 0, 0, 0, 0, 0, 0},
    {"NAND 2GiB 1,8V 16-bit", {0, 0xb5}, 0, 2048, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 2GiB 3,3V 16-bit", {0, 0xc5}, 0, 2048, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 4GiB 1,8V 8-bit", {0, 0xa7}, 0, 4096, 0, 0, 0, 0, 0, 0},
    {"NAND 4GiB 3,3V 8-bit", {0, 0xd7}, 0, 4096, 0, 0, 0, 0, 0, 0},
    {"NAND 4GiB 1,8V 16-bit", {0, 0xb7}, 0, 4096, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 4GiB 3,3V 16-bit", {0, 0xc7}, 0, 4096, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 8GiB 1,8V 8-bit", {0, 0xae}, 0, 8192, 0, 0, 0, 0, 0, 0},
    {"NAND 8GiB 3,3V 8-bit", {0, 0xde}, 0, 8192, 0, 0, 0, 0, 0, 0},
    {"NAND 8GiB 1,8V 16-bit", {0, 0xbe}, 0, 8192, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 8GiB 3,3V 16-bit", {0, 0xce}, 0, 8192, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 16GiB 1,8V 8-bit", {0, 0x1a}, 0, 16384, 0, 0, 0, 0, 0, 0},
    {"NAND 16GiB 3,3V 8-bit", {0, 0x3a}, 0, 16384, 0, 0, 0, 0, 0, 0},
    {"NAND 16GiB 1,8V 16-bit", {0, 0x2a}, 0, 16384, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 16GiB 3,3V 16-bit", {0, 0x4a}, 0, 16384, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 32GiB 1,8V 8-bit", {0, 0x1c}, 0, 32768, 0, 0, 0, 0, 0, 0},
    {"NAND 32GiB 3,3V 8-bit", {0, 0x3c}, 0, 32768, 0, 0, 0, 0, 0, 0},
    {"NAND 32GiB 1,8V 16-bit", {0, 0x2c}, 0, 32768, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 32GiB 3,3V 16-bit", {0, 0x4c}, 0, 32768, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 64GiB 1,8V 8-bit", {0, 0x1e}, 0, 65536, 0, 0, 0, 0, 0, 0},
    {"NAND 64GiB 3,3V 8-bit", {0, 0x3e}, 0, 65536, 0, 0, 0, 0, 0, 0},
    {"NAND 64GiB 1,8V 16-bit", {0, 0x2e}, 0, 65536, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {"NAND 64GiB 3,3V 16-bit", {0, 0x4e}, 0, 65536, 0, chip_opt_bus_16bit, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0},
};

namespace
{

// Maker codes, one row per code. The full-ID entries of raw_nand_builtin_ids start with such a
// code, for example 0x98, 0x45 or 0xad. No code appears twice, so the order of the rows does not
// affect a lookup.
constexpr nand_vendor_entry vendors[] = {
    {0x01, "AMD/Spansion"}, {0x9b, "ATO"},       {0x92, "Eon"},     {0xc8, "ESMT"},
    {0x04, "Fujitsu"},      {0xad, "Hynix"},     {0x89, "Intel"},   {0xc2, "Macronix"},
    {0x2c, "Micron"},       {0x8f, "National"},  {0x07, "Renesas"}, {0xec, "Samsung"},
    {0x45, "SanDisk"},      {0x20, "ST Micro"},  {0x98, "Toshiba"}, {0xef, "Winbond"},
};
// Pins the table at 16 rows, so adding or dropping a maker fails to compile until this number is
// changed with it.
static_assert(sizeof(vendors) / sizeof(vendors[0]) == 16);

} // namespace

// Scans the maker table linearly and returns a pointer into it. The row has static storage, so the
// result stays valid for good and must not be freed. The whole u32 is compared, so the caller
// passes the bare maker byte: 0xec finds a row, while 0x1ec finds none.
const nand_vendor_entry *nand_vendor_lookup(u32 id)
{
	// The loop variable has to stay a reference. With a copy, &v would point at a local that is
	// gone once the function returns.
	for (const nand_vendor_entry &v : vendors)
		if (v.id == id)
			return &v;
	// An unlisted maker gives null, so callers have to test the result before reading a name from
	// it.
	return nullptr;
}

// Works out how many of the eight bytes read are real ID, from 0 to 8. It first looks for the
// shortest period at which the bytes repeat, and failing that drops the trailing zeros. For ec f1
// 00 95 40 ec f1 00 the periods 1 to 4 fail on the first pair, while at 5 the pairs ec/ec, f1/f1
// and 00/00 match, so the length is 5.
u32 raw_nand_id_length(const u8 id[8])
{
	bool blank = true;
	for (u32 i = 0; i < 8; i++)
		blank = blank && !id[i];
	// This test has to come before the period search: eight zero bytes also repeat with period 1
	// and would be reported as an ID of length 1 instead of 0.
	if (blank)
		return 0;
	// Periods are tried in rising order so that the shortest wins; bytes repeating every 2 would
	// match at 4 and 6 as well. Eight equal nonzero bytes give 1.
	for (u32 period = 1; period < 8; period++) {
		bool repeats = true;
		// The bound on i + period keeps the second index inside the eight bytes. It also means
		// longer periods rest on fewer pairs: period 5 compares three, period 7 only the first
		// byte with the last.
		for (u32 i = 0; i + period < 8 && repeats; i++)
			repeats = id[i] == id[i + period];
		if (repeats)
			return period;
	}
	// Without a repetition the length runs to the last nonzero byte, so zeros in the middle count
	// and trailing ones do not. 98 d1 90 15 76 14 01 00 gives 7, and an ID whose eighth byte is
	// nonzero gives 8.
	for (u32 last = 8; last > 0; last--)
		if (id[last - 1])
			return last;
	return 0;
}

// Fills in the geometry from the third and fourth ID bytes alone, so id_bytes must have been read
// before. The number of blocks is not set here. A fourth byte of 0x95 gives 2048-byte pages, 64
// bytes of OOB, 128 KiB blocks of 64 pages and an 8-bit bus.
void raw_nand_decode_ext_id(raw_nand_chip *chip)
{
	nand_geometry *g = &chip->base.geometry;
	u8 b2 = chip->id_bytes[2], b3 = chip->id_bytes[3];
	// Bits 2 and 3 hold the count less one, so the result is 1 to 4: 0x90 gives 1 and 0x94 gives
	// 2.
	g->bits_per_cell = ((b2 >> 2) & 3) + 1;
	// Two bits allow 1024, 2048, 4096 or 8192 bytes. The 16384-byte pages of some full-ID entries
	// cannot be expressed this way: their fourth byte 0x93 would come out as 8192.
	g->page_size = 1024u << (b3 & 3);
	// The spare area is 8 or 16 bytes for each 512 bytes of page, so page_size has to be set
	// first. For 0x95 that is 16 * 4 = 64.
	g->oob_size = (8u << ((b3 >> 2) & 1)) * (g->page_size / 512);
	// The block size covers data only, without OOB, and ranges from 64 KiB to 512 KiB.
	u32 erase = (64u * 1024) << ((b3 >> 4) & 3);
	// Both sizes are powers of two and the page is at most 8 KiB, so the division is exact and
	// gives 8 to 512 pages.
	g->pages_per_block = erase / g->page_size;
	// The option is only ever added here; one that is already set stays set when the bit is clear.
	// It decides which byte hooks raw_nand_legacy_set_defaults picks and whether send_address
	// halves columns, so those defaults have to be chosen, or chosen again, after this decoding.
	if (b3 & 0x40)
		chip->chip_options |= chip_opt_bus_16bit;
}

} // extern "C"
