/*
 * The acomp front end: compression requests over scatter lists or virtual
 * buffers. Native asynchronous algorithms keep a synchronous fallback of
 * the same name; virtual buffers for an algorithm that needs lists are
 * wrapped in the request's own one-entry lists, or, when they are not fit
 * for DMA, the whole operation runs on the fallback.
 */
#include <norva/bug.h>
#include <norva/crypto/acompress.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "compress_internal.h"
#include "internal.h"

namespace
{

// Routes each compression request to its algorithm, adapting virtual buffers on the way.
// acomp_init_tfm prepares a transform, including the synchronous fallback of an asynchronous
// algorithm, and acomp_do then picks a path: a direct call, a sub-request on the fallback, or the
// request's own one-entry lists. On the list path the request's flags, buffers and completion are
// changed for the duration of the operation, and restore_virt must put them back exactly once,
// either on a synchronous return or from virt_done.
constexpr u32 VIRT_FLAGS =
    ACOMP_REQ_SRC_VIRT | ACOMP_REQ_SRC_NONDMA | ACOMP_REQ_DST_VIRT | ACOMP_REQ_DST_NONDMA;

acomp_algorithm *acomp_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, acomp_algorithm, base);
}

crypto_acomp *fallback_of(crypto_acomp *tfm)
{
	return crypto_acomp_of(tfm->base.fallback);
}

// The algorithm's exit runs before the fallback is freed, so it may still use it. A fallback
// pointer equal to the transform itself means there is no separate one to free.
void acomp_exit_native(crypto_transform *tfm)
{
	crypto_acomp *ac = crypto_acomp_of(tfm);
	acomp_algorithm *alg = acomp_of_alg(tfm->alg);
	if (alg->exit)
		alg->exit(ac);
	if (tfm->fallback != tfm)
		crypto_free_acomp(fallback_of(ac));
}

int acomp_init_tfm(crypto_transform *tfm)
{
	crypto_algorithm *base = tfm->alg;
	if (base->frontend == &crypto_scomp_frontend)
		return scomp_init_adapter(tfm);
	crypto_acomp *ac = crypto_acomp_of(tfm);
	acomp_algorithm *alg = acomp_of_alg(base);
	if (base->flags & ALG_F_ASYNC) {
		// Type 0 with ALG_F_ASYNC in the mask asks for an algorithm whose async bit is clear, so
		// the lookup cannot come back with this same asynchronous algorithm.
		crypto_acomp *fb = crypto_acomp_alloc(base->name, 0, ALG_F_ASYNC);
		if (is_error_ptr(fb))
			return int(ptr_error(fb));
		// acomp_do builds the fallback's request on the stack with no room for a request context,
		// so a fallback that needs one is refused.
		if (fb->reqsize) {
			crypto_free_acomp(fb);
			return -EINVAL;
		}
		tfm->fallback = &fb->base;
	}
	ac->compress = alg->compress;
	ac->decompress = alg->decompress;
	ac->reqsize = base->request_size;
	tfm->exit = acomp_exit_native;
	int err = alg->init ? alg->init(ac) : 0;
	// The fallback is released here and exit cleared, so a later teardown cannot free it a second
	// time.
	if (err && tfm->fallback != tfm) {
		crypto_free_acomp(fallback_of(ac));
		tfm->exit = nullptr;
	}
	return err;
}

unsigned acomp_extsize(crypto_algorithm *alg)
{
	unsigned size = alg->context_size;
	if (alg->frontend == &crypto_scomp_frontend)
		size += sizeof(crypto_scomp *);
	return size;
}

void acomp_show(seq_file *m, crypto_algorithm *)
{
	seq_printf(m, "type         : acomp\n");
}

// Undoes the list wrapping. A saved pointer is valid only for a side that was virtual, hence the
// tests on saved_flags; flag bits outside VIRT_FLAGS keep their current value.
void restore_virt(acomp_request *req)
{
	if (req->saved_flags & ACOMP_REQ_SRC_VIRT)
		req->svirt = req->saved_svirt;
	if (req->saved_flags & ACOMP_REQ_DST_VIRT)
		req->dvirt = req->saved_dvirt;
	req->base.flags = (req->base.flags & ~VIRT_FLAGS) | (req->saved_flags & VIRT_FLAGS);
	req->base.complete = req->saved_complete;
	req->base.data = req->saved_data;
}

void virt_done(void *data, int err)
{
	auto *req = static_cast<acomp_request *>(data);
	// This reports that a backlogged request has started, not that it is finished. The algorithm
	// is still using the lists, so the caller is told and nothing is restored until the final
	// call.
	if (err == -EINPROGRESS) {
		req->saved_complete(req->saved_data, err);
		return;
	}
	// Must come before the callback: it makes req->base.complete the caller's function again, and
	// the caller may reuse or free the request there.
	restore_virt(req);
	req->base.complete(req->base.data, err);
}

int acomp_do(acomp_request *req, bool compress)
{
	crypto_acomp *tfm = crypto_acomp_reqtfm(req);
	crypto_algorithm *alg = tfm->base.alg;
	u32 flags = req->base.flags;
	// An asynchronous algorithm may still use the request after this function has returned, when a
	// request on the caller's stack is gone.
	if ((flags & REQ_F_ON_STACK) && (alg->flags & ALG_F_ASYNC))
		return -EAGAIN;
	auto op = [compress](crypto_acomp *t, acomp_request *r) {
		return compress ? t->compress(r) : t->decompress(r);
	};
	if ((alg->flags & ALG_F_REQ_VIRT) || !(flags & (ACOMP_REQ_SRC_VIRT | ACOMP_REQ_DST_VIRT)))
		return op(tfm, req);

	req->saved_complete = req->base.complete;
	req->saved_data = req->base.data;
	req->saved_flags = flags;
	if (flags & (ACOMP_REQ_SRC_NONDMA | ACOMP_REQ_DST_NONDMA)) {
		/* Memory unfit for DMA: the synchronous fallback does it all. */
		crypto_acomp *fb = fallback_of(tfm);
		alignas(32) u8 space[sizeof(acomp_request) + 31];
		auto *sub = reinterpret_cast<acomp_request *>(space);
		memset(sub, 0, sizeof(*sub));
		sub->base.tfm = &fb->base;
		// The fallback's handler is called directly, not through acomp_do, so it receives the
		// virtual-buffer flags and must handle such buffers itself. No completion is set, as the
		// result is the return value.
		sub->base.flags = (flags & VIRT_FLAGS) | REQ_F_ON_STACK;
		sub->svirt = req->svirt;
		sub->dvirt = req->dvirt;
		sub->slen = req->slen;
		sub->dlen = req->dlen;
		int err = op(fb, sub);
		// dlen goes in as the room for output and is copied back with the value the fallback left,
		// also on error.
		req->dlen = sub->dlen;
		return err;
	}
	if (flags & ACOMP_REQ_SRC_VIRT) {
		req->saved_svirt = req->svirt;
		sg_init_one(&req->chain_src, req->svirt, req->slen);
		req->src = &req->chain_src;
	}
	if (flags & ACOMP_REQ_DST_VIRT) {
		req->saved_dvirt = req->dvirt;
		sg_init_one(&req->chain_dst, req->dvirt, req->dlen);
		req->dst = &req->chain_dst;
	}
	// With the flags cleared the algorithm reads src and dst as lists. The completion data becomes
	// the request, which is how virt_done finds the saved fields.
	req->base.flags &= ~VIRT_FLAGS;
	req->base.complete = virt_done;
	req->base.data = req;
	int err = op(tfm, req);
	// The request is now in the algorithm's hands and virt_done will restore it; touching it here
	// could collide with the completion.
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	restore_virt(req);
	return err;
}

} // namespace

extern "C" {

// maskset is the acomp mask rather than the full type mask, so scomp algorithms can match too;
// acomp_init_tfm and acomp_extsize treat them separately.
const crypto_frontend_type crypto_acomp_frontend = {
    .ctxsize = nullptr,
    .extsize = acomp_extsize,
    .init_tfm = acomp_init_tfm,
    .show = acomp_show,
    .report = nullptr,
    .free = nullptr,
    .destroy = nullptr,
    .type = ALG_TYPE_ACOMP,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_ACOMP_MASK,
    .tfmsize = offsetof(crypto_acomp, base),
    .algsize = offsetof(acomp_algorithm, base),
};

crypto_acomp *crypto_acomp_alloc_node(const char *name, u32 type, u32 mask, int node)
{
	return static_cast<crypto_acomp *>(
	    crypto_alloc_transform(name, &crypto_acomp_frontend, type, mask, node));
}

crypto_acomp *crypto_acomp_alloc(const char *name, u32 type, u32 mask)
{
	return crypto_acomp_alloc_node(name, type, mask, -1);
}

void crypto_free_acomp(crypto_acomp *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

acomp_request *acomp_request_alloc(crypto_acomp *tfm, gfp_mask gfp)
{
	// Zeroed memory leaves the flags and completion clear. The 31 spare bytes leave room to align
	// the algorithm's request context of reqsize bytes.
	auto *req =
	    static_cast<acomp_request *>(kzalloc(sizeof(acomp_request) + 31 + tfm->reqsize, gfp));
	if (req)
		req->base.tfm = &tfm->base;
	return req;
}

void acomp_request_free(acomp_request *req)
{
	// Wipes the memory before freeing it, since the request context may hold remains of the data.
	kfree_sensitive(req);
}

int acomp_request_compress(acomp_request *req)
{
	return acomp_do(req, true);
}

int acomp_request_decompress(acomp_request *req)
{
	return acomp_do(req, false);
}

int crypto_register_acomp(acomp_algorithm *alg)
{
	alg->base.flags &= ~ALG_TYPE_MASK;
	alg->base.frontend = &crypto_acomp_frontend;
	alg->base.flags |= ALG_TYPE_ACOMP;
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_acomp(acomp_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}
}
