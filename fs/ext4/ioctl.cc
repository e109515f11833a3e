/*
 * ext4's control requests on any open file or directory of a volume: the
 * inode's generation and state, the label, UUID and tunable super-block
 * parameters (written to the primary super block and every backup copy),
 * journal checkpoints, trimming, the file-system map, growth of the last
 * group, migration to extents, the swap with the boot-loader inode, reading
 * a file's extent tree into the caches or dropping them, and shutdown; and the
 * file-attribute callbacks behind the VFS's flag requests. Requests of features this system does
 * not have give EOPNOTSUPP, unknown ones ENOTTY.
 */
#include "ext4.h"

#include <norva/blkdev.h>
#include <norva/capability.h>
#include <norva/crc32c.h>
#include <norva/err.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fileattr.h>
#include <norva/fs_attr.h>
#include <norva/ioctl.h>
#include <norva/page_cache.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/random.h>
#include <norva/ratelimit.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

/* Request numbers (this processor's encoding). */
constexpr unsigned GETVERSION = 0x40046603, GETVERSION_OLD = 0x40047601;
// The second-highest byte of a request number is the size of its record, so each number is tied to
// a layout: 0x40E8662D carries 0xE8, the 232 bytes of ext4_tune_sb_params, and 0xC0C0583B carries
// 0xC0, the 192 bytes of fsmap_user_head. A record that grows would need a new number.
constexpr unsigned SETVERSION = 0x80046604, SETVERSION_OLD = 0x80047602;
constexpr unsigned GETSTATE = 0x80046629, CHECKPOINT = 0x8004662B;
constexpr unsigned GETFSUUID = 0x4008662C, SETFSUUID = 0x8008662C;
constexpr unsigned GET_TUNE_SB = 0x40E8662D, SET_TUNE_SB = 0x80E8662E;
constexpr unsigned GETFSLABEL = 0x41009431, SETFSLABEL = 0x81009432;
constexpr unsigned SHUTDOWN = 0x4004587D, FITRIM = 0xC0185879, MIGRATE = 0x20006609;
constexpr unsigned GET_ES_CACHE = 0xC020662A, ALLOC_DA_BLOCKS = 0x2000660C, MOVE_EXT = 0xC028660F,
		   RESIZE_FS = 0x80086610;
constexpr unsigned GETFSMAP = 0xC0C0583B, GROUP_EXTEND = 0x80046607, GROUP_ADD = 0x80286608,
		   SWAP_BOOT = 0x20006611, PRECACHE = 0x20006612, DROP_CACHE = 0x20006628;

constexpr unsigned absent_requests[] = {0x400C6613, 0x800C6615, 0x80106614, 0xC0096616,
					0xC0506617, 0xC0406618, 0xC0406619, 0xC080661A,
					0x4010661B, 0x80806685, 0xC0046686, 0xC0286687};

/* Checkpoint flags. */
constexpr u32 CHECKPOINT_DISCARD = 0x1, CHECKPOINT_ZEROOUT = 0x2, CHECKPOINT_DRY_RUN = 0x4;

/* The tune record and its flags. */
struct ext4_tune_sb_params {
	// In a request, a bit set here makes ext4_sb_set_params write the matching field, and the
	// other fields are ignored. In a reply, get_tune fills it with TUNE_ALL to tell the caller
	// which bits are understood.
	u32 set_flags;
	u32 checkinterval;
	u16 errors_behavior;
	u16 mnt_count;
	u16 max_mnt_count;
	u16 raid_stride;
	u64 last_check_time;
	u64 reserved_blocks;
	u64 blocks_count;
	u32 default_mnt_opts;
	u32 reserved_uid;
	u32 reserved_gid;
	u32 raid_stripe_width;
	u16 encoding;
	u16 encoding_flags;
	u8 def_hash_alg;
	// The two pads fill the gap after def_hash_alg by name: 0x3C holds the algorithm, 0x3D and
	// 0x3E the pads, so feature_compat lands on 0x40.
	u8 pad_1;
	u16 pad_2;
	// set_tune walks the feature words and the two mask triples as arrays of three, so within each
	// triple the compat, incompat and ro_compat members must stay adjacent and in this order.
	u32 feature_compat;
	u32 feature_incompat;
	u32 feature_ro_compat;
	u32 set_feature_compat_mask;
	u32 set_feature_incompat_mask;
	u32 set_feature_ro_compat_mask;
	u32 clear_feature_compat_mask;
	u32 clear_feature_incompat_mask;
	u32 clear_feature_ro_compat_mask;
	char mount_opts[64];
	u8 pad[68];
};
// User programs share this layout, so a moved or resized member has to stop the build instead of
// shifting the later fields for existing callers.
static_assert(sizeof(ext4_tune_sb_params) == 232);
static_assert(__builtin_offsetof(ext4_tune_sb_params, last_check_time) == 0x10);
static_assert(__builtin_offsetof(ext4_tune_sb_params, default_mnt_opts) == 0x28);
static_assert(__builtin_offsetof(ext4_tune_sb_params, def_hash_alg) == 0x3C);
static_assert(__builtin_offsetof(ext4_tune_sb_params, feature_compat) == 0x40);
static_assert(__builtin_offsetof(ext4_tune_sb_params, mount_opts) == 0x64);

constexpr u32 TUNE_ERRORS = 0x1, TUNE_MNT_COUNT = 0x2, TUNE_MAX_MNT_COUNT = 0x4,
	      TUNE_CHECKINTERVAL = 0x8, TUNE_LAST_CHECK = 0x10, TUNE_RESERVED_BLOCKS = 0x20,
	      TUNE_RESERVED_UID = 0x40, TUNE_RESERVED_GID = 0x80, TUNE_DEFAULT_MNT_OPTS = 0x100,
	      TUNE_DEF_HASH = 0x200, TUNE_RAID_STRIDE = 0x400, TUNE_RAID_STRIPE = 0x800,
	      TUNE_MOUNT_OPTS = 0x1000, TUNE_FEATURES = 0x2000, TUNE_EDIT_FEATURES = 0x4000,
	      TUNE_FORCE_FSCK = 0x8000, TUNE_ENCODING = 0x10000, TUNE_ENCODING_FLAGS = 0x20000;
// Bits 0 to 17, one for each flag above. set_tune refuses a bit outside this mask, so a new flag
// has to be added here as well.
constexpr u32 TUNE_ALL = 0x3FFFF;

/* The UUID request's header. */
struct fsuuid_header {
	u32 len;
	u32 flags;
};

// The result feeds the owner checks of the requests. A file without a mount gets the identity map,
// so the checks need no null case.
mnt_idmap *idmap_of(file *f)
{
	return f->f_path.mnt ? f->f_path.mnt->idmap : &nop_mnt_idmap;
}

// _copy_from_user returns the number of bytes it could not copy, so even a partial copy becomes
// -EFAULT and dst must then not be used.
int copy_in(void *dst, unsigned long arg, size_t n)
{
	return _copy_from_user(dst, reinterpret_cast<const void *>(arg), n) ? -EFAULT : 0;
}

// As with copy_in, any shortfall is -EFAULT. The caller's memory may by then hold the first part
// of the data.
int copy_out(unsigned long arg, const void *src, size_t n)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), src, n) ? -EFAULT : 0;
}

/* Applies the setter to one super-block image and recomputes its checksum. */
void apply_setter(ext4_fs_info *s, ext4_disk_super *es, ext4_sb_setter fn, const void *arg)
{
	// The setter runs first because the checksum covers the bytes it changes. Both callers hold
	// the buffer's lock, so a reader that takes the lock never sees new contents with the old
	// checksum.
	fn(s, es, arg);
	if (ext4_has_metadata_csum(s))
		es->checksum = cpu_to_le32(ext4_superblock_csum(es));
}

// Runs one setter on the primary super block inside the caller's handle. The order is fixed by the
// journal: write access first, then the change under the buffer lock, then the buffer is handed to
// the journal as dirty. Any failure is recorded as a file-system error and returned.
int update_primary(jbd2_journal_handle *h, super_block *sb, ext4_sb_setter fn, const void *arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	buffer_head *bh = s->sbh;
	// The journal may need to keep the old contents for a transaction that is still committing, so
	// it must be asked before the first byte changes.
	int err = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
	if (!err) {
		buffer_lock(bh);
		ext4_update_super(sb);
		apply_setter(s, s->es, fn, arg);
		// An earlier failed write leaves these marks on the buffer although its contents in memory
		// are still the ones in use. They are reset so that the buffer can be dirtied and written
		// again.
		if (buffer_test(bh, BH_write_error) || !buffer_uptodate(bh)) {
			ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
			buffer_clear(bh, BH_write_error);
			buffer_set(bh, BH_uptodate);
		}
		unlock_buffer(bh);
		err = ext4_handle_dirty_metadata(h, nullptr, bh);
	}
	if (!err)
		err = sync_dirty_buffer(bh);
	if (err) {
		__ext4_std_error(sb, "ext4_update_primary_sb", __LINE__, err);
		ext4_msg(sb, KERN_ERR, "Failed to update primary superblock");
	}
	return err;
}

/* One backup copy: 0, or -EBADMSG to go on with the next, or an error that ends the walk. */
int update_backup(super_block *sb, u32 group, ext4_sb_setter fn, const void *arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 bs = ext4_block_size(sb);
	u64 block = ext4_group_first_block(s, group);
	u32 offset = 0;
	// The super block lies at byte 1024 of the volume, which only in group 0 may differ from the
	// start of the group's first block. With 1024-byte blocks this gives block 1, offset 0; with
	// 4096-byte blocks it gives block 0, offset 1024.
	if (group == 0) {
		block = 1024 / bs;
		offset = 1024 % bs;
	}
	buffer_head *bh = ext4_sb_bread(sb, block, 0);
	if (is_error_ptr(bh))
		return int(ptr_error(bh)) == -EBADMSG ? -EBADMSG : int(ptr_error(bh));
	auto *copy = reinterpret_cast<ext4_disk_super *>(bh->b_addr + offset);
	int err = 0;
	// A copy whose checksum does not match is left untouched: a fresh checksum over damaged
	// contents would make it look valid. It is logged and err stays 0, so the walk goes on to the
	// next group.
	if (ext4_has_metadata_csum(s) && !ext4_superblock_csum_verify(copy)) {
		ext4_msg(sb, KERN_ERR, "Invalid checksum for backup superblock %llu",
			 (unsigned long long)block);
	} else {
		buffer_lock(bh);
		apply_setter(s, copy, fn, arg);
		buffer_set(bh, BH_uptodate);
		unlock_buffer(bh);
		// Backups are written straight to their blocks, outside any transaction; the handle for
		// the primary has already been stopped when this runs.
		mark_buffer_dirty(bh);
		err = sync_dirty_buffer(bh);
		if (err)
			__ext4_std_error(sb, "ext4_update_backup_sb", __LINE__, err);
	}
	brelse(bh);
	return err;
}

// Copies the full width of the field, so arg must point to at least that many bytes, padded with
// zeros by set_label_request.
void ext4_sb_set_label(ext4_fs_info *, ext4_disk_super *es, const void *arg)
{
	memcpy(es->volume_name, arg, sizeof(es->volume_name));
}

void ext4_sb_set_uuid(ext4_fs_info *, ext4_disk_super *es, const void *arg)
{
	memcpy(es->uuid, arg, sizeof(es->uuid));
}

/* The settable feature masks; case-folding and project quota are left out, since a
 * volume that carries them no longer mounts here. */
constexpr u32 SETTABLE_COMPAT = 0x820, SETTABLE_INCOMPAT = 0x36440 & ~EXT4_INCOMPAT_CASEFOLD,
	      SETTABLE_RO_COMPAT = 0xA062 & ~EXT4_RO_COMPAT_PROJECT;

u8 *raw_of(ext4_disk_super *es)
{
	return reinterpret_cast<u8 *>(es);
}

// Runs once for the primary and once for each backup that is updated, so it must give the same
// result each time: it uses only the request, values already fixed in memory, and the image
// itself. Checks belong in set_tune, before the first image is touched. The raw offsets are byte
// positions within the super block.
void ext4_sb_set_params(ext4_fs_info *s, ext4_disk_super *es, const void *arg)
{
	const auto *p = static_cast<const ext4_tune_sb_params *>(arg);
	u8 *raw = raw_of(es);
	u32 f = p->set_flags;
	if (f & TUNE_ERRORS)
		put_unaligned_le16(p->errors_behavior, raw + 0x3C);
	if (f & TUNE_MNT_COUNT)
		put_unaligned_le16(p->mnt_count, raw + 0x34);
	if (f & TUNE_MAX_MNT_COUNT)
		put_unaligned_le16(p->max_mnt_count, raw + 0x36);
	if (f & TUNE_CHECKINTERVAL)
		put_unaligned_le32(p->checkinterval, raw + 0x44);
	if (f & TUNE_LAST_CHECK)
		put_unaligned_le32(u32(p->last_check_time), raw + 0x40);
	// The count is split over two words far apart on disk: 0x08 takes the low 32 bits and 0x154
	// the high ones. get_tune joins them again.
	if (f & TUNE_RESERVED_BLOCKS) {
		put_unaligned_le32(u32(p->reserved_blocks), raw + 0x08);
		put_unaligned_le32(u32(p->reserved_blocks >> 32), raw + 0x154);
	}
	// The id is stored as two 16-bit halves. Uid 70000 is 0x11170, so 0x1170 goes to 0x50 and 1
	// goes to 0x284.
	if (f & TUNE_RESERVED_UID) {
		put_unaligned_le16(u16(p->reserved_uid), raw + 0x50);
		put_unaligned_le16(u16(p->reserved_uid >> 16), raw + 0x284);
	}
	if (f & TUNE_RESERVED_GID) {
		put_unaligned_le16(u16(p->reserved_gid), raw + 0x52);
		put_unaligned_le16(u16(p->reserved_gid >> 16), raw + 0x286);
	}
	if (f & TUNE_DEFAULT_MNT_OPTS)
		put_unaligned_le32(p->default_mnt_opts, raw + 0x100);
	if (f & TUNE_DEF_HASH)
		raw[0xFC] = p->def_hash_alg;
	if (f & TUNE_RAID_STRIDE)
		put_unaligned_le16(p->raid_stride, raw + 0x164);
	if (f & TUNE_RAID_STRIPE)
		put_unaligned_le32(p->raid_stripe_width, raw + 0x170);
	if (f & TUNE_ENCODING)
		put_unaligned_le16(p->encoding, raw + 0x27C);
	if (f & TUNE_ENCODING_FLAGS)
		put_unaligned_le16(p->encoding_flags, raw + 0x27E);
	if (f & TUNE_MOUNT_OPTS) {
		// The field is cleared first so that a shorter string leaves no tail of the longer one it
		// replaces.
		memset(raw + 0x200, 0, 64);
		memcpy(raw + 0x200, p->mount_opts, strnlen(p->mount_opts, 64));
	}
	if (f & TUNE_EDIT_FEATURES) {
		// The words come from the image being edited, not from the primary, so a backup keeps
		// feature bits of its own that the request does not name.
		u32 words[3] = {get_unaligned_le32(raw + 0x5C), get_unaligned_le32(raw + 0x60),
				get_unaligned_le32(raw + 0x64)};
		const u32 set[3] = {p->set_feature_compat_mask, p->set_feature_incompat_mask,
				    p->set_feature_ro_compat_mask};
		const u32 clear[3] = {p->clear_feature_compat_mask, p->clear_feature_incompat_mask,
				      p->clear_feature_ro_compat_mask};
		// A word of 0x5 with set 0x2 and clear 0 becomes 0x7. Clear is applied last, so it would
		// win over set for the same bit; set_tune lets no clear bit through.
		for (int k = 0; k < 3; k++)
			put_unaligned_le32((words[k] | set[k]) & ~clear[k], raw + 0x5C + 4 * k);
		// A directory index needs a hash version and a seed, so they are stored together with the
		// feature bit. set_tune has chosen both in memory beforehand, and every image therefore
		// gets the same seed.
		if (set[0] & EXT4_COMPAT_DIR_INDEX) {
			raw[0xFC] = s->def_hash_version;
			for (int k = 0; k < 4; k++)
				put_unaligned_le32(s->hash_seed[k], raw + 0xEC + 4 * k);
			if (s->hash_unsigned)
				put_unaligned_le32(get_unaligned_le32(raw + 0x160) |
						       EXT4_FLAGS_UNSIGNED_HASH,
						   raw + 0x160);
		}
		// The seed in use is stored with the feature, so checksums already on disk keep verifying
		// once the seed is read from the super block instead of being derived from the UUID.
		if (set[1] & EXT4_INCOMPAT_CSUM_SEED)
			put_unaligned_le32(s->csum_seed, raw + 0x270);
	}
	// Only the error bit is added and the other state bits stay. A checker that finds it treats
	// the volume as one that needs a full check.
	if (f & TUNE_FORCE_FSCK)
		put_unaligned_le16(u16(get_unaligned_le16(raw + 0x3A) | EXT4_STATE_ERROR),
				   raw + 0x3A);
}

long get_label(super_block *sb, unsigned long arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// One byte more than the 16 a label can fill, so a label of full length still ends in a zero
	// byte. The whole array goes to the caller, zero padding included.
	char label[17] = {};
	// update_primary changes the label under this same lock, so the copy is either the old label
	// or the new one, never a mix.
	buffer_lock(s->sbh);
	memcpy(label, s->es->volume_name,
	       strnlen(reinterpret_cast<const char *>(s->es->volume_name),
		       sizeof(s->es->volume_name)));
	unlock_buffer(s->sbh);
	return copy_out(arg, label, sizeof(label));
}

long set_label_request(file *f, super_block *sb, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char label[17];
	TRY(copy_in(label, arg, sizeof(label)));
	// A result of 17 means there is no terminator in the 17 bytes read, which is a label of more
	// than 16 characters. Exactly 16 characters plus the terminator is accepted.
	size_t n = strnlen(label, sizeof(label));
	if (n > 16)
		return -EINVAL;
	// The bytes after the terminator are whatever the caller had there; zeroing them keeps them
	// off the disk.
	memset(label + n, 0, sizeof(label) - n);
	TRY(mnt_want_write_file(f));
	int err = ext4_update_superblocks_fn(sb, ext4_sb_set_label, label);
	mnt_drop_write_file(f);
	return err;
}

long get_uuid(super_block *sb, unsigned long arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	fsuuid_header h;
	TRY(copy_in(&h, arg, sizeof(h)));
	// A length of 0 asks for the size only: 16 is written back into the length word and no UUID is
	// copied.
	if (h.len == 0) {
		h.len = 16;
		return copy_out(arg, &h.len, sizeof(h.len));
	}
	// A larger buffer is accepted, and the header returned then says 16. set_uuid_request is
	// stricter and takes exactly 16.
	if (h.len < 16 || h.flags)
		return -EINVAL;
	u8 uuid[16];
	buffer_lock(s->sbh);
	memcpy(uuid, s->es->uuid, sizeof(uuid));
	unlock_buffer(s->sbh);
	h.len = 16;
	TRY(copy_out(arg, &h, sizeof(h)));
	return copy_out(arg + sizeof(h), uuid, sizeof(uuid));
}

long set_uuid_request(file *f, super_block *sb, unsigned long arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Unless the checksum seed is stored by itself, it is derived from the UUID. A new UUID would
	// then invalidate the group descriptor and metadata checksums across the volume.
	if ((ext4_has_ro_compat(s, EXT4_RO_COMPAT_GDT_CSUM) || ext4_has_metadata_csum(s)) &&
	    !ext4_has_incompat(s, EXT4_INCOMPAT_CSUM_SEED))
		return -EOPNOTSUPP;
	if (ext4_has_compat(s, 0x800))
		return -EOPNOTSUPP;
	fsuuid_header h;
	TRY(copy_in(&h, arg, sizeof(h)));
	if (h.len != 16 || h.flags)
		return -EINVAL;
	u8 uuid[16];
	TRY(copy_in(uuid, arg + sizeof(h), sizeof(uuid)));
	TRY(mnt_want_write_file(f));
	int err = ext4_update_superblocks_fn(sb, ext4_sb_set_uuid, uuid);
	mnt_drop_write_file(f);
	// The UUID in memory follows only after the update succeeded, so a failed request does not
	// change what the mounted volume reports.
	if (!err)
		super_set_uuid(sb, uuid, sizeof(uuid));
	return err;
}

long get_tune(super_block *sb, unsigned long arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_tune_sb_params p = {};
	const u8 *raw = raw_of(s->es);
	// The high halves of the block counts have a meaning only on volumes with the 64-bit feature;
	// elsewhere those words are left out of the result.
	bool wide = ext4_has_incompat(s, EXT4_INCOMPAT_64BIT);
	p.set_flags = TUNE_ALL;
	p.checkinterval = get_unaligned_le32(raw + 0x44);
	p.errors_behavior = get_unaligned_le16(raw + 0x3C);
	p.mnt_count = get_unaligned_le16(raw + 0x34);
	p.max_mnt_count = get_unaligned_le16(raw + 0x36);
	p.raid_stride = get_unaligned_le16(raw + 0x164);
	p.last_check_time = get_unaligned_le32(raw + 0x40);
	p.reserved_blocks = get_unaligned_le32(raw + 0x08) |
			    (wide ? u64(get_unaligned_le32(raw + 0x154)) << 32 : 0);
	p.blocks_count = get_unaligned_le32(raw + 0x04) |
			 (wide ? u64(get_unaligned_le32(raw + 0x150)) << 32 : 0);
	p.default_mnt_opts = get_unaligned_le32(raw + 0x100);
	p.reserved_uid = get_unaligned_le16(raw + 0x50) | u32(get_unaligned_le16(raw + 0x284))
							      << 16;
	p.reserved_gid = get_unaligned_le16(raw + 0x52) | u32(get_unaligned_le16(raw + 0x286))
							      << 16;
	p.raid_stripe_width = get_unaligned_le32(raw + 0x170);
	p.encoding = get_unaligned_le16(raw + 0x27C);
	p.encoding_flags = get_unaligned_le16(raw + 0x27E);
	p.def_hash_alg = raw[0xFC];
	p.feature_compat = get_unaligned_le32(raw + 0x5C);
	p.feature_incompat = get_unaligned_le32(raw + 0x60);
	p.feature_ro_compat = get_unaligned_le32(raw + 0x64);
	// In a reply the set masks list the features that set_tune would accept. The clear masks stay
	// zero from the initialiser, since none can be cleared.
	p.set_feature_compat_mask = SETTABLE_COMPAT;
	p.set_feature_incompat_mask = SETTABLE_INCOMPAT;
	p.set_feature_ro_compat_mask = SETTABLE_RO_COMPAT;
	// At most 63 of the 64 bytes are copied, so the string the caller gets is always terminated.
	memcpy(p.mount_opts, raw + 0x200, strnlen(reinterpret_cast<const char *>(raw + 0x200), 63));
	return copy_out(arg, &p, sizeof(p));
}

// Checks the whole request before anything is written, turns a wanted feature set into set and
// clear masks, fixes the hash parameters in memory, and then has ext4_sb_set_params applied to the
// super blocks. A refusal in the checks leaves disk and memory as they were.
long set_tune(file *f, super_block *sb, unsigned long arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	ext4_tune_sb_params p;
	TRY(copy_in(&p, arg, sizeof(p)));
	// The string must contain its terminator, so 63 characters is the longest that passes.
	if (strnlen(p.mount_opts, sizeof(p.mount_opts)) == sizeof(p.mount_opts))
		return -E2BIG;
	u32 fl = p.set_flags;
	if (fl & ~TUNE_ALL)
		return -EOPNOTSUPP;
	if ((fl & TUNE_ERRORS) && p.errors_behavior > 3)
		return -EINVAL;
	// At most half of the volume may be reserved: with 1000 blocks, 500 passes and 501 is refused.
	if ((fl & TUNE_RESERVED_BLOCKS) && p.reserved_blocks > s->blocks_count / 2)
		return -EINVAL;
	if ((fl & TUNE_DEF_HASH) && p.def_hash_alg > 5)
		return -EINVAL;
	// One flag gives the complete feature words, the other gives bits to add or remove. Together
	// they would contradict each other.
	if ((fl & TUNE_FEATURES) && (fl & TUNE_EDIT_FEATURES))
		return -EINVAL;
	const u8 *raw = raw_of(s->es);
	u32 on_disk[3] = {get_unaligned_le32(raw + 0x5C), get_unaligned_le32(raw + 0x60),
			  get_unaligned_le32(raw + 0x64)};
	// Both pointers are indexed 0 to 2 across the compat, incompat and ro_compat masks inside p,
	// so what is written through them is what the setter later reads.
	u32 *set = &p.set_feature_compat_mask, *clear = &p.clear_feature_compat_mask;
	if (fl & TUNE_FEATURES) {
		const u32 *wanted = &p.feature_compat;
		for (int k = 0; k < 3; k++) {
			// The wanted words become differences. On disk 0x5 and wanted 0x7 give set 0x2 and
			// clear 0. Wanted 0x6 gives set 0x2 and clear 0x1, which the check below refuses.
			set[k] = wanted[k] & ~on_disk[k];
			clear[k] = on_disk[k] & ~wanted[k];
		}
		fl |= TUNE_EDIT_FEATURES;
		p.set_flags = fl;
	}
	bool dir_index_set = false;
	if (fl & TUNE_EDIT_FEATURES) {
		const u32 allowed[3] = {SETTABLE_COMPAT, SETTABLE_INCOMPAT, SETTABLE_RO_COMPAT};
		for (int k = 0; k < 3; k++) {
			// Asking to set a bit outside the allowed mask is refused even if the volume already
			// has it in the edit form. Any clear bit is refused, so features can only be added.
			if ((set[k] & ~allowed[k]) || clear[k])
				return -EOPNOTSUPP;
			// Bits already on disk are dropped, so dir_index_set below is true only when this
			// request really turns the feature on, and an existing index keeps its seed and hash
			// version.
			set[k] &= ~on_disk[k];
		}
		dir_index_set = set[0] & EXT4_COMPAT_DIR_INDEX;
	}
	/* Encodings only come with case-folding, which cannot be set here. */
	if (fl & (TUNE_ENCODING | TUNE_ENCODING_FLAGS))
		return -EINVAL;
	TRY(mnt_want_write_file(f));
	if (dir_index_set) {
		bool zero =
		    !(s->hash_seed[0] | s->hash_seed[1] | s->hash_seed[2] | s->hash_seed[3]);
		// An existing seed is kept; one whose four words are all zero counts as not chosen yet. It
		// is drawn here and not in the setter, which runs per image and would give each copy a
		// different seed.
		if (zero)
			get_random_bytes(s->hash_seed, sizeof(s->hash_seed));
		s->def_hash_version = (fl & TUNE_DEF_HASH) ? p.def_hash_alg : 1;
		u32 flags = le32_to_cpu(s->es->flags);
		// When the super block records neither kind of hash, a non-zero hash_unsigned makes the
		// setter store the unsigned flag. If one is recorded, it stands.
		if (!(flags & (EXT4_FLAGS_SIGNED_HASH | EXT4_FLAGS_UNSIGNED_HASH)))
			s->hash_unsigned = 3;
	}
	int err = ext4_update_superblocks_fn(sb, ext4_sb_set_params, &p);
	mnt_drop_write_file(f);
	// The default hash in use changes only once the super blocks hold it.
	if (!err && (fl & TUNE_DEF_HASH))
		s->def_hash_version = p.def_hash_alg;
	return err;
}

long ext4_ioctl_checkpoint(super_block *sb, unsigned long arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 flags;
	TRY(copy_in(&flags, arg, sizeof(flags)));
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// The three defined flags add up to 7, so a larger value contains an unknown bit. Discarding
	// and zeroing are two ways to treat the same journal blocks and exclude each other.
	if (flags > 7 || ((flags & CHECKPOINT_DISCARD) && (flags & CHECKPOINT_ZEROOUT)))
		return -EINVAL;
	if (!s->journal)
		return -ENODEV;
	if ((flags & CHECKPOINT_DISCARD) && !bdev_max_discard_sectors(sb->bdev))
		return -EOPNOTSUPP;
	// A dry run passes every check above and stops here, so its result tells whether the real
	// request would be accepted.
	if (flags & CHECKPOINT_DRY_RUN)
		return 0;
	if (flags & CHECKPOINT_ZEROOUT)
		ext4_msg(sb, KERN_INFO,
			 "warning: checkpointing journal with EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT "
			 "can be slow");
	unsigned how = (flags & CHECKPOINT_DISCARD)   ? JBD2_FLUSH_DISCARD
		       : (flags & CHECKPOINT_ZEROOUT) ? JBD2_FLUSH_ZEROOUT
						      : 0;
	// No new handle can start until the updates are unblocked, so the journal cannot fill again
	// while it is being emptied. The unblocking must follow on failure too.
	jbd2_block_updates(s->journal);
	int err = jbd2_journal_flush_all(s->journal, how);
	jbd2_unblock_updates(s->journal);
	return err;
}

long set_generation(file *f, inode *i, unsigned long arg)
{
	super_block *sb = i->sb;
	if (!inode_owner_or_capable(idmap_of(f), i))
		return -EPERM;
	// The generation goes into the inode's checksum seed, as reset_csum_seed shows. Changing it
	// alone would leave the checksums of the inode's metadata blocks wrong.
	if (ext4_has_metadata_csum(EXT4_SB(sb))) {
		ext4_warning(sb, "Setting inode version is not supported with metadata_csum "
				 "enabled.");
		return -ENOTTY;
	}
	TRY(mnt_want_write_file(f));
	u32 generation;
	int err = copy_in(&generation, arg, sizeof(generation));
	// From here errors are collected in err instead of returned, so that the write access to the
	// mount is dropped on every path.
	if (!err) {
		down_write(&i->i_rwsem);
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 1);
		if (is_error_ptr(h)) {
			err = int(ptr_error(h));
		} else {
			(void)inode_set_ctime_current(i);
			(void)inode_maybe_inc_iversion(i, true);
			i->generation = generation;
			err = ext4_mark_inode_dirty(h, i);
			int err2 = ext4_journal_stop(h);
			if (!err)
				err = err2;
		}
		up_write(&i->i_rwsem);
	}
	mnt_drop_write_file(f);
	return err;
}

} // namespace

extern "C" {

/*
 * Switches a file between journalled and ordinary data: with its data written back and its
 * page cache dropped, and no journal updates running, the flag changes (turning it off
 * first flushes the whole journal, so no logged copy of its data outlives the switch) and
 * the mapping table is chosen again.
 */
int ext4_change_inode_journal_flag(inode *i, bool on)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	jbd2_journal *j = s->journal;
	// Without a journal nothing changes, the flag included, and the result is 0.
	if (!j)
		return 0;
	if (jbd2_aborted(j))
		return -EROFS;
	ext4_incore_inode *ei = EXT4_I(i);
	// Direct I/O that is already running was started under the old mode and must finish first. The
	// invalidate lock then keeps page faults from bringing pages back while the cache is emptied.
	inode_dio_wait(i);
	down_write(&i->mapping->invalidate_lock);
	int err = filemap_write_and_wait_range(i->mapping, 0, S64_MAX);
	if (err) {
		up_write(&i->mapping->invalidate_lock);
		return err;
	}
	// Cached folios carry buffer state of the old mode, which the other mapping table would
	// misread. The write-back above must succeed first, or dropping them would lose data.
	truncate_inode_pages(i->mapping, 0);
	/* No write-back runs over the volume while the inode changes mode. */
	down_write(&s->writepages_lock);
	// The barrier comes after the write-back lock: write-back still in progress may need handles
	// to finish, and with updates blocked first, each side would wait for the other.
	jbd2_block_updates(j);
	if (on) {
		ei->i_flags |= EXT4_JOURNAL_DATA_FL;
	} else {
		err = jbd2_journal_flush_all(j, 0);
		// The flag is still set at this point, so a failed flush leaves the file in journalled
		// mode. The three locks are undone in reverse order.
		if (err) {
			jbd2_unblock_updates(j);
			up_write(&s->writepages_lock);
			up_write(&i->mapping->invalidate_lock);
			return err;
		}
		ei->i_flags &= ~EXT4_JOURNAL_DATA_FL;
	}
	// The table is chosen after the flag has changed and while updates and write-back are still
	// held off, so no operation sees the new flag with the old table.
	i->data.ops = ext4_choose_mapping_ops(i);
	jbd2_unblock_updates(j);
	up_write(&s->writepages_lock);
	up_write(&i->mapping->invalidate_lock);
	// The handle can start only after the updates are unblocked; before that it would wait for a
	// barrier that this thread itself holds.
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 1);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	// A fast commit does not describe this kind of change, so the transaction is marked to need a
	// full commit. The sync mark below makes stopping the handle wait for it.
	ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_JOURNAL_FLAG_CHANGE, h);
	err = ext4_mark_inode_dirty(h, i);
	ext4_handle_sync(h);
	int stop = ext4_journal_stop(h);
	if (err)
		ext4_std_error(i->sb, err);
	return err ? err : stop;
}

} // extern "C"

namespace
{

/* The flag bits reported, the settable ones, and those of regular and other files. */
constexpr u32 FL_USER_VISIBLE = 0x725BDFFF, FL_REG_VISIBLE = 0x525BDFFF,
	      FL_USER_MODIFIABLE = 0x624BC0FF, FL_REG_MASK = 0x0248C0FF, FL_OTHER_MASK = 0xC0;
constexpr u32 FL_DAX = 0x2000000, FL_CASEFOLD = 0x40000000, FL_DAX_CONFLICTS = 0x10104800;

long migrate_request(file *f, inode *i)
{
	if (!inode_owner_or_capable(idmap_of(f), i))
		return -EACCES;
	TRY(mnt_want_write_file(f));
	down_write(&i->i_rwsem);
	int err = ext4_ext_migrate(i);
	up_write(&i->i_rwsem);
	mnt_drop_write_file(f);
	return err;
}

/* The flag change itself (the caller checked the bits against the file type). */
int ext4_ioctl_setflags(inode *i, u32 flags)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u32 old = ei->i_flags, changed = flags ^ old;
	// A file that is immutable and stays so accepts no other modifiable change. A request that
	// also clears the immutable bit gets past this test.
	if ((old & EXT4_IMMUTABLE_FL) && (flags & EXT4_IMMUTABLE_FL) &&
	    (changed & FL_USER_MODIFIABLE))
		return -EPERM;
	if ((changed & EXT4_JOURNAL_DATA_FL) && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if ((flags & FL_DAX) && (old & FL_DAX_CONFLICTS))
		return -EOPNOTSUPP;
	if ((changed & FL_CASEFOLD) && !ext4_has_incompat(EXT4_SB(i->sb), EXT4_INCOMPAT_CASEFOLD))
		return -EOPNOTSUPP;
	// Dirty data reaches the disk before the file becomes immutable; if that fails, the flag is
	// not set.
	if (mode_is_reg(i->mode) && !(old & EXT4_IMMUTABLE_FL) && (flags & EXT4_IMMUTABLE_FL))
		TRY(filemap_write_and_wait_range(&i->data, 0, S64_MAX));
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 1);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	// These two bits describe how the data is stored, so they may not be flipped by a plain copy.
	// The conversions at the end of the function change them along with the data.
	constexpr u32 copied = FL_USER_MODIFIABLE & ~(EXT4_JOURNAL_DATA_FL | EXT4_EXTENTS_FL);
	ei->i_flags = (ei->i_flags & ~copied) | (flags & copied);
	ext4_apply_inode_flags(i, ei->i_flags);
	(void)inode_set_ctime_current(i);
	(void)inode_maybe_inc_iversion(i, true);
	int err = ext4_mark_inode_dirty(h, i);
	int stop = ext4_journal_stop(h);
	TRY(err);
	TRY(stop);
	// Both conversions run after the handle has stopped. The journal switch blocks updates and may
	// flush the journal, which would wait forever for a handle still held here. The flags copied
	// above remain changed if a conversion fails.
	if (changed & EXT4_JOURNAL_DATA_FL)
		TRY(ext4_change_inode_journal_flag(i, flags & EXT4_JOURNAL_DATA_FL));
	if (changed & EXT4_EXTENTS_FL)
		return (flags & EXT4_EXTENTS_FL) ? ext4_ext_migrate(i) : ext4_ind_migrate(i);
	return 0;
}

/* Moving extents: the 40-byte record in and, whatever the result, back out. */
long move_extents_request(file *f, unsigned long arg)
{
	struct move_record {
		u32 reserved;
		u32 donor_fd;
		u64 orig_start;
		u64 donor_start;
		u64 len;
		u64 moved;
	} r;
	static_assert(sizeof(move_record) == 40);
	// Data moves in both directions between the files, so this one must be open for reading and
	// writing.
	if (!(f->mode & FM_READ) || !(f->mode & FM_WRITE))
		return -EBADF;
	TRY(copy_in(&r, arg, sizeof(r)));
	file *donor = fget(r.donor_fd);
	if (!donor)
		return -EBADF;
	long ret = 0;
	if (!(donor->mode & FM_WRITE))
		ret = -EBADF;
	else if (!donor->f_inode || donor->f_inode->sb != f->f_inode->sb)
		ret = -EXDEV;
	if (!ret) {
		// The caller's value is discarded, so the count that goes back reports only this request,
		// even when it fails early.
		r.moved = 0;
		ret = mnt_want_write_file(f);
		if (!ret) {
			ret = ext4_defrag_range(f, donor, r.orig_start, r.donor_start, r.len,
						&r.moved);
			mnt_drop_write_file(f);
		}
		// The record goes back after an error too, since part of the range may already have moved
		// and the caller needs the count to go on. A failed copy replaces the earlier result.
		if (copy_out(arg, &r, sizeof(r)))
			ret = -EFAULT;
	}
	fput(donor);
	return ret;
}

/* The extent-status cache in the layout of a mapping report: the 32-byte header, then records. */
long report_cache(inode *i, unsigned long arg)
{
	struct report_header {
		be64 start, length;
		be32 flags, mapped, count, reserved;
	} h;
	static_assert(sizeof(report_header) == 32);
	TRY(copy_in(&h, arg, sizeof(h)));
	// The count sizes the caller's record array, so it is bounded before any arithmetic is done
	// with it.
	if (be32_to_cpu(h.count) > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	// The records follow the header directly: the first is at arg + 32.
	fiemap_request req = {be32_to_cpu(h.flags), 0, be32_to_cpu(h.count),
			      reinterpret_cast<void *>(arg + sizeof(h))};
	long ret = ext4_es_report_cache(i, &req, be64_to_cpu(h.start), be64_to_cpu(h.length));
	h.flags = cpu_to_be32(req.flags);
	h.mapped = cpu_to_be32(req.mapped);
	// The header is returned whatever the report gave, and a failed copy takes precedence over the
	// report's own error.
	int err = copy_out(arg, &h, sizeof(h));
	return err ? err : ret;
}

} // namespace

extern "C" {

int ext4_file_attr_get(dentry *d, void *attr)
{
	inode *i = d->d_inode;
	// The two masks differ in the one bit 0x20000000, which is hidden for regular files and shown
	// for the others.
	u32 mask = mode_is_reg(i->mode) ? FL_REG_VISIBLE : FL_USER_VISIBLE;
	fileattr_fill_flags(static_cast<file_attr_record *>(attr), EXT4_I(i)->i_flags & mask);
	return 0;
}

int ext4_file_attr_set(mnt_idmap *, dentry *d, void *attr)
{
	auto *fa = static_cast<file_attr_record *>(attr);
	inode *i = d->d_inode;
	u32 flags = fa->flags;
	if (flags & ~FL_USER_VISIBLE)
		return -EOPNOTSUPP;
	// Visible bits that cannot be modified are dropped without an error, so a caller may read the
	// flags, change one and write the whole word back.
	u32 settable = flags & FL_USER_MODIFIABLE;
	// The comparison fails when a modifiable bit lies outside the type's mask. For a regular file,
	// 0x10010 keeps 0x10010 here but only 0x10 under FL_REG_MASK, and is refused.
	if (mode_is_reg(i->mode) && settable != (flags & FL_REG_MASK))
		return -EOPNOTSUPP;
	if (!mode_is_reg(i->mode) && !mode_is_dir(i->mode) && settable != (flags & FL_OTHER_MASK))
		return -EOPNOTSUPP;
	TRY(ext4_ioctl_setflags(i, settable));
	/* Project ids cannot change on this system. */
	return fa->projid ? -EOPNOTSUPP : 0;
}

// Applies one setter to the primary super block inside a transaction, then to the backups one by
// one. The resizing bit is held throughout, so the group count and the set of backups stay put and
// a second update gets -EBUSY. Every return after the bit is taken must clear it.
int ext4_update_superblocks_fn(super_block *sb, ext4_sb_setter fn, const void *arg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (test_and_set_bit(EXT4_FLAGS_RESIZING, &s->vol_flags)) {
		ext4_msg(sb, KERN_ERR, "Can't modify superblock whileperforming online resize");
		return -EBUSY;
	}
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_MISC, 3);
	if (is_error_ptr(h)) {
		clear_bit(EXT4_FLAGS_RESIZING, &s->vol_flags);
		return int(ptr_error(h));
	}
	int err = update_primary(h, sb, fn, arg);
	int stop = ext4_journal_stop(h);
	if (!err)
		err = stop;
	u32 primary_group = ext4_block_to_group(s, s->sb_dev_block);
	// The cursors of the walk over groups with a backup; ext4_list_backups advances them through
	// the pointers and returns the next group. Group 0 is visited first by the loop itself.
	u32 three = 1, five = 5, seven = 7;
	for (u32 g = 0; !err && g < s->groups_count;
	     g = ext4_list_backups(s, &three, &five, &seven)) {
		// The primary was already changed through its journalled buffer. When the volume was
		// mounted from a backup copy, this skips that copy's group, and group 0 is updated as one
		// of the others.
		if (g == primary_group)
			continue;
		int e = update_backup(sb, g, fn, arg);
		// An unreadable copy with -EBADMSG does not keep the rest from being updated; any other
		// error ends the walk with the remaining copies unchanged.
		if (e && e != -EBADMSG)
			err = e;
	}
	clear_bit(EXT4_FLAGS_RESIZING, &s->vol_flags);
	return err;
}

static void ext4_sb_set_overhead(ext4_fs_info *, ext4_disk_super *es, const void *arg)
{
	es->overhead_clusters = cpu_to_le32(*static_cast<const u32 *>(arg));
}

int ext4_store_overhead(super_block *sb, bool force)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ext4_emergency_check(sb) || (sb->flags & SB_F_RDONLY))
		return 0;
	// Unless forced, nothing is written when the overhead is unknown (zero) or the super block
	// already holds the same value.
	if (!force && (!s->overhead || s->overhead == le32_to_cpu(s->es->overhead_clusters)))
		return 0;
	// The setter reads four bytes through arg, so the value is first narrowed into a u32 of its
	// own.
	u32 overhead = u32(s->overhead);
	return ext4_update_superblocks_fn(sb, ext4_sb_set_overhead, &overhead);
}

/* The caller's map record and head (byte values). */
struct fsmap_user_rec {
	u32 dev;
	u32 flags;
	u64 physical;
	u64 owner;
	u64 offset;
	u64 length;
	u64 reserved[3];
};
static_assert(sizeof(fsmap_user_rec) == 64);
struct fsmap_user_head {
	u32 iflags;
	u32 oflags;
	u32 count;
	u32 entries;
	u64 reserved[6];
	fsmap_user_rec keys[2];
};
// The records start right after these 192 bytes: 64 for the fields and two keys of 64 each.
static_assert(sizeof(fsmap_user_head) == 192);
static_assert(offsetof(fsmap_user_head, keys) == 64);

// The state fsmap_put carries from record to record: where the caller's buffer starts, the
// block-size shift, and how many records are out. The flags of the latest one are kept so that the
// end mark can be added without reading user memory back.
struct fsmap_out {
	unsigned long arg;
	u32 bits;
	u32 last_flags;
	u32 written;
};

// Called by ext4_getfsmap for each record; turns block numbers into bytes and stores the record in
// the caller's array. With 4096-byte blocks bits is 12, so block 3 becomes 12288. An error
// returned here is meant to end the query.
int fsmap_put(const ext4_fsmap_rec *r, void *priv)
{
	auto *o = static_cast<fsmap_out *>(priv);
	fsmap_user_rec u = {.dev = r->dev,
			    .flags = r->flags,
			    .physical = r->pblk << o->bits,
			    .owner = r->owner,
			    .offset = 0,
			    .length = r->len << o->bits,
			    .reserved = {}};
	// Record n lies at 192 + 64 * n, so the third (written is 2) goes to offset 320. The test
	// below refuses an array that would run past the end of the address space and wrap.
	u64 at = sizeof(fsmap_user_head) + u64(o->written) * sizeof(u);
	if (at > ~0ul - o->arg)
		return -EFAULT;
	TRY(copy_out(o->arg + static_cast<unsigned long>(at), &u, sizeof(u)));
	o->last_flags = u.flags;
	o->written++;
	return 0;
}

int getfsmap_request(super_block *sb, unsigned long arg)
{
	fsmap_user_head uh;
	TRY(copy_in(&uh, arg, sizeof(uh)));
	// Non-zero reserved fields are refused, so they can be given a meaning later without changing
	// what existing callers get.
	for (u64 r : uh.reserved)
		if (r)
			return -EINVAL;
	for (const fsmap_user_rec &k : uh.keys)
		for (u64 r : k.reserved)
			if (r)
				return -EINVAL;
	// File offsets are not used in the search: the low key must have 0, the high key 0 or all ones
	// for no upper limit.
	if (uh.keys[0].offset || (uh.keys[1].offset && uh.keys[1].offset != ~0ull))
		return -EINVAL;
	u32 bits = sb->blocksize_bits;
	ext4_fsmap_head h = {
	    .iflags = uh.iflags, .oflags = 0, .count = uh.count, .entries = 0, .keys = {}};
	for (int k = 0; k < 2; k++)
		h.keys[k] = {.dev = uh.keys[k].dev,
			     .flags = uh.keys[k].flags,
			     .pblk = uh.keys[k].physical >> bits,
			     .owner = uh.keys[k].owner,
			     .len = uh.keys[k].length >> bits};
	fsmap_out o = {.arg = arg, .bits = bits, .last_flags = 0, .written = 0};
	// A negative result is an error and the caller's head stays as it was. A positive one ends the
	// query early, so the last record is not marked as final.
	int err = ext4_getfsmap(sb, &h, fsmap_put, &o);
	if (err < 0)
		return err;
	if (!err && o.written) {
		/* The last record of the whole query says so. */
		u32 flags = o.last_flags | EXT4_FSMAP_LAST;
		// Only the flags word of the last record is rewritten. With three records it lies at 192 +
		// 2 * 64 + 4 = 324. The test for written above keeps the subtraction from wrapping.
		unsigned long at = arg + sizeof(uh) + (o.written - 1) * sizeof(fsmap_user_rec) +
				   offsetof(fsmap_user_rec, flags);
		TRY(copy_out(at, &flags, sizeof(flags)));
	}
	uh.oflags = h.oflags;
	uh.entries = h.entries;
	return copy_out(arg, &uh, sizeof(uh));
}

/* Exchanges the data of a file and the boot-loader inode: mapping, sizes, times, change
 * counters and the extents and huge-file flags. */
void ext4_swap_inode_data(inode *a, inode *b)
{
	ext4_incore_inode *ea = EXT4_I(a), *eb = EXT4_I(b);
	// Each step is a plain exchange, so calling the function a second time restores both inodes.
	// swap_with_handle relies on this to undo a failed swap. Block counts are not exchanged here;
	// the caller handles them.
	auto swap = [](auto &x, auto &y) {
		auto t = x;
		x = y;
		y = t;
	};
	swap(a->version, b->version);
	swap(a->atime_sec, b->atime_sec);
	swap(a->atime_nsec, b->atime_nsec);
	swap(a->mtime_sec, b->mtime_sec);
	swap(a->mtime_nsec, b->mtime_nsec);
	for (int k = 0; k < EXT4_N_BLOCKS; k++)
		swap(ea->i_data[k], eb->i_data[k]);
	constexpr u32 moved = EXT4_EXTENTS_FL | EXT4_HUGE_FILE_FL;
	// Only the two flags that say how i_data and the block count are to be read travel with the
	// data; the other flags stay with their inode.
	u32 fa = ea->i_flags & moved, fb = eb->i_flags & moved;
	ea->i_flags = (ea->i_flags & ~moved) | fb;
	eb->i_flags = (eb->i_flags & ~moved) | fa;
	swap(ea->i_disksize, eb->i_disksize);
	swap(a->size, b->size);
	// The cached extents describe the mapping each inode had before the exchange, so both caches
	// are emptied in full.
	ext4_es_drop_range(a, 0, ~0u);
	ext4_es_drop_range(b, 0, ~0u);
}

// Derives the seed from the volume's seed, then the inode number, then the generation, the last
// two in disk byte order. It must run after the generation changes and before the inode is
// written, or the checksums would use the old seed.
void reset_csum_seed(ext4_fs_info *s, inode *i)
{
	if (!ext4_has_metadata_csum(s))
		return;
	le32 le_ino = cpu_to_le32(u32(i->ino)), gen = cpu_to_le32(i->generation);
	EXT4_I(i)->i_csum_seed = crc32c(crc32c(s->csum_seed, &le_ino, 4), &gen, 4);
}

/* Makes the boot-loader inode a fresh empty regular file. */
void reset_boot_inode(jbd2_journal_handle *h, ext4_fs_info *s, inode *boot)
{
	ext4_incore_inode *eb = EXT4_I(boot);
	set_nlink(boot, 1);
	boot->uid = make_kuid(&init_user_ns, 0);
	boot->gid = make_kgid(&init_user_ns, 0);
	boot->flags = 0;
	eb->i_flags = 0;
	boot->version = 1;
	boot->size = 0;
	eb->i_disksize = 0;
	boot->mode = MODE_REG;
	// The extent tree's root lives in i_data, so the array is cleared before the tree is
	// initialised in it.
	memset(eb->i_data, 0, sizeof(eb->i_data));
	if (ext4_has_incompat(s, EXT4_INCOMPAT_EXTENTS)) {
		eb->i_flags |= EXT4_EXTENTS_FL;
		(void)ext4_ext_tree_init(h, boot);
	}
}

/* Steps under the handle: swap, then write both inodes back, undoing the swap on failure. */
long swap_with_handle(ext4_fs_info *s, inode *i, inode *boot)
{
	jbd2_journal_handle *h = ext4_journal_start(boot, EXT4_HT_MOVE_EXTENTS, 2);
	if (is_error_ptr(h))
		return -EINVAL;
	ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_SWAP_BOOT, h);
	ext4_lock_two_block_maps(i, boot);
	/* The file's preallocations belong to its old blocks' neighbourhood: they go first. */
	ext4_discard_preallocations(i);
	// The boot-loader inode may never have been set up, so it is given a valid empty state before
	// its contents go to the file.
	if (is_bad_inode(boot) || !mode_is_reg(boot->mode))
		reset_boot_inode(h, s, boot);
	// Saved before the swap: the counts are needed for the charge at the end and to restore the
	// boot-loader inode if writing it fails.
	u64 blocks_i = i->blocks, blocks_b = boot->blocks;
	u16 bytes_i = i->bytes, bytes_b = boot->bytes;
	ext4_swap_inode_data(i, boot);
	(void)inode_set_ctime_current(i);
	(void)inode_set_ctime_current(boot);
	(void)inode_maybe_inc_iversion(i, true);
	// Both inodes now hold other data, so handles remembered under the old generations must no
	// longer match. The checksum seeds depend on the generation and follow at once.
	i->generation = get_random_u32();
	boot->generation = get_random_u32();
	reset_csum_seed(s, i);
	reset_csum_seed(s, boot);
	long err = ext4_mark_inode_dirty(h, i);
	if (err) {
		ext4_warning(i->sb, "couldn't mark inode #%llu dirty (err %d)",
			     (unsigned long long)i->ino, int(err));
		ext4_swap_inode_data(i, boot);
		(void)ext4_mark_inode_dirty(h, i);
		goto out;
	}
	boot->blocks = blocks_i;
	boot->bytes = bytes_i;
	err = ext4_mark_inode_dirty(h, boot);
	if (err) {
		ext4_warning(i->sb, "couldn't mark inode #%llu dirty (err %d)",
			     (unsigned long long)boot->ino, int(err));
		// By now the boot-loader inode carries the file's counts, so they are put back along with
		// the swap. The file's own count has not changed yet.
		boot->blocks = blocks_b;
		boot->bytes = bytes_b;
		ext4_swap_inode_data(i, boot);
		(void)ext4_mark_inode_dirty(h, i);
		(void)ext4_mark_inode_dirty(h, boot);
		goto out;
	}
	{
		/* The file is charged what the boot-loader inode held. */
		s64 d = s64(blocks_i * 512 + bytes_i) - s64(blocks_b * 512 + bytes_b);
		if (d > 0)
			inode_sub_bytes(i, d);
		else
			inode_add_bytes(i, -d);
		err = ext4_mark_inode_dirty(h, i);
	}
out:
	int stop = ext4_journal_stop(h);
	ext4_unlock_two_block_maps(i, boot);
	return err ? err : stop;
}

long swap_inode_boot_loader(file *f, inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	if (!(f->mode & FM_WRITE))
		return -EBADF;
	TRY(mnt_want_write_file(f));
	// The special flag allows a reserved inode number, and the bad flag lets an inode that was
	// never set up be returned; swap_with_handle then resets it.
	inode *boot = __ext4_iget(sb, EXT4_BOOT_LOADER_INO, EXT4_IGET_SPECIAL | EXT4_IGET_BAD,
				  __func__, __LINE__);
	if (is_error_ptr(boot)) {
		mnt_drop_write_file(f);
		return ptr_error(boot);
	}
	ext4_incore_inode *ei = EXT4_I(i);
	long err = 0;
	lock_two_nondirectories(i, boot);
	// The tests run with both inodes locked, so links and flags cannot change between the test and
	// the swap.
	if (i->nlink != 1 || !mode_is_reg(i->mode) || (i->flags & INODE_F_SWAPFILE) ||
	    (ei->i_flags & (EXT4_ENCRYPT_FL | EXT4_JOURNAL_DATA_FL | EXT4_INLINE_DATA_FL)))
		err = -EINVAL;
	else if ((sb->flags & SB_F_RDONLY) || (i->flags & (INODE_F_APPEND | INODE_F_IMMUTABLE)) ||
		 !inode_owner_or_capable(idmap_of(f), i) || !capable(CAP_SYS_ADMIN))
		err = -EPERM;
	if (err)
		goto unlock;
	filemap_invalidate_lock_two(&i->data, nullptr);
	// Both files' data must be on their own blocks before the blocks change owner. The caches are
	// then dropped, since a folio left behind would show, or later write, the data of the other
	// file.
	err = filemap_write_and_wait_range(&i->data, 0, S64_MAX);
	if (!err)
		err = filemap_write_and_wait_range(&boot->data, 0, S64_MAX);
	if (!err) {
		inode_dio_wait(i);
		inode_dio_wait(boot);
		truncate_inode_pages(&i->data, 0);
		truncate_inode_pages(&boot->data, 0);
		err = swap_with_handle(s, i, boot);
	}
	filemap_invalidate_unlock_two(&i->data, nullptr);
// The releases mirror the order in which things were taken: inode locks, the reference to the
// boot-loader inode, then write access to the mount.
unlock:
	unlock_two_nondirectories(i, boot);
	iput(boot);
	mnt_drop_write_file(f);
	return err;
}

/* Flushes the journal into the file system after a resize step. */
int resize_flush(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s->journal)
		return 0;
	// A resize cannot be expressed in a fast commit, so the next commit is made a full one before
	// the journal is emptied.
	ext4_fc_set_ineligible(sb, EXT4_FC_REASON_RESIZE, nullptr);
	jbd2_block_updates(s->journal);
	int err = jbd2_journal_flush_all(s->journal, 0);
	jbd2_unblock_updates(s->journal);
	return err;
}

int group_extend_request(file *f, super_block *sb, unsigned long arg)
{
	// Once the resize has begun, errors are collected in err and not returned, so that
	// ext4_resize_end is always reached. The same rule holds in the two requests below.
	TRY(ext4_resize_begin(sb));
	u32 count;
	int err = copy_in(&count, arg, sizeof(count));
	if (!err && ext4_has_ro_compat(EXT4_SB(sb), EXT4_RO_COMPAT_BIGALLOC)) {
		ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
		err = -EOPNOTSUPP;
	}
	if (!err)
		err = mnt_want_write_file(f);
	if (!err) {
		err = ext4_group_extend(sb, count);
		// The flush runs even when the extension failed, since some of its changes may already be
		// in the journal. The first error is the one reported.
		int flush = resize_flush(sb);
		if (!err)
			err = flush;
		mnt_drop_write_file(f);
	}
	int end = ext4_resize_end(sb, false);
	return err ? err : end;
}

/* New groups whose inode tables wait for zeroing go to the lazy initialisation. */
void register_new_groups(super_block *sb, u32 first)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ext4_group_desc_csum_enabled(s) && (s->mount_opt & EXT4_OPT_INIT_ITABLE))
		(void)ext4_register_li_request(sb, first);
}

int group_add_request(file *f, super_block *sb, unsigned long arg)
{
	ext4_new_group_input input;
	// The input is read before the resize begins, so a bad pointer can return directly with
	// nothing to undo.
	TRY(copy_in(&input, arg, sizeof(input)));
	TRY(ext4_resize_begin(sb));
	int err = 0;
	if (ext4_has_ro_compat(EXT4_SB(sb), EXT4_RO_COMPAT_BIGALLOC)) {
		ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
		err = -EOPNOTSUPP;
	}
	if (!err)
		err = mnt_want_write_file(f);
	if (!err) {
		err = ext4_group_add(sb, &input);
		int flush = resize_flush(sb);
		if (!err)
			err = flush;
		mnt_drop_write_file(f);
	}
	if (!err)
		register_new_groups(sb, input.group);
	int end = ext4_resize_end(sb, false);
	return err ? err : end;
}

int resize_fs_request(file *f, super_block *sb, unsigned long arg)
{
	u64 count;
	TRY(copy_in(&count, arg, sizeof(count)));
	const u32 old_groups = EXT4_SB(sb)->groups_count;
	TRY(ext4_resize_begin(sb));
	int err = mnt_want_write_file(f);
	if (!err) {
		err = ext4_resize_fs(sb, count);
		int flush = resize_flush(sb);
		if (!err)
			err = flush;
		mnt_drop_write_file(f);
	}
	// Groups are numbered from 0, so the old count is the first new group: growing from 10 to 12
	// groups registers from group 10 on.
	if (!err && EXT4_SB(sb)->groups_count > old_groups)
		register_new_groups(sb, old_groups);
	int end = ext4_resize_end(sb, true);
	return err ? err : end;
}

void ext4_lock_two_block_maps(inode *a, inode *b) NO_THREAD_SAFETY_ANALYSIS
{
	// The locks are taken in address order, so two threads locking the same pair in opposite
	// argument order cannot block each other. The same inode passed twice is locked once.
	if (a > b) {
		inode *t = a;
		a = b;
		b = t;
	}
	down_write(&EXT4_I(a)->i_data_sem);
	if (b != a)
		down_write(&EXT4_I(b)->i_data_sem);
}

void ext4_unlock_two_block_maps(inode *a, inode *b) NO_THREAD_SAFETY_ANALYSIS
{
	// The order of release does not matter, but the equal case must match the locking, or one lock
	// would be released twice.
	up_write(&EXT4_I(a)->i_data_sem);
	if (b != a)
		up_write(&EXT4_I(b)->i_data_sem);
}

// Dispatches every request. The helpers check permission and hold write access to the mount for
// themselves, so a new case that changes the volume must do both too.
long __ext4_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	inode *i = f->f_inode;
	super_block *sb = i->sb;
	switch (cmd) {
	case GETVERSION:
	case GETVERSION_OLD: {
		u32 generation = i->generation;
		return copy_out(arg, &generation, sizeof(generation));
	}
	case SETVERSION:
	case SETVERSION_OLD:
		return set_generation(f, i, arg);
	case GETSTATE: {
		unsigned long state = EXT4_I(i)->i_state_flags;
		// The internal state bits are translated into the two bits promised to callers, so the
		// internal ones can be renumbered freely.
		u32 bits = ((state & EXT4_STATE_EXT_PRECACHED) ? 0x1 : 0) |
			   ((state & EXT4_STATE_NEW) ? 0x2 : 0);
		return copy_out(arg, &bits, sizeof(bits));
	}
	case MIGRATE:
		return migrate_request(f, i);
	case CHECKPOINT:
		return ext4_ioctl_checkpoint(sb, arg);
	case GETFSUUID:
		return get_uuid(sb, arg);
	case SETFSUUID:
		return set_uuid_request(f, sb, arg);
	case GET_TUNE_SB:
		return get_tune(sb, arg);
	case SET_TUNE_SB:
		return set_tune(f, sb, arg);
	case GETFSLABEL:
		return get_label(sb, arg);
	case SETFSLABEL:
		return set_label_request(f, sb, arg);
	case FITRIM: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!bdev_max_discard_sectors(sb->bdev))
			return -EOPNOTSUPP;
		// With recovery skipped, the journal may hold changes not yet in the block bitmaps. Blocks
		// that look free could be in use, and trimming would discard their data.
		if ((EXT4_SB(sb)->mount_opt & EXT4_OPT_NORECOVERY) &&
		    ext4_has_compat(EXT4_SB(sb), EXT4_COMPAT_HAS_JOURNAL))
			return -EROFS;
		ext4_trim_range range;
		TRY(copy_in(&range, arg, sizeof(range)));
		TRY(ext4_trim_volume(sb, &range));
		// The trim works on the local copy of the range, so the result reaches the caller only
		// through this copy.
		return copy_out(arg, &range, sizeof(range));
	}
	case GETFSMAP:
		return getfsmap_request(sb, arg);
	case GROUP_EXTEND:
		return group_extend_request(f, sb, arg);
	case RESIZE_FS:
		return resize_fs_request(f, sb, arg);
	case GROUP_ADD:
		return group_add_request(f, sb, arg);
	case SWAP_BOOT:
		return swap_inode_boot_loader(f, i);
	case DROP_CACHE:
		if (!inode_owner_or_capable(idmap_of(f), i))
			return -EACCES;
		ext4_es_drop_discretionary(i);
		return 0;
	case MOVE_EXT:
		return move_extents_request(f, arg);
	case GET_ES_CACHE:
		return report_cache(i, arg);
	case ALLOC_DA_BLOCKS: {
		if (!inode_owner_or_capable(idmap_of(f), i))
			return -EACCES;
		// Writing out delayed data allocates blocks, which changes the volume, so write access is
		// held around it.
		TRY(mnt_want_write_file(f));
		int err = ext4_flush_delayed_data(i);
		mnt_drop_write_file(f);
		return err;
	}
	case PRECACHE: {
		// The shared lock is enough: the extent tree is only read into the cache, while writers
		// that would change it are kept out.
		down_read(&i->i_rwsem);
		int err = ext4_ext_precache(i);
		up_read(&i->i_rwsem);
		return err;
	}
	case SHUTDOWN: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		u32 code;
		TRY(copy_in(&code, arg, sizeof(code)));
		return ext4_force_shutdown(sb, code);
	}
	default:
		for (unsigned absent : absent_requests)
			if (cmd == absent)
				return -EOPNOTSUPP;
		return -ENOTTY;
	}
}

long ext4_file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	return __ext4_ioctl(f, cmd, arg);
}
}
