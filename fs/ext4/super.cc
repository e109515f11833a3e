/*
 * ext4 volumes: the super block's checksum, times and geometry, the
 * messages and error records, mounting (read-only for now) with the journal
 * loaded and replayed, statfs and unmount, and the registration of the
 * "ext3", "ext2" and "ext4" types.
 */
#include "ext4.h"

#include <asm/barrier.h>
#include <asm/current.h>
#include <norva/blkdev.h>
#include <norva/crc32c.h>
#include <norva/dcache.h>
#include <norva/bitmap.h>
#include <norva/err.h>
#include <norva/fserror.h>
#include <norva/rcupdate.h>
#include <norva/errno.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/init.h>
#include <norva/jbd2.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/statfs.h>
#include <norva/string.h>
#include <norva/super_bdev.h>
#include <norva/timekeeping.h>

#include <stdarg.h>

extern "C" {

// The CRC32C starts from all ones and covers the bytes before the checksum field, so the field's
// own value has no effect on the result. A change to a covered field makes a stored checksum
// stale, so the checksum has to be computed after the last such change.
u32 ext4_superblock_csum(const ext4_disk_super *es)
{
	return crc32c(~0u, es, __builtin_offsetof(ext4_disk_super, checksum));
}

// The feature bits are not consulted here, so the result means something only for a volume known
// to carry metadata checksums.
bool ext4_superblock_csum_verify(const ext4_disk_super *es)
{
	return le32_to_cpu(es->checksum) == ext4_superblock_csum(es);
}

// The high half counts only with the 64-bit feature; without it, whatever the high field holds is
// ignored. With low 0 and high 1 the result is 4294967296 with the feature and 0 without it.
u64 ext4_blocks_count(const ext4_disk_super *es)
{
	u64 n = le32_to_cpu(es->blocks_count_lo);
	if (le32_to_cpu(es->feature_incompat) & EXT4_INCOMPAT_64BIT)
		n |= u64(le32_to_cpu(es->blocks_count_hi)) << 32;
	return n;
}

u64 ext4_r_blocks_count(const ext4_disk_super *es)
{
	u64 n = le32_to_cpu(es->r_blocks_count_lo);
	if (le32_to_cpu(es->feature_incompat) & EXT4_INCOMPAT_64BIT)
		n |= u64(le32_to_cpu(es->r_blocks_count_hi)) << 32;
	return n;
}

u64 ext4_free_blocks_count(const ext4_disk_super *es)
{
	u64 n = le32_to_cpu(es->free_blocks_count_lo);
	if (le32_to_cpu(es->feature_incompat) & EXT4_INCOMPAT_64BIT)
		n |= u64(le32_to_cpu(es->free_blocks_count_hi)) << 32;
	return n;
}

// Times are 40-bit seconds, 32 low bits and 8 high ones, so the result is never negative. The
// error records use 0 for "no time recorded".
s64 ext4_sb_time_get(le32 lo, u8 hi)
{
	return s64(u64(le32_to_cpu(lo)) | (u64(hi) << 32));
}

// Out-of-range times are clamped, not wrapped: a negative time becomes 0 and one past 40 bits the
// largest that fits. For t = 4294967301 (2^32 + 5) the low word is 5 and the high byte 1.
void ext4_sb_time_set(le32 *lo, u8 *hi, s64 t)
{
	constexpr s64 limit = (s64(1) << 40) - 1;
	if (t < 0)
		t = 0;
	if (t > limit)
		t = limit;
	*lo = cpu_to_le32(u32(t));
	*hi = u8(u64(t) >> 32);
}

// Either sign is accepted, so -EIO and EIO both give 2. Zero is stored as the code for EUCLEAN,
// and an errno without a code of its own falls to 1.
u8 ext4_errno_to_code(int error)
{
	if (error < 0)
		error = -error;
	switch (error) {
	case 0:
		return 5; /* recorded as corruption */
	case EIO:
		return 2;
	case ENOMEM:
		return 3;
	case EBADMSG:
		return 4;
	case EUCLEAN:
		return 5;
	case ENOSPC:
		return 6;
	case ENOKEY:
		return 7;
	case EROFS:
		return 8;
	case EFBIG:
		return 9;
	case EEXIST:
		return 10;
	case ERANGE:
		return 11;
	case EOVERFLOW:
		return 12;
	case EBUSY:
		return 13;
	case ENOTDIR:
		return 14;
	case ENOTEMPTY:
		return 15;
	case ESHUTDOWN:
		return 16;
	case EFAULT:
		return 17;
	default:
		return 1;
	}
}

// The super block's number is in 1 KiB units whatever the volume's block size. Number 1 is byte
// 1024: block 1, offset 0 with 1 KiB blocks, but block 0, offset 1024 with 4 KiB blocks.
void ext4_sb_location(u64 sb_block, u32 block_size, u64 *block, u32 *offset)
{
	u64 byte = sb_block * 1024;
	*block = byte / block_size;
	*offset = u32(byte % block_size);
}

namespace
{

// Fills one on-disk error record, the first or the last, depending on which fields the caller
// passes.
void store_one(le32 *time, u8 *time_hi, u8 *func, le32 *line, le32 *ino, le64 *block, u8 *code,
	       const ext4_error_info *e)
{
	ext4_sb_time_set(time, time_hi, e->time);
	// The name field is zeroed first so that a shorter name leaves no tail of the previous one. A
	// name of 32 bytes or more fills the field with no terminator, so readers must bound it by 32,
	// as print_error_summary does.
	memset(func, 0, 32);
	if (e->function) {
		size_t n = strlen(e->function);
		memcpy(func, e->function, n > 32 ? 32 : n);
	}
	*line = cpu_to_le32(e->line);
	*ino = cpu_to_le32(e->ino);
	*block = cpu_to_le64(e->block);
	*code = ext4_errno_to_code(e->code);
}

} // namespace

// The last record is overwritten at each call, while the first is written only when its time is
// still zero, so it survives later errors and remounts. The count grows by pending, since several
// errors may have been noted since the previous store.
void ext4_error_record_store(ext4_disk_super *es, const ext4_error_info *first,
			     const ext4_error_info *last, u32 pending)
{
	es->state = cpu_to_le16(le16_to_cpu(es->state) | EXT4_STATE_ERROR);
	if (!ext4_sb_time_get(es->first_error_time, es->first_error_time_hi))
		store_one(&es->first_error_time, &es->first_error_time_hi, es->first_error_func,
			  &es->first_error_line, &es->first_error_ino, &es->first_error_block,
			  &es->first_error_errcode, first);
	store_one(&es->last_error_time, &es->last_error_time_hi, es->last_error_func,
		  &es->last_error_line, &es->last_error_ino, &es->last_error_block,
		  &es->last_error_errcode, last);
	es->errors_count = cpu_to_le32(le32_to_cpu(es->errors_count) + pending);
}

// Notes an error in memory only; ext4_errors_to_super moves it to the super block later. The
// pointer to the function's name is kept, not a copy, so the string must stay valid until then.
void ext4_error_note(ext4_fs_info *s, int error, u32 ino, u64 block, const char *function,
		     unsigned line, s64 now)
{
	unsigned long flags;
	spin_lock_irqsave(&s->error_lock, flags);
	s->errors_pending++;
	// An error of 0 is noted as EUCLEAN. The first error is taken only while its time is zero, and
	// storing the records does not clear it, so it remains the first one noted on this volume.
	s->last_error = {error ? error : EUCLEAN, line, ino, block, function, now};
	if (!s->first_error.time)
		s->first_error = s->last_error;
	spin_unlock_irqrestore(&s->error_lock, flags);
}

// A null sb is allowed and gives a message without a device name. The rate limit applies only once
// the super block's buffer is attached, so messages from before that point are all printed.
void __ext4_msg(super_block *sb, const char *prefix, const char *fmt, ...)
{
	ext4_fs_info *s = sb ? EXT4_SB(sb) : nullptr;
	if (s && s->sbh) {
		// Counted before the limit is asked, so the count includes messages that were not printed.
		s->msg_count++;
		if (!___ratelimit(&s->msg_ratelimit, "EXT4-fs"))
			return;
	}
	va_list args;
	va_start(args, fmt);
	// %pV expands the caller's format and arguments inside this one and reads them through a
	// pointer to args, so va_end has to wait until the print is done.
	format_with_args v = {fmt, &args};
	if (sb)
		_printk("%sEXT4-fs (%s): %pV\n", prefix, sb->id, &v);
	else
		_printk("%sEXT4-fs: %pV\n", prefix, &v);
	va_end(args);
}

} // extern "C"

namespace
{

/* Counts a warning; whether its rate limit lets it be printed. */
bool warning_allowed(ext4_fs_info *s)
{
	s->warning_count++;
	return ___ratelimit(&s->warning_ratelimit, "EXT4-fs warning");
}

} // namespace

extern "C" {

void __ext4_warning(super_block *sb, const char *function, unsigned line, const char *fmt, ...)
{
	if (!warning_allowed(EXT4_SB(sb)))
		return;
	va_list args;
	va_start(args, fmt);
	format_with_args v = {fmt, &args};
	_printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: %pV\n", sb->id, function,
		int(line), &v);
	va_end(args);
}

void __ext4_warning_inode(inode *i, const char *function, unsigned line, const char *fmt, ...)
{
	if (!warning_allowed(EXT4_SB(i->sb)))
		return;
	va_list args;
	va_start(args, fmt);
	format_with_args v = {fmt, &args};
	_printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: inode #%llu: comm %s: %pV\n",
		i->sb->id, function, int(line), (unsigned long long)i->ino, current->comm, &v);
	va_end(args);
}

// Shutdown is tested first, so a volume that is both shut down and in emergency read-only gives
// -EIO. The error routines below return early on either state, which keeps one failure from
// raising a stream of further reports.
int ext4_emergency_check(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &s->vol_flags))
		return -EIO;
	if (test_bit(EXT4_FLAGS_EMERGENCY_RO, &s->vol_flags))
		return -EROFS;
	return 0;
}

// The text is either a constant or, for an errno without one, is written to buf, so the result
// must not outlive buf. For example, -ENOSPC gives "error 28".
const char *ext4_decode_error(super_block *sb, int error, char buf[16])
{
	switch (error) {
	case -EUCLEAN:
		return "Corrupt filesystem";
	case -EBADMSG:
		return "Filesystem failed CRC";
	case -ENOMEM:
		return "Out of memory";
	case -EIO:
		return "IO failure";
	case -EROFS:
		if (!sb || !EXT4_SB(sb)->journal || jbd2_aborted(EXT4_SB(sb)->journal))
			return "Journal has aborted";
		return "Readonly filesystem";
	default:
		snprintf(buf, 16, "error %d", -error);
		return buf;
	}
}

} // extern "C"

namespace
{

/* The error handling shared by the error routines: record, behaviour, emergency state. */
void handle_error(super_block *sb, bool force_ro, int error, u32 ino, u64 block,
		  const char *function, unsigned line)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s || !s->es)
		return;
	// The code below works with a positive errno, and jbd2_abort gets it negated again.
	if (error < 0)
		error = -error;
	// Carrying on needs both the errors=continue behaviour and a caller that does not force
	// read-only.
	bool cont = !force_ro && (s->mount_opt & EXT4_OPT_ERRORS_MASK) == EXT4_OPT_ERRORS_CONT;
	s->mount_state |= EXT4_STATE_ERROR;
	WARN_ON_ONCE(s->mount_opt & EXT4_OPT_WARN_ON_ERROR);
	// Sampled once, before this call can set the bit itself, so a volume already in emergency
	// read-only has neither its journal aborted again nor the message repeated.
	bool emergency_ro = test_bit(EXT4_FLAGS_EMERGENCY_RO, &s->vol_flags);
	if (!cont && !emergency_ro && s->journal)
		jbd2_abort(s->journal, -error);
	// On a read-only device the error is not even noted, as the record could not be written.
	if (sb->bdev && !bdev_read_only(sb->bdev)) {
		ext4_error_note(s, error, ino, block, function, line, ktime_get_real_seconds());
		// When the volume carries on with a journal, the write is left to the work, which goes
		// through a handle. Otherwise the super block is written at once, which also gets the
		// record to disk before a possible panic below.
		if (cont && s->journal && !jbd2_journal_flag(s->journal, JBD2_JF_UNMOUNTING))
			schedule_work(&s->sb_update_work);
		else
			(void)ext4_commit_super(sb);
	}
	if ((s->mount_opt & EXT4_OPT_ERRORS_MASK) == EXT4_OPT_ERRORS_PANIC &&
	    kernel_phase < KERNEL_PHASE_HALT)
		panic("EXT4-fs (device %s): panic forced after error\n", sb->id);
	if (emergency_ro || cont)
		return;
	ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
	// Only this bit changes, not the mount's own read-only flag. From here on ext4_emergency_check
	// returns -EROFS.
	set_bit(EXT4_FLAGS_EMERGENCY_RO, &s->vol_flags);
}

// Accepts either sign and passes on a negative errno. The inode may be null when the error belongs
// to the volume as a whole. GFP_NOFS keeps the allocation from re-entering the file system that is
// reporting.
void report_error(super_block *sb, inode *i, int error)
{
	fserror_report(sb, i, FSERR_METADATA, 0, 0, error < 0 ? error : -error, GFP_NOFS);
}

/*
 * The super-block update work. With a live journal the update goes through
 * a handle: the buffer may belong to the running transaction (the orphan
 * head), and a direct write would put its uncommitted state on disk and
 * change it under the commit. Without one, or failing that, it is written
 * directly.
 */
void sb_update_work_fn(work_item *w)
{
	ext4_fs_info *s = record_of(w, ext4_fs_info, sb_update_work);
	super_block *sb = s->sb;
	if (!sb->bdev || bdev_read_only(sb->bdev))
		return;
	jbd2_journal *j = s->journal;
	if (j && !jbd2_journal_flag(j, JBD2_JF_ABORTED) && !(sb->flags & SB_F_RDONLY)) {
		// One credit is enough, because the super block's buffer is the only one this handle
		// changes.
		jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
		if (!is_error_ptr(h)) {
			int err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
			// Read before ext4_update_super, which sets the pending count back to zero; read
			// afterwards, the notification would not be sent.
			bool pending = load_once(s->errors_pending) != 0;
			if (!err) {
				buffer_lock(s->sbh);
				ext4_update_super(sb);
				unlock_buffer(s->sbh);
				err = ext4_handle_dirty_metadata(h, nullptr, s->sbh);
			}
			int err2 = ext4_journal_stop(h);
			if (pending)
				ext4_sysfs_notify_errors(s);
			// If either step failed, the direct write below runs. Errors already moved to the
			// super block are not counted twice, as the pending count was cleared with them.
			if (!err && !err2)
				return;
		}
	}
	bool pending = load_once(s->errors_pending) != 0;
	(void)ext4_commit_super(sb);
	if (pending)
		ext4_sysfs_notify_errors(s);
}

// An inode or block of 0 means that none was recorded, and is left out of the line.
void print_error_summary(super_block *sb, const char *which, s64 time, const u8 *func, u32 line,
			 u32 ino, u64 block)
{
	printk(KERN_NOTICE "EXT4-fs (%s): %s error at time %llu: %.*s:%d", sb->id, which,
	       (unsigned long long)time, 32, reinterpret_cast<const char *>(func), int(line));
	if (ino)
		pr_cont(": inode %u", ino);
	if (block)
		pr_cont(": block %llu", (unsigned long long)block);
	pr_cont("\n");
}

// Repeats the error summary from the super block and arms itself again for as long as the interval
// is not zero. A count or time of zero drops its line, so a volume without errors prints nothing.
void error_report_fn(timer_list *t)
{
	ext4_fs_info *s = record_of(t, ext4_fs_info, err_report);
	super_block *sb = s->sb;
	ext4_disk_super *es = s->es;
	u32 count = le32_to_cpu(es->errors_count);
	if (count)
		ext4_msg(sb, KERN_NOTICE, "error count since last fsck: %u", count);
	s64 first = ext4_sb_time_get(es->first_error_time, es->first_error_time_hi);
	if (first)
		print_error_summary(
		    sb, "initial", first, es->first_error_func, le32_to_cpu(es->first_error_line),
		    le32_to_cpu(es->first_error_ino), le64_to_cpu(es->first_error_block));
	s64 last = ext4_sb_time_get(es->last_error_time, es->last_error_time_hi);
	if (last)
		print_error_summary(
		    sb, "last", last, es->last_error_func, le32_to_cpu(es->last_error_line),
		    le32_to_cpu(es->last_error_ino), le64_to_cpu(es->last_error_block));
	if (s->err_report_sec)
		mod_timer(&s->err_report, jiffies + s->err_report_sec * HZ);
}

void ratelimit_setup(ratelimit_state *rs)
{
	spin_lock_init(&rs->lock);
	rs->interval = 5000;
	rs->burst = 10;
	atomic_set(&rs->remaining, 0);
	atomic_set(&rs->missed, 0);
	rs->flags = 0;
	rs->begin = 0;
}

} // namespace

extern "C" {

// Has to run before anything can report an error, since reporting takes the lock, asks the rate
// limits and may queue the work. The timer is only prepared; ext4_errors_to_super arms it.
void ext4_errors_init(ext4_fs_info *s)
{
	// Errors, warnings and messages have separate limits, so a flood of one kind does not silence
	// the others.
	ratelimit_setup(&s->err_ratelimit);
	ratelimit_setup(&s->warning_ratelimit);
	ratelimit_setup(&s->msg_ratelimit);
	spin_lock_init(&s->error_lock);
	timer_setup(&s->err_report, error_report_fn, 0);
	// One day, in seconds.
	s->err_report_sec = 86400;
	work_init(&s->sb_update_work, sb_update_work_fn);
}

// The timer goes first because the work can arm it through ext4_errors_to_super, and a timer that
// has been shut down cannot be armed again. Both handlers use the volume's info, so this must come
// before it is freed.
void ext4_errors_stop(ext4_fs_info *s)
{
	timer_shutdown_sync(&s->err_report);
	flush_work(&s->sb_update_work);
}

// Moves the noted errors into the super block in memory and leaves the write to the caller. The
// error lock keeps an error noted meanwhile from being lost between the store and the reset of the
// count.
void ext4_errors_to_super(ext4_fs_info *s)
{
	ext4_disk_super *es = s->es;
	unsigned long flags;
	spin_lock_irqsave(&s->error_lock, flags);
	if (s->errors_pending) {
		bool had = le32_to_cpu(es->errors_count);
		ext4_error_record_store(es, &s->first_error, &s->last_error, s->errors_pending);
		// The timer is armed only when the stored count leaves zero; after that error_report_fn
		// keeps it going.
		if (!had && s->err_report_sec)
			mod_timer(&s->err_report, jiffies + s->err_report_sec * HZ);
		s->errors_pending = 0;
	}
	spin_unlock_irqrestore(&s->error_lock, flags);
}

// The rate limit governs the printed line only: a suppressed error is still reported, recorded and
// acted upon. handle_error comes last, as it may panic.
void __ext4_error(super_block *sb, const char *function, unsigned line, bool force_ro, int error,
		  u64 block, const char *fmt, ...)
{
	if (ext4_emergency_check(sb))
		return;
	if (___ratelimit(&EXT4_SB(sb)->err_ratelimit, "EXT4-fs error")) {
		va_list args;
		va_start(args, fmt);
		format_with_args v = {fmt, &args};
		_printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->id,
			function, int(line), current->comm, &v);
		va_end(args);
	}
	report_error(sb, nullptr, error);
	handle_error(sb, force_ro, error, 0, block, function, line);
}

// A block of 0 means that no block is involved and selects the shorter message. The record holds a
// 32-bit inode number, so the number is narrowed on the way.
void __ext4_error_inode(inode *i, const char *function, unsigned line, u64 block, int error,
			const char *fmt, ...)
{
	super_block *sb = i->sb;
	if (ext4_emergency_check(sb))
		return;
	if (___ratelimit(&EXT4_SB(sb)->err_ratelimit, "EXT4-fs error")) {
		va_list args;
		va_start(args, fmt);
		format_with_args v = {fmt, &args};
		if (block)
			_printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: inode #%llu: block "
					  "%llu: comm %s: %pV\n",
				sb->id, function, int(line), (unsigned long long)i->ino,
				(unsigned long long)block, current->comm, &v);
		else
			_printk(KERN_CRIT
				"EXT4-fs error (device %s): %s:%d: inode #%llu: comm %s: %pV\n",
				sb->id, function, int(line), (unsigned long long)i->ino,
				current->comm, &v);
		va_end(args);
	}
	report_error(sb, i, error);
	handle_error(sb, false, error, u32(i->ino), block, function, line);
}

void __ext4_std_error(super_block *sb, const char *function, unsigned line, int error)
{
	if (ext4_emergency_check(sb))
		return;
	// On a read-only mount -EROFS is the expected answer to a write, not a fault of the volume.
	if (error == -EROFS && (sb->flags & SB_F_RDONLY))
		return;
	char buf[16];
	if (___ratelimit(&EXT4_SB(sb)->err_ratelimit, "EXT4-fs error"))
		printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%d: %s\n", sb->id, function,
		       int(line), ext4_decode_error(sb, error, buf));
	report_error(sb, nullptr, error);
	handle_error(sb, false, error, 0, 0, function, line);
}

// Takes no errno: what it reports is recorded as EUCLEAN. The message is built in pieces, as the
// inode and block appear only when they are not zero.
void __ext4_grp_locked_error(super_block *sb, u32 group, const char *function, unsigned line,
			     u64 ino, u64 block, const char *fmt, ...)
{
	if (ext4_emergency_check(sb))
		return;
	ext4_fs_info *s = EXT4_SB(sb);
	if (___ratelimit(&s->err_ratelimit, "EXT4-fs error")) {
		va_list args;
		va_start(args, fmt);
		format_with_args v = {fmt, &args};
		printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: group %u, ", sb->id, function,
		       int(line), group);
		if (ino)
			pr_cont("inode %llu: ", (unsigned long long)ino);
		if (block)
			pr_cont("block %llu:", (unsigned long long)block);
		pr_cont("%pV\n", &v);
		va_end(args);
	}
	// When the volume carries on, nothing here waits for I/O: the error is noted in memory and the
	// work does the write.
	if ((s->mount_opt & EXT4_OPT_ERRORS_MASK) == EXT4_OPT_ERRORS_CONT) {
		WARN_ON_ONCE(s->mount_opt & EXT4_OPT_WARN_ON_ERROR);
		s->mount_state |= EXT4_STATE_ERROR;
		if (sb->bdev && !bdev_read_only(sb->bdev)) {
			ext4_error_note(s, EUCLEAN, u32(ino), block, function, line,
					ktime_get_real_seconds());
			schedule_work(&s->sb_update_work);
		}
		return;
	}
	/* Group locks come with the allocator; the error is handled here in full. */
	handle_error(sb, false, EUCLEAN, u32(ino), block, function, line);
}

// Takes a corrupted group out of the volume's free totals, so that its space and inodes no longer
// count as available.
void ext4_mark_group_bitmap_corrupted(super_block *sb, u32 group, u32 flags)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_state *gs = ext4_group_state_lookup(sb, group);
	if (!gs)
		return;
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
	// The bit is tested and set in one step, so the group is subtracted only once. With 1000 free
	// clusters and 300 in the group the total becomes 700 and stays 700 on a second call. It stops
	// at 0 instead of wrapping, and a missing descriptor subtracts nothing.
	if ((flags & EXT4_GROUP_INFO_BBITMAP_CORRUPT) &&
	    !test_and_set_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &gs->bb_state)) {
		u64 n = d ? ext4_free_group_clusters(s, d) : 0;
		s->free_clusters = s->free_clusters > n ? s->free_clusters - n : 0;
	}
	if ((flags & EXT4_GROUP_INFO_IBITMAP_CORRUPT) &&
	    !test_and_set_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &gs->bb_state)) {
		u64 n = d ? ext4_free_inodes_count(s, d) : 0;
		s->free_inodes = s->free_inodes > n ? s->free_inodes - n : 0;
	}
}

// Code 0 freezes the device first, 1 commits the journal first, and 2 stops at once. A volume
// already shut down returns 0 with nothing done, and a larger code is refused.
int ext4_force_shutdown(super_block *sb, u32 code)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (code > 2)
		return -EINVAL;
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &s->vol_flags))
		return 0;
	ext4_msg(sb, KERN_ALERT, "shut down requested (%d)", int(code));
	if (code == 0) {
		// The bit is set while the device is frozen, so nothing slips in between the freeze and
		// the shutdown. If the freeze fails the volume stays in use and the caller gets the error.
		int err = bdev_freeze(sb->bdev);
		if (err)
			return err;
		set_bit(EXT4_FLAGS_SHUTDOWN, &s->vol_flags);
		(void)bdev_thaw(sb->bdev);
	} else {
		// The commit comes before the bit and the abort, because an aborted journal can commit
		// nothing more.
		if (code == 1 && s->journal)
			(void)jbd2_force_commit(s->journal);
		set_bit(EXT4_FLAGS_SHUTDOWN, &s->vol_flags);
		if (s->journal && !jbd2_aborted(s->journal))
			jbd2_abort(s->journal, -ESHUTDOWN);
	}
	s->mount_opt &= ~EXT4_OPT_DISCARD;
	fserror_report(sb, nullptr, FSERR_METADATA, 0, 0, -ESHUTDOWN, GFP_NOFS);
	return 0;
}

// The table has two levels: the high bits of the group pick a row, the low bits a slot. With 64
// descriptors per block, group 130 is row 2, slot 2. The read lock covers the tables only, so the
// state itself must live as long as its callers use it.
ext4_group_state *ext4_group_state_lookup(super_block *sb, u32 group)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (group >= s->groups_count)
		return nullptr;
	rcu_read_lock();
	ext4_group_state ***rows = rcu_dereference(s->group_states);
	ext4_group_state *grp =
	    rows ? rcu_dereference(
		       rows[group >> s->desc_per_block_bits][group & (s->desc_per_block - 1)])
		 : nullptr;
	rcu_read_unlock();
	return grp;
}

// Null when flex groups are off or the group lies past the table. With a log of 4, groups 32 to 47
// share slot 2.
ext4_flex_group *ext4_flex_group_of(ext4_fs_info *s, u32 group)
{
	if (!s->log_groups_per_flex)
		return nullptr;
	u32 k = group >> s->log_groups_per_flex;
	/* The slot count is read first: a larger count is only stored after its array. */
	u32 slots = load_once(s->flex_groups_allocated);
	// Pairs with smp_wmb in ext4_alloc_flex_groups. Without it a reader could pair the new count
	// with the old, shorter table and index past its end.
	smp_rmb();
	rcu_read_lock();
	ext4_flex_group **table = rcu_dereference(s->flex_groups);
	ext4_flex_group *fg = table && k < slots ? table[k] : nullptr;
	rcu_read_unlock();
	return fg;
}

// Grows the table to cover ngroups and never shrinks it; a table already large enough is left
// alone. Readers may run meanwhile, but no lock is taken here, so two calls for one volume must
// not overlap.
int ext4_alloc_flex_groups(super_block *sb, u32 ngroups)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s->log_groups_per_flex || !ngroups)
		return 0;
	// Rounds up: 100 groups with a log of 4 need (99 >> 4) + 1 = 7 slots. With 8-byte pointers
	// that is 56 bytes, rounded up to 64, so 8 slots are made and each gets its own flex group.
	u32 needed = ((ngroups - 1) >> s->log_groups_per_flex) + 1;
	if (needed <= s->flex_groups_allocated)
		return 0;
	size_t bytes = 1;
	while (bytes < needed * sizeof(ext4_flex_group *))
		bytes <<= 1;
	u32 slots = u32(bytes / sizeof(ext4_flex_group *));
	auto **table = static_cast<ext4_flex_group **>(kvmalloc(bytes, GFP_KERNEL | __GFP_ZERO));
	if (!table) {
		ext4_msg(sb, KERN_ERR, "not enough memory for %d flex group pointers", int(slots));
		return -ENOMEM;
	}
	ext4_flex_group **old = s->flex_groups;
	u32 kept = s->flex_groups_allocated;
	for (u32 k = kept; k < slots; k++) {
		table[k] =
		    static_cast<ext4_flex_group *>(kzalloc(sizeof(ext4_flex_group), GFP_KERNEL));
		if (!table[k]) {
			ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", int(slots));
			// Only the groups made by this call are freed; the slots below kept belong to the
			// table still in use.
			for (u32 j = kept; j < k; j++)
				kfree(table[j]);
			kvfree(table);
			return -ENOMEM;
		}
	}
	// The pointers are copied, not the groups, so counters being changed through the old table are
	// the same ones the new table shows.
	if (kept)
		memcpy(table, old, kept * sizeof(ext4_flex_group *));
	rcu_assign_pointer(s->flex_groups, table);
	// The table must be visible before the larger count, which is what ext4_flex_group_of relies
	// on.
	smp_wmb();
	store_once(s->flex_groups_allocated, slots);
	if (old) {
		// A reader may still hold the old table, so it is freed only after a grace period. Its
		// groups live on in the new one.
		synchronize_rcu();
		kvfree(old);
	}
	return 0;
}

// Adds to the counters rather than setting them, so it must run once per group; a second call
// would count the group twice.
void ext4_flex_group_add_counts(super_block *sb, u32 group, const ext4_disk_group_desc *d)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_flex_group *fg = ext4_flex_group_of(s, group);
	if (!fg || !d)
		return;
	atomic64_add(s64(ext4_free_group_clusters(s, d)), &fg->free_clusters);
	atomic_add(int(ext4_free_inodes_count(s, d)), &fg->free_inodes);
	atomic_add(int(ext4_used_dirs_count(s, d)), &fg->used_dirs);
}

// Needs the group count from ext4_sb_geometry, and the group descriptors, since it sums their
// counts.
int ext4_fill_flex_info(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 log = s->es->log_groups_per_flex;
	// Cleared first, so a missing feature or an out-of-range log simply turns flex groups off and
	// the call succeeds. A log above 31 would shift a 32-bit group number by its full width or
	// more.
	s->log_groups_per_flex = 0;
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG) || log < 1 || log > 31)
		return 0;
	s->log_groups_per_flex = log;
	TRY(ext4_alloc_flex_groups(sb, s->groups_count));
	for (u32 g = 0; g < s->groups_count; g++)
		ext4_flex_group_add_counts(sb, g, ext4_get_group_desc(sb, g, nullptr));
	return 0;
}

// Waits for no readers, so it may run only when nobody can look up a flex group any more. The
// pointer and count are reset, so a second call does nothing.
void ext4_free_flex_groups(ext4_fs_info *s)
{
	ext4_flex_group **table = s->flex_groups;
	if (!table)
		return;
	for (u32 k = 0; k < s->flex_groups_allocated; k++)
		kfree(table[k]);
	kvfree(table);
	s->flex_groups = nullptr;
	s->flex_groups_allocated = 0;
}

// The buffer must be locked on entry; the read's completion unlocks it. Without wait, 0 means only
// that the read was submitted.
int ext4_read_bh(buffer_head *bh, u32 op_flags, buffer_end_fn end_io, bool wait)
{
	// The bytes about to arrive have not been checked, so an earlier verification must not carry
	// over to them.
	buffer_clear(bh, BH_ext4_verified);
	buffer_set(bh, BH_meta);
	buffer_submit_io(bh, IO_OP_READ | op_flags, end_io ? end_io : buffer_end_read_sync);
	if (!wait)
		return 0;
	buffer_wait(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

int ext4_read_bh_lock(buffer_head *bh, u32 op_flags, bool wait)
{
	if (!wait) {
		// Without wait a lock held by someone else is not worth sleeping for. The 0 returned then
		// does not promise valid contents.
		if (!buffer_trylock(bh))
			return 0;
	} else {
		buffer_lock(bh);
	}
	// Tested under the lock, because another reader may have filled the buffer while this one
	// waited; reading again would be wasted work.
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	return ext4_read_bh(bh, op_flags, nullptr, wait);
}

namespace
{

// Failure comes back as an error pointer, never null. On success the caller owns a reference and
// must release it.
buffer_head *sb_bread_gfp(super_block *sb, u64 block, u32 op_flags, gfp_mask gfp)
{
	buffer_head *bh = bdev_getblk(sb->bdev, block, ext4_block_size(sb), gfp);
	if (!bh)
		return error_ptr<buffer_head>(-ENOMEM);
	if (buffer_uptodate(bh))
		return bh;
	int err = ext4_read_bh_lock(bh, op_flags, true);
	if (err) {
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	return bh;
}

} // namespace

// For buffers held briefly. The page may be movable, and a long-held reference would keep it from
// being migrated; such buffers belong to ext4_sb_bread_unmovable.
buffer_head *ext4_sb_bread(super_block *sb, u64 block, u32 op_flags)
{
	return sb_bread_gfp(sb, block, op_flags, GFP_NOFS | __GFP_MOVABLE);
}

buffer_head *ext4_sb_bread_unmovable(super_block *sb, u64 block)
{
	return sb_bread_gfp(sb, block, 0, GFP_NOFS);
}

// Only a hint: no memory without waiting, or a locked buffer, means no read and no error. The
// reference is dropped at once, so the block must be fetched again with a normal read.
void ext4_sb_breadahead_unmovable(super_block *sb, u64 block)
{
	buffer_head *bh = bdev_getblk(sb->bdev, block, ext4_block_size(sb), GFP_NOWAIT);
	if (!bh)
		return;
	if (!buffer_uptodate(bh))
		(void)ext4_read_bh_lock(bh, IOF_READAHEAD, false);
	brelse(bh);
}

// Brings the super block in memory up to date without writing it. Both callers here hold the
// buffer's lock, so no half-made update goes to disk.
void ext4_update_super(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_disk_super *es = s->es;
	if (!(sb->flags & SB_F_RDONLY))
		ext4_sb_time_set(&es->wtime, &es->wtime_hi, ktime_get_real_seconds());
	// Free space is kept in clusters but stored in blocks: 1000 clusters at a ratio of 16 are
	// stored as 16000.
	u64 free_blocks = s->free_clusters * s->cluster_ratio;
	es->free_blocks_count_lo = cpu_to_le32(u32(free_blocks));
	if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT))
		es->free_blocks_count_hi = cpu_to_le32(u32(free_blocks >> 32));
	es->free_inodes_count = cpu_to_le32(u32(s->free_inodes));
	ext4_errors_to_super(s);
	// The checksum must come last, since the times, counts and error records set above are among
	// the bytes it covers.
	if (ext4_has_metadata_csum(s))
		es->checksum = cpu_to_le32(ext4_superblock_csum(es));
}

// Writes the super block straight to the device, outside the journal, and waits for the result.
int ext4_commit_super(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	buffer_head *bh = s->sbh;
	if (!bh)
		return -EINVAL;
	buffer_lock(bh);
	ext4_update_super(sb);
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	// An earlier failed write does not spoil the copy in memory, which is still the newest one.
	// The flags are put right so that this write is judged by its own outcome.
	if (buffer_test(bh, BH_write_error) || !buffer_uptodate(bh)) {
		ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
		buffer_clear(bh, BH_write_error);
		buffer_set(bh, BH_uptodate);
	}
	// This write carries the changes, so the buffer must not stay queued for another one.
	buffer_clear(bh, BH_dirty);
	// With barriers on, FUA makes the device report completion only once the data is on stable
	// media.
	u32 op = IO_OP_WRITE | IOF_SYNC | ((s->mount_opt & EXT4_OPT_BARRIER) ? IOF_FUA : 0);
	buffer_submit_io(bh, op, buffer_end_write_sync);
	buffer_wait(bh);
	if (buffer_test(bh, BH_write_error) || !buffer_uptodate(bh)) {
		ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
		buffer_clear(bh, BH_write_error);
		// The contents in memory remain good after a failed write, so the buffer stays usable for
		// the next attempt.
		buffer_set(bh, BH_uptodate);
		return -EIO;
	}
	return 0;
}

// Checks the on-disk geometry and derives the values the rest of the code divides and shifts by.
// The inode size must already be set and block_size must be a power of two. A device_blocks of 0
// skips the comparison with the device. On failure some fields are already filled in, so the info
// must not be used.
int ext4_sb_geometry(super_block *sb, ext4_fs_info *s, ext4_disk_super *es, u32 block_size,
		     u64 device_blocks)
{
	u32 incompat = le32_to_cpu(es->feature_incompat);
	u32 ro = le32_to_cpu(es->feature_ro_compat);
	u32 bits = u32(__builtin_ctz(block_size));
	/* Descriptors. */
	if (incompat & EXT4_INCOMPAT_64BIT) {
		u32 ds = le16_to_cpu(es->desc_size);
		// ds & (ds - 1) is zero only for a power of two: 64 & 63 is 0, but 96 & 95 is 64 and is
		// refused. The shift in desc_per_block_bits depends on this.
		if (ds < EXT4_DESC_SIZE_64 || ds > EXT4_DESC_SIZE_MAX || (ds & (ds - 1))) {
			__ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu",
				   (unsigned long)ds);
			return -EINVAL;
		}
		s->desc_size = ds;
	} else {
		s->desc_size = EXT4_DESC_SIZE_32;
	}
	s->blocks_per_group = le32_to_cpu(es->blocks_per_group);
	s->inodes_per_group = le32_to_cpu(es->inodes_per_group);
	// An inode larger than a block would make inodes_per_block zero, and the remainder below would
	// divide by it.
	if (s->inode_size > block_size || s->inodes_per_group == 0) {
		__ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
		return -EINVAL;
	}
	s->inodes_per_block = block_size / s->inode_size;
	// A group's inode bitmap is one block, so 4 KiB blocks allow 32768 inodes per group. The
	// inodes must also fill whole blocks of the table: 8192 inodes of 256 bytes are 16 per block
	// and 512 blocks.
	if (s->inodes_per_group < s->inodes_per_block || s->inodes_per_group > block_size * 8 ||
	    s->inodes_per_group % s->inodes_per_block) {
		__ext4_msg(sb, KERN_ERR, "invalid inodes per group: %lu",
			   (unsigned long)s->inodes_per_group);
		return -EINVAL;
	}
	s->itb_per_group = s->inodes_per_group / s->inodes_per_block;
	s->desc_per_block = block_size / s->desc_size;
	// Block numbers in a mapping block take 4 bytes, hence two bits fewer: a 4 KiB block holds
	// 2^10 of them.
	s->addr_per_block_bits = bits - 2;
	s->desc_per_block_bits = u32(__builtin_ctz(s->desc_per_block));
	/* Clusters. */
	u32 log_cluster = le32_to_cpu(es->log_cluster_size);
	u32 cluster_size = 1024u << log_cluster;
	u32 log_block = le32_to_cpu(es->log_block_size);
	if (ro & EXT4_RO_COMPAT_BIGALLOC) {
		if (log_cluster < log_block) {
			__ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%lu)",
				   int(cluster_size), (unsigned long)block_size);
			return -EINVAL;
		}
		// With 4 KiB blocks and 64 KiB clusters the logs are 2 and 6, giving 4 bits and a ratio of
		// 16.
		s->cluster_bits = log_cluster - log_block;
		s->clusters_per_group = le32_to_cpu(es->clusters_per_group);
		if (s->clusters_per_group == 0 || s->clusters_per_group > block_size * 8) {
			__ext4_msg(sb, KERN_ERR, "invalid #clusters per group: %lu",
				   (unsigned long)s->clusters_per_group);
			return -EINVAL;
		}
		// Both counts are stored on disk and must describe the same group: 32768 clusters of 16
		// blocks require 524288 blocks.
		if (s->blocks_per_group != (s->clusters_per_group << s->cluster_bits)) {
			__ext4_msg(
			    sb, KERN_ERR,
			    "blocks per group (%lu) and clusters per group (%lu) inconsistent",
			    (unsigned long)s->blocks_per_group,
			    (unsigned long)s->clusters_per_group);
			return -EINVAL;
		}
	} else {
		if (log_cluster != log_block) {
			__ext4_msg(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%lu)",
				   int(cluster_size), (unsigned long)block_size);
			return -EINVAL;
		}
		// Without bigalloc each bit of the one-block bitmap stands for a block, which limits the
		// group's size.
		if (s->blocks_per_group > block_size * 8) {
			__ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu",
				   (unsigned long)s->blocks_per_group);
			return -EINVAL;
		}
		s->cluster_bits = 0;
		s->clusters_per_group = s->blocks_per_group;
	}
	/* Zero blocks per group would divide by zero below: refused like zero inodes per group. */
	if (s->blocks_per_group == 0 || s->clusters_per_group == 0) {
		__ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
		return -EINVAL;
	}
	s->cluster_ratio = 1u << s->cluster_bits;
	/* Groups of 8 x the cluster size in bytes map blocks to groups by a shift. */
	if (u64(s->blocks_per_group) == u64(cluster_size) * 8)
		s->mount_opt2 |= EXT4_OPT2_STD_GROUP_SIZE;
	/* Sizes. */
	if (le16_to_cpu(es->reserved_gdt_blocks) > block_size / 4) {
		__ext4_msg(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d",
			   int(le16_to_cpu(es->reserved_gdt_blocks)));
		return -EINVAL;
	}
	// With 4 KiB blocks the shift below is 32 and with 1 KiB blocks 34, so the limit is 16 TiB
	// either way. A count of zero passes that test and is refused by the check of the first data
	// block.
	u64 blocks = ext4_blocks_count(es);
	/* Page-cache indices are 32-bit, in 4 KiB pages. */
	if (blocks && (blocks - 1) >> (32 + 12 - bits)) {
		__ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
		return -EFBIG;
	}
	/* A geometry that the device cannot hold stops the mount. */
	if (device_blocks && blocks > device_blocks) {
		__ext4_msg(sb, KERN_WARNING,
			   "bad geometry: block count %llu exceeds size of device (%llu blocks)",
			   (unsigned long long)blocks, (unsigned long long)device_blocks);
		return -EINVAL;
	}
	u32 first = le32_to_cpu(es->first_data_block);
	// Also keeps blocks - first above zero, so the group count below cannot wrap and is at least
	// 1.
	if (first >= blocks) {
		__ext4_msg(sb, KERN_WARNING,
			   "bad geometry: first data block %u is beyond end of filesystem (%llu)",
			   first, (unsigned long long)blocks);
		return -EINVAL;
	}
	// With 1 KiB blocks the super block at byte 1024 is block 1, so the data cannot start at block
	// 0.
	if (first == 0 && log_block == 0 && s->cluster_ratio == 1) {
		__ext4_msg(sb, KERN_WARNING,
			   "bad geometry: first data block is 0 with a 1k block and cluster size");
		return -EINVAL;
	}
	// Rounds up, as the last group may be short: 100000 blocks from block 0 in groups of 32768
	// make 4 groups.
	u64 groups = (blocks - first + s->blocks_per_group - 1) / s->blocks_per_group;
	// Leaves room below 2^32 for rounding the groups up to whole descriptor blocks, and lets the
	// count fit in 32 bits.
	if (groups > (1ull << 32) - s->desc_per_block) {
		__ext4_msg(sb, KERN_WARNING,
			   "groups count too large: %llu (block count %llu, first data block %u, "
			   "blocks per group %lu)",
			   (unsigned long long)groups, (unsigned long long)blocks, first,
			   (unsigned long)s->blocks_per_group);
		return -EINVAL;
	}
	s->groups_count = u32(groups);
	// Limits the count to groups whose blocks can be numbered in 32 bits: at 32768 blocks per
	// group, 131071 at most.
	s->blockfile_groups = u32(min<u64>(groups, 0xFFFFFFFFull / s->blocks_per_group));
	s->blocks_count = blocks;
	s->first_data_block = first;
	s->gdb_count = u32((groups + s->desc_per_block - 1) / s->desc_per_block);
	// The product is taken in 64 bits, so an oversized one cannot wrap round to a matching value.
	// A short last group still counts its full share of inodes: 4 groups of 8192 must give 32768.
	if (groups * s->inodes_per_group != le32_to_cpu(es->inodes_count)) {
		__ext4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu",
			   le32_to_cpu(es->inodes_count),
			   (unsigned long long)(groups * s->inodes_per_group));
		return -EINVAL;
	}
	return 0;
}

} // extern "C"
