/*
 * VFAT names and the directory operations. Every file has an 8.3 short
 * name; a name that is not a plain short name is stored as a long name in
 * slots before its short entry, whose short name is then an alias made
 * unique with a numeric tail (~1 to ~9) or a hashed one. Names compare
 * without case unless check=s; trailing dots never count. Every operation
 * holds the volume lock for its whole length.
 */
#include <norva/ctype.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fs_attr.h>
#include <norva/jiffies.h>
#include <norva/libfs.h>
#include <norva/namei.h>
#include <norva/nls.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/writeback.h>

#include <norva/err.h>
#include <norva/fs_attr.h>
#include <norva/hexdump.h>

#include "fat.h"

namespace
{

/* The lookups whose negative dentries are always looked up again. */
constexpr unsigned WALK_INTENT = WALK_OPEN | WALK_CREATE | WALK_EXCL | WALK_RENAME_TARGET;

/* What is known of the case of the letters of a base or extension so far. */
struct vfat_alias_case {
	// The three start true and are only ever cleared, by short_char: lower falls at the first
	// upper-case letter, upper at the first lower-case one, valid at the first unit that is
	// dropped or replaced. A part without letters, such as "123" or an empty extension, ends with
	// both case flags still set and so fits either case.
	bool lower = true;
	bool upper = true;
	bool valid = true;
};

/* The length of a name without its trailing dots. */
u32 name_len_stripped(const char *name, u32 len)
{
	// A name of nothing but dots comes out with length 0, which vfat_entry_add and vfat_find_entry
	// turn into -ENOENT.
	while (len && name[len - 1] == '.')
		len--;
	return len;
}

u32 dir_version(inode *dir)
{
	// The low bit of version is not part of the count. The shift drops it, so that the result can
	// be compared with what inode_query_iversion gave dentry_version_set; both are cut to 32 bits
	// alike.
	return u32(load_once(dir->version) >> 1);
}

void dentry_version_set(dentry *d, inode *dir)
{
	// The stamp says at which state of the directory the name was missing. vfat_dentry_valid
	// trusts a negative dentry only while the directory still has this version.
	d->fs_time = u32(inode_query_iversion(dir));
}

/* A user's name as UTF-16 units, checked; *len gets their number. */
int name_to_units(fat_fs_info *sbi, const u8 *name, u32 len, u16 *units, int *out_len)
{
	int n = 0;
	// UTF-8 is tested first, so the ':' escapes below work only with this flag off;
	// vfat_volume_fill clears it when both options are set.
	if (sbi->options.flags & FAT_OPT_UTF8) {
		// The two units of room beyond the limit let a name that is too long show up as n above
		// the maximum, instead of being cut to fit without notice.
		n = utf8s_to_utf16s(name, int(len), UTF16_HOST_ORDER, units,
				    int(FAT_NAME_MAX_UNITS) + 2);
		if (n < 0)
			return n;
		if (n > int(FAT_NAME_MAX_UNITS))
			return -ENAMETOOLONG;
	} else {
		u32 k = 0;
		bool xlate = sbi->options.flags & FAT_OPT_UNI_XLATE;
		while (k < len) {
			if (n >= int(FAT_NAME_MAX_UNITS))
				return -ENAMETOOLONG;
			if (xlate && name[k] == ':') {
				// An escape takes five bytes, the colon and four hex digits: ":263a" becomes the
				// unit 0x263A. One that runs past the end of the name is refused before its digits
				// are read.
				if (k + 5 > len)
					return -EINVAL;
				u16 unit = 0;
				for (u32 j = 1; j <= 4; j++) {
					int digit = hex_to_bin(char(name[k + j]));
					if (digit < 0)
						return -EINVAL;
					unit = u16((unit << 4) | u16(digit));
				}
				units[n++] = unit;
				k += 5;
				continue;
			}
			int used = sbi->nls_io->to_unicode(name + k, int(len - k), &units[n]);
			if (used < 0)
				return -EINVAL;
			n++;
			k += u32(used);
		}
	}
	// The units are checked rather than the bytes, so a character written as an escape is held to
	// the same rules. The 0x20 test comes first and also keeps 0 away from strchr, which would
	// match the string's own terminator.
	for (int k = 0; k < n; k++) {
		u16 u = units[k];
		if (u < 0x20 || (u < 0x80 && strchr("\"*/:<>?\\|", int(u))))
			return -EINVAL;
	}
	if (n && units[n - 1] == ' ')
		return -EINVAL;
	*out_len = n;
	return 0;
}

/* Whether a short entry with exactly this 11-byte name exists. */
bool alias_in_use(inode *dir, const u8 *name)
{
	fat_slot_position sinfo;
	// fat_find_short gives 0 when the name exists. The position is then of no further use, but it
	// has to be released.
	if (fat_find_short(dir, name, &sinfo))
		return false;
	fat_slot_release(&sinfo);
	return true;
}

/* One unit of a base or extension as short-name bytes (0: dropped). */
int short_char(codepage_table *nls, u16 unit, u8 *out, vfat_alias_case *c)
{
	// Dots and spaces vanish from the alias. Clearing valid makes alias_make keep the long name,
	// the only place where they survive.
	if (unit == '.' || unit == ' ') {
		c->valid = false;
		return 0;
	}
	// These are legal in a long name but not in a short one, so each becomes '_' and the long name
	// must be stored too.
	if (unit < 0x80 && strchr("+,;=[]", int(unit))) {
		c->valid = false;
		out[0] = '_';
		return 1;
	}
	int n = nls->from_unicode(unit, out, NLS_MAX_CHARSET_SIZE);
	if (n <= 0) {
		c->valid = false;
		out[0] = '_';
		return 1;
	}
	if (n == 1) {
		u8 b = out[0];
		if (b >= 0x7F)
			c->lower = c->upper = false;
		out[0] = codepage_toupper(nls, b);
		// The case is judged from the byte as it was before raising: a letter that
		// codepage_toupper left alone was upper case, one that it changed was lower case.
		if (isalpha(b)) {
			if (out[0] == b)
				c->lower = false;
			else
				c->upper = false;
		}
	} else {
		// A character of several bytes has no case that the entry's case flags could record, so it
		// rules out both.
		c->lower = c->upper = false;
	}
	return n;
}

/*
 * The short name of a long one: 0 when the short name alone is stored, 1
 * when the long name is stored with it as its alias, or an error.
 */
int alias_make(inode *dir, const u16 *units, int n, u8 *alias, u8 *case_flags)
{
	fat_fs_info *sbi = FAT_SB(dir->sb);
	codepage_table *nls = sbi->nls_disk;
	u16 mode = sbi->options.shortname;

	/* 1. The extension: after the last dot, unless only dots and spaces precede it. */
	int dot = -1;
	for (int k = n - 1; k >= 0; k--) {
		if (units[k] == '.') {
			dot = k;
			break;
		}
	}
	int base_units = n;
	const u16 *ext = nullptr;
	// A dot at the very end starts no extension. In ".profile" nothing but the dot itself is
	// found, so the whole name stays the base and gives PROFILE. "a.tar.gz" splits into "a.tar"
	// and "gz", and the base loses its inner dot to become ATAR.
	if (dot >= 0 && dot != n - 1) {
		int k = 0;
		while (k < dot && (units[k] == '.' || units[k] == ' '))
			k++;
		if (k < dot) {
			base_units = dot;
			ext = units + dot + 1;
		}
	}

	/* 2-3. The base, remembering where the tails go. */
	vfat_alias_case base_case, ext_case;
	u8 base[8], bytes[NLS_MAX_CHARSET_SIZE];
	// tail6 and tail2 say how many base bytes stay in front of "~1" and of the hashed tail. They
	// shrink when a character of several bytes would straddle the cut: a two-byte one starting at
	// byte 5 makes 5 + 2 > 6, so tail6 becomes 5 and the character is left out whole.
	int base_len = 0, tail6 = 6, tail2 = 2;
	bool plain = true;
	for (int k = 0; k < base_units; k++) {
		int c = short_char(nls, units[k], bytes, &base_case);
		if (!c)
			continue;
		if (base_len < 2 && base_len + c > 2)
			tail2 = base_len;
		if (base_len < 6 && base_len + c > 6)
			tail6 = base_len;
		int j = 0;
		while (j < c && base_len < 8)
			base[base_len++] = bytes[j++];
		// The base is full. If bytes of this character or further units are left over, the eight
		// bytes do not hold the whole base and the name is not plain.
		if (base_len >= 8) {
			if (j < c || k + 1 < base_units)
				plain = false;
			break;
		}
	}
	// Only dots and spaces were given, so no byte is left to build a short name from.
	if (!base_len)
		return -EINVAL;

	/* 4. The extension's three bytes. */
	u8 ext_bytes[3];
	int ext_len = 0;
	if (ext) {
		const u16 *end = units + n, *p = ext;
		for (; p < end && ext_len < 3; p++) {
			int c = short_char(nls, *p, bytes, &ext_case);
			if (!c)
				continue;
			if (ext_len + c > 3) {
				plain = false;
				break;
			}
			memcpy(ext_bytes + ext_len, bytes, size_t(c));
			ext_len += c;
		}
		// Units left over mean that the extension did not fit: "html" fills HTM and leaves the
		// "l", so the long name is needed.
		if (p < end)
			plain = false;
	}

	/* 5. The candidate. */
	if (base[0] == FAT_NAME_DELETED)
		base[0] = FAT_NAME_E5;
	// The name is a fixed 8 + 3 bytes padded with spaces and has no dot: "a.c" becomes A, seven
	// spaces, C and two spaces.
	memset(alias, ' ', FAT_SHORT_NAME_LEN);
	memcpy(alias, base, size_t(base_len));
	memcpy(alias + 8, ext_bytes, size_t(ext_len));
	*case_flags = 0;

	/* 6. A plain short name is stored alone when its case allows. */
	if (plain && base_case.valid && ext_case.valid) {
		// A plain name is stored as it is and cannot be told apart by a tail, so a taken one is an
		// error and not a reason to try ~1.
		if (alias_in_use(dir, alias))
			return -EEXIST;
		// In this mode case flags are not used, so only a name without lower-case letters stands
		// alone; "readme.txt" gets a long name beside README.TXT.
		if (mode & FAT_CREATE_WIN95)
			return (base_case.upper && ext_case.upper) ? 0 : 1;
		// Otherwise each part may be all upper or all lower case, and the flags record which:
		// "readme.TXT" is stored alone with FAT_CASE_LOWER_BASE, while "ReadMe.txt" mixes cases
		// within its base and needs the long name. A part without letters sets no flag.
		if ((base_case.upper || base_case.lower) && (ext_case.upper || ext_case.lower)) {
			if (!base_case.upper && base_case.lower)
				*case_flags |= FAT_CASE_LOWER_BASE;
			if (!ext_case.upper && ext_case.lower)
				*case_flags |= FAT_CASE_LOWER_EXT;
			return 0;
		}
		return 1;
	}

	/* 7. Without numeric tails the candidate as it is, when free. */
	if (!(sbi->options.flags & FAT_OPT_NUMTAIL) && !alias_in_use(dir, alias))
		return 1;

	/* 8. ~1 to ~9. */
	if (base_len > 6) {
		// Makes room for the two bytes of the tail: LONGFILE becomes LONGFI~1. With tail6 at 5 the
		// tail ends at byte 6, so byte 7 must be blanked or the old last character would follow
		// the number.
		base_len = tail6;
		alias[7] = ' ';
	}
	alias[base_len] = '~';
	for (int k = 1; k <= 9; k++) {
		alias[base_len + 1] = u8('0' + k);
		if (!alias_in_use(dir, alias))
			return 1;
	}

	/* 9. A hashed tail from the tick counter. */
	unsigned long t = jiffies;
	// The mask leaves 0 to 7, so the digit runs from 1 to 8. It stays the same for all tries of
	// the loop below.
	u8 digit = u8('1' + ((t >> 16) & 7));
	if (base_len > 2) {
		base_len = tail2;
		alias[7] = ' ';
	}
	// The tail is six bytes: four hex digits, '~' and the digit, after at most two bytes of the
	// base. With t = 0x21A2B, LONGFILE is first tried as LO1A2B~3 and then, after the step of 11,
	// as LO1A20~3.
	alias[base_len + 4] = '~';
	alias[base_len + 5] = digit;
	for (;;) {
		char hex[8];
		snprintf(hex, sizeof(hex), "%04X", unsigned(t & 0xFFFF));
		memcpy(alias + base_len, hex, 4);
		if (!alias_in_use(dir, alias))
			return 1;
		// 11 is odd, so the steps go through all 65536 values of the low 16 bits before one comes
		// up again.
		t -= 11;
	}
}

/* The slots of a name and its short entry; *count gets their number. */
int slots_build(inode *dir, const char *name, u32 len, bool is_dir, u32 cluster,
		const timespec64 *ts, fat_disk_dirent *slots, int *count)
{
	fat_fs_info *sbi = FAT_SB(dir->sb);
	// GFP_NOFS, because the volume lock is held: memory reclaim must not enter the file system and
	// wait for it.
	auto *units = static_cast<u16 *>(kmalloc(FAT_NAME_BUFFER, GFP_NOFS));
	if (!units)
		return -ENOMEM;
	int n = 0;
	int err = name_to_units(sbi, reinterpret_cast<const u8 *>(name), len, units, &n);
	u8 alias[FAT_SHORT_NAME_LEN], case_flags = 0;
	// kind carries either an error, from the name check or from alias_make, or the 0 or 1 that
	// says whether slots are needed.
	int kind = err ? err : alias_make(dir, units, n, alias, &case_flags);
	if (kind < 0) {
		kfree(units);
		return kind;
	}
	fat_disk_dirent *de = slots;
	int nr_slots = 0;
	if (kind == 1) {
		/* The slot form: a 0 after the name and 0xFFFF up to a whole slot. */
		int padded = n;
		// A name of 20 units gets a 0 as unit 20 and 0xFFFF in units 21 to 25, which fills two
		// slots of 13. A name of exactly 13 or 26 units fills its slots and gets no terminator.
		if (padded % FAT_LFN_UNITS_PER_SLOT) {
			units[padded++] = 0;
			while (padded % FAT_LFN_UNITS_PER_SLOT)
				units[padded++] = 0xFFFF;
		}
		nr_slots = padded / int(FAT_LFN_UNITS_PER_SLOT);
		u8 checksum = fat_short_name_checksum(alias);
		// The slots go in falling order: the end of the name comes first, and slot 1, with its
		// beginning, stands directly before the short entry.
		for (int i = nr_slots; i >= 1; i--) {
			auto *s = reinterpret_cast<fat_disk_lfn_slot *>(de++);
			memset(s, 0, sizeof(*s));
			s->ordinal = u8(i);
			s->attr = FAT_ATTR_LFN;
			// Each slot repeats the checksum of the alias, which ties it to the short entry that
			// follows.
			s->checksum = checksum;
			const u16 *piece = units + (i - 1) * int(FAT_LFN_UNITS_PER_SLOT);
			for (int k = 0; k < 5; k++)
				put_unaligned_le16(piece[k], s->name_1 + 2 * k);
			for (int k = 0; k < 6; k++)
				put_unaligned_le16(piece[5 + k], s->name_2 + 2 * k);
			for (int k = 0; k < 2; k++)
				put_unaligned_le16(piece[11 + k], s->name_3 + 2 * k);
		}
		// The slot written first has the highest ordinal, so it is the one marked as the end of
		// the name.
		reinterpret_cast<fat_disk_lfn_slot *>(slots)->ordinal |= FAT_LFN_LAST;
	}
	kfree(units);
	memset(de, 0, sizeof(*de));
	memcpy(de->name, alias, FAT_SHORT_NAME_LEN);
	de->attr = is_dir ? FAT_ATTR_DIR : FAT_ATTR_ARCH;
	de->case_flags = case_flags;
	fat_time_from_unix(sbi, *ts, &de->write_time, &de->write_date, nullptr);
	fat_time_from_unix(sbi, *ts, &de->create_time, &de->create_date, &de->create_cs);
	de->access_date = de->write_date;
	fat_entry_set_start(de, cluster);
	// A rename starts its new entry with cluster 0 as well; the real cluster and size arrive when
	// the moved inode is written at this position.
	de->size = cpu_to_le32(0);
	*count = nr_slots + 1;
	return 0;
}

/* Marks a directory changed: dirty, or written now when it is directory-synchronous. */
int dir_changed(inode *dir, const timespec64 *ts)
{
	(void)inode_maybe_inc_iversion(dir, true);
	fat_time_truncate(dir, ts, FAT_TRUNC_MTIME);
	// The version raised above is what makes the negative dentries of this directory stale.
	if (fat_dir_needs_sync(dir))
		return fat_sync_inode_now(dir);
	__mark_inode_dirty(dir, I_DIRTY_SYNC);
	return 0;
}

/* Writes a moved inode at its new place: dirty, or now when its directory asks. */
int inode_written_in(inode *i, inode *dir)
{
	// The directory that now holds the entry decides whether the write has to wait, not the inode
	// itself.
	if (fat_dir_needs_sync(dir))
		return fat_sync_inode_now(i);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	return 0;
}

// Adds the slots and the short entry for a name and updates the directory's time. The caller must
// hold the volume lock, raise the directory's version itself, and release sinfo after success.
int vfat_entry_add(inode *dir, const hashed_name *qname, bool is_dir, u32 cluster,
		   const timespec64 *ts, fat_slot_position *sinfo)
{
	u32 len = name_len_stripped(qname->name, qname->len);
	if (!len)
		return -ENOENT;
	// Sized for the longest possible name, since the number of slots is known only after
	// slots_build has run.
	auto *slots = static_cast<fat_disk_dirent *>(
	    kmalloc(sizeof(fat_disk_dirent) * FAT_MAX_SLOTS, GFP_NOFS));
	if (!slots)
		return -ENOMEM;
	int count = 0;
	int err = slots_build(dir, qname->name, len, is_dir, cluster, ts, slots, &count);
	if (!err)
		err = fat_add_entries(dir, slots, count, sinfo);
	kfree(slots);
	if (err)
		return err;
	fat_time_truncate(dir, ts, FAT_TRUNC_MTIME);
	// The entry is already in the directory, so a failed sync is not returned; an error here would
	// make the caller believe that nothing was added.
	if (fat_dir_needs_sync(dir))
		(void)fat_sync_inode_now(dir);
	else
		__mark_inode_dirty(dir, I_DIRTY_SYNC);
	return 0;
}

// On success sinfo holds the entry's position. The caller either releases it or passes it to
// fat_entries_remove.
int vfat_find_entry(inode *dir, const hashed_name *qname, fat_slot_position *sinfo)
{
	u32 len = name_len_stripped(qname->name, qname->len);
	if (!len)
		return -ENOENT;
	return fat_find_name(dir, reinterpret_cast<const u8 *>(qname->name), int(len), sinfo);
}

dentry *vfat_lookup_name(inode *dir, dentry *d, unsigned)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_slot_position sinfo;
	mutex_lock(&sbi->volume_lock);
	int err = vfat_find_entry(dir, &d->name, &sinfo);
	if (err == -ENOENT) {
		mutex_unlock(&sbi->volume_lock);
		// Remembers the directory's version with the negative dentry, so that the miss can be
		// reused until the directory changes.
		dentry_version_set(d, dir);
		return d_splice_alias(nullptr, d);
	}
	if (err) {
		mutex_unlock(&sbi->volume_lock);
		return error_ptr<dentry>(err);
	}
	// sinfo.de points into the buffer that sinfo holds, so the inode must be built before the
	// position is released.
	inode *i = fat_inode_from_entry(sb, sinfo.de, sinfo.i_pos);
	fat_slot_release(&sinfo);
	if (is_error_ptr(i)) {
		mutex_unlock(&sbi->volume_lock);
		return error_ptr_cast<dentry>(i);
	}
	/* The same file found under its other name (long or short) keeps its dentry. */
	dentry *alias = d_find_alias(i);
	if (alias && alias->parent == d->parent) {
		// A file's dentry moves to the name just asked for; a directory's stays under its old
		// name. The alias brings its own reference, so the one on the inode is dropped.
		if (!mode_is_dir(i->mode))
			d_move(alias, d);
		iput(i);
		mutex_unlock(&sbi->volume_lock);
		return alias;
	}
	if (alias)
		dput(alias);
	mutex_unlock(&sbi->volume_lock);
	return d_splice_alias(i, d);
}

int vfat_create_file(mnt_idmap *, inode *dir, dentry *d, unsigned, bool)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_slot_position sinfo;
	mutex_lock(&sbi->volume_lock);
	timespec64 ts = current_time(dir);
	// Cluster 0, because an empty file owns no cluster yet.
	int err = vfat_entry_add(dir, &d->name, false, 0, &ts, &sinfo);
	if (!err) {
		(void)inode_maybe_inc_iversion(dir, true);
		inode *i = fat_inode_from_entry(sb, sinfo.de, sinfo.i_pos);
		fat_slot_release(&sinfo);
		if (is_error_ptr(i)) {
			err = int(ptr_error(i));
		} else {
			(void)inode_maybe_inc_iversion(i, true);
			d_instantiate(d, i);
		}
	}
	mutex_unlock(&sbi->volume_lock);
	return err;
}

dentry *vfat_make_dir(mnt_idmap *, inode *dir, dentry *d, unsigned)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_slot_position sinfo;
	mutex_lock(&sbi->volume_lock);
	timespec64 ts = current_time(dir);
	int err;
	// The cluster is prepared before the entry is added, so an entry never points to a directory
	// that is not set up. If adding the entry fails, the cluster is given back.
	s64 cluster = fat_new_dir_cluster(dir, &ts);
	if (cluster < 0) {
		err = int(cluster);
		goto out;
	}
	err = vfat_entry_add(dir, &d->name, true, u32(cluster), &ts, &sinfo);
	if (err) {
		(void)fat_free_clusters(dir, u32(cluster));
		goto out;
	}
	(void)inode_maybe_inc_iversion(dir, true);
	// The new directory's ".." counts as a link to its parent. The child itself starts with two
	// links, its entry and its ".".
	inc_nlink(dir);
	{
		inode *i = fat_inode_from_entry(sb, sinfo.de, sinfo.i_pos);
		fat_slot_release(&sinfo);
		if (is_error_ptr(i)) {
			err = int(ptr_error(i));
			goto out;
		}
		(void)inode_maybe_inc_iversion(i, true);
		set_nlink(i, 2);
		d_instantiate(d, i);
	}
out:
	mutex_unlock(&sbi->volume_lock);
	return err ? error_ptr<dentry>(err) : nullptr;
}

/* The common end of unlink and rmdir: the file loses its entry. */
void entry_gone(inode *dir, dentry *d, inode *i)
{
	// Drops all links at once, which suits a file with one link as well as a directory with two.
	clear_nlink(i);
	timespec64 now = current_time(i);
	inode_set_atime_to_ts(i, now);
	inode_set_mtime_to_ts(i, now);
	// The position may be given to a new entry from now on, so the inode must no longer be found
	// by it.
	fat_hash_detach(i);
	dentry_version_set(d, dir);
}

int vfat_remove_name(inode *dir, dentry *d)
{
	fat_fs_info *sbi = FAT_SB(dir->sb);
	inode *i = d_inode(d);
	fat_slot_position sinfo;
	mutex_lock(&sbi->volume_lock);
	int err = vfat_find_entry(dir, &d->name, &sinfo);
	if (!err)
		err = fat_entries_remove(dir, &sinfo);
	if (!err)
		entry_gone(dir, d, i);
	mutex_unlock(&sbi->volume_lock);
	return err;
}

int vfat_remove_dir(inode *dir, dentry *d)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	inode *i = d_inode(d);
	fat_slot_position sinfo;
	mutex_lock(&sbi->volume_lock);
	int err = fat_dir_is_empty(i);
	if (!err)
		err = vfat_find_entry(dir, &d->name, &sinfo);
	if (!err)
		err = fat_entries_remove(dir, &sinfo);
	if (!err) {
		// A parent with a subdirectory has at least 3 links: its own two and the child's "..". A
		// smaller count is reported and left alone, because dropping it further would make the
		// parent look deleted.
		if (dir->nlink < 3)
			fat_error(sb, "parent dir link count too low (%u)", dir->nlink);
		else
			drop_nlink(dir);
		entry_gone(dir, d, i);
	}
	mutex_unlock(&sbi->volume_lock);
	return err;
}

/* Points a directory's ".." at a new parent. */
int dotdot_point(inode *moved, buffer_head *bh, fat_disk_dirent *de, inode *parent, bool wait)
{
	// For a parent that is the root this writes 0, the logical_start that fat_root_read sets,
	// since ".." names the root by 0 even when the root has a real cluster.
	fat_entry_set_start(de, FAT_I(parent)->logical_start);
	mmb_mark_buffer_dirty(bh, &FAT_I(moved)->meta);
	return wait ? sync_dirty_buffer(bh) : 0;
}

// Swaps two existing files by swapping the positions of their inodes. The names on disk stay where
// they are; each inode is then written into the other's entry. Any failure after the swap goes
// through the undo labels, which restore the steps in reverse.
int vfat_rename_exchange(inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d)
{
	super_block *sb = old_dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	inode *a = d_inode(old_d), *b = d_inode(new_d);
	buffer_head *a_bh = nullptr, *b_bh = nullptr;
	fat_disk_dirent *a_de = nullptr, *b_de = nullptr;
	bool a_dir = mode_is_dir(a->mode), b_dir = mode_is_dir(b->mode);
	bool a_moved = false, b_moved = false;
	mutex_lock(&sbi->volume_lock);
	timespec64 ts = current_time(old_dir);
	s64 a_pos = FAT_I(a)->i_pos, b_pos = FAT_I(b)->i_pos;
	int err = 0;
	// Only a change of parent alters "..". Both are located before anything is changed, so a read
	// error here needs no undoing.
	if (old_dir != new_dir) {
		if (a_dir && fat_find_dotdot(a, &a_bh, &a_de))
			err = -EIO;
		if (!err && b_dir && fat_find_dotdot(b, &b_bh, &b_de))
			err = -EIO;
		if (err)
			goto out;
	}
	// Both inodes leave the hash before either is attached again, so that no position has two
	// owners.
	fat_hash_detach(a);
	fat_hash_detach(b);
	fat_hash_attach(a, b_pos);
	fat_hash_attach(b, a_pos);
	err = inode_written_in(a, new_dir);
	if (!err)
		err = inode_written_in(b, old_dir);
	if (err)
		goto undo_swap;
	if (a_de) {
		err = dotdot_point(a, a_bh, a_de, new_dir, fat_dir_needs_sync(new_dir));
		// Set before err is looked at: the buffer already names the new parent even if writing it
		// failed, so the undo must put it back.
		a_moved = true;
		if (err)
			goto undo_dotdot;
	}
	if (b_de) {
		err = dotdot_point(b, b_bh, b_de, old_dir, fat_dir_needs_sync(old_dir));
		b_moved = true;
		if (err)
			goto undo_dotdot;
	}
	// Two directories or two files leave the counts as they are. If only one is a directory, the
	// parent losing it loses the link of its ".." and the other gains it.
	if (a_dir != b_dir && old_dir != new_dir) {
		inode *from = a_dir ? old_dir : new_dir, *to = a_dir ? new_dir : old_dir;
		drop_nlink(from);
		inc_nlink(to);
	}
	(void)dir_changed(old_dir, &ts);
	if (new_dir != old_dir)
		(void)dir_changed(new_dir, &ts);
	goto out;

undo_dotdot:
	if (a_moved)
		(void)dotdot_point(a, a_bh, a_de, old_dir, true);
	if (b_moved)
		(void)dotdot_point(b, b_bh, b_de, new_dir, true);
undo_swap:
	fat_hash_detach(a);
	fat_hash_detach(b);
	fat_hash_attach(a, a_pos);
	fat_hash_attach(b, b_pos);
	if (inode_written_in(a, old_dir) || inode_written_in(b, new_dir))
		fat_error(sb, "%s: Filesystem corrupted (i_pos %lld, %lld)", "vfat_rename_exchange",
			  (long long)a_pos, (long long)b_pos);
out:
	brelse(a_bh);
	brelse(b_bh);
	mutex_unlock(&sbi->volume_lock);
	return err;
}

int vfat_rename(mnt_idmap *, inode *old_dir, dentry *old_d, inode *new_dir, dentry *new_d,
		unsigned flags)
{
	if (flags & ~(RENAME_F_NOREPLACE | RENAME_F_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_F_EXCHANGE)
		return vfat_rename_exchange(old_dir, old_d, new_dir, new_d);
	super_block *sb = old_dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	inode *moved = d_inode(old_d), *target = d_inode(new_d);
	// Zeroed, so that the common exit can release both, whichever of them was filled.
	fat_slot_position old_sinfo = {}, new_sinfo = {};
	buffer_head *dotdot_bh = nullptr;
	fat_disk_dirent *dotdot_de = nullptr;
	bool is_dir = mode_is_dir(moved->mode), corrupt = false, undo_failed = false;
	bool links_moved = false;
	s64 new_pos = 0;
	timespec64 ts;
	mutex_lock(&sbi->volume_lock);
	int err = vfat_find_entry(old_dir, &old_d->name, &old_sinfo);
	if (err)
		goto out;
	if (is_dir && old_dir != new_dir && fat_find_dotdot(moved, &dotdot_bh, &dotdot_de)) {
		err = -EIO;
		goto out;
	}
	ts = current_time(old_dir);
	// An existing target lends its entry: the moved inode takes over that position and the name
	// stored there. Otherwise a new entry is added. Either way new_pos is where the moved inode is
	// written next.
	if (target) {
		if (is_dir) {
			err = fat_dir_is_empty(target);
			if (err)
				goto out;
		}
		new_pos = FAT_I(target)->i_pos;
		fat_hash_detach(target);
	} else {
		err = vfat_entry_add(new_dir, &new_d->name, is_dir, 0, &ts, &new_sinfo);
		if (err)
			goto out;
		new_pos = new_sinfo.i_pos;
	}
	(void)inode_maybe_inc_iversion(new_dir, true);
	fat_hash_detach(moved);
	fat_hash_attach(moved, new_pos);
	// The file is written at its new place before its old entry is removed, so a failure between
	// the two leaves it with an entry.
	err = inode_written_in(moved, new_dir);
	if (err)
		goto undo_move;
	if (dotdot_de) {
		err =
		    dotdot_point(moved, dotdot_bh, dotdot_de, new_dir, fat_dir_needs_sync(new_dir));
		if (err)
			goto undo_dotdot;
		// The old parent loses the link of "..". The new one gains it only without a target,
		// because a replaced directory's ".." was already counted there.
		drop_nlink(old_dir);
		if (!target)
			inc_nlink(new_dir);
		links_moved = true;
	}
	err = fat_entries_remove(old_dir, &old_sinfo);
	if (err)
		goto undo_dotdot;
	(void)dir_changed(old_dir, &ts);
	if (target) {
		// A replaced directory loses two links, one for its entry and one for its ".", and so
		// reaches 0 like a file.
		drop_nlink(target);
		if (is_dir)
			drop_nlink(target);
	}
	goto out;

undo_dotdot:
	corrupt = true;
	if (dotdot_de) {
		if (dotdot_point(moved, dotdot_bh, dotdot_de, old_dir, true))
			undo_failed = true;
		// The counts were changed only if the failure came from removing the old entry, not from
		// writing "..".
		if (links_moved) {
			inc_nlink(old_dir);
			if (!target)
				drop_nlink(new_dir);
		}
	}
undo_move:
	fat_hash_detach(moved);
	fat_hash_attach(moved, old_sinfo.i_pos);
	if (target) {
		// The target gets its position back. After the later failures its entry already holds the
		// moved inode's data, so it is written again at once.
		fat_hash_attach(target, new_pos);
		if (corrupt && fat_sync_inode_now(target))
			undo_failed = true;
	} else if (new_sinfo.bh && fat_entries_remove(new_dir, &new_sinfo)) {
		undo_failed = true;
	}
	if (corrupt && undo_failed)
		fat_error(sb, "%s: Filesystem corrupted (i_pos %lld)", "vfat_rename",
			  (long long)new_pos);
out:
	fat_slot_release(&old_sinfo);
	fat_slot_release(&new_sinfo);
	brelse(dotdot_bh);
	mutex_unlock(&sbi->volume_lock);
	return err;
}

/* Dentry operations. */

int vfat_dentry_valid(inode *dir, const hashed_name *, dentry *d, unsigned flags)
{
	// Asks the walk to repeat the check outside RCU mode.
	if (flags & WALK_RCU)
		return -ECHILD;
	if (d_is_positive(d))
		return 1;
	return d->fs_time == dir_version(dir);
}

int vfat_dentry_valid_ci(inode *dir, const hashed_name *name, dentry *d, unsigned flags)
{
	if (flags & WALK_RCU)
		return -ECHILD;
	if (d_is_positive(d))
		return 1;
	/* Creations and rename targets look the name up again as it is given. */
	if (!(flags & WALK_INTENT) || (flags & (WALK_CREATE | WALK_RENAME_TARGET)))
		return 0;
	// Left are lookups with WALK_OPEN or WALK_EXCL that neither create nor name a rename target;
	// for them an unchanged directory version is enough.
	return vfat_dentry_valid(dir, name, d, flags);
}

int vfat_name_hash(const dentry *parent, hashed_name *name)
{
	// Trailing dots are left out here just as in vfat_name_compare; names that compare equal must
	// have equal hashes, or the cached dentry would not be found.
	name->hash = full_name_hash(parent, name->name, name_len_stripped(name->name, name->len));
	return 0;
}

int vfat_name_hash_ci(const dentry *parent, hashed_name *name)
{
	codepage_table *t = FAT_SB(parent->sb)->nls_io;
	u32 len = name_len_stripped(name->name, name->len);
	u32 h = u32(uintptr_t(parent));
	for (u32 k = 0; k < len; k++) {
		// Each byte is lowered with the same table that the comparison uses, so "Foo." and "foo"
		// give the same hash.
		u32 c = codepage_tolower(t, u8(name->name[k]));
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	name->hash = h * 0x61C88647u;
	return 0;
}

int vfat_name_compare(const dentry *, u32 len, const char *str, const hashed_name *name)
{
	u32 a = name_len_stripped(name->name, name->len), b = name_len_stripped(str, len);
	// 0 means equal, as with memcmp.
	return (a == b && !memcmp(name->name, str, a)) ? 0 : 1;
}

int vfat_name_compare_ci(const dentry *d, u32 len, const char *str, const hashed_name *name)
{
	codepage_table *t = FAT_SB(d->sb)->nls_io;
	u32 a = name_len_stripped(name->name, name->len), b = name_len_stripped(str, len);
	if (a != b)
		return 1;
	return codepage_strnicmp_equal(t, reinterpret_cast<const u8 *>(name->name),
				       reinterpret_cast<const u8 *>(str), a)
		   ? 0
		   : 1;
}

} // namespace

const inode_operations vfat_dir_inode_ops = {
    .lookup = vfat_lookup_name,
    .create = vfat_create_file,
    .unlink = vfat_remove_name,
    .mkdir = vfat_make_dir,
    .rmdir = vfat_remove_dir,
    .rename = vfat_rename,
    .setattr = fat_set_attributes,
    .getattr = fat_get_attributes,
    .update_time = fat_update_time,
    .fileattr_get = fat_fileattr_get,
};

const dentry_ops vfat_dentry_ops = {
    .revalidate = vfat_dentry_valid,
    .hash = vfat_name_hash,
    .compare = vfat_name_compare,
};

const dentry_ops vfat_ci_dentry_ops = {
    .revalidate = vfat_dentry_valid_ci,
    .hash = vfat_name_hash_ci,
    .compare = vfat_name_compare_ci,
};

// Must run before the root is built: fat_root_read copies dir_ops into the root inode, and the
// dentry operations have to be in place before the first dentry is made.
void vfat_volume_setup(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	sbi->dir_ops = &vfat_dir_inode_ops;
	set_default_d_op(sb, fat_case_sensitive(sbi) ? &vfat_dentry_ops : &vfat_ci_dentry_ops);
}
