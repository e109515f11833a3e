/*
 * Importing a caller's user buffer or user vector into an iterator: the
 * vector is read once, every entry's range is tested, and the total is cut
 * at the largest byte count of one call. Nothing stays allocated on failure.
 */
#include <norva/errno.h>
#include <norva/iov_iter.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

namespace
{

/* Both layouts are {address, length} in 8 bytes on this machine, read the same way. */
ssize_t import_iovec_array(unsigned direction, const iovec *uvec, unsigned nr_segs,
			   unsigned fast_segs, iovec **iovp, iov_iter *i)
{
	iovec *iov = *iovp;
	if (nr_segs == 1) {
		*iovp = nullptr;
		if (_copy_from_user(iov, uvec, sizeof(*iov)))
			return -EFAULT;
		int err = import_ubuf(direction, iov->base, iov->len, i);
		if (err)
			return err;
		return ssize_t(i->count);
	}

	iovec *allocated = nullptr;
	if (nr_segs > iov_max_segments)
		return -EINVAL;
	if (nr_segs > fast_segs) {
		allocated = static_cast<iovec *>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
		if (!allocated)
			return -ENOMEM;
		iov = allocated;
	}

	ssize_t err = 0;
	size_t total = 0;
	if (!user_range_ok(uvec, nr_segs * sizeof(iovec)) ||
	    _copy_from_user(iov, uvec, nr_segs * sizeof(iovec))) {
		err = -EFAULT;
		goto fail;
	}
	for (unsigned k = 0; k < nr_segs; k++) {
		if (ssize_t(iov[k].len) < 0) {
			err = -EINVAL;
			goto fail;
		}
	}
	for (unsigned k = 0; k < nr_segs; k++) {
		size_t len = iov[k].len;
		if (!user_range_ok(iov[k].base, len)) {
			err = -EFAULT;
			goto fail;
		}
		if (len > max_rw_count - total) {
			len = max_rw_count - total;
			iov[k].len = len;
		}
		total += len;
	}

	iov_iter_init(i, direction, iov, nr_segs, total);
	*iovp = allocated;
	return ssize_t(total);

fail:
	kfree(allocated);
	*iovp = nullptr;
	return err;
}

} // namespace

extern "C" {

[[gnu::cold]] int import_ubuf_unusual(unsigned direction, void *buf, size_t len, iov_iter *i)
{
	if (!user_range_ok(buf, len))
		return -EFAULT;
	/* A direction that is neither: warned about, as the cursor set-up does. */
	iov_iter_ubuf(i, direction, buf, len);
	return 0;
}

ssize_t import_iovec(unsigned direction, const iovec *uvec, unsigned nr_segs, unsigned fast_segs,
		     iovec **iov, iov_iter *i)
{
	return import_iovec_array(direction, uvec, nr_segs, fast_segs, iov, i);
}
}
