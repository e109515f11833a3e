/*
 * Swap areas, least form: the swapon and swapoff calls with the area
 * table, the checks of the caller, the file and its header, the header's
 * byte-order conversion, the size rules, the block-mapping activation of
 * swap files, the cluster array with its bad slots, and /proc/swaps.
 *
 * Swap I/O is not built yet, so no area is ever enabled: a file that passes
 * every check and activates is refused with -EOPNOTSUPP once its clusters
 * are built, /proc/swaps lists only its header and swapoff finds no area.
 */
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rwsem.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/sysctl.h>

namespace
{

constexpr unsigned SWAP_FLAGS_VALID = 0x7ffff;
constexpr u32 OPEN_SWAP = OPEN_LARGEFILE | 0x80u | OPEN_RDWR;
constexpr u32 MAX_BAD_PAGES = 637;
constexpr u32 HEADER_VERSION = 1024, HEADER_LAST_PAGE = 1028, HEADER_BAD_COUNT = 1032,
	      HEADER_BAD_LIST = 1536, HEADER_SIGNATURE = 4086;

swap_area *area_table[MAX_SWAP_AREAS];
unsigned nr_types;
DEFINE_MUTEX(swapon_lock);
DEFINE_MUTEX(area_table_lock);

u32 header_word(const u8 *h, u32 at)
{
	u32 v;
	memcpy(&v, h + at, 4);
	return v;
}

void header_store(u8 *h, u32 at, u32 v)
{
	memcpy(h + at, &v, 4);
}

} // namespace

extern "C" {

/* Takes the lowest free type (a new one after the last): the area, or -EPERM when all are used. */
swap_area *area_take_type(void)
{
	auto *fresh = static_cast<swap_area *>(kzalloc(sizeof(swap_area), GFP_KERNEL));
	if (!fresh)
		return error_ptr<swap_area>(-ENOMEM);
	mutex_lock(&area_table_lock);
	unsigned type = 0;
	while (type < nr_types && (area_table[type]->flags & AREA_IN_USE))
		type++;
	if (type >= MAX_SWAP_AREAS) {
		mutex_unlock(&area_table_lock);
		kfree(fresh);
		return error_ptr<swap_area>(-EPERM);
	}
	swap_area *a;
	if (type == nr_types) {
		a = fresh;
		a->type = s8(type);
		area_table[type] = a;
		nr_types++;
	} else {
		a = area_table[type];
		kfree(fresh);
	}
	a->flags = AREA_IN_USE;
	a->users = -1;
	a->prio = 0;
	a->max = 0;
	a->pages = 0;
	a->inuse = AREA_OFF_LIST;
	a->clusters = nullptr;
	a->cluster_hint = nullptr;
	a->swap_file = nullptr;
	a->bdev = nullptr;
	a->ops = nullptr;
	INIT_LIST_HEAD(&a->extents);
	INIT_LIST_HEAD(&a->active_link);
	INIT_LIST_HEAD(&a->avail_link);
	a->on_avail = a->on_active = false;
	mutex_unlock(&area_table_lock);
	return a;
}

void area_release_type(swap_area *a)
{
	mutex_lock(&area_table_lock);
	a->users = -1;
	a->swap_file = nullptr;
	a->flags = 0;
	mutex_unlock(&area_table_lock);
}

swap_area *swap_area_of_type(u32 type)
{
	return type < nr_types ? area_table[type] : nullptr;
}

} // extern "C"

namespace
{

/*
 * The header checks in order; a byte-swapped header is converted in place
 * in the cached page. 0 with the page limit and bad-page count, or -EINVAL.
 */
int header_check(u8 *h, const inode *i, u32 *max_out, u32 *last_out)
{
	if (memcmp(h + HEADER_SIGNATURE, "SWAPSPACE2", 10)) {
		_printk(KERN_ERR "Unable to find swap-space signature\n");
		return -EINVAL;
	}
	if (header_word(h, HEADER_VERSION) == 0x01000000u) {
		header_store(h, HEADER_VERSION, 1);
		header_store(h, HEADER_LAST_PAGE,
			     __builtin_bswap32(header_word(h, HEADER_LAST_PAGE)));
		header_store(h, HEADER_BAD_COUNT,
			     __builtin_bswap32(header_word(h, HEADER_BAD_COUNT)));
		u32 bad = header_word(h, HEADER_BAD_COUNT);
		if (bad > MAX_BAD_PAGES)
			return -EINVAL;
		for (u32 k = 0; k < bad; k++)
			header_store(h, HEADER_BAD_LIST + 4 * k,
				     __builtin_bswap32(header_word(h, HEADER_BAD_LIST + 4 * k)));
	}
	u32 version = header_word(h, HEADER_VERSION);
	if (version != 1) {
		_printk(KERN_WARNING "Unable to handle swap header version %d\n", int(version));
		return -EINVAL;
	}
	u32 last = header_word(h, HEADER_LAST_PAGE);
	if (!last) {
		_printk(KERN_WARNING "Empty swap-file\n");
		return -EINVAL;
	}
	u32 limit = SWAP_AREA_PAGE_LIMIT;
	if (last > limit)
		_printk(KERN_WARNING
			"Truncating oversized swap area, only using %luk out of %luk\n",
			(unsigned long)limit * 4, (unsigned long)last * 4);
	else if (last < limit)
		limit = last + 1;
	u64 file_pages = u64(i->size) >> PAGE_SHIFT;
	if (file_pages && file_pages < limit) {
		_printk(KERN_WARNING "Swap area shorter than signature indicates\n");
		return -EINVAL;
	}
	u32 bad = header_word(h, HEADER_BAD_COUNT);
	if ((bad && (i->mode & MODE_TYPE) == MODE_REG) || bad > MAX_BAD_PAGES)
		return -EINVAL;
	*max_out = limit;
	*last_out = last;
	return 0;
}

/* The swapon steps on an opened file, its inode locked; 0 or an error. */
int swapon_checks(swap_area *a, file *f)
{
	inode *i = f->mapping->host;
	if (d_unhashed(f->f_path.dentry) || (f->f_path.dentry->d_flags & DF_CANNOT_MOUNT))
		return -ENOENT;
	if (i->flags & INODE_F_SWAPFILE)
		return -EBUSY;
	if (!f->mapping->ops || !f->mapping->ops->read_folio)
		return -EINVAL;
	page *p = read_cache_page(f->mapping, 0, nullptr, f);
	if (is_error_or_null(p))
		return p ? int(ptr_error(p)) : -EIO;
	u32 max = 0, last = 0;
	const u8 *h = static_cast<const u8 *>(page_address(p));
	int err = header_check(static_cast<u8 *>(page_address(p)), i, &max, &last);
	if (err) {
		folio_put(page_folio(p));
		return err;
	}
	a->max = max;
	a->pages = max - 1;
	u32 span = 0;
	int extents;
	if (f->mapping->ops->swap_file_activate)
		extents = f->mapping->ops->swap_file_activate(a, f, &span);
	else
		extents = generic_swap_activate(a, f, &span);
	if (extents >= 0 && a->pages != a->max - 1) {
		_printk(KERN_ERR "swap:%u != (max:%u - 1)\n", a->pages, a->max);
		extents = -EINVAL;
	}
	if (extents < 0) {
		folio_put(page_folio(p));
		return extents;
	}
	/* The bad-page list is word-aligned in the header page, already in our byte order. */
	err = swap_area_build_clusters(a, reinterpret_cast<const u32 *>(h + HEADER_BAD_LIST),
				       header_word(h, HEADER_BAD_COUNT), last);
	folio_put(page_folio(p));
	if (err)
		return err;
	/* Enabling needs swap I/O, which is not built yet: the clusters go again. */
	cluster_array_free(a->clusters, a->max);
	kfree(a->cluster_hint);
	a->clusters = nullptr;
	a->cluster_hint = nullptr;
	return -EOPNOTSUPP;
}

int cluster_min = 0, cluster_max = 31;

const sysctl_table_entry swap_sysctl_table[1] = {{"page-cluster", &page_cluster, sizeof(int), 0644,
						  proc_dointvec_minmax, nullptr, &cluster_min,
						  &cluster_max}};

int swaps_show(seq_file *m, void *)
{
	mutex_lock(&swapon_lock);
	seq_puts(m, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
	mutex_unlock(&swapon_lock);
	return 0;
}

} // namespace

extern "C" {

int page_cluster;

int generic_swap_activate(swap_area *a, file *f, u32 *span)
{
	inode *i = f->mapping->host;
	unsigned shift = i->sb ? i->sb->blocksize_bits : PAGE_SHIFT;
	if (!shift)
		shift = PAGE_SHIFT;
	u64 per_page = PAGE_SIZE >> shift;
	u64 last_block = u64(i->size) >> shift;
	u64 probe = 0;
	u32 page_no = 0, extents = 0;
	u64 lowest = ~0ull, highest = 0;
	auto map = [&](u64 block) -> u64 {
		return f->mapping->ops->bmap ? f->mapping->ops->bmap(f->mapping, block) : 0;
	};
	while (probe + per_page <= last_block && page_no < a->max) {
		u64 first = map(probe);
		if (!first) {
			_printk(KERN_ERR "swapon: swapfile has holes\n");
			return -EINVAL;
		}
		if (first & (per_page - 1)) {
			probe++;
			continue;
		}
		bool contiguous = true;
		for (u64 k = 1; k < per_page; k++) {
			u64 b = map(probe + k);
			if (!b) {
				_printk(KERN_ERR "swapon: swapfile has holes\n");
				return -EINVAL;
			}
			if (b != first + k) {
				contiguous = false;
				break;
			}
		}
		if (!contiguous) {
			probe++;
			continue;
		}
		u64 dev_page = first >> (PAGE_SHIFT - shift);
		if (page_no) {
			if (dev_page < lowest)
				lowest = dev_page;
			if (dev_page > highest)
				highest = dev_page;
		}
		int added = add_swap_extent(a, page_no, 1, dev_page);
		if (added < 0)
			return added;
		extents += u32(added);
		page_no++;
		probe += per_page;
	}
	if (!page_no)
		page_no = 1;
	*span = lowest == ~0ull ? 0 : u32(highest - lowest + 1);
	a->max = page_no;
	a->pages = page_no - 1;
	return int(extents);
}

long swapon_call(const char *user_path, unsigned flags)
{
	if (flags & ~SWAP_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	swap_area *a = area_take_type();
	if (is_error_ptr(a))
		return ptr_error(a);
	pathname *name = pathname_from_user(user_path);
	if (is_error_ptr(name)) {
		area_release_type(a);
		return ptr_error(name);
	}
	file *f = file_open_pathname(name, OPEN_SWAP, 0);
	long err;
	if (is_error_ptr(f)) {
		err = ptr_error(f);
	} else {
		inode *i = f->mapping->host;
		a->swap_file = f;
		down_write(&i->i_rwsem);
		err = swapon_checks(a, f);
		swap_extents_free(a);
		up_write(&i->i_rwsem);
		(void)filp_close(f, nullptr);
	}
	pathname_put(name);
	area_release_type(a);
	return err;
}

long swapoff_call(const char *user_path)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	pathname *name = pathname_from_user(user_path);
	if (is_error_ptr(name))
		return ptr_error(name);
	file *f = file_open_pathname(name, OPEN_LARGEFILE | OPEN_RDWR, 0);
	pathname_put(name);
	if (is_error_ptr(f))
		return ptr_error(f);
	/* No area is ever enabled yet, so the opened file is none of them. */
	long err = -EINVAL;
	(void)filp_close(f, nullptr);
	return err;
}

int swapfile_init(void)
{
	/* Read-ahead of 2^page_cluster pages: 4 on the smallest systems, else 8. */
	page_cluster = ram_pages_total <= 4095 ? 2 : 3;
	(void)sysctl_register_init_table("vm", swap_sysctl_table, "swap_sysctl_table", 1);
	if (!proc_create_single_data("swaps", 0, nullptr, swaps_show, nullptr))
		return -ENOMEM;
	return 0;
}

} // extern "C"

fs_initcall(swapfile_init);
