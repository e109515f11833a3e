/*
 * The scomp front end: synchronous compressors with a working context per
 * stream (one stream on this processor), the one-page scratch that all
 * scomp transforms share for sources scattered over several list entries,
 * and the adapter that serves scomps to acomp users.
 */
#include <norva/bug.h>
#include <norva/crypto/acompress.h>
#include <norva/crypto/scatterwalk.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include "compress_internal.h"
#include "internal.h"

namespace
{

/* The scratch page: its users, the mutex over both, and its allocation when found missing. */
constinit DEFINE_MUTEX(scratch_lock);
constinit u8 *scratch_page;
constinit unsigned scratch_users;
constinit bool scratch_wanted;
constinit DEFINE_SPINLOCK(scratch_use_lock);

// Runs from the workqueue because scomp_run finds the page missing in a context where a GFP_KERNEL
// allocation may not sleep. The conditions are tested again under the mutex, as a page may have
// appeared or the last user gone since the work was queued.
void scratch_work_fn(work_item *)
{
	mutex_lock(&scratch_lock);
	if (scratch_wanted && !scratch_page && scratch_users)
		scratch_page = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL, 0));
	scratch_wanted = false;
	mutex_unlock(&scratch_lock);
}
constinit work_item scratch_work = WORK_ITEM_INIT(scratch_work, scratch_work_fn);

scomp_algorithm *scomp_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, scomp_algorithm, base);
}

void stream_work_fn(work_item *work)
{
	scomp_stream_set *set = record_of(work, scomp_stream_set, stream_work);
	if (!(set->want & 1) || !set->stream)
		return;
	// The context is allocated before the spinlock is taken, so alloc_ctx does not run under it.
	// If the slot has been filled in the meantime, the spare context is freed after the unlock.
	void *ctx = set->alloc_ctx();
	if (is_error_or_null(ctx))
		return;
	spin_lock_bh(&set->stream->lock);
	if (!set->stream->ctx) {
		set->stream->ctx = ctx;
		ctx = nullptr;
	}
	set->want &= ~1u;
	spin_unlock_bh(&set->stream->lock);
	if (ctx)
		set->free_ctx(ctx);
}

// The mutex joins the checks, the allocations and the user count into one step, so two first
// transforms cannot both allocate. The streams belong to the algorithm and stay until
// scomp_destroy, even if the scratch page cannot be had; the page belongs to all scomp transforms
// together.
int scomp_init_tfm(crypto_transform *tfm)
{
	scomp_algorithm *alg = scomp_of_alg(tfm->alg);
	mutex_lock(&scratch_lock);
	int err = 0;
	if (!alg->streams.stream)
		err = scomp_streams_alloc(&alg->streams);
	if (!err && !scratch_users) {
		scratch_page = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL, 0));
		if (!scratch_page)
			err = -ENOMEM;
	}
	// Counted on success alone: a transform whose init failed holds no share of the scratch page.
	if (!err)
		scratch_users++;
	mutex_unlock(&scratch_lock);
	return err;
}

void scomp_destroy(crypto_algorithm *alg)
{
	scomp_streams_free(&scomp_of_alg(alg)->streams);
}

void scomp_show(seq_file *m, crypto_algorithm *)
{
	seq_printf(m, "type         : scomp\n");
}

crypto_scomp **adapter_child(crypto_acomp *tfm)
{
	return static_cast<crypto_scomp **>(crypto_tfm_ctx(&tfm->base));
}

/* One operation of the scomp on the stream's working context. */
int scomp_call(crypto_scomp *child, const u8 *src, unsigned slen, u8 *dst, unsigned *dlen,
	       bool compress)
{
	scomp_algorithm *alg = scomp_of_alg(child->base.alg);
	// The context is shared by all transforms of this algorithm, so the lock is held for the whole
	// operation. Bottom halves are off meanwhile, and the algorithm's compress and decompress must
	// not sleep.
	scomp_stream *stream = scomp_stream_lock(&alg->streams);
	int ret =
	    (compress ? alg->compress : alg->decompress)(child, src, slen, dst, dlen, stream->ctx);
	scomp_stream_unlock(stream);
	return ret;
}

// Finds one linear address for each side, as a scomp takes plain pointers, and then makes a single
// scomp_call. The scatter list's first entry serves directly when it holds all the bytes; only the
// source has a fallback for longer lists.
int scomp_run(acomp_request *req, bool compress)
{
	crypto_acomp *tfm = crypto_acomp_reqtfm(req);
	crypto_scomp *child = *adapter_child(tfm);
	u32 flags = req->base.flags;
	if (!req->src || !req->slen || !req->dst || !req->dlen)
		return -EINVAL;
	u8 *dst;
	if (flags & ACOMP_REQ_DST_VIRT) {
		dst = req->dvirt;
	} else {
		// There is no bounce buffer for output: with dlen 8192 and a first entry of 4096 bytes the
		// request is refused, even if later entries have room.
		if (req->dst->length < req->dlen)
			return -ENOSYS;
		dst = static_cast<u8 *>(page_address(sg_page(req->dst))) + req->dst->offset;
	}
	const u8 *src;
	bool scratch = false;
	if (flags & ACOMP_REQ_SRC_VIRT) {
		src = req->svirt;
	} else if (req->src->length >= req->slen) {
		src = static_cast<const u8 *>(page_address(sg_page(req->src))) + req->src->offset;
	} else {
		/* Scattered over entries: copied into the one page of scratch, if it fits. */
		if (req->slen > SCOMP_SCRATCH_SIZE)
			return -EINVAL;
		scratch = true;
		src = nullptr;
	}
	unsigned dlen = req->dlen;
	int ret;
	if (scratch) {
		// Held over both the copy and the operation, because the page must keep this request's
		// bytes until the scomp has read them. The stream's lock is taken inside this one, and
		// that order must be kept.
		spin_lock_bh(&scratch_use_lock);
		if (!scratch_page) {
			spin_unlock_bh(&scratch_use_lock);
			scratch_wanted = true;
			(void)schedule_work(&scratch_work);
			return -ENOMEM;
		}
		memcpy_from_sglist(scratch_page, req->src, 0, req->slen);
		ret = scomp_call(child, scratch_page, req->slen, dst, &dlen, compress);
		spin_unlock_bh(&scratch_use_lock);
	} else {
		ret = scomp_call(child, src, req->slen, dst, &dlen, compress);
	}
	// The field changes its meaning here, from the room offered to the length the scomp reported.
	// A caller that reuses the request must set it again.
	req->dlen = dlen;
	if (!(flags & ACOMP_REQ_DST_VIRT))
		crypto_pages_written(dst, dlen);
	return ret;
}

int scomp_compress(acomp_request *req)
{
	return scomp_run(req, true);
}

int scomp_decompress(acomp_request *req)
{
	return scomp_run(req, false);
}

// The child's scomp_init_tfm raised the user count, and this hook lowers it. The work is flushed
// before scratch_lock is taken, since scratch_work_fn takes the same mutex and waiting for it with
// the mutex held would deadlock.
void scomp_exit_adapter(crypto_transform *tfm)
{
	crypto_scomp *child = *adapter_child(crypto_acomp_of(tfm));
	crypto_destroy_tfm(child, &child->base);
	(void)flush_work(&scratch_work);
	mutex_lock(&scratch_lock);
	if (!--scratch_users) {
		free_pages(reinterpret_cast<unsigned long>(scratch_page), 0);
		scratch_page = nullptr;
	}
	mutex_unlock(&scratch_lock);
}

} // namespace

extern "C" {

const crypto_frontend_type crypto_scomp_frontend = {
    .ctxsize = nullptr,
    .extsize = nullptr,
    .init_tfm = scomp_init_tfm,
    .show = scomp_show,
    .report = nullptr,
    .free = nullptr,
    .destroy = scomp_destroy,
    .type = ALG_TYPE_SCOMP,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_scomp, base),
    .algsize = offsetof(scomp_algorithm, base),
};

int scomp_init_adapter(crypto_transform *tfm)
{
	crypto_algorithm *alg = tfm->alg;
	// The child is a second transform on the same algorithm and needs a reference of its own,
	// which is given back below if the child cannot be created.
	if (!crypto_algorithm_grab(alg))
		return -EAGAIN;
	void *child = crypto_create_transform(alg, &crypto_scomp_frontend, -1);
	if (is_error_ptr(child)) {
		crypto_algorithm_release(alg);
		return int(ptr_error(child));
	}
	crypto_acomp *ac = crypto_acomp_of(tfm);
	*adapter_child(ac) = static_cast<crypto_scomp *>(child);
	ac->compress = scomp_compress;
	ac->decompress = scomp_decompress;
	ac->reqsize = 0;
	// Set once the child is stored, because the exit hook dereferences that pointer.
	tfm->exit = scomp_exit_adapter;
	return 0;
}

int scomp_streams_alloc(scomp_stream_set *set)
{
	auto *stream = static_cast<scomp_stream *>(kzalloc(sizeof(scomp_stream), GFP_KERNEL));
	if (!stream)
		return -ENOMEM;
	spin_lock_init(&stream->lock);
	void *ctx = set->alloc_ctx();
	// alloc_ctx may report failure as null or as an encoded error; null is turned into -ENOMEM, so
	// that it is not returned as 0, which means success.
	if (is_error_or_null(ctx)) {
		kfree(stream);
		return ctx ? int(ptr_error(ctx)) : -ENOMEM;
	}
	stream->ctx = ctx;
	work_init(&set->stream_work, stream_work_fn);
	set->want = 0;
	// Stored last, as a non-null stream is what scomp_init_tfm takes as proof that the set is
	// ready.
	set->stream = stream;
	return 0;
}

// The work is cancelled and waited for first, since stream_work_fn uses the stream that is freed
// here. Resetting the pointer makes a second call do nothing and lets a later scomp_init_tfm
// allocate anew.
void scomp_streams_free(scomp_stream_set *set)
{
	if (!set->stream)
		return;
	(void)cancel_work_sync(&set->stream_work);
	if (set->stream->ctx)
		set->free_ctx(set->stream->ctx);
	kfree(set->stream);
	set->stream = nullptr;
}

// Returns with the lock held and bottom halves off; the caller ends this with scomp_stream_unlock.
// The thread-safety analysis is switched off because the lock and its release sit in different
// functions.
scomp_stream *scomp_stream_lock(scomp_stream_set *set) NO_THREAD_SAFETY_ANALYSIS
{
	scomp_stream *stream = set->stream;
	spin_lock_bh(&stream->lock);
	return stream;
}

void scomp_stream_unlock(scomp_stream *stream) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock_bh(&stream->lock);
}

int crypto_scomp_register(scomp_algorithm *alg)
{
	alg->base.flags &= ~ALG_TYPE_MASK;
	alg->base.frontend = &crypto_scomp_frontend;
	alg->base.flags |= ALG_TYPE_SCOMP | ALG_F_REQ_VIRT;
	return crypto_register_alg(&alg->base);
}

void crypto_scomp_unregister(scomp_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}
}
