/*
 * Fetching a task's register set for tracing and core dumps, into a kernel
 * buffer or out to user space.
 */
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/regset.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

extern "C" {

// Reads a register set through its get operation and returns the bytes produced: the size, capped
// at n * size, less what get reports as left. The caller's buffer is used when *buf is set;
// otherwise one is allocated, which the caller must kvfree on success.
int regset_fetch_common(task_struct *task, const regset *set, unsigned size, void **buf)
{
	if (!set->get)
		return -EOPNOTSUPP;
	unsigned full = set->n * set->size;
	if (size > full)
		size = full;
	void *p = *buf;
	bool allocated = !p;
	if (allocated) {
		// Zeroed, so bytes that get leaves unwritten hold no old heap data.
		p = kvmalloc(size, GFP_KERNEL | __GFP_ZERO);
		if (!p)
			return -ENOMEM;
	}
	int left = set->get(task, set, regset_out{p, size});
	if (left < 0) {
		if (allocated)
			kvfree(p);
		return left;
	}
	*buf = p;
	return int(size - unsigned(left));
}

int regset_fetch(task_struct *task, const regset *set, unsigned size, void *buf)
{
	return regset_fetch_common(task, set, size, &buf);
}

int regset_fetch_alloc(task_struct *task, const regset *set, unsigned size, void **buf)
{
	*buf = nullptr;
	return regset_fetch_common(task, set, size, buf);
}

int regset_copy_to_user(task_struct *task, const regset_view *view, unsigned index, unsigned size,
			void *to)
{
	void *buf;
	int n = regset_fetch_alloc(task, &view->sets[index], size, &buf);
	if (n < 0)
		return n;
	int ret = 0;
	// Copies just the n bytes produced; zero bytes skip the range check too.
	if (n > 0 && (!user_range_ok(to, unsigned(n)) || _copy_to_user(to, buf, unsigned(n))))
		ret = -EFAULT;
	kvfree(buf);
	return ret;
}
}
