/*
 * "rsa" ("rsa-generic"): the raw RSA primitives over multi-precision
 * integers. Encryption is m^e mod n; decryption uses the CRT values.
 * Private operations are neither blinded nor constant-time.
 */
#include <norva/crypto/akcipher.h>
#include <norva/errno.h>
#include <norva/mpi.h>
#include <norva/string.h>

#include "../builtin.h"
#include "rsa_internal.h"

namespace
{

// Performs RSA on integers read from scatter lists, and registers that algorithm together with the
// two PKCS#1 templates. Setting a key frees the old one, parses the DER into pointers, converts
// the values to integers and checks the modulus length; a failure at any of these steps leaves no
// key behind. Both operations read an integer, check its range, compute, and write the result to
// the destination. The fields must start out null, because setting the first key already releases
// them.
struct rsa_context {
	mpi *n, *e, *d, *p, *q, *dp, *dq, *qinv;
};
// Eight pointers in 32 bytes: this holds only where a pointer takes 4 bytes.
static_assert(sizeof(rsa_context) == 32);

rsa_context *context_of(crypto_akcipher *tfm)
{
	return static_cast<rsa_context *>(akcipher_tfm_ctx(tfm));
}

// The operations test these pointers to see whether a key is set, so they are nulled as well as
// released. mpi_release has to accept null, since a public key fills only n and e.
void free_key(rsa_context *k)
{
	mpi *rsa_context::*fields[] = {&rsa_context::n,  &rsa_context::e,   &rsa_context::d,
				       &rsa_context::p,  &rsa_context::q,   &rsa_context::dp,
				       &rsa_context::dq, &rsa_context::qinv};
	for (auto f : fields) {
		mpi_release(k->*f);
		k->*f = nullptr;
	}
}

/* The modulus must be 512, 1024, 1536, 2048, 3072 or 4096 bits in words. */
int check_key_length(const mpi *n)
{
	// Counts whole 32-bit words, so a slightly short modulus passes: 2040 bits fill 64 words and
	// count as 2048. 1960 bits take 62 words, count as 1984 and are refused.
	switch (n->nlimbs * 32) {
	case 512:
	case 1024:
	case 1536:
	case 2048:
	case 3072:
	case 4096:
		return 0;
	default:
		return -EINVAL;
	}
}

// Leaves d and the CRT values null, so setting a public key over a private one disables
// decryption.
int set_public_key(crypto_akcipher *tfm, const void *key, unsigned length)
{
	rsa_context *k = context_of(tfm);
	rsa_raw_key raw;
	free_key(k);
	int err = rsa_parse_public_key(&raw, key, length);
	if (err)
		return err;
	k->e = mpi_from_be_bytes(raw.e, raw.e_len);
	if (k->e)
		k->n = mpi_from_be_bytes(raw.n, raw.n_len);
	if (!k->e || !k->n) {
		free_key(k);
		return -ENOMEM;
	}
	if (check_key_length(k->n)) {
		free_key(k);
		return -EINVAL;
	}
	return 0;
}

// The raw record only points into the caller's buffer, so all eight values are converted before
// returning.
int set_private_key(crypto_akcipher *tfm, const void *key, unsigned length)
{
	rsa_context *k = context_of(tfm);
	rsa_raw_key raw;
	free_key(k);
	int err = rsa_parse_private_key(&raw, key, length);
	if (err)
		return err;
	struct {
		mpi **to;
		const u8 *bytes;
		size_t len;
	} reads[] = {{&k->d, raw.d, raw.d_len},    {&k->e, raw.e, raw.e_len},
		     {&k->n, raw.n, raw.n_len},    {&k->p, raw.p, raw.p_len},
		     {&k->q, raw.q, raw.q_len},    {&k->dp, raw.dp, raw.dp_len},
		     {&k->dq, raw.dq, raw.dq_len}, {&k->qinv, raw.qinv, raw.qinv_len}};
	for (auto &r : reads) {
		*r.to = mpi_from_be_bytes(r.bytes, r.len);
		if (!*r.to) {
			free_key(k);
			return -ENOMEM;
		}
	}
	if (check_key_length(k->n)) {
		free_key(k);
		return -EINVAL;
	}
	return 0;
}

/* 1 < x < n - 1, else -EINVAL. */
int check_payload(mpi *x, mpi *n)
{
	// 0, 1 and n - 1 are excluded because an odd exponent maps each to itself. For n = 33 the
	// accepted range is 2 to 31.
	if (mpi_compare_u32(x, 1) <= 0)
		return -EINVAL;
	mpi *limit = mpi_new(0);
	if (!limit)
		return -ENOMEM;
	int err = mpi_minus_u32(limit, n, 1);
	if (err == 0 && mpi_compare(x, limit) >= 0)
		err = -EINVAL;
	mpi_release(limit);
	return err;
}

int write_result(mpi *x, akcipher_request *req)
{
	int sign = 0;
	int err = mpi_to_be_sg(x, req->dst, req->dst_len, &sign);
	if (err)
		return err;
	return sign ? -EBADMSG : 0;
}

int rsa_encrypt(akcipher_request *req)
{
	rsa_context *k = context_of(crypto_akcipher_reqtfm(req));
	if (!k->n || !k->e)
		return -EINVAL;
	mpi *m = mpi_from_be_sg(req->src, req->src_len);
	if (!m)
		return -ENOMEM;
	mpi *c = nullptr;
	int err = check_payload(m, k->n);
	if (err == 0) {
		c = mpi_new(0);
		err = c ? mpi_modexp(c, m, k->e, k->n) : -ENOMEM;
	}
	if (err == 0)
		err = write_result(c, req);
	mpi_release(c);
	mpi_release(m);
	return err;
}

// Small example: p = 11, q = 3, n = 33, dp = 7, dq = 1, qinv = 4 and c = 31. Then m1 = 4, m2 = 1,
// h = (4 - 1) * 4 mod 11 = 1, and m = 1 + 1 * 3 = 4; with e = 3, 4^3 mod 33 is 31 again.
int rsa_decrypt(akcipher_request *req)
{
	rsa_context *k = context_of(crypto_akcipher_reqtfm(req));
	if (!k->n || !k->d)
		return -EINVAL;
	mpi *c = mpi_from_be_sg(req->src, req->src_len);
	if (!c)
		return -ENOMEM;
	// All start as null so that the cleanup at out can release them whichever step failed.
	mpi *m1 = nullptr, *m2 = nullptr, *h = nullptr, *m = nullptr;
	int err = check_payload(c, k->n);
	if (err)
		goto out;
	err = -ENOMEM;
	m1 = mpi_new(0);
	m2 = mpi_new(0);
	h = mpi_new(0);
	m = mpi_new(0);
	if (!m1 || !m2 || !h || !m)
		goto out;
	/* m1 = c^dp mod p, m2 = c^dq mod q, h = (m1 - m2) qinv mod p,
	 * m = m2 + h q mod n. */
	if ((err = mpi_modexp(m1, c, k->dp, k->p)) || (err = mpi_modexp(m2, c, k->dq, k->q)) ||
	    (err = mpi_difference(h, m1, m2)) || (err = mpi_product_mod(h, h, k->qinv, k->p)) ||
	    (err = mpi_product(h, h, k->q)) || (err = mpi_sum_mod(m, m2, h, k->n)))
		goto out;
	err = write_result(m, req);
out:
	mpi_release(m);
	mpi_release(h);
	mpi_release(m2);
	mpi_release(m1);
	mpi_release(c);
	return err;
}

unsigned rsa_maximum_size(crypto_akcipher *tfm)
{
	const mpi *n = context_of(tfm)->n;
	// Rounds up to whole bytes: 2048 bits give 256, 2041 also 256, 2040 give 255. The 0 without a
	// key is what callers see before one is set.
	return n ? (n->nbits + 7) / 8 : 0;
}

void rsa_exit(crypto_akcipher *tfm)
{
	free_key(context_of(tfm));
}

constexpr akcipher_algorithm rsa_record()
{
	akcipher_algorithm a{};
	a.encrypt = rsa_encrypt;
	a.decrypt = rsa_decrypt;
	a.set_public_key = set_public_key;
	a.set_private_key = set_private_key;
	a.maximum_size = rsa_maximum_size;
	a.exit = rsa_exit;
	crypto_name_set(a.base.name, "rsa");
	crypto_name_set(a.base.driver_name, "rsa-generic");
	a.base.priority = 100;
	a.base.context_size = sizeof(rsa_context);
	a.base.block_size = 0;
	return a;
}

constinit akcipher_algorithm rsa_algorithm = rsa_record();

} // namespace

extern "C" {

int crypto_rsa_register(void)
{
	int err = crypto_akcipher_register(&rsa_algorithm);
	if (err)
		return err;
	err = crypto_pkcs1pad_template_register();
	if (err) {
		crypto_akcipher_unregister(&rsa_algorithm);
		return err;
	}
	err = crypto_pkcs1_template_register();
	if (err) {
		crypto_pkcs1pad_template_unregister();
		crypto_akcipher_unregister(&rsa_algorithm);
		return err;
	}
	return 0;
}

void crypto_rsa_unregister(void)
{
	// Reverse of the registration order: the templates go before the algorithm they wrap.
	crypto_pkcs1_template_unregister();
	crypto_pkcs1pad_template_unregister();
	crypto_akcipher_unregister(&rsa_algorithm);
}
}
