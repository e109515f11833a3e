/*
 * Range cloning and deduplication: the checks in front of a file
 * system's remap operation, the deduplication request loop, and the
 * preparation a remapping file system runs first (range and block
 * checks, flushing, the content comparison of a deduplication).
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fsnotify.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/remap.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/string.h>
#include <norva/super_freeze.h>

#include <asm/current.h>

namespace
{

// Shares blocks between two files through the file system's remap operation, as a clone, which
// changes the output, or as a deduplication, which demands equal contents. vfs_clone_file_range
// checks the pair and calls the input's operation. vfs_dedupe_request checks the source once and
// passes its targets to vfs_dedupe_file_range_one, which calls the target's operation. That
// operation can call generic_remap_file_range_prep before it remaps, and takes from its len
// pointer the length that is left.
constexpr s64 POS_MAX = 0x7fffffffffffffffll;
constexpr int SIGNAL_FILE_SIZE_EXCEEDED = 25;

bool is_dir(const file *f)
{
	return mode_is_dir(f->f_inode->mode);
}

/* The pair check of clone and copy: 0 or the error. */
int pair_checks(file *in, file *out)
{
	unsigned im = in->f_inode->mode, om = out->f_inode->mode;
	// Directories are tested first so that they give -EISDIR, not the -EINVAL of other non-regular
	// files.
	if (mode_is_dir(im) || mode_is_dir(om))
		return -EISDIR;
	if (!mode_is_reg(im) || (im & MODE_TYPE) != (om & MODE_TYPE))
		return -EINVAL;
	// An append-only descriptor is refused because the remap writes at a position the caller
	// chooses.
	if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE) || (out->flags & OPEN_APPEND))
		return -EBADF;
	return 0;
}

bool regular(const file *f)
{
	return mode_is_reg(f->f_inode->mode);
}

// Takes the super block's write protection. end_write_of tests the same condition, so the two stay
// balanced.
void start_write_of(file *f)
{
	if (regular(f) && f->f_inode->sb)
		sb_start_write(f->f_inode->sb);
}
void end_write_of(file *f)
{
	if (regular(f) && f->f_inode->sb)
		sb_end_write(f->f_inode->sb);
}

bool wraps(s64 pos, s64 len)
{
	// Subtracting keeps the test itself from overflowing, provided len is not negative: with pos =
	// POS_MAX - 10, a len of 10 passes and 11 wraps.
	return pos > POS_MAX - len;
}

/* The output's write limits: 0, or -EFBIG (with the signal for the resource limit). */
int output_limits(file *out, s64 pos, s64 *count)
{
	unsigned long limit = rlimit_current(RLIMIT_FSIZE);
	if (limit != RLIM_INFINITY) {
		// At or past the limit nothing can be written; below it the count is cut. With a limit of
		// 10000, pos 8192 and count 4096, 1808 bytes remain.
		if (u64(pos) >= limit) {
			(void)send_sig(SIGNAL_FILE_SIZE_EXCEEDED, get_current(), 0);
			return -EFBIG;
		}
		if (*count > s64(limit) - pos)
			*count = s64(limit) - pos;
	}
	// Without OPEN_LARGEFILE the output may not grow past 2 GiB - 1, whatever the file system
	// allows.
	s64 maximum = 0x7fffffff;
	if (out->flags & OPEN_LARGEFILE)
		maximum = out->f_inode->sb ? out->f_inode->sb->maxbytes : POS_MAX;
	if (pos >= maximum)
		return -EFBIG;
	if (*count > maximum - pos)
		*count = maximum - pos;
	return 0;
}

/* Compares len bytes of two files' page caches: 0 when equal, -EBADE when not, or an error. */
int compare_ranges(file *src, s64 spos, file *dst, s64 dpos, s64 len)
{
	while (len) {
		// Each round stays inside one page of both files. With spos 4196 and dpos 0, the first
		// round compares at most 3996 bytes and the next starts on a source page boundary.
		s64 s_left = PAGE_SIZE - (spos & (PAGE_SIZE - 1));
		s64 d_left = PAGE_SIZE - (dpos & (PAGE_SIZE - 1));
		s64 n = min(len, min(s_left, d_left));
		if (!n)
			return -EINVAL;
		folio *a = read_cache_folio(src->mapping, u32(spos >> PAGE_SHIFT), nullptr, src);
		if (is_error_ptr(a))
			return int(ptr_error(a));
		folio *b = read_cache_folio(dst->mapping, u32(dpos >> PAGE_SHIFT), nullptr, dst);
		if (is_error_ptr(b)) {
			folio_put(a);
			return int(ptr_error(b));
		}
		/* Lock in page-index order; one lock for one folio. */
		folio *first = a, *second = b;
		if (a != b && b->head.file_index < a->head.file_index) {
			first = b;
			second = a;
		}
		folio_lock(first);
		if (second != first)
			folio_lock(second);
		bool same = false;
		// The folios were unlocked until now, so each must still be up to date and belong to its
		// file. If not, same stays false and the ranges count as different.
		if (folio_test_flag(a, PG_uptodate) && folio_test_flag(b, PG_uptodate) &&
		    a->head.mapping == src->mapping && b->head.mapping == dst->mapping) {
			const char *pa = static_cast<const char *>(page_address(&a->head)) +
					 (spos & (PAGE_SIZE - 1));
			const char *pb = static_cast<const char *>(page_address(&b->head)) +
					 (dpos & (PAGE_SIZE - 1));
			same = memcmp(pa, pb, size_t(n)) == 0;
		}
		if (second != first)
			folio_unlock(second);
		folio_unlock(first);
		folio_put(b);
		folio_put(a);
		if (!same)
			return -EBADE;
		spos += n;
		dpos += n;
		len -= n;
	}
	return 0;
}

bool warned_dedupe_flag, warned_dedupe_flags;

} // namespace

extern "C" {

int remap_verify_area(file *, s64 pos, s64 len, bool)
{
	// Excluding negative values first is what lets wraps() subtract. A zero length passes.
	if (pos < 0 || len < 0 || wraps(pos, len))
		return -EINVAL;
	return 0;
}

s64 vfs_clone_file_range(file *in, s64 pos_in, file *out, s64 pos_out, s64 len, unsigned flags)
{
	if ((flags & REMAP_DEDUPE) && !warned_dedupe_flag) {
		warned_dedupe_flag = true;
		WARN_ON_ONCE(true);
	}
	if (in->f_inode->sb != out->f_inode->sb)
		return -EXDEV;
	int err = pair_checks(in, out);
	if (err)
		return err;
	remap_range_op op = file_remap_op(in->ops);
	if (!op)
		return -EOPNOTSUPP;
	err = remap_verify_area(in, pos_in, len, false);
	if (!err)
		err = remap_verify_area(out, pos_out, len, true);
	if (err)
		return err;
	// The write protection covers just the operation, so the error returns above have nothing to
	// undo.
	start_write_of(out);
	s64 ret = op(in, pos_in, out, pos_out, len, flags);
	end_write_of(out);
	if (ret >= 0) {
		fsnotify_access(in);
		fsnotify_modify(out);
	}
	return ret;
}

s64 vfs_dedupe_file_range_one(file *src, s64 src_pos, file *dst, s64 dst_pos, s64 len,
			      unsigned flags)
{
	if ((flags & ~(REMAP_DEDUPE | REMAP_MAY_SHORTEN)) && !warned_dedupe_flags) {
		warned_dedupe_flags = true;
		WARN_ON_ONCE(true);
	}
	int err = remap_verify_area(src, src_pos, len, false);
	if (!err)
		err = remap_verify_area(dst, dst_pos, len, true);
	if (err)
		return err;
	// From here on errors go into ret instead of returning, so that mnt_drop_write_file always
	// runs.
	err = mnt_want_write_file(dst);
	if (err)
		return err;
	s64 ret;
	inode *di = dst->f_inode;
	mnt_idmap *idmap = dst->f_path.mnt ? dst->f_path.mnt->idmap : &nop_mnt_idmap;
	// One of four grounds is enough: the capability, a descriptor open for writing, owning the
	// file, or write permission on it. A target opened only for reading can therefore qualify.
	bool allowed =
	    capable(CAP_SYS_ADMIN) || (dst->mode & FM_WRITE) ||
	    vfsuid_eq_kuid(make_vfsuid(idmap, di->sb->user_ns, di->uid), current_cred()->fsuid) ||
	    inode_permission(idmap, di, PERM_WRITE) == 0;
	// The zero-length case comes last, so even an empty request reports a target that is
	// forbidden, on another super block, a directory or unable to remap.
	if (!allowed)
		ret = -EPERM;
	else if (src->f_inode->sb != di->sb)
		ret = -EXDEV;
	else if (mode_is_dir(di->mode))
		ret = -EISDIR;
	else if (!file_remap_op(dst->ops))
		ret = -EINVAL;
	else if (!len)
		ret = 0;
	else
		ret =
		    file_remap_op(dst->ops)(src, src_pos, dst, dst_pos, len, flags | REMAP_DEDUPE);
	mnt_drop_write_file(dst);
	return ret;
}

// Returns an error only for faults of the request or its source. What happens to a target goes
// into that target's outcome, and the call still returns 0.
int vfs_dedupe_request(file *f, dedupe_request *req)
{
	if (!(f->mode & FM_READ) || req->pad1 || req->pad2)
		return -EINVAL;
	if (is_dir(f))
		return -EISDIR;
	if (!regular(f))
		return -EINVAL;
	if (!file_remap_op(f->ops))
		return -EOPNOTSUPP;
	s64 off = s64(req->source_offset), len = s64(req->source_length);
	int err = remap_verify_area(f, off, len, false);
	if (err)
		return err;
	// The sum cannot overflow, as remap_verify_area has just ruled that out. The full length is
	// tested, before the cut to DEDUPE_MAX_LENGTH.
	if (off + len > load_once(f->f_inode->size))
		return -EINVAL;
	len = min(len, DEDUPE_MAX_LENGTH);
	dedupe_target *t = dedupe_targets(req);
	// Cleared in a loop of its own because the next one may stop early at a fatal signal, and the
	// targets it did not reach must not keep the caller's old values.
	for (unsigned k = 0; k < req->target_count; k++) {
		t[k].deduplicated = 0;
		t[k].outcome = 0;
	}
	for (unsigned k = 0; k < req->target_count; k++) {
		file *dst = fget(u32(t[k].target_fd));
		if (!dst) {
			t[k].outcome = -EBADF;
		} else {
			if (t[k].pad) {
				t[k].outcome = -EINVAL;
			} else {
				s64 r = vfs_dedupe_file_range_one(
				    f, off, dst, s64(t[k].target_offset), len, REMAP_MAY_SHORTEN);
				// Differing contents are a normal outcome, reported as 1; real errors are
				// negative.
				if (r == -EBADE)
					t[k].outcome = 1;
				else if (r < 0)
					t[k].outcome = s32(r);
				else
					t[k].deduplicated = u64(len);
			}
			fput(dst);
		}
		if (signal_fatal_pending(get_current()))
			break;
	}
	return 0;
}

int generic_remap_file_range_prep(file *in, s64 pos_in, file *out, s64 pos_out, s64 *len,
				  unsigned flags)
{
	inode *ii = in->f_inode, *oi = out->f_inode;
	bool same = ii == oi;
	bool dedupe = flags & REMAP_DEDUPE;
	if (oi->flags & INODE_F_IMMUTABLE)
		return -EPERM;
	if ((ii->flags | oi->flags) & INODE_F_SWAPFILE)
		return -ETXTBSY;
	if (mode_is_dir(ii->mode) || mode_is_dir(oi->mode))
		return -EISDIR;
	if (!mode_is_reg(ii->mode) || !mode_is_reg(oi->mode))
		return -EINVAL;

	s64 isize = load_once(ii->size);
	s64 count = *len;
	// For a clone, zero means up to the input's end: size 16484 and pos_in 4096 give 12388. For a
	// deduplication it means nothing to do.
	if (!count) {
		if (dedupe || pos_in == isize)
			return 0;
		if (pos_in > isize)
			return -EINVAL;
		count = isize - pos_in;
	}
	/* Block-aligned starts, no wrap. */
	s64 bs = s64(1) << (oi->sb ? oi->sb->blocksize_bits : 12);
	// Or-ing the positions tests both at once: a low bit set in either one survives the mask.
	if ((pos_in | pos_out) & (bs - 1))
		return -EINVAL;
	if (wraps(pos_in, count) || wraps(pos_out, count))
		return -EINVAL;
	// A deduplication must lie inside both files, while a clone is cut to the input's end below.
	if (dedupe && (pos_in + count > isize || pos_out + count > load_once(oi->size)))
		return -EINVAL;
	if (pos_in >= isize)
		return -EINVAL;
	count = min(count, isize - pos_in);
	int err = output_limits(out, pos_out, &count);
	if (err)
		return err;
	s64 block_len;
	// A range that reaches the end of the file occupies its last block whole. With 4096-byte
	// blocks, size 16484 and pos_in 4096, block_len is 16384 while count stays 12388. Elsewhere
	// the range is rounded down, so 4106 becomes 4096.
	if (pos_in + count == isize && (!dedupe || pos_out + count == load_once(oi->size)))
		block_len = ((isize + bs - 1) & ~(bs - 1)) - pos_in;
	else
		block_len = count & ~(bs - 1);
	if (!(pos_in + count == isize && (!dedupe || pos_out + count == load_once(oi->size))))
		count = block_len;
	// Overlap is judged on whole blocks: in one file, 8192 bytes from 0 to 4096 collide, from 0 to
	// 8192 they only touch.
	if (same && pos_out + block_len > pos_in && pos_out < pos_in + block_len)
		return -EINVAL;
	if (count != *len && *len && !(flags & REMAP_MAY_SHORTEN))
		return -EINVAL;
	*len = count;
	if (!count)
		return 0;

	// Direct I/O must finish and dirty pages be written back before the comparison and the remap,
	// so that both work on settled data. The flush takes inclusive end offsets, hence the - 1.
	inode_dio_wait(ii);
	if (!same)
		inode_dio_wait(oi);
	err = filemap_write_and_wait_range(in->mapping, pos_in, pos_in + count - 1);
	if (!err)
		err = filemap_write_and_wait_range(out->mapping, pos_out, pos_out + count - 1);
	if (err)
		return err;
	if (dedupe) {
		err = compare_ranges(in, pos_in, out, pos_out, count);
		if (err)
			return err;
	}
	/* A length that is not whole blocks of the input may only end at the output's end. */
	s64 ibs = s64(1) << (ii->sb ? ii->sb->blocksize_bits : 12);
	s64 new_len = count;
	// A partial last block placed inside the output would also replace the bytes after it. A count
	// of 12388 at pos_out 0 is cut to 12288 if the output has 20480 bytes, but kept if it has
	// 4096.
	if ((count & (ibs - 1)) && pos_out + count < load_once(oi->size))
		new_len = count & ~(ibs - 1);
	if (new_len != count) {
		if (!(flags & REMAP_MAY_SHORTEN))
			return dedupe ? -EBADE : -EINVAL;
		*len = count = new_len;
	}
	// Only a clone changes what the output holds; a deduplication leaves its contents as they were
	// and skips file_modified.
	if (!dedupe && count)
		return file_modified(out);
	return 0;
}

} // extern "C"
