/*
 * The volume's messages and error handling, the conversion of timestamps
 * between Unix time and the FAT encodings (local times of the volume's
 * time zone, two-second modification times, day-granular access dates),
 * and the short-name checksum that ties long-name slots to their entry.
 */
#include <stdarg.h>

#include <norva/fs_attr.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/writeback.h>

#include "fat.h"

namespace
{

/* Days before each month of a common year; months 13 to 15 count none. */
constexpr u16 days_before_month[16] = {0,   0,   31,  59,  90,  120, 151, 181,
				       212, 243, 273, 304, 334, 0,   0,   0};

constexpr s64 SECS_PER_DAY = 86400;
/* Days from 1970-01-01 to 1980-01-01. */
constexpr s64 DAYS_1970_TO_1980 = 3652;
constexpr u32 NSEC_PER_FINE = 10000000; /* 10 ms */

__printf(3, 0) void fat_vmessage(super_block *sb, const char *level, const char *fmt, va_list ap)
{
	va_list copy;
	// The nested format takes a pointer to a va_list. A va_list parameter may have decayed to a
	// plain pointer, so its address would have the wrong type; a local copy has the right one.
	va_copy(copy, ap);
	format_with_args nested = {fmt, &copy};
	_printk("%sFAT-fs (%s): %pV\n", level, sb->id, &nested);
	va_end(copy);
}

/* The volume's offset O: seconds added to a local FAT time to give UTC. */
s32 fat_offset_seconds(const fat_fs_info *sbi)
{
	// time_offset is in minutes ahead of UTC, hence the minus sign: 120 gives -7200 seconds. The
	// kernel's value already counts minutes west.
	if (sbi->options.flags & FAT_OPT_TZ_SET)
		return -60 * sbi->options.time_offset;
	return 60 * kernel_timezone.minutes_west;
}

} // namespace

extern "C" {

void fat_message(super_block *sb, const char *level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fat_vmessage(sb, level, fmt, ap);
	va_end(ap);
}

void fat_message_ratelimited(super_block *sb, const char *level, const char *fmt, ...)
{
	// The limit belongs to the volume, so a noisy one does not silence the others.
	if (!__ratelimit(&FAT_SB(sb)->ratelimit))
		return;
	va_list ap;
	va_start(ap, fmt);
	fat_vmessage(sb, level, fmt, ap);
	va_end(ap);
}

void fat_volume_error(super_block *sb, bool report, const char *fmt, ...)
{
	fat_fs_info *sbi = FAT_SB(sb);
	// Without report only the message is skipped; the mount's error policy below still applies.
	if (report) {
		va_list ap;
		va_start(ap, fmt);
		va_list copy;
		va_copy(copy, ap);
		format_with_args nested = {fmt, &copy};
		fat_message(sb, KERN_ERR, "error, %pV", &nested);
		va_end(copy);
		va_end(ap);
	}
	if (sbi->options.errors == FAT_ERRORS_PANIC) {
		panic("FAT-fs (%s): fs panic from previous error\n", sb->id);
	} else if (sbi->options.errors == FAT_ERRORS_RO && !(sb->flags & SB_F_RDONLY)) {
		// The test above skips a volume that is already read-only, so later errors do not repeat
		// the notice.
		sb->flags |= SB_F_RDONLY;
		fat_message(sb, KERN_ERR, "Filesystem has been set read-only");
	}
}

timespec64 fat_time_to_unix(const fat_fs_info *sbi, u16 time, u16 date, u8 fine)
{
	s64 year = date >> 9;
	// A month or day of zero, which the bit fields allow, counts as 1.
	u32 month = max(1u, u32((date >> 5) & 15));
	s64 day = s64(max(1u, u32(date & 31))) - 1;
	// Counts leap days of the years before this one, 1980 being year 0; the year's own is added
	// after February. For 2024-03-01, year 44 gives 11 and then 12, so days is 16060 + 12 + 59 + 0
	// + 3652 = 19783.
	s64 leap = (year + 3) / 4;
	if (year > 120)
		leap--; /* 2100 is no leap year */
	if ((year % 4) == 0 && year != 120 && month > 2)
		leap++;
	s64 days = 365 * year + leap + days_before_month[month] + day + DAYS_1970_TO_1980;
	s64 secs = 2 * (time & 31) + 60 * ((time >> 5) & 63) + 3600 * (time >> 11) +
		   SECS_PER_DAY * days + fat_offset_seconds(sbi);
	timespec64 ts = {secs, 0};
	// Counts 10 ms units and also restores the odd second: 150 adds one second and 500 ms.
	if (fine) {
		ts.tv_sec += fine / 100;
		ts.tv_nsec = long(fine % 100) * long(NSEC_PER_FINE);
	}
	return ts;
}

void fat_time_from_unix(const fat_fs_info *sbi, timespec64 ts, le16 *time, le16 *date, u8 *fine)
{
	broken_down_time tm;
	// The offset leads from local time to UTC, so it is negated for the way back.
	time64_to_tm(ts.tv_sec, -fat_offset_seconds(sbi), &tm);
	long year = tm.tm_year + 1900;
	if (year < 1980) {
		*time = cpu_to_le16(FAT_TIME_MIN);
		*date = cpu_to_le16(FAT_DATE_MIN);
		if (fine)
			*fine = 0;
		return;
	}
	// The year field has seven bits, so 1980 + 127 = 2107 is the last year it holds; later times
	// are pinned to the maximum.
	if (year > 2107) {
		*time = cpu_to_le16(FAT_TIME_MAX);
		*date = cpu_to_le16(FAT_DATE_MAX);
		if (fine)
			*fine = FAT_FINE_MAX;
		return;
	}
	*time = cpu_to_le16(u16((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1)));
	*date = cpu_to_le16(u16(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday));
	// Second 13 with 250 ms is stored as 6 in the time field and 125 here. Without fine the odd
	// second is lost.
	if (fine)
		*fine = u8(u32(ts.tv_nsec) / NSEC_PER_FINE + 100 * (tm.tm_sec & 1));
}

void fat_time_truncate(inode *i, const timespec64 *now, int which)
{
	if (i->ino == FAT_ROOT_INO)
		return;
	timespec64 t = now ? *now : current_time(i);
	if (which & FAT_TRUNC_ATIME) {
		// The day must be cut at local midnight, not at UTC's. With an offset of -7200, time
		// 100000 is 107200 local, the remainder is 20800, and atime becomes 79200.
		s64 local = t.tv_sec - fat_offset_seconds(FAT_SB(i->sb));
		s64 rem = local % SECS_PER_DAY; /* the sign of the dividend */
		inode_set_atime_to_ts(i, {t.tv_sec - rem, 0});
	}
	if (which & FAT_TRUNC_MTIME) {
		// Rounds down to an even second, so the cached value matches what the entry returns after
		// a reload.
		timespec64 m = {t.tv_sec & ~s64(1), 0};
		inode_set_mtime_to_ts(i, m);
		inode_set_ctime_to_ts(i, m);
	}
}

int fat_update_time(inode *i, int which)
{
	if (i->ino == FAT_ROOT_INO)
		return 0;
	fat_time_truncate(i, nullptr,
			  which == TIME_UPDATE_ACCESS ? FAT_TRUNC_ATIME : FAT_TRUNC_MTIME);
	// With lazytime, a change of times alone does not force an early write of the entry.
	__mark_inode_dirty(i,
			   (i->sb->flags & SB_F_LAZYTIME) ? int(I_DIRTY_TIME) : int(I_DIRTY_SYNC));
	return 0;
}

u8 fat_short_name_checksum(const u8 *name)
{
	u8 s = 0;
	// Each step rotates the sum right by one bit and adds a byte, wrapping at 8 bits: 0x01 becomes
	// 0x80, and adding 0x41 gives 0xC1. The rotation makes the order of the characters count.
	for (unsigned k = 0; k < FAT_SHORT_NAME_LEN; k++)
		s = u8(((s & 1) << 7 | s >> 1) + name[k]);
	return s;
}

} // extern "C"
