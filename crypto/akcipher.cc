/*
 * The asymmetric front ends: akcipher, sig and kpp records, their
 * transforms and instances, and the synchronous akcipher helpers that run
 * a request over a bounce buffer and wait for it.
 */
#include <norva/bug.h>
#include <norva/crypto/akcipher.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

// Gets from the generic algorithm embedded in a record back to the record itself. The generic core
// passes only the embedded part to the hooks below, so each of them starts with a step like this
// one.
akcipher_algorithm *akcipher_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, akcipher_algorithm, base);
}
sig_algorithm *sig_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, sig_algorithm, base);
}
kpp_algorithm *kpp_of_alg(crypto_algorithm *alg)
{
	return record_of(alg, kpp_algorithm, base);
}

// Takes the place of a null encrypt or decrypt hook, so a call to an operation the algorithm lacks
// gives -ENOSYS and not a jump through null.
int not_provided_request(akcipher_request *)
{
	return -ENOSYS;
}
int not_provided_akcipher_key(crypto_akcipher *, const void *, unsigned)
{
	return -ENOSYS;
}
int not_provided_sign(crypto_sig *, const void *, unsigned, void *, unsigned)
{
	return -ENOSYS;
}
int not_provided_verify(crypto_sig *, const void *, unsigned, const void *, unsigned)
{
	return -ENOSYS;
}
int not_provided_sig_key(crypto_sig *, const void *, unsigned)
{
	return -ENOSYS;
}
/* The default digest and maximum sizes: the key size in bytes. */
unsigned sig_default_size(crypto_sig *tfm)
{
	// Rounds a key size in bits up to whole bytes: 521 gives 528 / 8 = 66, and 2048 gives 2055 / 8
	// = 256.
	return (crypto_sig_alg(tfm)->key_size(tfm) + 7) / 8;
}

/* akcipher */

void akcipher_exit_tfm(crypto_transform *tfm)
{
	akcipher_of_alg(tfm->alg)->exit(crypto_akcipher_of(tfm));
}

int akcipher_init_tfm(crypto_transform *tfm)
{
	akcipher_algorithm *alg = akcipher_of_alg(tfm->alg);
	crypto_akcipher *ak = crypto_akcipher_of(tfm);
	ak->reqsize = tfm->alg->request_size;
	// The exit wrapper calls the algorithm's hook without testing it, so it is installed only
	// where there is a hook to call.
	if (alg->exit)
		tfm->exit = akcipher_exit_tfm;
	return alg->init ? alg->init(ak) : 0;
}

void akcipher_show(seq_file *m, crypto_algorithm *)
{
	seq_printf(m, "type         : akcipher\n");
}

// Finds the akcipher_instance around the generic instance and hands it to its own free hook, which
// akcipher_instance_register has checked is not null.
void akcipher_free_instance(crypto_tmpl_instance *inst)
{
	auto *ai = reinterpret_cast<akcipher_instance *>(reinterpret_cast<u8 *>(inst) -
							 offsetof(akcipher_instance, s.base));
	ai->free(ai);
}

void akcipher_prepare(akcipher_algorithm *alg)
{
	if (!alg->encrypt)
		alg->encrypt = not_provided_request;
	if (!alg->decrypt)
		alg->decrypt = not_provided_request;
	if (!alg->set_private_key)
		alg->set_private_key = not_provided_akcipher_key;
	alg->base.frontend = &crypto_akcipher_frontend;
	// The type field is cleared before it is set; a plain OR could mix the new type with bits
	// already there.
	alg->base.flags = (alg->base.flags & ~ALG_TYPE_MASK) | ALG_TYPE_AKCIPHER;
}

/* sig */

void sig_exit_tfm(crypto_transform *tfm)
{
	sig_of_alg(tfm->alg)->exit(crypto_sig_of(tfm));
}

// Unlike the akcipher and kpp versions, this sets no request size: the sign and verify hooks take
// plain buffers and no request.
int sig_init_tfm(crypto_transform *tfm)
{
	sig_algorithm *alg = sig_of_alg(tfm->alg);
	if (alg->exit)
		tfm->exit = sig_exit_tfm;
	return alg->init ? alg->init(crypto_sig_of(tfm)) : 0;
}

void sig_show(seq_file *m, crypto_algorithm *)
{
	seq_printf(m, "type         : sig\n");
}

void sig_free_instance(crypto_tmpl_instance *inst)
{
	auto *si = reinterpret_cast<sig_instance *>(reinterpret_cast<u8 *>(inst) -
						    offsetof(sig_instance, s.base));
	si->free(si);
}

/* kpp */

void kpp_exit_tfm(crypto_transform *tfm)
{
	kpp_of_alg(tfm->alg)->exit(record_of(tfm, crypto_kpp, base));
}

// Stores the request size on the transform before the algorithm's init hook runs, so the hook can
// still change it.
int kpp_init_tfm(crypto_transform *tfm)
{
	kpp_algorithm *alg = kpp_of_alg(tfm->alg);
	record_of(tfm, crypto_kpp, base)->reqsize = tfm->alg->request_size;
	if (alg->exit)
		tfm->exit = kpp_exit_tfm;
	return alg->init ? alg->init(record_of(tfm, crypto_kpp, base)) : 0;
}

void kpp_show(seq_file *m, crypto_algorithm *)
{
	seq_printf(m, "type         : kpp\n");
}

void kpp_free_instance(crypto_tmpl_instance *inst)
{
	auto *ki = reinterpret_cast<kpp_instance *>(reinterpret_cast<u8 *>(inst) -
						    offsetof(kpp_instance, s.base));
	ki->free(ki);
}

// Sets only the front end and the type; unlike akcipher_prepare, it puts no stubs in place of null
// hooks.
void kpp_prepare(kpp_algorithm *alg)
{
	alg->base.frontend = &crypto_kpp_frontend;
	alg->base.flags = (alg->base.flags & ~ALG_TYPE_MASK) | ALG_TYPE_KPP;
}

/* One synchronous akcipher operation over a bounce buffer. */
int akcipher_sync(crypto_akcipher *tfm, const void *src, unsigned slen, void *dst, unsigned dlen,
		  bool encrypt)
{
	// One buffer serves as both input and output, so it takes the larger length. For a 32-byte
	// input and a 256-byte output it is 256 bytes, with the input in the first 32 and zeros after
	// it.
	const size_t m = slen > dlen ? slen : dlen;
	const size_t head = sizeof(akcipher_request) + tfm->reqsize;
	// Unsigned addition wraps round on overflow, which leaves a sum smaller than m. Without this
	// test a wrapped total would give an allocation too small for the copy below.
	if (head + m < m)
		return -EOVERFLOW;
	const size_t total = head + m;
	// One allocation holds the request, its context and then the buffer. GFP_KERNEL may sleep, as
	// may the wait below, so callers must be in a context that allows it.
	u8 *mem = static_cast<u8 *>(kzalloc(total, GFP_KERNEL));
	if (!mem)
		return -ENOMEM;

	auto *req = reinterpret_cast<akcipher_request *>(mem);
	// Equal to mem + head: the buffer takes the last m bytes, right behind the request context.
	u8 *buf = mem + total - m;
	memcpy(buf, src, slen);
	scatterlist sg;
	sg_init_one(&sg, buf, static_cast<u32>(m));
	crypto_sync_wait wait;
	crypto_init_wait(&wait);
	akcipher_request_set_tfm(req, tfm);
	akcipher_request_set_callback(req, REQ_F_MAY_SLEEP, crypto_req_done, &wait);
	// Source and destination are the same list, so the result replaces the input in the buffer.
	// The caller's src and dst need not be fit for scatter lists.
	akcipher_request_set_crypt(req, &sg, &sg, slen, dlen);

	int err = encrypt ? crypto_akcipher_encrypt(req) : crypto_akcipher_decrypt(req);
	// Turns an asynchronous start into the final result. The list and the wait object are on this
	// stack and the request is freed below, so the function must not go on while the operation is
	// running.
	err = crypto_wait_req(err, &wait);

	memcpy(dst, buf, dlen);
	// Read before the free, because the request lies inside mem.
	const unsigned produced = req->dst_len;
	// The buffer has held the input and the output, one of which is plaintext, so it is wiped as
	// it is freed.
	kfree_sensitive(mem);
	if (err)
		return err;
	// Decryption reports the length the algorithm stored in dst_len, while encryption reports only
	// success.
	return encrypt ? 0 : static_cast<int>(produced);
}

} // namespace

extern "C" {

const crypto_frontend_type crypto_akcipher_frontend = {
    .ctxsize = nullptr,
    .extsize = nullptr,
    .init_tfm = akcipher_init_tfm,
    .show = akcipher_show,
    .report = nullptr,
    .free = akcipher_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_AKCIPHER,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = 0xe,
    .tfmsize = offsetof(crypto_akcipher, base),
    .algsize = offsetof(akcipher_algorithm, base),
};

// The mask covers the whole type field, so unlike the ahash front end this one does not take in a
// family of related types.
const crypto_frontend_type crypto_sig_frontend = {
    .ctxsize = nullptr,
    .extsize = nullptr,
    .init_tfm = sig_init_tfm,
    .show = sig_show,
    .report = nullptr,
    .free = sig_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_SIG,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_sig, base),
    .algsize = offsetof(sig_algorithm, base),
};

const crypto_frontend_type crypto_kpp_frontend = {
    .ctxsize = nullptr,
    .extsize = nullptr,
    .init_tfm = kpp_init_tfm,
    .show = kpp_show,
    .report = nullptr,
    .free = kpp_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_KPP,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_kpp, base),
    .algsize = offsetof(kpp_algorithm, base),
};

crypto_akcipher *crypto_akcipher_alloc(const char *name, u32 type, u32 mask)
{
	return static_cast<crypto_akcipher *>(
	    crypto_alloc_transform(name, &crypto_akcipher_frontend, type, mask, -1));
}

// Accepts null and error pointers, so a caller may pass on the result of a failed allocation.
void crypto_akcipher_free(crypto_akcipher *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

int crypto_akcipher_grab(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst, const char *name,
			 u32 type, u32 mask)
{
	spawn->frontend = &crypto_akcipher_frontend;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}

int crypto_akcipher_register(akcipher_algorithm *alg)
{
	// Has to precede registration, because the algorithm can be looked up and used as soon as it
	// is registered.
	akcipher_prepare(alg);
	return crypto_register_alg(&alg->base);
}

void crypto_akcipher_unregister(akcipher_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}

int akcipher_instance_register(crypto_instance_template *tmpl, akcipher_instance *inst)
{
	// akcipher_free_instance calls this hook without a test, so an instance lacking one is refused
	// before it can be registered.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	akcipher_prepare(&inst->alg);
	return crypto_instance_register(tmpl, &inst->s.base);
}

int akcipher_sync_encrypt(crypto_akcipher *tfm, const void *src, unsigned slen, void *dst,
			  unsigned dlen)
{
	return akcipher_sync(tfm, src, slen, dst, dlen, true);
}

int akcipher_sync_decrypt(crypto_akcipher *tfm, const void *src, unsigned slen, void *dst,
			  unsigned dlen)
{
	return akcipher_sync(tfm, src, slen, dst, dlen, false);
}

crypto_sig *crypto_sig_alloc(const char *name, u32 type, u32 mask)
{
	return static_cast<crypto_sig *>(
	    crypto_alloc_transform(name, &crypto_sig_frontend, type, mask, -1));
}

void crypto_sig_free(crypto_sig *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

// Checks a signature instance and completes its hooks before registering it. Every hook that may
// be left out is filled in here, so later calls need no null tests for them.
int sig_instance_register(crypto_instance_template *tmpl, sig_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	sig_algorithm *alg = &inst->alg;
	// These two have no default. key_size is also what sig_default_size computes from, so the
	// defaults set below could not work without it.
	if (!alg->set_public_key || !alg->key_size)
		return -EINVAL;
	if (!alg->sign)
		alg->sign = not_provided_sign;
	if (!alg->verify)
		alg->verify = not_provided_verify;
	if (!alg->set_private_key)
		alg->set_private_key = not_provided_sig_key;
	if (!alg->digest_size)
		alg->digest_size = sig_default_size;
	if (!alg->maximum_size)
		alg->maximum_size = sig_default_size;
	alg->base.frontend = &crypto_sig_frontend;
	alg->base.flags = (alg->base.flags & ~ALG_TYPE_MASK) | ALG_TYPE_SIG;
	return crypto_instance_register(tmpl, &inst->s.base);
}

crypto_kpp *crypto_alloc_kpp(const char *name, u32 type, u32 mask)
{
	return static_cast<crypto_kpp *>(
	    crypto_alloc_transform(name, &crypto_kpp_frontend, type, mask, -1));
}

void crypto_kpp_free(crypto_kpp *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

int crypto_register_kpp(kpp_algorithm *alg)
{
	kpp_prepare(alg);
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_kpp(kpp_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}

int kpp_instance_register(crypto_instance_template *tmpl, kpp_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	// Comes after the free check, so a refused instance is left unchanged.
	kpp_prepare(&inst->alg);
	return crypto_instance_register(tmpl, &inst->s.base);
}
}
