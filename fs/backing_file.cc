/*
 * Backing files: opening the real file under a stacking file system's
 * file, and forwarding reads, writes, splices and maps to it under the
 * stacking file system's credentials. Asynchronous requests are relayed
 * through a small record that completes the caller's request when the
 * real one completes; write completions run in process context from a
 * work item.
 *
 * Least form: super blocks keep no direct-I/O completion queue, so write
 * completions go to the shared unbound work queue.
 */
#include <norva/backing_file.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/direct_io.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/mm_area.h>
#include <norva/mmap_prepare.h>
#include <norva/mount.h>
#include <norva/open.h>
#include <norva/panic.h>
#include <norva/refcount.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/splice.h>
#include <norva/super_freeze.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/pgtable.h>

namespace
{

// Carries I/O on a stacking file over to the real file. The read, write, splice and map calls
// check that they were given a backing file, then run the real operation inside with_creds. A
// request without a completion callback runs to its end in the call; one with a callback gets a
// backing_aio, whose embedded request goes to the real file and leads back to the caller's through
// record_of. Reads complete directly, writes through a work item. The record cache must exist
// before the first asynchronous request.
constexpr int EIOCBQUEUED_CODE = 529;
// Limits the flags of synchronous calls only; the asynchronous path puts its flags unmasked into
// the relay's request.
constexpr u32 CALL_FLAGS_MASK = 0x3f;

/* The relay of one asynchronous request. */
struct backing_aio {
	kiocb request; /* aimed at the real file, holding a reference on it */
	refcount_t ref;
	// Belongs to the caller and must stay valid until its complete callback has been called.
	kiocb *orig_request;
	bool is_write;
	void (*end_write)(kiocb *req, ssize_t ret);
	work_item work;
	// Holds the outcome between aio_queue_completion and the work item.
	long result;
};

kmem_cache *backing_aio_cache;

bool is_backing(const file *f)
{
	if (f->mode & FM_BACKING)
		return true;
	WARN_ONCE(true, "not a backing file\n");
	return false;
}

/* Runs the body with the hooks' credentials as the current task's. */
template <typename Body>
auto with_creds(const backing_file_hooks *hooks, Body body)
{
	task_struct *me = get_current();
	const cred *saved = me->cred;
	// Only the pointer is swapped and no reference is taken, so hooks->creds must outlive the
	// body. A return inside the body ends only the lambda, so the old pointer is put back on those
	// paths too.
	me->cred = hooks->creds;
	auto ret = body();
	me->cred = saved;
	return ret;
}

void aio_put(backing_aio *aio)
{
	if (refcount_dec_and_test(&aio->ref)) {
		fput(aio->request.f);
		kmem_cache_free(backing_aio_cache, aio);
	}
}

void aio_cleanup(backing_aio *aio, long res)
{
	kiocb *orig = aio->orig_request;
	// The position is copied back before the hook runs, so end_write sees where the real request
	// stopped.
	orig->pos = aio->request.pos;
	if (aio->end_write)
		aio->end_write(orig, res);
	aio_put(aio);
}

void aio_complete(kiocb *req, long res)
{
	auto *aio = record_of(req, backing_aio, request);
	// Fetched early, because aio_cleanup may free the relay before orig is used. The freeze
	// protection ends first for a like reason: the cleanup may also drop the real file.
	kiocb *orig = aio->orig_request;
	if (aio->is_write && mode_is_reg(req->f->f_inode->mode))
		file_end_write(req->f);
	aio_cleanup(aio, res);
	orig->complete(orig, res);
}

void aio_complete_work(work_item *w)
{
	auto *aio = record_of(w, backing_aio, work);
	aio_complete(&aio->request, aio->result);
}

/*
 * Write completions may come from interrupt context: they finish from a
 * work item on the stacking file system's direct-I/O completion queue.
 */
void aio_queue_completion(kiocb *req, long res)
{
	auto *aio = record_of(req, backing_aio, request);
	// The result must be stored before queueing, as the work may start at once on another CPU.
	aio->result = res;
	work_init(&aio->work, aio_complete_work);
	(void)queue_work(aio->orig_request->f->f_inode->sb->dio_done_wq, &aio->work);
}

backing_aio *aio_new(file *f, kiocb *orig, u32 flags, bool write)
{
	auto *aio = static_cast<backing_aio *>(kmem_cache_zalloc(backing_aio_cache, GFP_KERNEL));
	if (!aio)
		return nullptr;
	// Keeps the real file open until the last aio_put, even if the caller closes its own file
	// meanwhile.
	file_ref_inc(f);
	aio->request.f = f;
	aio->request.pos = orig->pos;
	aio->request.priority = orig->priority;
	aio->request.flags = flags;
	aio->request.complete = write ? aio_queue_completion : aio_complete;
	aio->orig_request = orig;
	aio->is_write = write;
	// One reference is for the submitter, one for the completion. The submitter's keeps the record
	// alive if the completion runs before the real operation returns. A queued read goes from 2 to
	// 1 at submission and to 0 in aio_complete; a read that ends at once drops both in the
	// submitting call.
	refcount_set(&aio->ref, 2);
	return aio;
}

bool append_only_conflict(const file *f)
{
	return (f->flags & OPEN_APPEND) && (f->f_inode->flags & INODE_F_APPEND);
}

} // namespace

extern "C" {

void backing_aio_cache_init(void)
{
	// SLABF_PANIC stops the boot if the cache cannot be made, so aio_new need not test the cache
	// pointer.
	cache_create_args args = {};
	backing_aio_cache = __kmem_cache_create_args("backing_aio", sizeof(backing_aio), &args,
						     SLABF_HWALIGN | SLABF_PANIC);
}

file *backing_file_open(const file *user_file, u32 flags, const path *real_path, const cred *c)
{
	// If the user file is itself a backing file, the path it shows is passed on, so stacked layers
	// all show the outermost one.
	const path *user_path = (user_file->mode & FM_BACKING)
				    ? backing_file_shown_path(const_cast<file *>(user_file))
				    : &user_file->f_path;
	// An open for writing is checked against the real inode's flags: immutable refuses it,
	// append-only demands OPEN_APPEND.
	if (flags & 0x3) {
		inode *ri = real_path->dentry->d_inode;
		if (ri->flags & INODE_F_IMMUTABLE)
			return error_ptr<file>(-EPERM);
		if ((ri->flags & INODE_F_APPEND) && !(flags & OPEN_APPEND))
			return error_ptr<file>(-EPERM);
	}
	file *f = backing_file_alloc_empty(flags, c);
	if (is_error_ptr(f))
		return f;
	if ((user_file->mode & FM_NOTIFY_MASK) == FM_NOTIFY_OFF)
		f->mode = (f->mode & ~FM_NOTIFY_MASK) | FM_NOTIFY_OFF;
	// This reference goes with the file, so the error path below needs only fput.
	path_get(user_path);
	backing_file_set_shown_path(f, user_path);
	int err = file_open_path(real_path, f);
	if (err) {
		fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

file *backing_tmpfile_open(const file *user_file, u32 flags, const path *real_parent, unsigned mode,
			   const cred *c)
{
	file *f = backing_file_alloc_empty(flags, c);
	if (is_error_ptr(f))
		return f;
	path_get(&user_file->f_path);
	backing_file_set_shown_path(f, &user_file->f_path);
	int err = tmpfile_create(real_parent->mnt->idmap, real_parent, f, mode);
	if (err) {
		fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

ssize_t backing_file_read_iter(file *f, iov_iter *iter, kiocb *req, u32 flags,
			       const backing_file_hooks *hooks)
{
	if (!is_backing(f))
		return -EIO;
	if (!iov_iter_count(iter))
		return 0;
	if ((req->flags & IOCB_DIRECT) && !(f->mode & FM_DIRECT_OK))
		return -EINVAL;
	ssize_t ret = with_creds(hooks, [&]() -> ssize_t {
		// Without a callback the real file moves req->pos directly and no relay is needed.
		if (!req->complete)
			return file_read_iter_at(f, iter, &req->pos, flags & CALL_FLAGS_MASK);
		backing_aio *aio = aio_new(f, req, flags, false);
		if (!aio)
			return -ENOMEM;
		ssize_t r =
		    f->ops->read_iterator ? f->ops->read_iterator(&aio->request, iter) : -EINVAL;
		aio_put(aio);
		// Any result but "queued" means that the real file will not call back, so the completion's
		// share is done here. The caller's complete is not called; it learns the outcome from the
		// return value.
		if (r != -EIOCBQUEUED_CODE)
			aio_cleanup(aio, long(r));
		return r;
	});
	// Runs after the caller's credentials are back, and also when the read failed or was only
	// queued.
	if (hooks->accessed)
		hooks->accessed(req->f);
	return ret;
}

ssize_t backing_file_write_iter(file *f, iov_iter *iter, kiocb *req, u32 flags,
				const backing_file_hooks *hooks)
{
	if (!is_backing(f))
		return -EIO;
	if (!iov_iter_count(iter))
		return 0;
	// A request without IOCB_APPEND could write at any position, which an append-only inode must
	// not allow.
	if ((f->flags & OPEN_APPEND) && !(req->flags & IOCB_APPEND) &&
	    (f->f_inode->flags & INODE_F_APPEND))
		return -EPERM;
	// Strips the user's file, not the real one, and does so before the credentials change, so that
	// the caller's own capabilities decide.
	int err = file_remove_privs(req->f);
	if (err)
		return err;
	if ((req->flags & IOCB_DIRECT) && !(f->mode & FM_DIRECT_OK))
		return -EINVAL;
	return with_creds(hooks, [&]() -> ssize_t {
		bool regular = mode_is_reg(f->f_inode->mode);
		if (!req->complete) {
			if (regular)
				file_start_write(f);
			ssize_t r = file_write_iter_at(f, iter, &req->pos, flags & CALL_FLAGS_MASK);
			if (regular)
				file_end_write(f);
			// Here the hook runs after the freeze protection has ended but still under the hooks'
			// credentials; backing_file_splice_write calls it with the caller's restored.
			if (hooks->end_write)
				hooks->end_write(req, r);
			return r;
		}
		super_block *sb = req->f->f_inode->sb;
		// The queue is made on the first asynchronous write. It must exist before submission, as
		// aio_queue_completion uses it without a test.
		if (!load_once(sb->dio_done_wq)) {
			int made = sb_init_dio_done_wq(sb);
			if (made)
				return made;
		}
		backing_aio *aio = aio_new(f, req, flags, true);
		if (!aio)
			return -ENOMEM;
		// Set before submission, because the completion may run before write_iterator returns.
		// Errors up to this point return without calling the hook.
		aio->end_write = hooks->end_write;
		if (regular)
			file_start_write(f);
		// For a queued write the protection taken above stays in force until aio_complete ends it,
		// maybe in another thread.
		ssize_t r =
		    f->ops->write_iterator ? f->ops->write_iterator(&aio->request, iter) : -EINVAL;
		/* Unless queued, the freeze protection ends here. */
		if (r != -EIOCBQUEUED_CODE && regular)
			file_end_write(f);
		aio_put(aio);
		if (r != -EIOCBQUEUED_CODE)
			aio_cleanup(aio, long(r));
		return r;
	});
}

ssize_t backing_file_splice_read(file *in, kiocb *req, pipe_info *pipe, size_t len, unsigned flags,
				 const backing_file_hooks *hooks)
{
	if (!is_backing(in))
		return -EIO;
	ssize_t ret = with_creds(hooks, [&]() -> ssize_t {
		return splice_read_into_pipe(in, &req->pos, pipe, len, flags);
	});
	if (hooks->accessed)
		hooks->accessed(req->f);
	return ret;
}

ssize_t backing_file_splice_write(pipe_info *pipe, file *out, kiocb *req, size_t len,
				  unsigned flags, const backing_file_hooks *hooks)
{
	if (!is_backing(out))
		return -EIO;
	splice_write_op op = file_splice_write_op(out->ops);
	if (!op)
		return -EINVAL;
	// The request's own flags are not consulted here, so a file opened for appending on an
	// append-only inode is refused altogether.
	if (append_only_conflict(out))
		return -EPERM;
	int err = file_remove_privs(req->f);
	if (err)
		return err;
	ssize_t ret = with_creds(hooks, [&]() -> ssize_t {
		bool regular = mode_is_reg(out->f_inode->mode);
		if (regular)
			file_start_write(out);
		ssize_t r = op(pipe, out, &req->pos, len, flags);
		if (regular)
			file_end_write(out);
		return r;
	});
	// Called for failed splices too, with the error as the result; the earlier refusals never
	// reach it.
	if (hooks->end_write)
		hooks->end_write(req, ret);
	return ret;
}

int backing_file_mmap(file *f, vm_area_struct *area, const backing_file_hooks *hooks)
{
	if (!is_backing(f))
		return -EIO;
	bool classic = f->ops->map != nullptr, prepared = f->ops->prepare_map != nullptr;
	// Exactly one of the two map operations must be present; both or neither gives -ENODEV.
	if (classic && prepared) {
		WARN_ONCE(true, "both map operations\n");
		return -ENODEV;
	}
	if (!classic && !prepared)
		return -ENODEV;
	// A shared mapping could change bytes already written, which an append-only file rules out.
	if ((area->flags & VM_SHARED) && (f->f_inode->flags & INODE_F_APPEND))
		return -EACCES;
	/* The area takes the real file; the user file's reference goes once the hook ran. */
	file *user_file = area->file;
	// The area gets its own reference to the real file. A failed map does not swap the files back,
	// so the area still points to the real file then.
	area->file = get_file(f);
	int ret = with_creds(hooks, [&]() -> int {
		return prepared ? mmap_prepare_apply_to_vma(f, area) : f->ops->map(f, area);
	});
	if (hooks->accessed)
		hooks->accessed(user_file);
	// Dropped only after the hook, which still needs the file, and whether or not the map
	// succeeded.
	if (user_file)
		fput(user_file);
	return ret;
}

} // extern "C"

static int backing_aio_initcall(void)
{
	backing_aio_cache_init();
	return 0;
}
fs_initcall(backing_aio_initcall);
