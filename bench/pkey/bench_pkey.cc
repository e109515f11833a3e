/*
 * make bench: the RSA-2048 operations under PKCS#1 verification and
 * signing, through the public-key cipher front end ("rsa": the public
 * operation and the private one with its CRT) over page memory, beside
 * OpenSSL's libcrypto (the distribution's 32-bit build) doing the same
 * operations without padding, with the same key in the same run. The
 * signature front end itself cannot run here: its requests use scatter
 * lists over kmalloc memory, which the hosted layer takes from the host
 * heap, outside page memory; the padding it adds costs little beside the
 * operation. The program runs twice: first with OpenSSL's
 * processor-specific code switched off (OPENSSL_ia32cap=0:0, the figures
 * the goals are judged on: verify within 3 times OpenSSL's time, sign
 * within 6), then with its defaults (figures beside). Each figure is the
 * best of several runs over enough rounds that a timer tick cannot move
 * it.
 */
/* Kernel headers beside the host C library: the renamed C-library names. */
#define NORVA_HOST_TEST 1
#include "../../lib/test_errno.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "../openssl_runs.h"
#include "../timing.h"
#include <norva/crypto/akcipher.h>
#include <norva/err.h>
#include <norva/interrupt.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/linear_map.h>

#include "../../crypto/builtin.h"
#include "../../crypto/internal.h"
#include "../../crypto/test_builder.h"
#include "../../crypto/rsa/rsa_internal.h"

namespace
{

constexpr int RUNS = 5;

/* Seconds per operation: the best of RUNS runs of `rounds` operations, taking turns. */
struct timings {
	double ours, ref;
};
template <typename F, typename G>
timings compare(int rounds, F ours, G ref)
{
	timings t = {1e30, 1e30};
	for (int r = 0; r < RUNS; r++) {
		t.ours = std::min(t.ours, best_seconds(1, [&] {
						  for (int i = 0; i < rounds; i++)
							  ours();
					  }) / rounds);
		t.ref = std::min(t.ref, best_seconds(1, [&] {
						for (int i = 0; i < rounds; i++)
							ref();
					}) / rounds);
	}
	return t;
}

bool world()
{
	constexpr unsigned long pages = 2048;
	void *ram = aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	memblock_reset();
	if (memblock_add(0, pages * PAGE_SIZE))
		return false;
	memory_set_up(pages);
	if (memblock_reserve((pages - 512) * PAGE_SIZE, 512 * PAGE_SIZE))
		return false;
	memory_core_set_up();
	kmem_cache_init();
	radix_tree_boot_init();
	bit_waitqueues_init();
	softirq_start_early();
	workqueue_start_early();
	/* Template instances are built in this thread, where the crypto manager's would. */
	static notifier_entry entry = {crypto_test_builder, nullptr, 0};
	return !crypto_notifier_register(&entry) && !crypto_rsa_register();
}

std::vector<unsigned char> der_of(EVP_PKEY *key, bool priv)
{
	unsigned char *p = nullptr;
	int n = priv ? i2d_PrivateKey(key, &p) : i2d_PublicKey(key, &p);
	std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
	OPENSSL_free(p);
	return out;
}

EVP_PKEY_CTX *openssl_ctx(EVP_PKEY *key, bool sign)
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
	if (!ctx || (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) <= 0 ||
	    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
	    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0)
		return nullptr;
	return ctx;
}

crypto_akcipher *front_end(const std::vector<unsigned char> &der, bool priv)
{
	crypto_akcipher *tfm = crypto_akcipher_alloc("rsa", 0, 0);
	if (is_error_or_null(tfm))
		return nullptr;
	int err = priv ? crypto_akcipher_set_private_key(tfm, der.data(), unsigned(der.size()))
		       : crypto_akcipher_set_public_key(tfm, der.data(), unsigned(der.size()));
	if (err) {
		crypto_akcipher_free(tfm);
		return nullptr;
	}
	return tfm;
}

/* One request of the front end over page memory, run synchronously. */
struct rsa_request {
	crypto_akcipher *tfm;
	akcipher_request *req;
	scatterlist src, dst;
	u8 *in, *out;
	rsa_request(crypto_akcipher *t, u8 *page_in, u8 *page_out)
	    : tfm(t), in(page_in), out(page_out)
	{
		req = static_cast<akcipher_request *>(
		    kzalloc(sizeof(akcipher_request) + tfm->reqsize, GFP_KERNEL));
		akcipher_request_set_tfm(req, tfm);
		akcipher_request_set_callback(req, 0, nullptr, nullptr);
		sg_init_one(&src, in, 256);
		sg_init_one(&dst, out, 256);
	}
	~rsa_request() { kfree(req); }
	int run(bool priv)
	{
		akcipher_request_set_crypt(req, &src, &dst, 256, 256);
		return priv ? crypto_akcipher_decrypt(req) : crypto_akcipher_encrypt(req);
	}
};

EVP_PKEY_CTX *openssl_raw(EVP_PKEY *key, bool priv)
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
	if (!ctx || (priv ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) <= 0 ||
	    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0)
		return nullptr;
	return ctx;
}

void report(const char *what, timings t, const char *ref, double goal, bool judged)
{
	const double ratio = t.ours / t.ref;
	printf("  %-28s %9.1f us, %s %9.1f us: %.2f times", what, t.ours * 1e6, ref, t.ref * 1e6,
	       ratio);
	if (judged)
		printf(" (goal %.0f): %s\n", goal, ratio <= goal ? "met" : "NOT MET");
	else
		printf("\n");
}

int run(bool judged)
{
	static bool ready;
	if (!ready && !world()) {
		printf("pkey: the crypto world could not be set up\n");
		return 1;
	}
	ready = true;
	/* One key for both, made by OpenSSL in this run. */
	EVP_PKEY *key = EVP_RSA_gen(2048);
	crypto_akcipher *priv = key ? front_end(der_of(key, true), true) : nullptr;
	crypto_akcipher *pub = key ? front_end(der_of(key, false), false) : nullptr;
	EVP_PKEY_CTX *opriv = key ? openssl_raw(key, true) : nullptr;
	EVP_PKEY_CTX *opub = key ? openssl_raw(key, false) : nullptr;
	u8 *page = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL, 0));
	if (!priv || !pub || !opriv || !opub || !page) {
		printf("pkey: a transform could not be set up\n");
		return 1;
	}
	/* A PKCS#1 signature block of a SHA-256 digest: 00 01 ff.. 00 DigestInfo. */
	u8 *block = page, *sig = page + 256, *back = page + 512;
	block[0] = 0x00;
	block[1] = 0x01;
	memset(block + 2, 0xff, 202);
	block[204] = 0x00;
	for (unsigned i = 205; i < 256; i++)
		block[i] = u8(i * 7 + 1);
	rsa_request sign_req(priv, block, sig), verify_req(pub, sig, back);
	unsigned char ref[256];
	size_t ref_len = sizeof(ref);
	if (sign_req.run(true) || verify_req.run(false) || memcmp(back, block, 256) != 0 ||
	    EVP_PKEY_decrypt(opriv, ref, &ref_len, block, 256) <= 0 || ref_len != 256 ||
	    memcmp(ref, sig, 256) != 0) {
		printf("pkey: the front end and OpenSSL disagree\n");
		return 1;
	}
	const char *name = judged ? "OpenSSL generic" : "OpenSSL default";
	printf("%s\n", judged ? "against OpenSSL without its processor-specific code "
				"(OPENSSL_ia32cap=0:0):"
			      : "beside, OpenSSL with its defaults (not judged):");
	int bad = 0;
	timings v = compare(
	    200, [&] { bad |= verify_req.run(false); },
	    [&] {
		    size_t n = sizeof(ref);
		    bad |= EVP_PKEY_encrypt(opub, ref, &n, sig, 256) != 1;
	    });
	timings s = compare(
	    20, [&] { bad |= sign_req.run(true); },
	    [&] {
		    size_t n = sizeof(ref);
		    bad |= EVP_PKEY_decrypt(opriv, ref, &n, block, 256) != 1;
	    });
	report("RSA-2048 verify (public op)", v, name, 3, judged);
	report("RSA-2048 sign (private op)", s, name, 6, judged);
	if (bad)
		printf("pkey: an operation failed during the runs\n");
	crypto_akcipher_free(priv);
	crypto_akcipher_free(pub);
	EVP_PKEY_CTX_free(opriv);
	EVP_PKEY_CTX_free(opub);
	EVP_PKEY_free(key);
	free_pages(reinterpret_cast<unsigned long>(page), 0);
	return bad ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	return openssl_judged_then_default(argc, argv, "bench_pkey", run);
}
