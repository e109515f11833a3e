/*
 * The MS-DOS table: the four entries of sector 0, the chain of extended
 * boot records behind an extended entry, and the two refusals (an AIX
 * label, a GPT protective entry) and one acceptance (a FAT boot sector
 * without a table) that the first sector decides.
 */
#include <norva/byteorder.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "check.h"

namespace
{

constexpr unsigned MBR_SIGNATURE_OFFSET = 510;
constexpr unsigned MBR_DISK_SIGNATURE = 0x1b8;
constexpr unsigned MBR_ENTRIES = 0x1be;
constexpr unsigned MBR_ENTRY_SIZE = 16;
/* A chain stops after this many links without a data partition. */
constexpr int EXTENDED_LINK_LIMIT = 100;

// A decoded table entry. What start is relative to depends on the place: the disk in sector 0, the
// record itself for a logical partition, and the whole extended partition for a link.
struct msdos_entry {
	u8 boot;
	u8 system;
	u64 start; /* in logical blocks, relative */
	u64 count;
};

msdos_entry entry_at(const u8 *sector, unsigned i)
{
	const u8 *e = sector + MBR_ENTRIES + i * MBR_ENTRY_SIZE;
	return {e[0], e[4], get_unaligned_le32(e + 8), get_unaligned_le32(e + 12)};
}

bool has_signature(const u8 *sector)
{
	return sector[MBR_SIGNATURE_OFFSET] == 0x55 && sector[MBR_SIGNATURE_OFFSET + 1] == 0xaa;
}

// The mask makes 0x85 count as extended along with 0x05; 0x0f is compared unmasked.
bool is_extended(u8 system)
{
	return (system & 0x7f) == 0x05 || system == 0x0f;
}

bool looks_like_fat(const u8 *sector)
{
	u16 reserved = u16(sector[14] | sector[15] << 8);
	u8 fats = sector[16], media = sector[21];
	return reserved && fats && (media == 0xf0 || media >= 0xf8);
}

// The magic alone is not enough: a table with one of the listed types or an extended entry is
// still read as MS-DOS, and otherwise sector 7 must confirm the label.
bool aix_label(partition_scan_state *state, const u8 *sector)
{
	static constexpr u8 magic[4] = {0xc9, 0xc2, 0xd4, 0xc1};
	if (memcmp(sector, magic, 4) != 0)
		return false;
	for (unsigned i = 0; i < 4; i++) {
		u8 sys = entry_at(sector, i).system;
		if (sys == 0x82 || sys == 0x83 || sys == 0x8e || sys == 0xfd || is_extended(sys))
			return false;
	}
	const u8 *lvm = partition_read_sector(state, 7);
	return lvm && memcmp(lvm, "_LVM", 4) == 0;
}

// MS-DOS entries carry no GUID, so the id is built from the disk signature and the partition
// number, as in 4e4f5256-02.
void record_with_uuid(partition_scan_state *state, int n, u64 start, u64 size, u32 signature)
{
	if (n >= state->limit)
		return;
	partition_record(state, n, start, size);
	partition_slot *slot = &state->slots[n];
	slot->has_meta = true;
	snprintf(slot->meta.uuid, sizeof(slot->meta.uuid), "%08x-%02x", signature,
		 unsigned(n) & 0xff);
	slot->meta.volname[0] = 0;
}

// Each record holds data entries and perhaps a link to the next record. Logicals are numbered from
// state->next, which keeps its value across calls, so a second extended partition continues the
// numbering.
void walk_extended(partition_scan_state *state, u64 first_sector, u64 first_size, u32 signature)
{
	u64 per_block = partition_lbs(state) >> 9;
	u64 this_sector = first_sector, this_size = first_size;
	int links = 0;
	for (;;) {
		// The walk ends even if the links form a loop: a pass without data raises links towards
		// the limit, and a pass with data resets it but advances state->next towards state->limit.
		if (++links > EXTENDED_LINK_LIMIT)
			return;
		if (state->next >= state->limit)
			return;
		const u8 *sector = partition_read_sector(state, this_sector);
		if (!sector || !has_signature(sector))
			return;
		// All four entries are decoded before any is recorded, so the link search below needs no
		// second look at the sector.
		msdos_entry entries[4];
		for (unsigned i = 0; i < 4; i++)
			entries[i] = entry_at(sector, i);
		for (unsigned i = 0; i < 4; i++) {
			const msdos_entry &e = entries[i];
			if (!e.count || is_extended(e.system))
				continue;
			u64 offset = e.start * per_block, size = e.count * per_block;
			u64 abs_start = this_sector + offset;
			// The third and fourth entries are accepted only if they fit this link's size and lie
			// inside the outer extended partition; the first two are taken without that check.
			if (i >= 2 && (offset + size > this_size || abs_start < first_sector ||
				       abs_start + size > first_sector + first_size))
				continue;
			record_with_uuid(state, state->next, abs_start, size, signature);
			links = 0;
			if (++state->next >= state->limit)
				return;
		}
		const msdos_entry *link = nullptr;
		for (const msdos_entry &e : entries) {
			if (e.count && is_extended(e.system)) {
				link = &e;
				break;
			}
		}
		if (!link)
			return;
		// Links count from the start of the outer extended partition, not from the current record.
		// With it at 26624, a link of 10240 leads to 36864.
		this_sector = first_sector + link->start * per_block;
		this_size = link->count * per_block;
	}
}

} // namespace

int msdos_partition_probe(partition_scan_state *state)
{
	u64 per_block = partition_lbs(state) >> 9;
	const u8 *sector = partition_read_sector(state, 0);
	if (!sector)
		return -1;
	// Works on a copy because the AIX check and the extended walk read further sectors while this
	// table is still in use.
	u8 mbr[512];
	memcpy(mbr, sector, sizeof(mbr));
	// Comes before the signature test, so an AIX label is refused whether or not 0x55 0xaa is
	// present.
	if (aix_label(state, mbr)) {
		partition_message(state, " [AIX]");
		return 0;
	}
	if (!has_signature(mbr))
		return 0;
	for (unsigned i = 0; i < 4; i++) {
		u8 boot = entry_at(mbr, i).boot;
		// Anything but 0 or 0x80 suggests that these bytes are not a table. Only the first slot
		// gets the FAT test, which reports success with no partitions.
		if (boot != 0 && boot != 0x80) {
			if (i == 0 && looks_like_fat(mbr)) {
				partition_message(state, "\n");
				return 1;
			}
			return 0;
		}
	}
	// A single 0xEE entry in any slot refuses the whole table, hybrid ones included.
	for (unsigned i = 0; i < 4; i++) {
		if (entry_at(mbr, i).system == 0xee)
			return 0;
	}
	u32 signature = get_unaligned_le32(mbr + MBR_DISK_SIGNATURE);
	// Numbers 1-4 belong to the slots of sector 0, used or not, so logicals start at 5.
	state->next = 5;
	for (unsigned i = 0; i < 4; i++) {
		msdos_entry e = entry_at(mbr, i);
		int n = int(i) + 1;
		if (!e.count)
			continue;
		u64 start = e.start * per_block, size = e.count * per_block;
		if (is_extended(e.system)) {
			// Recorded as two sectors, or one logical block if larger, and never more than its
			// real size, so the node does not span the logicals inside it.
			partition_record(state, n, start, min(size, max(per_block, u64(2))));
			partition_message(state, " <");
			walk_extended(state, start, size, signature);
			partition_message(state, " >");
			continue;
		}
		record_with_uuid(state, n, start, size, signature);
		if (e.system == 0x54)
			partition_message(state, "[DM]");
		else if (e.system == 0x55)
			partition_message(state, "[EZD]");
	}
	partition_message(state, "\n");
	return 1;
}
