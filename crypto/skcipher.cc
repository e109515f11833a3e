/*
 * The skcipher front end: transforms (native, or an lskcipher served
 * through the adapter), keys, requests, registration, simple instances
 * over a single-block cipher, and the cipher walk that hands a request's
 * scatter lists to the cipher in addressable, aligned steps.
 */
#include <norva/bug.h>
#include <norva/crypto/skcipher.h>
#include <norva/crypto/utils.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/thread_info.h>

#include "internal.h"

namespace
{

// An algorithm reached through this front end but registered with another one is an lskcipher, and
// the transform then wraps a child. Ask this before using crypto_skcipher_alg, since the two
// algorithm records differ.
bool is_adapter(const crypto_transform *tfm)
{
	return tfm->alg->frontend != &crypto_skcipher_frontend;
}

lskcipher_algorithm *lskcipher_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, lskcipher_algorithm, base);
}

skcipher_algorithm *skcipher_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, skcipher_algorithm, base);
}

crypto_lskcipher **adapter_child(crypto_skcipher *tfm)
{
	return static_cast<crypto_lskcipher **>(crypto_skcipher_ctx(tfm));
}

// Contexts start on a 32-byte boundary already, so only the alignment beyond that needs extra
// room: mask 15 gives 0 and mask 63 gives 32.
u32 beyond32(u32 mask)
{
	return mask & ~u32(31);
}

// Works for masks of the form 2^k - 1: with mask 15, address 0x1005 becomes 0x1010 and 0x1010
// stays.
template <typename T>
T *align_up(T *p, uintptr_t mask)
{
	return reinterpret_cast<T *>((reinterpret_cast<uintptr_t>(p) + mask) & ~mask);
}

unsigned skcipher_extsize(crypto_algorithm *alg)
{
	// An adapter's context holds no cipher state, just the pointer to its child.
	if (alg->frontend != &crypto_skcipher_frontend)
		return sizeof(crypto_lskcipher *) + beyond32(alg->align_mask);
	return alg->context_size + beyond32(alg->align_mask);
}

void skcipher_exit_native(crypto_transform *tfm)
{
	crypto_skcipher *sk = crypto_skcipher_of(tfm);
	crypto_skcipher_alg(sk)->exit(sk);
}

void skcipher_exit_adapter(crypto_transform *tfm)
{
	crypto_free_lskcipher(*adapter_child(crypto_skcipher_of(tfm)));
}

// Builds the lskcipher child that does the work. The child is a second transform on the same
// algorithm, so it takes a reference of its own, returned here if creation fails.
int skcipher_init_adapter(crypto_transform *tfm)
{
	crypto_algorithm *alg = tfm->alg;
	lskcipher_algorithm *la = lskcipher_of_alg(alg);
	if (la->co.max_keysize)
		tfm->flags |= TFM_F_NEED_KEY;
	if (!crypto_algorithm_grab(alg))
		return -EAGAIN;
	void *child = crypto_create_transform(alg, &crypto_lskcipher_frontend, -1);
	if (is_error_ptr(child)) {
		crypto_algorithm_release(alg);
		return int(ptr_error(child));
	}
	crypto_skcipher *sk = crypto_skcipher_of(tfm);
	*adapter_child(sk) = static_cast<crypto_lskcipher *>(child);
	// Each request carries its own IV copy followed by the cipher's state, plus room to align them
	// beyond 32 bytes. adapter_ivs finds the area, and export and import use the part behind the
	// IV.
	sk->reqsize = la->co.ivsize + la->co.statesize + beyond32(alg->align_mask);
	tfm->exit = skcipher_exit_adapter;
	return 0;
}

int skcipher_init_tfm(crypto_transform *tfm)
{
	if (is_adapter(tfm))
		return skcipher_init_adapter(tfm);
	crypto_skcipher *sk = crypto_skcipher_of(tfm);
	skcipher_algorithm *alg = crypto_skcipher_alg(sk);
	if (alg->co.max_keysize)
		tfm->flags |= TFM_F_NEED_KEY;
	sk->reqsize = tfm->alg->request_size;
	if (alg->exit)
		tfm->exit = skcipher_exit_native;
	return alg->init ? alg->init(sk) : 0;
}

void skcipher_show(seq_file *m, crypto_algorithm *alg)
{
	skcipher_algorithm *a = skcipher_of_alg(alg);
	seq_printf(m, "type         : skcipher\n");
	seq_printf(m, "async        : %s\n", alg->flags & ALG_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->block_size);
	seq_printf(m, "min keysize  : %u\n", a->co.min_keysize);
	seq_printf(m, "max keysize  : %u\n", a->co.max_keysize);
	seq_printf(m, "ivsize       : %u\n", a->co.ivsize);
	seq_printf(m, "chunksize    : %u\n", a->co.chunksize);
	seq_printf(m, "walksize     : %u\n", a->walksize);
	seq_printf(m, "statesize    : %u\n", a->co.statesize);
}

skcipher_instance *skcipher_instance_of(crypto_tmpl_instance *inst)
{
	return reinterpret_cast<skcipher_instance *>(reinterpret_cast<u8 *>(inst) -
						     offsetof(skcipher_instance, s.base));
}

void skcipher_free_instance(crypto_tmpl_instance *inst)
{
	skcipher_instance *si = skcipher_instance_of(inst);
	si->free(si);
}

int export_nothing(skcipher_request *, void *)
{
	return 0;
}

int import_nothing(skcipher_request *, const void *)
{
	return 0;
}

/* The adapter's IV-and-state area in the request context. */
u8 *adapter_ivs(skcipher_request *req, crypto_lskcipher *child)
{
	return align_up(static_cast<u8 *>(skcipher_request_ctx(req)), child->base.alg->align_mask);
}

// Runs a request through the lskcipher child, one walk step at a time. The child works on the IV
// copy in the request context, and the chaining value is written back to the request at the end.
// Only the IV is loaded here: a request that continues an earlier one finds its state in the same
// context.
int skcipher_adapter_crypt(skcipher_request *req, bool encrypt)
{
	crypto_skcipher *sk = crypto_skcipher_reqtfm(req);
	crypto_lskcipher *child = *adapter_child(sk);
	lskcipher_algorithm *la = crypto_lskcipher_alg(child);
	u8 *ivs = adapter_ivs(req, child);
	memcpy(ivs, req->iv, la->co.ivsize);
	u32 flags = req->base.flags & REQ_F_MAY_SLEEP;
	if (req->base.flags & SKCIPHER_REQ_CONT)
		flags |= LSKCIPHER_F_CONT;
	if (!(req->base.flags & SKCIPHER_REQ_NOTFINAL))
		flags |= LSKCIPHER_F_FINAL;
	skcipher_walk_state walk;
	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		// The final flag is held back while more data follows. If 8192 bytes come in two steps of
		// 4096, the first runs without it and the second, where nbytes equals total, gets it.
		u32 f = walk.nbytes < walk.total ? flags & ~LSKCIPHER_F_FINAL : flags;
		int res = (encrypt ? la->encrypt : la->decrypt)(child, walk.src, walk.dst,
								walk.nbytes, ivs, f);
		// res is either an error or the number of bytes the child left unprocessed; the walk
		// offers those again in its next step.
		err = skcipher_walk_done(&walk, res);
		flags |= LSKCIPHER_F_CONT;
	}
	// Must follow the walk's end, because skcipher_walk_done may itself write an IV copy to the
	// same place, and that copy does not hold the child's result.
	memcpy(req->iv, ivs, la->co.ivsize);
	return err;
}

/* Simple instances: the child cipher in the transform context. */
crypto_transform **simple_child(crypto_skcipher *tfm)
{
	return static_cast<crypto_transform **>(crypto_skcipher_ctx(tfm));
}

crypto_alg_spawn *simple_spawn(skcipher_instance *inst)
{
	return static_cast<crypto_alg_spawn *>(crypto_instance_ctx(skcipher_crypto_instance(inst)));
}

int simple_setkey(crypto_skcipher *tfm, const u8 *key, unsigned length)
{
	crypto_transform *child = *simple_child(tfm);
	// The caller's request flags replace the child's, while the child's other flags, such as the
	// one for a missing key, stay its own.
	child->flags = (child->flags & ~TFM_F_REQ_MASK) | (tfm->base.flags & TFM_F_REQ_MASK);
	return crypto_cipher_setkey(child, key, length);
}

int simple_init(crypto_skcipher *tfm)
{
	// The transform knows only its algorithm, which is embedded in the instance; stepping back by
	// the member's offset gives the whole record and thus its spawn.
	auto *inst = reinterpret_cast<skcipher_instance *>(
	    reinterpret_cast<u8 *>(crypto_alg_instance(tfm->base.alg)) -
	    offsetof(skcipher_instance, s.base));
	crypto_transform *child =
	    crypto_spawn_tfm(simple_spawn(inst), ALG_TYPE_CIPHER, ALG_TYPE_MASK);
	if (is_error_ptr(child))
		return int(ptr_error(child));
	*simple_child(tfm) = child;
	return 0;
}

void simple_exit(crypto_skcipher *tfm)
{
	crypto_transform *child = *simple_child(tfm);
	crypto_destroy_tfm(child, child);
}

void simple_free(skcipher_instance *inst)
{
	crypto_drop_spawn(simple_spawn(inst));
	kfree(inst);
}

/* The walk's steps. */
gfp_mask walk_gfp(const skcipher_walk_state *walk)
{
	return walk->flags & SKCIPHER_WALK_SLEEP ? GFP_KERNEL : GFP_ATOMIC;
}

int skcipher_walk_next(skcipher_walk_state *walk);

// Gathers one block or stride that no single piece can supply, for example 16 bytes split 10 and 6
// over two entries. Source and destination become the same linear buffer, and skcipher_walk_done
// scatters the result.
int skcipher_next_slow(skcipher_walk_state *walk, u32 bsize)
{
	// An existing buffer is large enough: bsize is at most the stride, which the IV buffer allowed
	// for, and it does not grow as the walk's total shrinks.
	u8 *buf = walk->page ? walk->page : walk->buffer;
	if (!buf) {
		walk->buffer = static_cast<u8 *>(
		    kzalloc(bsize + beyond32(walk->alignmask) + walk->alignmask, walk_gfp(walk)));
		if (!walk->buffer)
			return skcipher_walk_done(walk, -ENOMEM);
		buf = walk->buffer;
	}
	buf = align_up(buf, walk->alignmask);
	// This already moves the input past the whole step, so skcipher_walk_done must not advance it
	// again and cannot accept leftover bytes.
	scatterwalk_copy_from(&walk->in, buf, bsize);
	walk->src = walk->dst = buf;
	walk->nbytes = bsize;
	walk->flags |= SKCIPHER_WALK_SLOW;
	return 0;
}

// Picks one of three ways for the next step: a gathered buffer if the piece is too short, a bounce
// page if it is misaligned, or else the mapped pages themselves.
int skcipher_walk_next(skcipher_walk_state *walk)
{
	u32 n = walk->total;
	// The least a step must offer: the stride, or what remains if that is less, but not under a
	// block unless the stride itself is smaller. With stride 64 and block size 1, a total of 100
	// asks for 64 and a total of 10 asks for 10.
	u32 bsize = walk->stride < (n > walk->blocksize ? n : walk->blocksize)
			? walk->stride
			: (n > walk->blocksize ? n : walk->blocksize);
	// Clamping by input and then by output leaves a piece that lies within one entry on both
	// sides.
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);
	if (n < bsize) {
		// Less than a block remains in the whole request, so gathering from further entries could
		// not complete it.
		if (walk->total < walk->blocksize)
			return skcipher_walk_done(walk, -EINVAL);
		return skcipher_next_slow(walk, bsize);
	}
	walk->nbytes = n;
	// Pages are aligned themselves, so the offsets' low bits are those of the addresses.
	if ((walk->in.offset | walk->out.offset) & walk->alignmask) {
		// The page is kept for later steps and freed at the end of the walk. A piece fits because
		// scatterwalk_clamp grants at most 4096 bytes. Without a page, the walk falls back to the
		// smaller gathered step.
		if (!walk->page) {
			walk->page =
			    reinterpret_cast<u8 *>(get_free_pages_noprof(walk_gfp(walk), 0));
			if (!walk->page)
				return skcipher_next_slow(walk, bsize);
		}
		memcpy(walk->page, scatterwalk_map(&walk->in), n);
		walk->src = walk->dst = walk->page;
		walk->flags |= SKCIPHER_WALK_COPY;
		return 0;
	}
	walk->dst = static_cast<u8 *>(scatterwalk_map(&walk->out));
	walk->src = static_cast<u8 *>(scatterwalk_map(&walk->in));
	// Set only when the two addresses differ, so a cipher can tell an in-place step from one with
	// separate buffers.
	if (walk->src != walk->dst)
		walk->flags |= SKCIPHER_WALK_DIFF;
	return 0;
}

} // namespace

extern "C" {

const crypto_frontend_type crypto_skcipher_frontend = {
    .ctxsize = nullptr,
    .extsize = skcipher_extsize,
    .init_tfm = skcipher_init_tfm,
    .show = skcipher_show,
    .report = nullptr,
    .free = skcipher_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_SKCIPHER,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = 0xe,
    .tfmsize = offsetof(crypto_skcipher, base),
    .algsize = offsetof(skcipher_algorithm, base),
};

void *skcipher_request_ctx(skcipher_request *req)
{
	return align_up(reinterpret_cast<u8 *>(req + 1), 31);
}

skcipher_request *skcipher_request_alloc(crypto_skcipher *tfm, gfp_mask gfp)
{
	// The extra 31 bytes pay for skcipher_request_ctx rounding the context up to a 32-byte
	// boundary.
	auto *req = static_cast<skcipher_request *>(
	    kzalloc(sizeof(skcipher_request) + 31 + tfm->reqsize, gfp));
	if (req)
		skcipher_request_set_tfm(req, tfm);
	return req;
}

void skcipher_request_free(skcipher_request *req)
{
	// The context may hold IVs and cipher state, so the memory is cleared before it is released.
	kfree_sensitive(req);
}

crypto_skcipher *crypto_alloc_skcipher(const char *name, u32 type, u32 mask)
{
	void *mem = crypto_alloc_transform(name, &crypto_skcipher_frontend, type, mask, -1);
	return static_cast<crypto_skcipher *>(mem);
}

crypto_skcipher *crypto_alloc_sync_skcipher(const char *name, u32 type, u32 mask)
{
	mask |= ALG_F_ASYNC | ALG_F_OPTIONAL_KEY;
	type &= ~(ALG_F_ASYNC | ALG_F_OPTIONAL_KEY);
	crypto_skcipher *tfm = crypto_alloc_skcipher(name, type, mask);
	// The lookup does not bound the request context, so its size is checked on the finished
	// transform; one that is too large is freed and reported as -EINVAL.
	if (!is_error_ptr(tfm) && WARN_ON(tfm->reqsize > SYNC_REQUEST_MAX)) {
		crypto_free_skcipher(tfm);
		return error_ptr<crypto_skcipher>(-EINVAL);
	}
	return tfm;
}

void crypto_free_skcipher(crypto_skcipher *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

int crypto_skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned length)
{
	crypto_transform *base = &tfm->base;
	u32 max_keysize;
	int err;
	if (is_adapter(base)) {
		crypto_lskcipher *child = *adapter_child(tfm);
		max_keysize = crypto_lskcipher_alg(child)->co.max_keysize;
		child->base.flags =
		    (child->base.flags & ~TFM_F_REQ_MASK) | (base->flags & TFM_F_REQ_MASK);
		err = crypto_lskcipher_setkey(child, key, length);
	} else {
		skcipher_algorithm *alg = crypto_skcipher_alg(tfm);
		max_keysize = alg->co.max_keysize;
		// A key of the wrong length is refused before the algorithm sees it, so a key set earlier
		// stays in use.
		if (length < alg->co.min_keysize || length > alg->co.max_keysize)
			return -EINVAL;
		err = crypto_with_aligned_key(key, length, base->alg->align_mask, [&](const u8 *k) {
			return alg->setkey(tfm, k, length);
		});
	}
	// After a failed setkey the old key can no longer be relied on, so keyed ciphers are blocked
	// until one succeeds. A cipher without keys has max_keysize 0 and is not blocked.
	if (err) {
		if (max_keysize)
			base->flags |= TFM_F_NEED_KEY;
		return err;
	}
	base->flags &= ~TFM_F_NEED_KEY;
	return 0;
}

int crypto_skcipher_encrypt(skcipher_request *req)
{
	crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	if (is_adapter(&tfm->base))
		return skcipher_adapter_crypt(req, true);
	return crypto_skcipher_alg(tfm)->encrypt(req);
}

int crypto_skcipher_decrypt(skcipher_request *req)
{
	crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	if (is_adapter(&tfm->base))
		return skcipher_adapter_crypt(req, false);
	return crypto_skcipher_alg(tfm)->decrypt(req);
}

// For an adapter the state lies behind the IV in the request context: with a 16-byte IV it starts
// at byte 16 of that area. The IV is not exported, as the caller has it in req->iv.
int crypto_skcipher_export(skcipher_request *req, void *out)
{
	crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (is_adapter(&tfm->base)) {
		crypto_lskcipher *child = *adapter_child(tfm);
		lskcipher_algorithm *la = crypto_lskcipher_alg(child);
		memcpy(out, adapter_ivs(req, child) + la->co.ivsize, la->co.statesize);
		return 0;
	}
	return crypto_skcipher_alg(tfm)->export_state(req, out);
}

int crypto_skcipher_import(skcipher_request *req, const void *in)
{
	crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (is_adapter(&tfm->base)) {
		crypto_lskcipher *child = *adapter_child(tfm);
		lskcipher_algorithm *la = crypto_lskcipher_alg(child);
		memcpy(adapter_ivs(req, child) + la->co.ivsize, in, la->co.statesize);
		return 0;
	}
	return crypto_skcipher_alg(tfm)->import_state(req, in);
}

int crypto_grab_skcipher(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst, const char *name,
			 u32 type, u32 mask)
{
	spawn->frontend = &crypto_skcipher_frontend;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}

/* The checks and defaults skcipher and lskcipher registrations share. */
int skcipher_prepare_common(skcipher_common *co, crypto_algorithm *base)
{
	// The sizes are checked singly before their sum, so that huge values cannot wrap round to a
	// small sum and pass.
	if (co->ivsize > SKCIPHER_MAX_IV || co->chunksize > SKCIPHER_MAX_IV ||
	    co->statesize > SKCIPHER_MAX_STATE || co->ivsize + co->statesize > SKCIPHER_MAX_STATE)
		return -EINVAL;
	if (!co->chunksize)
		co->chunksize = base->block_size;
	base->flags &= ~ALG_TYPE_MASK;
	return 0;
}

static int skcipher_prepare(skcipher_algorithm *alg)
{
	if (int err = skcipher_prepare_common(&alg->co, &alg->base))
		return err;
	if (alg->walksize > SKCIPHER_MAX_IV)
		return -EINVAL;
	// A cipher that declares state must be able to save and restore it. Stateless ones get hooks
	// that do nothing, so export and import need no null test.
	if (alg->co.statesize && (!alg->export_state || !alg->import_state))
		return -EINVAL;
	// Relies on skcipher_prepare_common having replaced a zero chunksize with the block size
	// first, so the stride is not left at zero for want of a chunk size.
	if (!alg->walksize)
		alg->walksize = alg->co.chunksize;
	if (!alg->co.statesize) {
		alg->export_state = export_nothing;
		alg->import_state = import_nothing;
	}
	alg->base.frontend = &crypto_skcipher_frontend;
	alg->base.flags |= ALG_TYPE_SKCIPHER;
	return 0;
}

int crypto_skcipher_register(skcipher_algorithm *alg)
{
	if (int err = skcipher_prepare(alg))
		return err;
	return crypto_register_alg(&alg->base);
}

int crypto_skcipher_register_array(skcipher_algorithm *algs, int count)
{
	return crypto_register_each(algs, count, crypto_skcipher_register,
				    crypto_skcipher_unregister);
}

void crypto_skcipher_unregister(skcipher_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}

void crypto_skcipher_unregister_array(skcipher_algorithm *algs, int count)
{
	crypto_unregister_each(algs, count, crypto_skcipher_unregister);
}

int skcipher_register_instance(crypto_instance_template *tmpl, skcipher_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	if (int err = skcipher_prepare(&inst->alg))
		return err;
	return crypto_instance_register(tmpl, skcipher_crypto_instance(inst));
}

// Builds an instance around the single-block cipher named by the template's first parameter, with
// one block of IV and the cipher's key sizes. It is returned unregistered, and the caller passes
// it to skcipher_register_instance. Errors come back as encoded pointers.
skcipher_instance *skcipher_alloc_instance_simple(crypto_instance_template *tmpl,
						  crypto_attr_header **table)
{
	u32 mask;
	if (int err = crypto_check_attr_type(table, ALG_TYPE_SKCIPHER, &mask))
		return error_ptr<skcipher_instance>(err);
	// The spawn lives in the instance context behind the record; the 31 spare bytes allow for that
	// context's alignment.
	auto *inst = static_cast<skcipher_instance *>(
	    kzalloc(sizeof(skcipher_instance) + 31 + sizeof(crypto_alg_spawn), GFP_KERNEL));
	if (!inst)
		return error_ptr<skcipher_instance>(-ENOMEM);
	crypto_alg_spawn *spawn = simple_spawn(inst);
	int err =
	    crypto_grab_spawn(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(table[1]),
			      ALG_TYPE_CIPHER, mask | ALG_TYPE_MASK);
	if (err)
		goto fail;
	{
		// The braces end this variable's scope before the label, since C++ does not let a goto
		// jump past an initialisation into its scope.
		crypto_algorithm *cipher = spawn->alg;
		err = __crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, tmpl->name,
					    cipher);
		if (err)
			goto fail;
		inst->free = simple_free;
		inst->alg.base.block_size = cipher->block_size;
		inst->alg.base.align_mask = cipher->align_mask;
		inst->alg.base.priority = cipher->priority;
		inst->alg.co.min_keysize = cipher->cipher.min_keysize;
		inst->alg.co.max_keysize = cipher->cipher.max_keysize;
		inst->alg.co.ivsize = cipher->block_size;
		inst->alg.base.context_size = sizeof(crypto_transform *);
		inst->alg.setkey = simple_setkey;
		inst->alg.init = simple_init;
		inst->alg.exit = simple_exit;
	}
	return inst;
fail:
	simple_free(inst);
	return error_ptr<skcipher_instance>(err);
}

// Starts a walk and prepares its first step. The caller works while nbytes is not zero and hands
// each step to skcipher_walk_done. An empty request, like a failure here, leaves nbytes at zero,
// so the loop is not entered.
int skcipher_walk_virt(skcipher_walk_state *walk, skcipher_request *req, bool atomic)
{
	crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	crypto_algorithm *alg = tfm->base.alg;
	walk->total = req->cryptlen;
	walk->nbytes = 0;
	walk->iv = walk->oiv = req->iv;
	walk->page = nullptr;
	walk->buffer = nullptr;
	walk->flags = (req->base.flags & REQ_F_MAY_SLEEP) && !atomic ? SKCIPHER_WALK_SLEEP : 0;
	if (!walk->total)
		return 0;
	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	walk->blocksize = alg->block_size;
	walk->alignmask = alg->align_mask;
	if (is_adapter(&tfm->base)) {
		lskcipher_algorithm *la = lskcipher_of_alg(alg);
		walk->ivsize = la->co.ivsize;
		walk->stride = la->co.chunksize;
	} else {
		skcipher_algorithm *sa = skcipher_of_alg(alg);
		walk->ivsize = sa->co.ivsize;
		walk->stride = sa->walksize;
	}
	if (WARN_ON_ONCE(u32(preempt_count()) & PCOUNT_HARDIRQ_MASK))
		return -EDEADLK;
	// A misaligned IV is copied to a buffer whose front part doubles as the space for gathered
	// steps. The stride is rounded up so that the IV behind it is aligned too: stride 20 with mask
	// 15 gives 32.
	if (reinterpret_cast<uintptr_t>(walk->iv) & walk->alignmask) {
		u32 a = walk->alignmask + 1;
		u32 stride_area = (walk->stride + a - 1) / a * a;
		walk->buffer = static_cast<u8 *>(kmalloc(
		    beyond32(walk->alignmask) + walk->alignmask + stride_area + walk->ivsize,
		    walk_gfp(walk)));
		if (!walk->buffer)
			return -ENOMEM;
		walk->iv = align_up(walk->buffer, walk->alignmask) + stride_area;
		memcpy(walk->iv, walk->oiv, walk->ivsize);
	}
	return skcipher_walk_next(walk);
}

// Finishes a step. result is the number of bytes left unprocessed, or an error that ends the walk.
// With 100 bytes offered of 200 and 4 left over, 96 are accounted for and 104 remain, starting
// with those 4.
int skcipher_walk_done(skcipher_walk_state *walk, int result)
{
	u32 n = walk->nbytes;
	u32 total = walk->total;
	if (result >= 0) {
		n -= u32(result);
		total -= n;
	} else {
		total = 0;
	}
	if (walk->flags & SKCIPHER_WALK_SLOW) {
		// A gathered step must be used up entirely, because the input has moved past all of it and
		// the leftover could not be offered again.
		if (result > 0) {
			result = -EINVAL;
			total = 0;
		} else if (!result) {
			scatterwalk_copy_to(&walk->out, walk->dst, n);
		}
	} else {
		scatterwalk_advance(&walk->in, n);
		// The bounce page is copied out before scatterwalk_done_dst, which moves the output's
		// position on.
		if (walk->flags & SKCIPHER_WALK_COPY)
			memcpy(scatterwalk_map(&walk->out), walk->page, n);
		scatterwalk_done_dst(&walk->out, n);
	}
	if (result > 0)
		result = 0;
	walk->total = total;
	walk->nbytes = 0;
	if (total) {
		walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);
		return skcipher_walk_next(walk);
	}
	// The walk ends here, after success or error. An IV that was copied for alignment goes back to
	// the request before its buffer is freed, so the caller sees the updated chaining value.
	if (walk->buffer || walk->page) {
		if (walk->iv != walk->oiv)
			memcpy(walk->oiv, walk->iv, walk->ivsize);
		kfree(walk->buffer);
		if (walk->page)
			free_pages(reinterpret_cast<unsigned long>(walk->page), 0);
		walk->buffer = walk->page = nullptr;
	}
	return result;
}
}
