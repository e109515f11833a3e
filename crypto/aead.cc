/*
 * The aead front end: authenticated encryption through requests. No AEAD
 * algorithm is built in; drivers and instances register here.
 */
#include <norva/bug.h>
#include <norva/crypto/skcipher.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

// Connects authenticated-encryption algorithms to the crypto core. Registration, for plain
// algorithms and template instances alike, goes through aead_prepare, which checks limits and
// stamps the front end and type; the core then uses the front end's hooks to set up transforms and
// free instances. A new transform is marked as lacking a key, and encrypt and decrypt refuse it
// until crypto_aead_setkey succeeds. An algorithm's exit is hooked up at init only if it has one,
// so this function calls it unchecked.
void aead_exit_tfm(crypto_transform *tfm)
{
	crypto_aead *aead = crypto_aead_of(tfm);
	crypto_aead_alg(aead)->exit(aead);
}

int aead_init_tfm(crypto_transform *tfm)
{
	crypto_aead *aead = crypto_aead_of(tfm);
	aead_algorithm *alg = crypto_aead_alg(aead);
	tfm->flags |= TFM_F_NEED_KEY;
	// The tag length starts at the maximum and stays there unless crypto_aead_setauthsize changes
	// it. The algorithm's init runs last, so it can adjust these defaults, such as reqsize.
	aead->authsize = alg->maxauthsize;
	aead->reqsize = tfm->alg->request_size;
	if (alg->exit)
		tfm->exit = aead_exit_tfm;
	return alg->init ? alg->init(aead) : 0;
}

void aead_show(seq_file *m, crypto_algorithm *alg)
{
	aead_algorithm *a = record_of(alg, aead_algorithm, base);
	seq_printf(m, "type         : aead\n");
	seq_printf(m, "async        : %s\n", alg->flags & ALG_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->block_size);
	seq_printf(m, "ivsize       : %u\n", a->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", a->maxauthsize);
	seq_printf(m, "geniv        : <none>\n");
}

void aead_free_instance(crypto_tmpl_instance *inst)
{
	// inst is the s.base member inside an aead_instance; subtracting its offset gives the
	// enclosing object, which is what the free callback expects.
	auto *ai = reinterpret_cast<aead_instance *>(reinterpret_cast<u8 *>(inst) -
						     offsetof(aead_instance, s.base));
	ai->free(ai);
}

int aead_prepare(aead_algorithm *alg)
{
	if (alg->ivsize > SKCIPHER_MAX_IV || alg->maxauthsize > SKCIPHER_MAX_IV ||
	    alg->chunksize > SKCIPHER_MAX_IV)
		return -EINVAL;
	// Zero means that the algorithm gave no chunk size; with a block size of 16 it becomes 16.
	if (!alg->chunksize)
		alg->chunksize = alg->base.block_size;
	alg->base.frontend = &crypto_aead_frontend;
	alg->base.flags = (alg->base.flags & ~ALG_TYPE_MASK) | ALG_TYPE_AEAD;
	return 0;
}

} // namespace

extern "C" {

const crypto_frontend_type crypto_aead_frontend = {
    .ctxsize = nullptr,
    .extsize = nullptr,
    .init_tfm = aead_init_tfm,
    .show = aead_show,
    .report = nullptr,
    .free = aead_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_AEAD,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_aead, base),
    .algsize = offsetof(aead_algorithm, base),
};

crypto_aead *crypto_alloc_aead(const char *name, u32 type, u32 mask)
{
	return static_cast<crypto_aead *>(
	    crypto_alloc_transform(name, &crypto_aead_frontend, type, mask, -1));
}

crypto_aead *crypto_alloc_sync_aead(const char *name, u32 type, u32 mask)
{
	// Setting the async bit in the mask and clearing it in the type asks for algorithms that are
	// not asynchronous.
	crypto_aead *tfm = crypto_alloc_aead(name, type & ~ALG_F_ASYNC, mask | ALG_F_ASYNC);
	// The error test must come first, as an error pointer cannot be dereferenced. The size limit
	// lets callers reserve a fixed SYNC_REQUEST_MAX bytes for the request context.
	if (!is_error_ptr(tfm) && WARN_ON(tfm->reqsize > SYNC_REQUEST_MAX)) {
		crypto_free_aead(tfm);
		return error_ptr<crypto_aead>(-EINVAL);
	}
	return tfm;
}

void crypto_free_aead(crypto_aead *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned length)
{
	aead_algorithm *alg = crypto_aead_alg(tfm);
	// The callback must use k, not key: k is the pointer that meets the algorithm's align_mask and
	// may be a temporary copy.
	int err = crypto_with_aligned_key(key, length, tfm->base.alg->align_mask,
					  [&](const u8 *k) { return alg->setkey(tfm, k, length); });
	// A failed call locks the transform even if an earlier key worked, because the algorithm may
	// have overwritten part of it.
	if (err) {
		tfm->base.flags |= TFM_F_NEED_KEY;
		return err;
	}
	tfm->base.flags &= ~TFM_F_NEED_KEY;
	return 0;
}

int crypto_aead_setauthsize(crypto_aead *tfm, unsigned size)
{
	aead_algorithm *alg = crypto_aead_alg(tfm);
	// With a maximum of 16, sizes 1 to 16 pass while 0 and 17 fail. Zero is accepted only when the
	// maximum itself is 0.
	if (size > alg->maxauthsize || (!size && alg->maxauthsize))
		return -EINVAL;
	// The algorithm may refuse a size within the limit; authsize changes only after it has agreed,
	// so a failure keeps the old value.
	if (alg->setauthsize)
		if (int err = alg->setauthsize(tfm, size))
			return err;
	tfm->authsize = size;
	return 0;
}

int crypto_aead_encrypt(aead_request *req)
{
	crypto_aead *tfm = crypto_aead_reqtfm(req);
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	return crypto_aead_alg(tfm)->encrypt(req);
}

int crypto_aead_decrypt(aead_request *req)
{
	crypto_aead *tfm = crypto_aead_reqtfm(req);
	if (tfm->base.flags & TFM_F_NEED_KEY)
		return -ENOKEY;
	// For decryption cryptlen includes the tag. With a 16-byte tag, 15 bytes cannot hold one, and
	// an algorithm that subtracts the tag length would wrap around.
	if (req->cryptlen < tfm->authsize)
		return -EINVAL;
	return crypto_aead_alg(tfm)->decrypt(req);
}

int crypto_grab_aead(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst, const char *name,
		     u32 type, u32 mask)
{
	// Has to be set before the grab, which uses it to restrict the lookup to aead algorithms.
	spawn->frontend = &crypto_aead_frontend;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}

int crypto_register_aead(aead_algorithm *alg)
{
	if (int err = aead_prepare(alg))
		return err;
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_aead(aead_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}

int aead_register_instance(crypto_instance_template *tmpl, aead_instance *inst)
{
	// aead_free_instance calls this pointer without a check, so an instance lacking it must not
	// get registered.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	if (int err = aead_prepare(&inst->alg))
		return err;
	return crypto_instance_register(tmpl, aead_crypto_instance(inst));
}
}
