/*
 * The shash front end: synchronous hashes over linear buffers. The
 * descriptor is the caller's; for algorithms that only take whole blocks
 * the framework keeps the partial block (and its count in the descriptor's
 * last byte) itself and carries it through export and import.
 */
#include <norva/bug.h>
#include <norva/crypto/hash.h>
#include <norva/crypto/utils.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "hash_internal.h"
#include "internal.h"

namespace
{

shash_algorithm *shash_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, shash_algorithm, base);
}

bool block_only(const crypto_algorithm *alg)
{
	return alg->flags & ALG_F_BLOCK_ONLY;
}

/* The count byte and the partial block at the end of a block-only descriptor. */
u8 *partial_count(shash_desc *desc)
{
	// This relies on shash_prepare having enlarged descsize by block_size + 1. With an own state
	// of 104 bytes and 64-byte blocks, descsize is 169: the state takes bytes 0 to 103, the
	// partial block 104 to 167, and the count byte 168.
	shash_algorithm *alg = crypto_shash_alg(desc->tfm);
	return static_cast<u8 *>(shash_desc_ctx(desc)) + alg->descsize - 1;
}

u8 *partial_block(shash_desc *desc)
{
	return partial_count(desc) - desc->tfm->base.alg->block_size;
}

void zero_desc(shash_desc *desc)
{
	crypto_wipe(shash_desc_ctx(desc), crypto_shash_alg(desc->tfm)->descsize);
}

void shash_needs_key(crypto_shash *tfm)
{
	shash_algorithm *alg = crypto_shash_alg(tfm);
	// A null setkey was replaced by shash_no_setkey at registration, so comparing with that stub
	// tells keyed algorithms from unkeyed ones. Keyed ones stay blocked until a setkey succeeds,
	// unless their key is optional.
	if (alg->setkey != shash_no_setkey && !(tfm->base.alg->flags & ALG_F_OPTIONAL_KEY))
		tfm->base.flags |= TFM_F_NEED_KEY;
}

void shash_exit_tfm(crypto_transform *tfm)
{
	crypto_shash *sh = crypto_shash_of(tfm);
	crypto_shash_alg(sh)->exit_tfm(sh);
}

int shash_init_tfm(crypto_transform *tfm)
{
	crypto_shash *sh = crypto_shash_of(tfm);
	shash_algorithm *alg = crypto_shash_alg(sh);
	shash_needs_key(sh);
	// The hook is installed only when the algorithm has an exit_tfm, which is why shash_exit_tfm
	// can call it without a test.
	if (alg->exit_tfm)
		tfm->exit = shash_exit_tfm;
	return alg->init_tfm ? alg->init_tfm(sh) : 0;
}

void shash_show(seq_file *m, crypto_algorithm *alg)
{
	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->block_size);
	seq_printf(m, "digestsize   : %u\n", shash_of_alg(alg)->co.digestsize);
}

void shash_free_instance(crypto_tmpl_instance *inst)
{
	auto *si = reinterpret_cast<shash_instance *>(reinterpret_cast<u8 *>(inst) -
						      offsetof(shash_instance, s.base));
	si->free(si);
}

// Built from the algorithm's own update and final. Only a negative result from update is an error;
// a positive one is a count of bytes left over and does not stop final.
int shash_finup_default(shash_desc *desc, const u8 *data, unsigned length, u8 *out)
{
	shash_algorithm *alg = crypto_shash_alg(desc->tfm);
	int err = alg->update(desc, data, length);
	return err < 0 ? err : alg->final(desc, out);
}

// Goes through the crypto_shash_ entry points rather than the algorithm's hooks, so the key check,
// the reset of the partial count and the block buffering apply here too.
int shash_digest_default(shash_desc *desc, const u8 *data, unsigned length, u8 *out)
{
	int err = crypto_shash_init(desc);
	return err ? err : crypto_shash_finup(desc, data, length, out);
}

int shash_no_core(shash_desc *, void *)
{
	return -ENOSYS;
}

int shash_no_core_import(shash_desc *, const void *)
{
	return -ENOSYS;
}

/* The state size without the framework's partial block. */
u32 own_statesize(crypto_shash *tfm)
{
	crypto_algorithm *base = tfm->base.alg;
	u32 ss = crypto_shash_alg(tfm)->co.statesize;
	return block_only(base) ? ss - base->block_size - 1 : ss;
}

// The output holds the algorithm's own state first, then the partial block and its count. A null
// op means that the state is plain memory and is copied as it stands.
int shash_export_with(shash_desc *desc, void *out, int (*op)(shash_desc *, void *))
{
	crypto_shash *tfm = desc->tfm;
	u32 ss = own_statesize(tfm);
	if (block_only(tfm->base.alg))
		memcpy(static_cast<u8 *>(out) + ss, partial_block(desc),
		       tfm->base.alg->block_size + 1);
	if (op)
		return op(desc, out);
	memcpy(out, shash_desc_ctx(desc), ss);
	return 0;
}

int shash_import_with(shash_desc *desc, const void *in, int (*op)(shash_desc *, const void *))
{
	crypto_shash *tfm = desc->tfm;
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	crypto_algorithm *base = tfm->base.alg;
	u32 ss = own_statesize(tfm);
	// The count is cleared before anything can fail, so a refused import leaves an empty partial
	// block rather than a stale one.
	if (block_only(base))
		*partial_count(desc) = 0;
	int err = 0;
	if (op)
		err = op(desc, in);
	else
		memcpy(shash_desc_ctx(desc), in, ss);
	if (err || !block_only(base))
		return err;
	const u8 *tail = static_cast<const u8 *>(in) + ss;
	// A count equal to the block size is valid, because algorithms with ALG_F_FINAL_NONZERO hold
	// back a full block. Anything larger would make crypto_shash_finup index past the block: for
	// 64-byte blocks, 64 passes and 65 is refused.
	if (tail[base->block_size] >= base->block_size + 1)
		return -EOVERFLOW;
	memcpy(partial_block(desc), tail, base->block_size + 1);
	return 0;
}

} // namespace

extern "C" {

const crypto_frontend_type crypto_shash_frontend = {
    .ctxsize = nullptr,
    .extsize = nullptr,
    .init_tfm = shash_init_tfm,
    .show = shash_show,
    .report = nullptr,
    .free = shash_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_SHASH,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_shash, base),
    .algsize = offsetof(shash_algorithm, base),
};

// Rounds the address behind the descriptor up to a multiple of 32: 0x1008 becomes 0x1020. Up to 31
// bytes are skipped, so the descriptor's memory must have that much room beyond descsize.
void *shash_desc_ctx(shash_desc *desc)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(desc + 1);
	return reinterpret_cast<void *>((p + 31) & ~uintptr_t(31));
}

int shash_no_setkey(crypto_shash *, const u8 *, unsigned)
{
	return -ENOSYS;
}

int hash_prepare_common(hash_common *co, crypto_algorithm *base)
{
	if (co->digestsize > HASH_MAX_DIGESTSIZE || base->align_mask)
		return -EINVAL;
	base->flags &= ~ALG_TYPE_MASK;
	return 0;
}

// Checks an algorithm and fills its gaps before registration, so the calls below can use finup,
// digest and setkey without null tests. It changes the record in place.
static int shash_prepare(shash_algorithm *alg)
{
	crypto_algorithm *base = &alg->base;
	// Export and import must come as a pair; an algorithm with just one of them is refused.
	if (!alg->export_state != !alg->import_state)
		return -EINVAL;
	if (int err = hash_prepare_common(&alg->co, base))
		return err;
	base->frontend = &crypto_shash_frontend;
	base->flags |= ALG_TYPE_SHASH | ALG_F_REQ_VIRT;
	if (!alg->finup)
		alg->finup = shash_finup_default;
	if (!alg->digest)
		alg->digest = shash_digest_default;
	// This default must be taken before the block-only branch adds to both sizes; afterwards the
	// partial block would be counted twice.
	if (!alg->export_state && !alg->co.statesize)
		alg->co.statesize = alg->descsize;
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	if (base->flags & ALG_F_BLOCK_ONLY) {
		alg->descsize += base->block_size + 1;
		alg->co.statesize += base->block_size + 1;
		// For block-only algorithms the plain hooks already handle the state without the partial
		// block, so they serve as the core hooks too. They may be null, and the core calls then
		// copy the state.
		alg->export_core = alg->export_state;
		alg->import_core = alg->import_state;
	} else if (!alg->export_core || !alg->import_core) {
		alg->export_core = shash_no_core;
		alg->import_core = shash_no_core_import;
		base->flags |= ALG_F_NO_EXPORT_CORE;
	}
	// Checked after the enlargement, so the limits cover the partial block and its count as well.
	if (alg->descsize > HASH_MAX_DESCSIZE || alg->co.statesize > HASH_MAX_STATESIZE)
		return -EINVAL;
	base->request_size = alg->descsize + 32;
	return 0;
}

crypto_shash *crypto_alloc_shash(const char *name, u32 type, u32 mask)
{
	return static_cast<crypto_shash *>(
	    crypto_alloc_transform(name, &crypto_shash_frontend, type, mask, -1));
}

void crypto_free_shash(crypto_shash *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned length)
{
	int err = crypto_shash_alg(tfm)->setkey(tfm, key, length);
	if (err) {
		// A failed setkey may have left the old key half replaced, so the transform is blocked
		// again until a key is accepted.
		shash_needs_key(tfm);
		return err;
	}
	tfm->base.flags &= ~TFM_F_NEED_KEY;
	return 0;
}

int crypto_shash_init(shash_desc *desc)
{
	crypto_shash *tfm = desc->tfm;
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	if (block_only(tfm->base.alg))
		*partial_count(desc) = 0;
	return crypto_shash_alg(tfm)->init(desc);
}

// Serves as update when out is null and as update plus final otherwise; the descriptor is wiped
// after the final step. For block-only algorithms it passes on whole blocks and keeps the rest.
// With 64-byte blocks, 10 bytes held and 150 given, 54 bytes complete the first block, the next 64
// go directly from data, and 32 remain.
int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned length, u8 *out)
{
	crypto_shash *tfm = desc->tfm;
	shash_algorithm *alg = crypto_shash_alg(tfm);
	crypto_algorithm *base = &alg->base;
	if (!block_only(base)) {
		if (!out)
			return alg->update(desc, data, length);
		int err = alg->finup(desc, data, length, out);
		zero_desc(desc);
		return err;
	}
	u8 *count = partial_count(desc), *buf = partial_block(desc);
	// z is the one byte that must stay behind when the final step may not be empty. With 64-byte
	// blocks and exactly 128 bytes given, 64 are processed and 64 kept for the end.
	unsigned bs = base->block_size, z = base->flags & ALG_F_FINAL_NONZERO ? 1 : 0;
	unsigned c = *count;
	// With nothing held, an algorithm marked ALG_F_FINUP_MAX takes all the data in its own finup,
	// so the loop is skipped.
	if (c || !(base->flags & ALG_F_FINUP_MAX) || !out) {
		while (c + length >= bs + z) {
			int left;
			if (c) {
				unsigned fill = bs - c;
				memcpy(buf + c, data, fill);
				left = alg->update(desc, buf, bs);
				if (left < 0)
					return left;
				data += fill;
				length -= fill;
			} else {
				left = alg->update(desc, data, length - z);
				if (left < 0)
					return left;
				// update returns how many bytes it did not consume. For 100 bytes, z at 0 and 36
				// left over, done is 64 and the pointer moves past one block.
				unsigned done = length - z - unsigned(left);
				data += done;
				length -= done;
			}
			c = 0;
		}
		// Needed if bytes were held already, as finup takes a single buffer, or if this is an
		// update whose rest must last until the next call. Otherwise finup reads the tail straight
		// from data.
		if (c || !out) {
			memcpy(buf + c, data, length);
			c += length;
			*count = u8(c);
			if (!out)
				return 0;
			data = buf;
			length = c;
		}
	}
	int err = alg->finup(desc, data, length, out);
	zero_desc(desc);
	return err;
}

int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned length, u8 *out)
{
	crypto_shash *tfm = desc->tfm;
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	int err = crypto_shash_alg(tfm)->digest(desc, data, length, out);
	zero_desc(desc);
	return err;
}

int crypto_shash_export(shash_desc *desc, void *out)
{
	return shash_export_with(desc, out, crypto_shash_alg(desc->tfm)->export_state);
}

int crypto_shash_import(shash_desc *desc, const void *in)
{
	return shash_import_with(desc, in, crypto_shash_alg(desc->tfm)->import_state);
}

// Exports the algorithm's state without the partial block, so bytes still held there are not part
// of the output. The copy at the end serves block-only algorithms that have no export hook.
int crypto_shash_export_core(shash_desc *desc, void *out)
{
	crypto_shash *tfm = desc->tfm;
	shash_algorithm *alg = crypto_shash_alg(tfm);
	if (!block_only(&alg->base))
		return alg->export_core(desc, out);
	if (alg->export_core)
		return alg->export_core(desc, out);
	memcpy(out, shash_desc_ctx(desc), own_statesize(tfm));
	return 0;
}

int crypto_shash_import_core(shash_desc *desc, const void *in)
{
	crypto_shash *tfm = desc->tfm;
	shash_algorithm *alg = crypto_shash_alg(tfm);
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	if (!block_only(&alg->base))
		return alg->import_core(desc, in);
	*partial_count(desc) = 0;
	if (alg->import_core)
		return alg->import_core(desc, in);
	memcpy(shash_desc_ctx(desc), in, own_statesize(tfm));
	return 0;
}

int crypto_grab_shash(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst, const char *name,
		      u32 type, u32 mask)
{
	spawn->frontend = &crypto_shash_frontend;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}

int crypto_register_shash(shash_algorithm *alg)
{
	if (int err = shash_prepare(alg))
		return err;
	return crypto_register_alg(&alg->base);
}

int crypto_register_shashes(shash_algorithm *algs, int count)
{
	return crypto_register_each(algs, count, crypto_register_shash, crypto_unregister_shash);
}

void crypto_unregister_shash(shash_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}

void crypto_unregister_shashes(shash_algorithm *algs, int count)
{
	crypto_unregister_each(algs, count, crypto_unregister_shash);
}

int shash_register_instance(crypto_instance_template *tmpl, shash_instance *inst)
{
	// shash_free_instance calls this hook without a test, so an instance lacking it is refused
	// before it can be registered.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	if (int err = shash_prepare(&inst->alg))
		return err;
	return crypto_instance_register(tmpl, shash_crypto_instance(inst));
}

// Suits instances whose context begins with their one spawn; the spawn is dropped before the
// memory that holds it is freed.
void shash_free_singlespawn_instance(shash_instance *inst)
{
	crypto_drop_spawn(
	    static_cast<crypto_alg_spawn *>(crypto_instance_ctx(shash_crypto_instance(inst))));
	kfree(inst);
}
}
