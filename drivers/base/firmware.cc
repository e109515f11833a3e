/*
 * The firmware loader. A request reads the named file from the firmware
 * directories of the root file system ("firmware_class.path" first), and
 * when no plain file exists, a ".zst" and then an ".xz" file, unpacked.
 * Concurrent requests of one name share one image buffer; the second waits
 * for the first's read. Names loaded for devices are remembered on them so
 * that they can be read into the cache before a system sleep and dropped
 * some seconds after resume. There is no user-space fallback.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <asm/hash_defs.h>
#include <asm/pgtable.h>
#include <norva/async.h>
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/do_mounts.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/firmware.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/kernel_read_file.h>
#include <norva/list.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/preempt.h>
#include <norva/pid.h>
#include <norva/pm_sleep.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/refcount.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/suspend.h>
#include <norva/syscore.h>
#include <norva/uts_namespace.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>
#include <norva/xz.h>

// Finds a named file in a list of directories, unpacks it if needed and hands it out as a
// reference-counted image. fw_request_core is the path behind the request functions: it finds or
// makes an fw_image_buf, fills it through fw_read_from_paths and hands it over in fw_assign, while
// fw_abort wakes the waiters after a failure. fw_cache.lock guards the lists and the dropping of
// references; where both locks are needed, fw_lock is taken first. Before a sleep, fw_pm_notify
// loads the remembered names, and each loaded entry holds one reference until fw_cache_end drops
// it.
struct fw_cache_name {
	list_head list;
	const char *name;
};

struct fw_image_cache {
	spinlock lock;
	list_head head;
	int state;
	list_head fw_names;
	delayed_work_item work;
	notifier_entry pm_notify;
};

namespace
{

constexpr int FW_LOADER_NO_CACHE = 0;
constexpr int FW_LOADER_START_CACHE = 1;
constexpr size_t PATH_SIZE = 4096;
constexpr size_t FW_PATH_SIZE = 256;

DEFINE_MUTEX(fw_lock);
constinit fw_image_cache fw_cache = {};
constinit bool fw_cache_ready = false;
constinit char fw_path_para[FW_PATH_SIZE] = {};
constinit async_call_domain fw_cache_domain = {};

/*
 * Paths are resolved from the root thread 1 sees (the initial archive is
 * unpacked there, and the root file system is mounted there later), not
 * from the empty root kernel threads keep.
 */
ssize_t read_from_root(const char *path, s64 offset, void **buf, size_t buf_size, size_t *file_size)
{
	task_fs_state *root = init_fs_context;
	if (!root && init_pid_ns.child_reaper)
		root = init_pid_ns.child_reaper->fs;
	if (!root)
		return kernel_read_file_from_path_initns(path, offset, buf, buf_size, file_size,
							 READING_FIRMWARE);
	task_struct *me = get_current();
	// Both pointers are swapped with preemption off, so the task cannot be switched out with only
	// one of them changed. The read may sleep, so preemption is on again before it.
	preempt_disable();
	task_fs_state *own = me->fs, *own_lookup = me->fs_lookup;
	me->fs = me->fs_lookup = root;
	preempt_enable();
	ssize_t ret =
	    kernel_read_file_from_path(path, offset, buf, buf_size, file_size, READING_FIRMWARE);
	preempt_disable();
	me->fs = own;
	me->fs_lookup = own_lookup;
	preempt_enable();
	return ret;
}

void fw_cache_setup(void)
{
	// Requests may come before firmware_loader_start, so whichever is first sets up the lists. A
	// second setup would lose the buffers already linked.
	if (fw_cache_ready)
		return;
	spin_lock_init(&fw_cache.lock);
	INIT_LIST_HEAD(&fw_cache.head);
	INIT_LIST_HEAD(&fw_cache.fw_names);
	fw_cache.state = FW_LOADER_NO_CACHE;
	INIT_LIST_HEAD(&fw_cache_domain.pending);
	fw_cache_domain.registered = 0;
	fw_cache_ready = true;
}

/* Walks records through their list links only, never through the head. */
#define each_entry(pos, head, type, member) \
	for (list_head *it_ = (head)->next; \
	     it_ != (head) && ((pos) = record_of(it_, type, member), true); it_ = it_->next)

// The caller holds fw_cache.lock. The result carries no new reference, so using it after the
// unlock needs one that the caller takes or already owns.
fw_image_buf *fw_lookup(const char *name)
{
	fw_image_buf *b;
	each_entry(b, &fw_cache.head, fw_image_buf, list)
	{
		if (!strcmp(b->name, name))
			return b;
	}
	return nullptr;
}

/* Looks the name up or makes a buffer: 1 shared, 0 new, or -ENOMEM. */
int fw_lookup_or_create(const char *name, fw_image_buf **out, void *dbuf, size_t size,
			size_t offset, u32 flags)
{
	// Search and insertion share one hold of the lock, so two requests for a new name cannot both
	// make a buffer. The allocations are GFP_ATOMIC because they must not sleep under a spinlock.
	spin_lock(&fw_cache.lock);
	if (!(flags & (FW_OPT_NOCACHE | FW_OPT_PARTIAL))) {
		if (fw_image_buf *b = fw_lookup(name)) {
			refcount_inc(&b->ref);
			spin_unlock(&fw_cache.lock);
			*out = b;
			return 1;
		}
	}
	fw_image_buf *b = nullptr;
	// A partial read needs the caller's buffer, and only a partial read may have an offset. Either
	// mismatch is reported as -ENOMEM, like a failed allocation.
	if (((flags & FW_OPT_PARTIAL) && !dbuf) || (!(flags & FW_OPT_PARTIAL) && offset))
		goto fail;
	b = static_cast<fw_image_buf *>(kzalloc(sizeof(fw_image_buf), GFP_ATOMIC));
	if (!b)
		goto fail;
	b->name = kstrdup_const(name, GFP_ATOMIC);
	if (!b->name) {
		kfree(b);
		goto fail;
	}
	refcount_set(&b->ref, 1);
	b->cache = &fw_cache;
	b->data = dbuf;
	// A non-zero size marks memory that belongs to the caller; with zero, the loader allocates the
	// data and fw_buf_put frees it.
	b->allocated_size = size;
	b->offset = offset;
	b->opt_flags = flags;
	b->status = fw_status_unknown;
	completion_init(&b->done);
	INIT_LIST_HEAD(&b->list);
	// An uncached buffer stays linked to itself, so no lookup finds it and the list_del_init in
	// fw_buf_put still works.
	if (!(flags & FW_OPT_NOCACHE))
		list_add(&b->list, &fw_cache.head);
	spin_unlock(&fw_cache.lock);
	*out = b;
	return 0;
fail:
	spin_unlock(&fw_cache.lock);
	*out = nullptr;
	return -ENOMEM;
}

void fw_free_paged(fw_image_buf *b)
{
	if (!b->is_paged)
		return;
	// The mapping goes before the pages under it; data is null when unpacking failed before vmap.
	// The fields are cleared so that the same buffer can be filled from the next directory.
	if (b->data)
		vunmap(b->data);
	for (int i = 0; i < b->nr_pages; i++)
		__free_page(b->pages[i]);
	kfree(b->pages);
	b->pages = nullptr;
	b->nr_pages = b->page_array_size = 0;
	b->data = nullptr;
	b->is_paged = 0;
}

void fw_buf_put(fw_image_buf *b)
{
	spin_lock(&fw_cache.lock);
	if (!refcount_dec_and_test(&b->ref)) {
		spin_unlock(&fw_cache.lock);
		return;
	}
	// Count and list change under one hold of the lock, so fw_lookup cannot hand out a buffer
	// whose count has reached zero.
	list_del_init(&b->list);
	spin_unlock(&fw_cache.lock);
	if (b->is_paged)
		fw_free_paged(b);
	else if (!b->allocated_size)
		vfree(b->data);
	kfree_const(b->name);
	kfree(b);
}

bool name_refused(const char *name)
{
	// Refuses '..' only as a whole path component: '../x', 'a/../b' and 'a/..' are refused, 'a..b'
	// passes. The length test keeps name + len - 3 inside the string.
	size_t len = strlen(name);
	return !strcmp(name, "..") || !strncmp(name, "../", 3) || strstr(name, "/../") ||
	       (len > 2 && !strcmp(name + len - 3, "/.."));
}

int fw_grow_pages(fw_image_buf *b, int pages_needed)
{
	if (b->page_array_size >= pages_needed)
		return 0;
	// Asked for 1, 2 and then 3 slots, the array grows to 1, 2 and 4. On failure the old array
	// stays in place, so fw_free_paged can still free its pages.
	int size = b->page_array_size * 2;
	if (size < pages_needed)
		size = pages_needed;
	auto **grown = static_cast<page **>(kcalloc(size_t(size), sizeof(page *), GFP_KERNEL));
	if (!grown)
		return -ENOMEM;
	if (b->nr_pages)
		memcpy(grown, b->pages, size_t(b->nr_pages) * sizeof(page *));
	kfree(b->pages);
	b->pages = grown;
	b->page_array_size = size;
	return 0;
}

int xz_result(xz_ret ret)
{
	// Even XZ_OK is a failure here: decoding stopped before the end of the stream.
	if (ret == XZ_STREAM_END)
		return 0;
	pr_warn("xz decompression failed (xz_ret=%d)\n", int(ret));
	return ret == XZ_MEM_ERROR ? -ENOMEM : -EINVAL;
}

int fw_unpack_xz(device *, fw_image_buf *b, size_t in_size, const void *in)
{
	if (b->data) {
		xz_dec *dec = xz_decoder_create(XZ_SINGLE, u32(-1));
		if (!dec)
			return -ENOMEM;
		xz_buf xb = {static_cast<const u8 *>(in), 0, in_size,
			     static_cast<u8 *>(b->data),  0, b->allocated_size};
		xz_ret ret = xz_decoder_run(dec, &xb);
		b->size = xb.out_pos;
		xz_decoder_free(dec);
		return xz_result(ret);
	}
	xz_dec *dec = xz_decoder_create(XZ_DYNALLOC, u32(-1));
	if (!dec)
		return -ENOMEM;
	// Set before the first page is allocated, so that fw_free_paged gives back the pages collected
	// before a failure.
	b->is_paged = 1;
	b->size = 0;
	xz_buf xb = {static_cast<const u8 *>(in), 0, in_size, nullptr, 0, 0};
	xz_ret ret;
	int err = 0;
	do {
		err = fw_grow_pages(b, b->nr_pages + 1);
		if (err)
			break;
		page *p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
		if (!p) {
			err = -ENOMEM;
			break;
		}
		b->pages[b->nr_pages++] = p;
		xb.out = static_cast<u8 *>(page_address(p));
		xb.out_pos = 0;
		xb.out_size = PAGE_SIZE;
		// A completely filled page with XZ_OK means that more may follow. With 4096-byte pages, a
		// 10000-byte image takes three passes, the last leaving out_pos at 1808.
		ret = xz_decoder_run(dec, &xb);
		b->size += xb.out_pos;
	} while (xb.out_pos == PAGE_SIZE && ret == XZ_OK);
	xz_decoder_free(dec);
	// Checked before ret, which has no value when the first allocation failed.
	if (err)
		return err;
	err = xz_result(ret);
	if (err)
		return err;
	// Gives the scattered pages one contiguous address range, mapped without write permission.
	b->data = vmap(b->pages, unsigned(b->nr_pages), 0, PAGE_KERNEL & ~(_PAGE_RW | _PAGE_DIRTY));
	return b->data ? 0 : -ENOMEM;
}

int fw_unpack_zstd(device *, fw_image_buf *b, size_t in_size, const void *in)
{
	void *out = b->data;
	size_t out_size = b->allocated_size;
	if (!out) {
		// The output size must be known before allocating, so a frame whose header omits it is
		// refused. With a caller's buffer, allocated_size is the bound instead.
		ZSTD_frameHeader header;
		if (ZSTD_getFrameHeader(&header, in, in_size) != 0 ||
		    header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
			return -EINVAL;
		out_size = size_t(header.frameContentSize);
		/*
		 * A zeroed buffer, cleared where the frames do not fill it: the
		 * decompression writes the rest, and a failure frees it unread.
		 */
		out = vmalloc(out_size);
		if (!out)
			return -ENOMEM;
	}
	int err = 0;
	size_t work_size = ZSTD_estimateDCtxSize();
	void *work = __kvmalloc_node_noprof(work_size, 8, GFP_KERNEL | __GFP_ZERO, -1);
	ZSTD_DCtx *dctx = work ? ZSTD_initStaticDCtx(work, work_size) : nullptr;
	if (!work) {
		err = -ENOMEM;
	} else if (!dctx) {
		err = -EINVAL;
	} else {
		size_t n = ZSTD_decompressDCtx(dctx, out, out_size, in, in_size);
		if (ZSTD_isError(n)) {
			err = -EINVAL;
		} else {
			// The loader's own buffer is stored only on success. The cleanup below relies on this:
			// after a failure, out equals b->data only if it is the caller's memory, which must
			// not be freed here.
			if (!b->data) {
				memset(static_cast<u8 *>(out) + n, 0, out_size - n);
				b->data = out;
			}
			b->size = n;
		}
	}
	kvfree(work);
	if (err && out != b->data)
		vfree(out);
	return err;
}

typedef int (*fw_unpacker)(device *dev, fw_image_buf *b, size_t in_size, const void *in);

/* The five directories, in search order, into the given slots. */
void fw_directories(const char *dirs[5], char *updates_release, char *release_dir)
{
	// The entries point into the caller's two arrays, which must live as long as dirs. For release
	// 1.2, /lib/firmware/updates/1.2 is searched before /lib/firmware/updates, and
	// /lib/firmware/1.2 before /lib/firmware.
	const char *release = init_uts_ns.name.release;
	snprintf(updates_release, 128, "/lib/firmware/updates/%s", release);
	snprintf(release_dir, 128, "/lib/firmware/%s", release);
	dirs[0] = fw_path_para;
	dirs[1] = updates_release;
	dirs[2] = "/lib/firmware/updates";
	dirs[3] = release_dir;
	dirs[4] = "/lib/firmware";
}

int fw_read_from_paths(device *dev, fw_image_buf *b, const char *suffix, fw_unpacker unpack)
{
	// A plain read can go straight into the caller's buffer, bounded by its size. For a packed
	// file, buffer starts out null and receives the packed bytes, which are freed after unpacking.
	size_t limit = 0x7fffffff;
	void *buffer = nullptr;
	if (!unpack && b->data) {
		buffer = b->data;
		limit = b->allocated_size;
	}
	char *path = static_cast<char *>(kmalloc(PATH_SIZE, GFP_KERNEL));
	if (!path)
		return -ENOMEM;
	wait_for_initramfs();
	char updates_release[128], release_dir[128];
	const char *dirs[5];
	fw_directories(dirs, updates_release, release_dir);
	int rc = -ENOENT;
	for (const char *dir : dirs) {
		size_t dirlen = strnlen(dir, FW_PATH_SIZE);
		if (dir == fw_path_para) {
			// A value written to the parameter may end in a newline: '/opt/fw' plus newline gives
			// a dirlen of 7. An empty value gives 0 and is skipped.
			const char *nl = static_cast<const char *>(memchr(dir, '\n', dirlen));
			if (nl)
				dirlen = size_t(nl - dir);
		}
		if (!dirlen)
			continue;
		int len = snprintf(path, PATH_SIZE, "%.*s/%s%s", int(dirlen), dir, b->name, suffix);
		if (len >= int(PATH_SIZE)) {
			rc = -ENAMETOOLONG;
			break;
		}
		size_t file_size = 0;
		bool partial = (b->opt_flags & FW_OPT_PARTIAL) && buffer;
		ssize_t got = firmware_read_file(path, s64(b->offset), &buffer, limit,
						 partial ? &file_size : nullptr);
		// A failure moves on to the next directory, and the last error is the one returned. So
		// -ENOENT from the last directory lets fw_request_core try the next suffix even if an
		// earlier directory failed in another way.
		if (got < 0) {
			rc = int(got);
			if (rc != -ENOENT && !(b->opt_flags & FW_OPT_NO_WARN))
				pr_warn("loading %s failed with error %d\n", path, rc);
			continue;
		}
		size_t size = size_t(got);
		if (unpack) {
			rc = unpack(dev, b, size, buffer);
			vfree(buffer);
			buffer = nullptr;
			if (rc) {
				fw_free_paged(b);
				continue;
			}
		} else {
			rc = 0;
			if (!b->data)
				b->data = buffer;
			b->size = size;
		}
		// Data and size are in place before the status and the completion, since sharers read them
		// as soon as they wake.
		spin_lock(&fw_cache.lock);
		b->status = fw_status_done;
		spin_unlock(&fw_cache.lock);
		complete_all(&b->done);
		break;
	}
	kfree(path);
	return rc;
}

int fw_cache_name_match(device *, void *res, void *name)
{
	return !strcmp(*static_cast<const char **>(res), static_cast<const char *>(name));
}

void fw_name_devm_release(device *, void *res)
{
	kfree_const(*static_cast<const char **>(res));
}

// Ties a private copy of the name to the device, freed by fw_name_devm_release. A name already
// there counts as success, so repeated loads leave one entry. Both callers hold fw_lock, so search
// and add cannot interleave with another call.
int fw_remember_name(device *dev, const char *name)
{
	if (devres_find(dev, fw_name_devm_release, fw_cache_name_match, const_cast<char *>(name)))
		return 0;
	auto **slot = static_cast<const char **>(__devres_alloc_node(
	    fw_name_devm_release, sizeof(const char *), GFP_KERNEL, -1, "fw_name_devm_release"));
	if (!slot)
		return -ENOMEM;
	*slot = kstrdup_const(name, GFP_KERNEL);
	if (!*slot) {
		devres_free(slot);
		return -ENOMEM;
	}
	devres_add(dev, slot);
	return 0;
}

bool cache_has_name(const char *name)
{
	fw_cache_name *fce;
	each_entry(fce, &fw_cache.fw_names, fw_cache_name, list)
	{
		if (!strcmp(fce->name, name))
			return true;
	}
	return false;
}

int fw_assign(firmware *fw, fw_image_buf *b, device *dev)
{
	mutex_lock(&fw_lock);
	int ret = 0;
	// An empty file can be read without error but is no image, so size 0 becomes -ENOENT.
	if (!b->size || b->status == fw_status_aborted) {
		ret = -ENOENT;
		goto out;
	}
	if (dev && (b->opt_flags & FW_OPT_UEVENT) && !(b->opt_flags & FW_OPT_NOCACHE)) {
		ret = fw_remember_name(dev, b->name);
		if (ret)
			goto out;
	}
	if (!(b->opt_flags & FW_OPT_NOCACHE) && fw_cache.state == FW_LOADER_START_CACHE) {
		// During sleep preparation, the first load of a name takes one extra reference, which
		// keeps the image after its callers release it. A name that cache_one is loading is
		// already listed and gets no second one.
		spin_lock(&fw_cache.lock);
		if (!cache_has_name(b->name)) {
			auto *fce = static_cast<fw_cache_name *>(
			    kzalloc(sizeof(fw_cache_name), GFP_ATOMIC));
			if (fce) {
				fce->name = b->name;
				list_add(&fce->list, &fw_cache.fw_names);
				refcount_inc(&b->ref);
			}
		}
		spin_unlock(&fw_cache.lock);
	}
	fw->size = b->size;
	fw->data = static_cast<const u8 *>(b->data);
	fw->priv = b;
out:
	mutex_unlock(&fw_lock);
	return ret;
}

// Lets requests that share the buffer fail with -ENOENT instead of waiting forever. The status is
// set before the completion because they read it on waking.
void fw_abort(fw_image_buf *b)
{
	mutex_lock(&fw_lock);
	if (b->status != fw_status_aborted) {
		spin_lock(&fw_cache.lock);
		b->status = fw_status_aborted;
		spin_unlock(&fw_cache.lock);
		complete_all(&b->done);
	}
	mutex_unlock(&fw_lock);
}

void fw_release(firmware *fw)
{
	if (fw->priv)
		fw_buf_put(fw->priv);
	kfree(fw);
}

// Returns 0 with *out set, or a negative error with *out null if out itself was given. On success
// the caller owns one reference on the buffer through fw->priv; a failure after the buffer was
// obtained puts that reference back through fw_release.
int fw_request_core(const firmware **out, const char *name, device *dev, void *dbuf, size_t size,
		    size_t offset, u32 flags)
{
	if (!out)
		return -EINVAL;
	*out = nullptr;
	if (!name || !*name)
		return -EINVAL;
	if (name_refused(name)) {
		pr_warn("Firmware load for '%s' refused, path contains '..' component\n", name);
		return -EINVAL;
	}
	fw_cache_setup();
	auto *fw = static_cast<firmware *>(kzalloc(sizeof(firmware), GFP_KERNEL));
	if (!fw) {
		pr_err("%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
		return -ENOMEM;
	}
	fw_image_buf *b = nullptr;
	int ret = fw_lookup_or_create(name, &b, dbuf, size, offset, flags);
	if (ret == 1) {
		// Only the first requester reads the file. A killed waiter drops just its own reference.
		// This path does not pass through fw_assign, so it records no name on dev.
		int wait = wait_for_completion_killable(&b->done);
		if (wait)
			ret = wait;
		else if (b->status == fw_status_aborted)
			ret = -ENOENT;
		else
			ret = 0;
		if (!ret) {
			fw->size = b->size;
			fw->data = static_cast<const u8 *>(b->data);
			fw->priv = b;
			*out = fw;
			return 0;
		}
		fw->priv = b;
		fw_release(fw);
		return ret;
	}
	if (ret == 0) {
		ret = fw_read_from_paths(dev, b, "", nullptr);
		// Packed variants are tried only after -ENOENT; another error ends the search. A partial
		// read skips them, as its offset would not mean the same place in a packed file.
		if (ret == -ENOENT && !(flags & FW_OPT_PARTIAL))
			ret = fw_read_from_paths(dev, b, ".zst", fw_unpack_zstd);
		if (ret == -ENOENT && !(flags & FW_OPT_PARTIAL))
			ret = fw_read_from_paths(dev, b, ".xz", fw_unpack_xz);
	}
	if (ret) {
		if (!(flags & FW_OPT_NO_WARN))
			pr_warn("Direct firmware load for %s failed with error %d\n", name, ret);
	} else {
		ret = fw_assign(fw, b, dev);
	}
	if (ret) {
		if (b)
			fw_abort(b);
		fw->priv = b;
		fw_release(fw);
		return ret;
	}
	*out = fw;
	return 0;
}

struct fw_async_request {
	work_item work;
	list_head pending;
	module *owner;
	const char *name;
	device *dev;
	void *context;
	void (*cont)(const firmware *fw, void *context);
	u32 flags;
};

LIST_HEAD(async_pending);

void fw_async_work(work_item *work)
{
	auto *req = record_of(work, fw_async_request, work);
	const firmware *fw = nullptr;
	(void)fw_request_core(&fw, req->name, req->dev, nullptr, 0, 0, req->flags);
	// The callback runs after a failure too, then with a null fw. It comes before module_put
	// because its code may lie in that module.
	req->cont(fw, req->context);
	unsigned long irq = arch_local_irq_save();
	list_del(&req->pending);
	arch_local_irq_restore(irq);
	put_device(req->dev);
	module_put(req->owner);
	kfree_const(req->name);
	kfree(req);
}

/* Suspend preparation: every remembered name read into the cache. */
struct cache_job {
	list_head list;
	const char *name;
};

void cache_one(void *data, async_cookie_t)
{
	auto *fce = static_cast<fw_cache_name *>(data);
	const firmware *fw = nullptr;
	// The entry is already in fw_names, so fw_assign adds no reference; the one this request took
	// is the one fw_cache_end drops.
	if (!request_firmware(&fw, fce->name, nullptr)) {
		/* The buffer's reference stays the cache's. */
		kfree(const_cast<firmware *>(fw));
		return;
	}
	// Without an image there is no reference to hold. Were the entry left, fw_cache_end could put
	// a reference that belongs to someone else.
	spin_lock(&fw_cache.lock);
	list_del(&fce->list);
	spin_unlock(&fw_cache.lock);
	kfree_const(fce->name);
	kfree(fce);
}

void collect_names(device *, void *res, void *data)
{
	auto *list = static_cast<list_head *>(data);
	auto *job = static_cast<cache_job *>(kzalloc(sizeof(cache_job), GFP_ATOMIC));
	if (!job)
		return;
	// Copied because the device's own entry may go once the walk ends. If memory runs out, the
	// name is just not cached.
	job->name = kstrdup_const(*static_cast<const char **>(res), GFP_ATOMIC);
	if (!job->name) {
		kfree(job);
		return;
	}
	list_add_tail(&job->list, list);
}

int match_every_name(device *, void *, void *)
{
	return 1;
}

void collect_device_names(device *dev, void *jobs)
{
	devres_for_each_match(dev, fw_name_devm_release, match_every_name, nullptr, collect_names,
			      jobs);
}

void fw_cache_devices(void)
{
	LIST_HEAD(jobs);
	/* Under the sleep lists' lock: devices come and go while this walks. */
	dpm_for_each_device(&jobs, collect_device_names);
	cache_job *job;
	for (list_head *it = jobs.next, *nx = it->next; it != &jobs; it = nx, nx = it->next) {
		job = record_of(it, cache_job, list);
		list_del(&job->list);
		spin_lock(&fw_cache.lock);
		// Two devices with the same name get one entry and one load. The copied name passes to the
		// new entry, or is freed when there is none.
		bool known = cache_has_name(job->name);
		fw_cache_name *fce = nullptr;
		if (!known) {
			fce = static_cast<fw_cache_name *>(
			    kzalloc(sizeof(fw_cache_name), GFP_ATOMIC));
			if (fce) {
				fce->name = job->name;
				list_add(&fce->list, &fw_cache.fw_names);
			}
		}
		spin_unlock(&fw_cache.lock);
		if (fce)
			(void)async_start_on_node_in_domain(cache_one, fce, -1, &fw_cache_domain);
		else
			kfree_const(job->name);
		kfree(job);
	}
	// The loads must be finished before preparation returns and the system goes on to sleep.
	async_wait_domain(&fw_cache_domain);
}

void fw_cache_end(work_item *)
{
	spin_lock(&fw_cache.lock);
	while (!list_empty(&fw_cache.fw_names)) {
		fw_cache_name *fce = record_of(fw_cache.fw_names.next, fw_cache_name, list);
		list_del(&fce->list);
		fw_image_buf *b = fw_lookup(fce->name);
		// fw_buf_put takes this lock itself, so it is released first. The list may change
		// meanwhile, so each round starts again from its head.
		spin_unlock(&fw_cache.lock);
		if (b)
			fw_buf_put(b);
		kfree_const(fce->name);
		kfree(fce);
		spin_lock(&fw_cache.lock);
	}
	spin_unlock(&fw_cache.lock);
}

int fw_pm_notify(notifier_entry *, unsigned long event, void *)
{
	// A drop still pending from the last resume is cancelled first, or it could empty the cache
	// being filled. After the sleep, new loads stop taking cache references at once, while the
	// delayed drop leaves the images for drivers that request them as they resume.
	switch (event) {
	case 1: /* hibernation preparation */
	case 3: /* suspend preparation */
	case 5: /* restore preparation */
		(void)cancel_delayed_work_sync(&fw_cache.work);
		mutex_lock(&fw_lock);
		fw_cache.state = FW_LOADER_START_CACHE;
		mutex_unlock(&fw_lock);
		fw_cache_devices();
		break;
	case 2: /* after hibernation */
	case 4: /* after suspend */
	case 6: /* after restore */
		mutex_lock(&fw_lock);
		fw_cache.state = FW_LOADER_NO_CACHE;
		mutex_unlock(&fw_lock);
		(void)queue_delayed_work(system_power_efficient_wq, &fw_cache.work, 10000);
		break;
	default:
		break;
	}
	return 0;
}

int fw_suspend(void *)
{
	fw_cache.state = FW_LOADER_NO_CACHE;
	return 0;
}

const syscore_hook_ops fw_syscore_ops = {fw_suspend, nullptr, nullptr};
constinit syscore_hook fw_syscore = {};

int fw_reboot_notify(notifier_entry *, unsigned long, void *)
{
	return 0;
}

constinit notifier_entry fw_reboot = {};

} // namespace

extern "C" {

// fw_read_from_paths reads through this pointer, so a different reader can be put in its place.
constinit firmware_file_reader firmware_read_file = read_from_root;

int request_firmware(const firmware **fw, const char *name, device *dev)
{
	return fw_request_core(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT);
}

int firmware_request_nowarn(const firmware **fw, const char *name, device *dev)
{
	return fw_request_core(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_direct(const firmware **fw, const char *name, device *dev)
{
	return fw_request_core(fw, name, dev, nullptr, 0, 0,
			       FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK);
}

int firmware_read_into(const firmware **fw, const char *name, device *dev, void *buf, size_t size)
{
	// Uncached because the image lies in the caller's memory, which no other request may share.
	return fw_request_core(fw, name, dev, buf, size, 0, FW_OPT_UEVENT | FW_OPT_NOCACHE);
}

int firmware_read_partial(const firmware **fw, const char *name, device *dev, void *buf,
			  size_t size, size_t offset)
{
	return fw_request_core(fw, name, dev, buf, size, offset,
			       FW_OPT_UEVENT | FW_OPT_NOCACHE | FW_OPT_PARTIAL);
}

void release_firmware(const firmware *fw)
{
	if (fw)
		fw_release(const_cast<firmware *>(fw));
}

int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev, gfp_mask gfp,
			    void *context, void (*cont)(const firmware *fw, void *context))
{
	// gfp covers only this request and its name; the load itself runs later in a worker with
	// GFP_KERNEL.
	auto *req = static_cast<fw_async_request *>(kzalloc(sizeof(fw_async_request), gfp));
	if (!req)
		return -ENOMEM;
	req->name = kstrdup_const(name, gfp);
	if (!req->name) {
		kfree(req);
		return -ENOMEM;
	}
	req->flags = uevent ? FW_OPT_UEVENT | FW_OPT_NOWAIT : FW_OPT_NOWAIT | FW_OPT_USERHELPER;
	if (!uevent && dev && name &&
	    devres_find(dev, fw_name_devm_release, fw_cache_name_match, const_cast<char *>(name))) {
		kfree_const(req->name);
		kfree(req);
		return -EOPNOTSUPP;
	}
	// Keeps the owner loaded until fw_async_work is done with the callback. A return of 0 only
	// means queued; the outcome goes to cont.
	if (!try_module_get(owner)) {
		kfree_const(req->name);
		kfree(req);
		return -EFAULT;
	}
	req->owner = owner;
	req->dev = get_device(dev);
	req->context = context;
	req->cont = cont;
	work_init(&req->work, fw_async_work);
	unsigned long irq = arch_local_irq_save();
	list_add_tail(&req->pending, &async_pending);
	arch_local_irq_restore(irq);
	(void)queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &req->work);
	return 0;
}

int firmware_request_cache(device *dev, const char *name)
{
	// Nothing is read now; the name is picked up at the next sleep preparation.
	mutex_lock(&fw_lock);
	int ret = fw_remember_name(dev, name);
	mutex_unlock(&fw_lock);
	return ret;
}

/* "firmware_class.path": set from the command line and through its 0644 file. */
param_string_desc firmware_path_param = {FW_PATH_SIZE, fw_path_para};

unsigned firmware_buffer_refs(const char *name)
{
	fw_cache_setup();
	spin_lock(&fw_cache.lock);
	fw_image_buf *b = fw_lookup(name);
	// Counts holders, requests in progress and the sleep cache: two holders plus the cache give 3.
	// The number may be out of date once the lock is released.
	unsigned refs = b ? refcount_read(&b->ref) : 0;
	spin_unlock(&fw_cache.lock);
	return refs;
}

int firmware_loader_start(void)
{
	fw_cache_setup();
	// The work is ready before the notifier is registered, because fw_pm_notify cancels and queues
	// it.
	delayed_work_init(&fw_cache.work, fw_cache_end);
	fw_cache.pm_notify.callback = fw_pm_notify;
	int err = register_pm_notifier(&fw_cache.pm_notify);
	if (err)
		return err;
	fw_syscore.ops = &fw_syscore_ops;
	syscore_hook_register(&fw_syscore);
	fw_reboot.callback = fw_reboot_notify;
	err = blocking_notifier_chain_register(&reboot_notifiers, &fw_reboot);
	if (err) {
		syscore_hook_unregister(&fw_syscore);
		(void)unregister_pm_notifier(&fw_cache.pm_notify);
	}
	return err;
}

} // extern "C"

KERNEL_EXPORT(request_firmware);
KERNEL_EXPORT(firmware_request_nowarn);
KERNEL_EXPORT(request_firmware_direct);
KERNEL_EXPORT(firmware_read_into);
KERNEL_EXPORT(firmware_read_partial);
KERNEL_EXPORT(request_firmware_nowait);
KERNEL_EXPORT(release_firmware);
KERNEL_EXPORT(firmware_request_cache);

namespace
{
int firmware_loader_initcall(void)
{
	return firmware_loader_start();
}
} // namespace

fs_initcall(firmware_loader_initcall);
