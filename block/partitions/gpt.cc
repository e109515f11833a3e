/*
 * The GUID partition table: the protective record in sector 0, the primary
 * header at block 1 and its backup, their checks and comparison, and the
 * entry array with each partition's unique GUID and name. "gpt" on the
 * command line accepts a disk without a protective record and lets a
 * valid backup stand in for a broken primary.
 */
#include <norva/boot_options.h>
#include <norva/byteorder.h>
#include <norva/crc32.h>
#include <norva/ctype.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "check.h"

extern "C" {
// Once set, the probe skips the protective record check and looks for a backup header even when
// the primary is broken.
bool force_gpt;
}

namespace
{

constexpr u64 GPT_SIGNATURE = 0x5452415020494645ull; /* "EFI PART" */
constexpr u32 GPT_HEADER_MIN = 92;
constexpr u32 GPT_ENTRY_SIZE = 128;
// Caps the allocation made from an on-disk count: 0x400000 / 128 allows at most 32768 entries.
constexpr u32 GPT_ENTRIES_MAX_BYTES = 0x400000;
// The name fills the rest of an entry: 128 - 56 = 72 bytes, or 36 two-byte units.
constexpr unsigned GPT_NAME_UNITS = 36;

// Holds the decoded fields in CPU byte order. It is not an overlay of the disk block: bytes 8-11
// and 20-23 have no member here, so a block must not be cast to it.
struct gpt_header {
	u64 signature;
	u32 header_size;
	u32 header_crc;
	u64 my_lba;
	u64 alternate_lba;
	u64 first_usable;
	u64 last_usable;
	u8 disk_guid[16];
	u64 entries_lba;
	u32 entry_count;
	u32 entry_size;
	u32 entries_crc;
};

/* One checked header with its entry array (owned). */
struct gpt_table {
	gpt_header h;
	u8 *entries;
};

// Seeding with all ones and inverting the result gives the standard CRC-32 that GPT stores.
u32 gpt_crc(const void *p, size_t len)
{
	return crc32_le(~0u, p, len) ^ ~0u;
}

// Capacity counts 512-byte sectors, while GPT counts logical blocks. A 16 MiB disk ends at LBA
// 32767 with 512-byte blocks and at 4095 with 4096-byte blocks.
u64 last_lba(partition_scan_state *state)
{
	u64 bytes = get_capacity(state->disk) << 9;
	return bytes / partition_lbs(state) - 1;
}

/* Reads len bytes from LBA lba into buf: false on a short read. */
bool read_lba(partition_scan_state *state, u64 lba, u8 *buf, size_t len)
{
	// partition_read_sector takes 512-byte sectors, so LBA 1 on a disk with 4096-byte blocks
	// becomes sector 8.
	u64 sector = lba * (partition_lbs(state) >> 9);
	for (size_t done = 0; done < len; done += 512, sector++) {
		const u8 *data = partition_read_sector(state, sector);
		if (!data)
			return false;
		// The last copy is shortened to fit buf: an array of 5 entries, 640 bytes, is copied as
		// 512 and then 128.
		memcpy(buf + done, data, min(size_t(512), len - done));
	}
	return true;
}

// Validates in stages, each making the next one's input usable: signature and size, header
// checksum, field ranges, then the entry array. *out is written only on success, and the caller
// then owns out->entries and must kfree it.
bool gpt_header_check(partition_scan_state *state, u64 lba, gpt_table *out)
{
	u32 lbs = partition_lbs(state);
	u64 last = last_lba(state);
	// The LBA may come from another header's alternate_lba field, so it is bounded before anything
	// is read.
	if (lba > last)
		return false;
	auto *block = static_cast<u8 *>(kmalloc(lbs, GFP_KERNEL));
	if (!block)
		return false;
	bool ok = false;
	gpt_header h;
	if (!read_lba(state, lba, block, lbs))
		goto out;
	h.signature = get_unaligned_le64(block);
	h.header_size = get_unaligned_le32(block + 12);
	h.header_crc = get_unaligned_le32(block + 16);
	h.my_lba = get_unaligned_le64(block + 24);
	h.alternate_lba = get_unaligned_le64(block + 32);
	h.first_usable = get_unaligned_le64(block + 40);
	h.last_usable = get_unaligned_le64(block + 48);
	memcpy(h.disk_guid, block + 56, 16);
	h.entries_lba = get_unaligned_le64(block + 72);
	h.entry_count = get_unaligned_le32(block + 80);
	h.entry_size = get_unaligned_le32(block + 84);
	h.entries_crc = get_unaligned_le32(block + 88);
	// header_size becomes the length of the checksum below. The upper bound keeps that inside the
	// lbs-byte block, and the lower one ensures that every field decoded above is covered.
	if (h.signature != GPT_SIGNATURE || h.header_size > lbs || h.header_size < GPT_HEADER_MIN)
		goto out;
	// The header checksum is defined with its own field taken as zero, so that field is cleared
	// for the calculation and put back afterwards.
	put_unaligned_le32(0, block + 16);
	if (gpt_crc(block, h.header_size) != h.header_crc)
		goto out;
	put_unaligned_le32(h.header_crc, block + 16);
	// A header must name the block it was read from, so a copy lying at another LBA is refused
	// even though its checksum matches.
	if (h.my_lba != lba || h.first_usable > last || h.last_usable > last ||
	    h.last_usable < h.first_usable || h.entry_size != GPT_ENTRY_SIZE)
		goto out;
	// The product is taken in 64 bits: a count of 0x2000000 times 128 would wrap to 0 in 32 bits
	// and pass the limit.
	if (!h.entry_count || u64(h.entry_count) * GPT_ENTRY_SIZE > GPT_ENTRIES_MAX_BYTES)
		goto out;
	{
		size_t bytes = size_t(h.entry_count) * GPT_ENTRY_SIZE;
		auto *entries = static_cast<u8 *>(kmalloc(bytes, GFP_KERNEL));
		if (!entries)
			goto out;
		if (!read_lba(state, h.entries_lba, entries, bytes) ||
		    gpt_crc(entries, bytes) != h.entries_crc) {
			// Freed here because the shared exit releases only the header block.
			kfree(entries);
			goto out;
		}
		out->h = h;
		out->entries = entries;
		ok = true;
	}
out:
	kfree(block);
	return ok;
}

/* The protective record: protective or hybrid are both accepted. */
bool protective_record(partition_scan_state *state)
{
	const u8 *sector = partition_read_sector(state, 0);
	if (!sector)
		return false;
	u8 mbr[512];
	memcpy(mbr, sector, sizeof(mbr));
	if (get_unaligned_le16(mbr + 510) != 0xaa55)
		return false;
	bool protective = false;
	// All four slots are searched, since a hybrid record may hold ordinary entries beside the 0xEE
	// one.
	for (unsigned i = 0; i < 4 && !protective; i++) {
		const u8 *e = mbr + 0x1be + i * 16;
		protective = e[4] == 0xee && get_unaligned_le32(e + 8) == 1;
	}
	return protective;
}

// Only warns: the probe goes on with the primary whatever differs here. Both headers have already
// passed gpt_header_check, so a mismatch means two valid copies that disagree.
void compare_headers(partition_scan_state *state, const gpt_header &p, const gpt_header &a)
{
	u64 last = last_lba(state);
	bool differ = false;
	if (p.my_lba != a.alternate_lba) {
		pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)p.my_lba, (long long)a.alternate_lba);
		differ = true;
	}
	if (p.alternate_lba != a.my_lba) {
		pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)p.alternate_lba, (long long)a.my_lba);
		differ = true;
	}
	if (p.first_usable != a.first_usable) {
		pr_warn("GPT:first_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)p.first_usable, (long long)a.first_usable);
		differ = true;
	}
	if (p.last_usable != a.last_usable) {
		pr_warn("GPT:last_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)p.last_usable, (long long)a.last_usable);
		differ = true;
	}
	if (memcmp(p.disk_guid, a.disk_guid, 16) != 0) {
		pr_warn("GPT:disk_guids don't match.\n");
		differ = true;
	}
	if (p.entry_count != a.entry_count) {
		pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", p.entry_count,
			a.entry_count);
		differ = true;
	}
	if (p.entry_size != a.entry_size) {
		pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
			p.entry_size, a.entry_size);
		differ = true;
	}
	if (p.entries_crc != a.entries_crc) {
		pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
			p.entries_crc, a.entries_crc);
		differ = true;
	}
	if (p.alternate_lba != last) {
		pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)p.alternate_lba, (long long)last);
		differ = true;
	}
	if (a.my_lba != last) {
		pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)a.my_lba, (long long)last);
		differ = true;
	}
	if (differ)
		pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// The first three GUID groups are stored little-endian and the last two in byte order, hence the
// swapped indexes: leading bytes 56 52 4f 4e print as 4e4f5256.
void format_guid(char *out, const u8 *g)
{
	snprintf(out, PARTITION_UUID_LEN,
		 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
		 g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
		 g[15]);
}

// Keeps the low seven bits of each unit and shows unprintable ones as '!'. Zero units are copied
// as they are, so a short name ends at its first zero. out needs 37 bytes.
void format_name(char *out, const u8 *units)
{
	for (unsigned i = 0; i < GPT_NAME_UNITS; i++) {
		u8 c = units[2 * i] & 0x7f;
		out[i] = c && !isprint(c) ? '!' : char(c);
	}
	out[GPT_NAME_UNITS] = 0;
}

// Applied to the type GUID at the start of an entry, where all zeros marks an unused one.
bool guid_is_zero(const u8 *g)
{
	for (unsigned i = 0; i < 16; i++) {
		if (g[i])
			return false;
	}
	return true;
}

int option_gpt(char *)
{
	force_gpt = true;
	return 1;
}

} // namespace

extern "C" int gpt_boot_option(char *value)
{
	return option_gpt(value);
}

int gpt_partition_probe(partition_scan_state *state)
{
	if (!force_gpt && !protective_record(state))
		return 0;
	gpt_table primary = {}, backup = {};
	bool good_primary = gpt_header_check(state, 1, &primary);
	// alternate_lba is followed only from a primary that passed its checks; after a failed check
	// the zeroed struct holds no usable address.
	bool good_backup =
	    good_primary && gpt_header_check(state, primary.h.alternate_lba, &backup);
	// With the option, the last block is tried next, and then the sector the driver offers, if it
	// has that hook and the hook returns 0.
	if (force_gpt && !good_backup) {
		good_backup = gpt_header_check(state, last_lba(state), &backup);
		u64 alt;
		const disk_operations *ops = state->disk->ops;
		if (!good_backup && ops && ops->alternative_gpt_sector &&
		    !ops->alternative_gpt_sector(state->disk, &alt))
			good_backup = gpt_header_check(state, alt, &backup);
	}
	// Nothing needs freeing here, as a failed check leaves no entry array behind.
	if (!good_primary && !good_backup)
		return 0;
	gpt_table *use;
	if (good_primary && good_backup)
		compare_headers(state, primary.h, backup.h);
	if (good_primary) {
		if (!good_backup)
			pr_warn("Alternate GPT is invalid, using primary GPT.\n");
		use = &primary;
	} else {
		pr_warn("Primary GPT is invalid, using alternate GPT.\n");
		use = &backup;
	}
	u64 last = last_lba(state);
	u64 per_block = partition_lbs(state) >> 9;
	// Partition numbers are i + 1, so the bound stops one short of the slot count. A skipped entry
	// still uses up its number: if the second of three is invalid, partitions 1 and 3 result.
	for (u32 i = 0; i < use->h.entry_count && i < PARTITION_SLOTS - 1; i++) {
		const u8 *e = use->entries + size_t(i) * GPT_ENTRY_SIZE;
		u64 first = get_unaligned_le64(e + 32), end = get_unaligned_le64(e + 40);
		if (guid_is_zero(e) || first > last || end > last || end < first)
			continue;
		int n = int(i) + 1;
		// The end LBA is inclusive: 2048 to 4095 gives 2048 blocks, which per_block then scales to
		// 512-byte sectors.
		partition_record(state, n, first * per_block, (end - first + 1) * per_block);
		partition_slot *slot = &state->slots[n];
		slot->has_meta = true;
		format_guid(slot->meta.uuid, e + 16);
		format_name(slot->meta.volname, e + 56);
	}
	// One of the two may still be null from its initializer, which kfree accepts.
	kfree(primary.entries);
	kfree(backup.entries);
	partition_message(state, "\n");
	return 1;
}
