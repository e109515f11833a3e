/*
 * The ahash front end: hash requests over scatter lists or virtual
 * buffers. An shash found by an ahash lookup is served through the
 * adapter, which keeps an shash descriptor in the request context and
 * walks the data in page pieces. For native algorithms this file applies
 * the block-only buffering (the partial block ahead of the data through
 * the request's two-entry list head), and serves virtual requests to
 * algorithms that need lists through their synchronous fallback.
 */
#include <norva/bug.h>
#include <norva/crypto/hash.h>
#include <norva/crypto/scatterwalk.h>
#include <norva/crypto/utils.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "hash_internal.h"
#include "internal.h"

namespace
{

// Upper bound tested in ahash_run before a virtual request goes to the fallback. A transform whose
// statesize reaches it is refused, because the state has to pass through a fixed-size buffer on
// the stack.
constexpr u32 FALLBACK_STATE_MAX = 346;

ahash_algorithm *ahash_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, ahash_algorithm, base);
}

bool block_only(const crypto_algorithm *alg)
{
	return alg->flags & ALG_F_BLOCK_ONLY;
}

bool is_virtual(const ahash_request *req)
{
	return req->base.flags & AHASH_REQ_VIRT;
}

// The whole context of an adapter transform is one pointer to the child shash, which is the size
// ahash_extsize gives for shash algorithms.
crypto_shash **adapter_child(crypto_ahash *tfm)
{
	return static_cast<crypto_shash **>(crypto_ahash_ctx(tfm));
}

// The descriptor sits at the start of the request context. Its tfm is written on each use, so a
// fresh or reused request needs no setup step of its own.
shash_desc *adapter_desc(ahash_request *req)
{
	auto *desc = static_cast<shash_desc *>(ahash_request_ctx(req));
	desc->tfm = *adapter_child(crypto_ahash_reqtfm(req));
	return desc;
}

// Serves as a marker as well as a stub: ahash_prepare installs it where setkey is null, and
// ahash_needs_key and crypto_hash_alg_has_setkey compare against its address to recognise unkeyed
// algorithms.
int ahash_nosetkey(crypto_ahash *, const u8 *, unsigned)
{
	return -ENOSYS;
}

// Installed together with ahash_no_core_import when either core hook is null, so export_with and
// import_with can call the hooks without a null test.
int ahash_no_core(ahash_request *, void *)
{
	return -ENOSYS;
}

int ahash_no_core_import(ahash_request *, const void *)
{
	return -ENOSYS;
}

/* The count byte and partial block at the end of a block-only request context. */
u8 *partial_count(ahash_request *req)
{
	// The offset uses the algorithm's request_size, not the transform's reqsize, which
	// ahash_init_tfm may raise. With a request_size of 200 and 64-byte blocks, the count is byte
	// 199 and the block is bytes 135 to 198.
	crypto_algorithm *alg = req->base.tfm->alg;
	return static_cast<u8 *>(ahash_request_ctx(req)) + alg->request_size - 1;
}

u8 *partial_block(ahash_request *req)
{
	return partial_count(req) - req->base.tfm->alg->block_size;
}

/* Copies n bytes of the request's data from offset on into buf. */
void copy_data(ahash_request *req, u32 offset, u8 *buf, u32 n)
{
	if (is_virtual(req))
		memcpy(buf, req->svirt + offset, n);
	else
		memcpy_from_sglist(buf, req->src, offset, n);
}

/* The adapter's walk: a virtual buffer in one piece, a list entry by entry and page by page. */
template <typename F>
int hash_walk(ahash_request *req, F piece)
{
	// Bytes not yet handed to piece. With 4096-byte pages, a 5000-byte entry starting 4000 bytes
	// into its page is handed out as 96, 4096 and 808 bytes.
	u32 left = req->nbytes;
	if (is_virtual(req))
		return piece(req->svirt, left, true);
	// The loop ends when left reaches zero, not at the end of the list, so the list must hold at
	// least nbytes. An entry longer than left is cut short.
	for (scatterlist *sg = req->src; left; sg = sg_next_entry(sg)) {
		u32 in_entry = sg->length < left ? sg->length : left;
		const u8 *p = static_cast<const u8 *>(page_address(sg_page(sg))) + sg->offset;
		while (in_entry) {
			u32 to_page =
			    u32(PAGE_SIZE - (reinterpret_cast<uintptr_t>(p) & (PAGE_SIZE - 1)));
			u32 n = in_entry < to_page ? in_entry : to_page;
			// Lowered before the call, so that !left is true for the final piece alone.
			// adapter_finup depends on this to know when to write the digest.
			left -= n;
			in_entry -= n;
			if (int err = piece(p, n, !left))
				return err;
			p += n;
		}
	}
	return 0;
}

int adapter_update(ahash_request *req)
{
	shash_desc *desc = adapter_desc(req);
	return hash_walk(req, [desc](const u8 *p, u32 n, bool) {
		int err = crypto_shash_update(desc, p, n);
		// The walk stops on any nonzero value, so a positive result is turned into 0 and only
		// errors end it.
		return err < 0 ? err : 0;
	});
}

int adapter_finup(ahash_request *req)
{
	shash_desc *desc = adapter_desc(req);
	// For an empty list the walk would make no call at all and the digest would not be written, so
	// the empty case finishes directly.
	if (!req->nbytes)
		return crypto_shash_final(desc, req->result);
	u8 *result = req->result;
	return hash_walk(req, [desc, result](const u8 *p, u32 n, bool last) {
		int err =
		    last ? crypto_shash_finup(desc, p, n, result) : crypto_shash_update(desc, p, n);
		return err < 0 ? err : 0;
	});
}

// Tries for a single shash call over contiguous memory: a virtual buffer, no data at all, or a
// first entry that covers the request. Data spread over several entries takes init and then the
// finup walk.
int adapter_digest(ahash_request *req)
{
	shash_desc *desc = adapter_desc(req);
	if (is_virtual(req) || !req->nbytes)
		return crypto_shash_digest(desc, req->svirt, req->nbytes, req->result);
	scatterlist *sg = req->src;
	if (sg->length >= req->nbytes) {
		/* One entry holds it all: hashed where it lies. */
		const u8 *p = static_cast<const u8 *>(page_address(sg_page(sg))) + sg->offset;
		return crypto_shash_digest(desc, p, req->nbytes, req->result);
	}
	int err = crypto_shash_init(desc);
	return err ? err : adapter_finup(req);
}

// Marks the transform as lacking a key, unless the algorithm takes none or can work without one.
// It is used when a transform is set up and again when setting a key fails.
void ahash_needs_key(crypto_ahash *tfm)
{
	ahash_algorithm *alg = crypto_ahash_alg(tfm);
	if (alg->setkey != ahash_nosetkey && !(tfm->base.alg->flags & ALG_F_OPTIONAL_KEY))
		tfm->base.flags |= TFM_F_NEED_KEY;
}

crypto_ahash *fallback_of(crypto_ahash *tfm)
{
	return crypto_ahash_of(tfm->base.fallback);
}

void ahash_exit_adapter(crypto_transform *tfm)
{
	crypto_free_shash(*adapter_child(crypto_ahash_of(tfm)));
}

// The algorithm's own exit hook runs first, while the fallback still exists. exit_tfm takes
// precedence over the generic exit, and at most one of them is called.
void ahash_exit_native(crypto_transform *tfm)
{
	crypto_ahash *ah = crypto_ahash_of(tfm);
	ahash_algorithm *alg = crypto_ahash_alg(ah);
	if (alg->exit_tfm)
		alg->exit_tfm(ah);
	else if (tfm->alg->exit)
		tfm->alg->exit(tfm);
	// A transform without a separate fallback has this pointer naming itself, so freeing it
	// unconditionally would free the transform from within its own exit.
	if (tfm->fallback != tfm)
		crypto_free_ahash(fallback_of(ah));
}

// Opens the same algorithm a second time, as an shash child of this ahash transform. The child
// needs its own hold on the algorithm, which is given back here only if creating it fails.
int ahash_init_adapter(crypto_transform *tfm)
{
	crypto_algorithm *alg = tfm->alg;
	if (!crypto_algorithm_grab(alg))
		return -EAGAIN;
	void *child = crypto_create_transform(alg, &crypto_shash_frontend, -1);
	if (is_error_ptr(child)) {
		crypto_algorithm_release(alg);
		return int(ptr_error(child));
	}
	crypto_ahash *ah = crypto_ahash_of(tfm);
	auto *sh = static_cast<crypto_shash *>(child);
	*adapter_child(ah) = sh;
	ah->using_shash = true;
	ah->statesize = crypto_shash_statesize(sh);
	// Room for the descriptor, up to 31 bytes of alignment padding and the algorithm's own
	// descriptor state.
	ah->reqsize = sizeof(shash_desc) + 31 + crypto_shash_alg(sh)->descsize;
	// The child's missing-key state is copied up, so that it shows on the ahash transform too;
	// crypto_ahash_setkey keeps the two in step later.
	tfm->flags |= sh->base.flags & TFM_F_NEED_KEY;
	tfm->exit = ahash_exit_adapter;
	return 0;
}

// Sets up a native transform, or passes an shash algorithm to the adapter. The fallback is
// allocated before the algorithm's init hook runs, so the hook can already find it.
int ahash_init_tfm(crypto_transform *tfm)
{
	if (tfm->alg->frontend == &crypto_shash_frontend)
		return ahash_init_adapter(tfm);
	crypto_ahash *ah = crypto_ahash_of(tfm);
	ahash_algorithm *alg = crypto_ahash_alg(ah);
	ah->statesize = alg->co.statesize;
	ah->reqsize = tfm->alg->request_size;
	if (tfm->alg->flags & ALG_F_NEED_FALLBACK) {
		// Looks up the same name but demands a synchronous algorithm that takes virtual addresses
		// and can export its core state. An algorithm marked for fallback by ahash_prepare is
		// asynchronous or lacks virtual support, so this lookup cannot return the algorithm
		// itself.
		crypto_ahash *fb =
		    crypto_alloc_ahash(tfm->alg->name, ALG_F_REQ_VIRT,
				       ALG_F_ASYNC | ALG_F_REQ_VIRT | ALG_F_NO_EXPORT_CORE);
		if (is_error_ptr(fb))
			return int(ptr_error(fb));
		tfm->fallback = &fb->base;
	}
	ahash_needs_key(ah);
	tfm->exit = ahash_exit_native;
	int err = alg->init_tfm ? alg->init_tfm(ah) : tfm->alg->init ? tfm->alg->init(tfm) : 0;
	// ahash_prepare tested request_size before the block-only growth, and an init hook may raise
	// reqsize, so the limit for synchronous algorithms is applied again to the final value.
	if (!err && !(tfm->alg->flags & ALG_F_ASYNC) && ah->reqsize > HASH_MAX_REQSIZE) {
		if (alg->exit_tfm)
			alg->exit_tfm(ah);
		err = -EINVAL;
	}
	if (err) {
		if (tfm->fallback != tfm)
			crypto_free_ahash(fallback_of(ah));
		// The fallback has been freed just above; leaving ahash_exit_native in place would allow
		// it to be freed a second time.
		tfm->exit = nullptr;
		return err;
	}
	// ahash_run reruns a request on the fallback within the same request context, so the context
	// is given at least this size even if the algorithm itself needs less.
	if (ah->reqsize < HASH_MAX_DESCSIZE)
		ah->reqsize = HASH_MAX_DESCSIZE;
	return 0;
}

unsigned ahash_extsize(crypto_algorithm *alg)
{
	if (alg->frontend == &crypto_shash_frontend)
		return sizeof(crypto_shash *);
	return alg->context_size;
}

void ahash_show(seq_file *m, crypto_algorithm *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", alg->flags & ALG_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->block_size);
	seq_printf(m, "digestsize   : %u\n", ahash_of_alg(alg)->co.digestsize);
}

// Steps back from the embedded generic instance to the ahash_instance around it. The free hook is
// called untested, which is why ahash_register_instance insists on one.
void ahash_free_instance(crypto_tmpl_instance *inst)
{
	auto *ai = reinterpret_cast<ahash_instance *>(reinterpret_cast<u8 *>(inst) -
						      offsetof(ahash_instance, s.base));
	ai->free(ai);
}

// An asynchronous algorithm may still be using the request after the call returns, by which time a
// request on the caller's stack could be gone.
bool refuse_on_stack(ahash_request *req)
{
	return (req->base.flags & REQ_F_ON_STACK) && (req->base.tfm->alg->flags & ALG_F_ASYNC);
}

enum class hash_op { update, finup, digest };

int native_call(ahash_request *req, hash_op op)
{
	ahash_algorithm *alg = crypto_ahash_alg(crypto_ahash_reqtfm(req));
	switch (op) {
	case hash_op::update:
		return alg->update(req);
	case hash_op::finup:
		if (alg->finup)
			return alg->finup(req);
		{
			int err = alg->update(req);
			return err < 0 ? err : alg->final(req);
		}
	default:
		return alg->digest(req);
	}
}

/*
 * A native operation: at once for algorithms that take virtual addresses
 * (or requests that are lists), through the fallback otherwise.
 */
int ahash_run(ahash_request *req, hash_op op)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	crypto_algorithm *alg = tfm->base.alg;
	if ((alg->flags & ALG_F_REQ_VIRT) || !is_virtual(req))
		return native_call(req, op);
	// Moving to the fallback needs a state that fits the buffer, a fallback, and a core format to
	// carry the state across. The same tests apply to digest, although it carries no state.
	if (tfm->statesize >= FALLBACK_STATE_MAX || !(alg->flags & ALG_F_NEED_FALLBACK) ||
	    (alg->flags & ALG_F_NO_EXPORT_CORE))
		return -ENOSYS;
	crypto_ahash *fb = fallback_of(tfm);
	int err;
	if (op == hash_op::digest) {
		// A digest starts from nothing, so only the transform is swapped and no state is moved.
		req->base.tfm = &fb->base;
		err = crypto_ahash_digest(req);
	} else {
		u8 state[HASH_MAX_STATESIZE];
		// Core state is passed through the stack buffer because the two algorithms keep their
		// running state in the same request context, each in its own layout.
		err = crypto_ahash_export_core(req, state);
		req->base.tfm = &fb->base;
		if (!err)
			err = crypto_ahash_import_core(req, state);
		if (!err)
			err = op == hash_op::update ? crypto_ahash_update(req)
						    : crypto_ahash_finup(req);
		// Only an update has to bring the state back, since more data may follow on the original
		// transform. After finup the digest is written and the state is finished with.
		if (!err && op == hash_op::update) {
			err = crypto_ahash_export_core(req, state);
			req->base.tfm = &tfm->base;
			if (!err)
				err = crypto_ahash_import_core(req, state);
		}
		crypto_wipe(state, sizeof(state));
	}
	// Needed on the error paths as well, or the caller's next call on this request would go to the
	// fallback.
	req->base.tfm = &tfm->base;
	req->base.flags &= ~REQ_F_ON_STACK;
	return err;
}

/* Block-only steps: the partial block goes in front of the data, the tail stays behind. */
void put_back(ahash_request *req)
{
	req->src = req->saved_src;
	req->nbytes = req->saved_nbytes;
	req->base.flags = (req->base.flags & ~AHASH_REQ_VIRT) | (req->saved_flags & AHASH_REQ_VIRT);
	req->base.complete = req->saved_complete;
	req->base.data = req->saved_data;
}

// Ends a block-only update, where a non-negative err is the number of bytes the algorithm left
// unhashed. With 64-byte blocks, z of 1, 60 buffered bytes and 10 new ones, 69 bytes are passed
// on; if 64 are hashed, err is 5, keep is 6, and new bytes 4 to 9 become the partial block.
int block_step_end(ahash_request *req, int err)
{
	// Comes first because the tail is copied from the caller's own data, counted from the end of
	// the caller's nbytes, without the prepended bytes.
	put_back(req);
	crypto_algorithm *alg = req->base.tfm->alg;
	u32 z = alg->flags & ALG_F_FINAL_NONZERO ? 1 : 0;
	if (err < 0) {
		*partial_count(req) = 0;
		return err;
	}
	u32 keep = u32(err) + z;
	if (keep > req->nbytes)
		keep = req->nbytes;
	copy_data(req, req->nbytes - keep, partial_block(req), keep);
	*partial_count(req) = u8(keep);
	return 0;
}

// Completion of a block-only update that went asynchronous. -EINPROGRESS is only a notice that a
// queued request has started, so it is passed to the caller's callback while the request stays
// rearranged for the real completion.
void block_step_done(void *data, int err)
{
	auto *req = static_cast<ahash_request *>(data);
	if (err == -EINPROGRESS) {
		req->saved_complete(req->saved_data, err);
		return;
	}
	err = block_step_end(req, err);
	// block_step_end has restored the caller's callback and data by now, so this reaches the
	// caller and not this function again.
	req->base.complete(req->base.data, err);
}

void block_finup_done(void *data, int err)
{
	auto *req = static_cast<ahash_request *>(data);
	if (err == -EINPROGRESS) {
		req->saved_complete(req->saved_data, err);
		return;
	}
	put_back(req);
	*partial_count(req) = 0;
	req->base.complete(req->base.data, err);
}

/* Puts c buffered bytes ahead of the request's data and holds back z. */
void prepend_partial(ahash_request *req, u32 c, u32 z, crypto_completion_fn done)
{
	// The caller's view of the request is saved in full before anything is changed; put_back
	// depends on these five fields.
	req->saved_src = req->src;
	req->saved_nbytes = req->nbytes;
	req->saved_flags = req->base.flags;
	req->saved_complete = req->base.complete;
	req->saved_data = req->base.data;
	if (c) {
		u8 *buf = partial_block(req);
		// Entry 0 is the partial block. Entry 1 is either the virtual buffer or a link to the
		// caller's list; with neither, entry 0 is marked as the end.
		sg_init_table(req->sg_head, 2);
		sg_set_page(&req->sg_head[0], virt_to_page(buf), c,
			    u32(reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE - 1)));
		if (is_virtual(req) && req->nbytes) {
			sg_set_page(&req->sg_head[1], virt_to_page(req->svirt), req->nbytes,
				    u32(reinterpret_cast<uintptr_t>(req->svirt) & (PAGE_SIZE - 1)));
		} else if (!is_virtual(req) && req->src) {
			sg_chain_to(req->sg_head, 2, req->src);
		} else {
			sg_mark_end(&req->sg_head[0]);
		}
		req->src = req->sg_head;
		// From here on the request is a list, even if the caller gave a virtual buffer; put_back
		// brings the flag back from saved_flags.
		req->base.flags &= ~AHASH_REQ_VIRT;
		req->nbytes += c;
	}
	// Withholds the last byte for algorithms whose final step must have data. block_update comes
	// here only with at least bs + z bytes, so the subtraction cannot wrap.
	req->nbytes -= z;
	req->base.complete = done;
	req->base.data = req;
}

// Buffers input until a full block can be hashed, plus one byte if the final step must not be
// empty. With 64-byte blocks and z of 1, 60 buffered bytes and 4 new ones are just stored, so the
// count can reach the full block size; a fifth new byte starts hashing.
int block_update(ahash_request *req)
{
	crypto_algorithm *alg = req->base.tfm->alg;
	u32 bs = alg->block_size, z = alg->flags & ALG_F_FINAL_NONZERO ? 1 : 0;
	u32 c = *partial_count(req);
	if (c + req->nbytes < bs + z) {
		copy_data(req, 0, partial_block(req) + c, req->nbytes);
		*partial_count(req) = u8(c + req->nbytes);
		return 0;
	}
	prepend_partial(req, c, z, block_step_done);
	int err = ahash_run(req, hash_op::update);
	// The request is still in flight and belongs to the algorithm, so block_step_done does the
	// restoring. Touching it here would race with the completion.
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	return block_step_end(req, err);
}

// Hashes the buffered bytes and the remaining data in one finup, holding nothing back. The count
// is cleared afterwards, here or in block_finup_done, whether or not the hash succeeded.
int block_finup(ahash_request *req)
{
	u32 c = *partial_count(req);
	prepend_partial(req, c, 0, block_finup_done);
	int err = ahash_run(req, hash_op::finup);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	put_back(req);
	*partial_count(req) = 0;
	return err;
}

// Checks an algorithm record and fills in its defaults before registration. The size limits are
// tested on the values the algorithm declares, before the block-only space is added.
int ahash_prepare(ahash_algorithm *alg)
{
	crypto_algorithm *base = &alg->base;
	if (!alg->co.statesize)
		return -EINVAL;
	if (base->request_size && base->request_size < alg->co.statesize)
		return -EINVAL;
	if (!(base->flags & ALG_F_ASYNC) && base->request_size > HASH_MAX_REQSIZE)
		return -EINVAL;
	if ((base->flags & ALG_F_NEED_FALLBACK) && (base->flags & ALG_F_NO_FALLBACK))
		return -EINVAL;
	if (int err = hash_prepare_common(&alg->co, base))
		return err;
	base->frontend = &crypto_ahash_frontend;
	base->flags |= ALG_TYPE_AHASH;
	// Virtual requests need another route when the algorithm is asynchronous or cannot take
	// virtual addresses, unless it has opted out of a fallback.
	if (((base->flags & ALG_F_ASYNC) || !(base->flags & ALG_F_REQ_VIRT)) &&
	    !(base->flags & ALG_F_NO_FALLBACK))
		base->flags |= ALG_F_NEED_FALLBACK;
	if (!alg->setkey)
		alg->setkey = ahash_nosetkey;
	if (base->flags & ALG_F_BLOCK_ONLY) {
		if (!alg->finup)
			return -EINVAL;
		// Space for one block and the count byte, added to the request context and to the exported
		// state alike. The algorithm's own export and import know nothing of this tail, so they
		// serve unchanged as the core versions.
		base->request_size += base->block_size + 1;
		alg->co.statesize += base->block_size + 1;
		alg->export_core = alg->export_state;
		alg->import_core = alg->import_state;
	} else if (!alg->export_core || !alg->import_core) {
		alg->export_core = ahash_no_core;
		alg->import_core = ahash_no_core_import;
		base->flags |= ALG_F_NO_EXPORT_CORE;
	}
	return 0;
}

int export_with(ahash_request *req, void *out, bool core)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash) {
		shash_desc *desc = adapter_desc(req);
		return core ? crypto_shash_export_core(desc, out) : crypto_shash_export(desc, out);
	}
	ahash_algorithm *alg = crypto_ahash_alg(tfm);
	crypto_algorithm *base = &alg->base;
	if (block_only(base)) {
		// Size of the algorithm's own state, ahead of the tail. A 104-byte state with 64-byte
		// blocks exports as 169 bytes, with the partial block at 104 and the count at 168. A core
		// export leaves the tail out.
		u32 ss = alg->co.statesize - base->block_size - 1;
		if (!core)
			memcpy(static_cast<u8 *>(out) + ss, partial_block(req),
			       base->block_size + 1);
	}
	return core ? alg->export_core(req, out) : alg->export_state(req, out);
}

int import_with(ahash_request *req, const void *in, bool core)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash) {
		shash_desc *desc = adapter_desc(req);
		return core ? crypto_shash_import_core(desc, in) : crypto_shash_import(desc, in);
	}
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	ahash_algorithm *alg = crypto_ahash_alg(tfm);
	crypto_algorithm *base = &alg->base;
	// Cleared up front, so a core import, or a full import that fails, leaves no old partial bytes
	// to be hashed into the new state.
	if (block_only(base))
		*partial_count(req) = 0;
	int err = core ? alg->import_core(req, in) : alg->import_state(req, in);
	if (err || core || !block_only(base))
		return err;
	const u8 *tail = static_cast<const u8 *>(in) + alg->co.statesize - base->block_size - 1;
	// The count comes from the caller's buffer and is later used as a length into the partial
	// block. A count equal to the block size is valid, because an algorithm with a non-empty final
	// step may hold a whole block.
	if (tail[base->block_size] >= base->block_size + 1)
		return -EOVERFLOW;
	memcpy(partial_block(req), tail, base->block_size + 1);
	return 0;
}

} // namespace

extern "C" {

// The type mask takes in the hash family, not just ahash, so an shash can be found here as well;
// ahash_init_tfm then picks the adapter by the algorithm's front end.
const crypto_frontend_type crypto_ahash_frontend = {
    .ctxsize = nullptr,
    .extsize = ahash_extsize,
    .init_tfm = ahash_init_tfm,
    .show = ahash_show,
    .report = nullptr,
    .free = ahash_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_AHASH,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_HASH_MASK,
    .tfmsize = offsetof(crypto_ahash, base),
    .algsize = offsetof(ahash_algorithm, base),
};

// Rounds the end of the request up to 32 bytes. If the request ends at 0x1008, the context starts
// at 0x1020, and the 31 spare bytes in ahash_request_alloc cover the gap.
void *ahash_request_ctx(ahash_request *req)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(req + 1);
	return reinterpret_cast<void *>((p + 31) & ~uintptr_t(31));
}

ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_mask gfp)
{
	auto *req =
	    static_cast<ahash_request *>(kzalloc(sizeof(ahash_request) + 31 + tfm->reqsize, gfp));
	if (req)
		ahash_request_set_tfm(req, tfm);
	return req;
}

void ahash_request_free(ahash_request *req)
{
	// The context holds hash state and perhaps buffered message bytes, so the memory is wiped as
	// it is freed.
	kfree_sensitive(req);
}

crypto_ahash *crypto_alloc_ahash(const char *name, u32 type, u32 mask)
{
	return static_cast<crypto_ahash *>(
	    crypto_alloc_transform(name, &crypto_ahash_frontend, type, mask, -1));
}

void crypto_free_ahash(crypto_ahash *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

bool crypto_hash_alg_has_setkey(crypto_algorithm *alg)
{
	if (alg->frontend == &crypto_shash_frontend)
		return record_of(alg, shash_algorithm, base)->setkey != shash_no_setkey;
	return ahash_of_alg(alg)->setkey != ahash_nosetkey;
}

int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned length)
{
	if (tfm->using_shash) {
		crypto_shash *child = *adapter_child(tfm);
		int err = crypto_shash_setkey(child, key, length);
		if (err) {
			tfm->base.flags |= child->base.flags & TFM_F_NEED_KEY;
			return err;
		}
		tfm->base.flags &= ~TFM_F_NEED_KEY;
		return 0;
	}
	ahash_algorithm *alg = crypto_ahash_alg(tfm);
	int err = alg->setkey(tfm, key, length);
	// Virtual requests may run on the fallback, so it has to hold the same key. If either step
	// fails, the transform is marked as needing a key again where one is required.
	if (!err && tfm->base.fallback != &tfm->base)
		err = crypto_ahash_setkey(fallback_of(tfm), key, length);
	if (err) {
		ahash_needs_key(tfm);
		return err;
	}
	tfm->base.flags &= ~TFM_F_NEED_KEY;
	return 0;
}

int crypto_ahash_init(ahash_request *req)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return crypto_shash_init(adapter_desc(req));
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	if (refuse_on_stack(req))
		return -EAGAIN;
	if (block_only(tfm->base.alg))
		*partial_count(req) = 0;
	return crypto_ahash_alg(tfm)->init(req);
}

int crypto_ahash_update(ahash_request *req)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return adapter_update(req);
	if (refuse_on_stack(req))
		return -EAGAIN;
	if (block_only(tfm->base.alg))
		return block_update(req);
	return ahash_run(req, hash_op::update);
}

int crypto_ahash_finup(ahash_request *req)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return adapter_finup(req);
	if (refuse_on_stack(req))
		return -EAGAIN;
	if (block_only(tfm->base.alg))
		return block_finup(req);
	return ahash_run(req, hash_op::finup);
}

int crypto_ahash_final(ahash_request *req)
{
	// A final is a finup with no new data. The caller's nbytes is overwritten and has to be set
	// again before the request is reused.
	req->nbytes = 0;
	return crypto_ahash_finup(req);
}

int crypto_ahash_digest(ahash_request *req)
{
	crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	if (tfm->using_shash)
		return adapter_digest(req);
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	if (refuse_on_stack(req))
		return -EAGAIN;
	// Goes straight to the algorithm even when it is block-only: a one-shot digest has all its
	// data at hand and does not use the partial block.
	return ahash_run(req, hash_op::digest);
}

int crypto_ahash_export(ahash_request *req, void *out)
{
	return export_with(req, out, false);
}

int crypto_ahash_import(ahash_request *req, const void *in)
{
	return import_with(req, in, false);
}

int crypto_ahash_export_core(ahash_request *req, void *out)
{
	return export_with(req, out, true);
}

int crypto_ahash_import_core(ahash_request *req, const void *in)
{
	return import_with(req, in, true);
}

int crypto_grab_ahash(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst, const char *name,
		      u32 type, u32 mask)
{
	// Set first, since crypto_grab_spawn takes no front end argument and has only the spawn to
	// learn it from.
	spawn->frontend = &crypto_ahash_frontend;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}

int crypto_register_ahash(ahash_algorithm *alg)
{
	if (int err = ahash_prepare(alg))
		return err;
	return crypto_register_alg(&alg->base);
}

void crypto_ahash_unregister(ahash_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}

int ahash_register_instance(crypto_instance_template *tmpl, ahash_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	if (int err = ahash_prepare(&inst->alg))
		return err;
	return crypto_instance_register(tmpl, ahash_crypto_instance(inst));
}

// A free hook for instances whose context begins with their one spawn. The spawn is dropped before
// the instance memory is released.
void ahash_free_singlespawn_instance(ahash_instance *inst)
{
	crypto_drop_spawn(
	    static_cast<crypto_alg_spawn *>(crypto_instance_ctx(ahash_crypto_instance(inst))));
	kfree(inst);
}
}
