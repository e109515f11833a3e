/*
 * make bench: the crypto library against OpenSSL's libcrypto (the
 * distribution's 32-bit build) in the same run: AES-128-CBC encryption
 * and decryption, SHA-256, ChaCha20 and BLAKE2s over 4 KB, and SHA-256 of
 * 64 bytes; and "cbc(aes)" through the skcipher front end beside the
 * library call. The program runs twice: first with OpenSSL's
 * processor-specific code switched off (OPENSSL_ia32cap=0:0, the figures
 * the goals are judged on), then with its defaults (figures beside).
 * Each figure is the best of several runs over enough rounds that a timer
 * tick cannot move it.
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

#include "../openssl_runs.h"
#include "../timing.h"
#include <norva/crypto/aes.h>
#include <norva/crypto/blake2s.h>
#include <norva/crypto/chacha.h>
#include <norva/crypto/sha2.h>
#include <norva/crypto/utils.h>
#include <norva/crypto/skcipher.h>
#include <norva/err.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/slab.h>

#include <asm/linear_map.h>

#include "../../crypto/builtin.h"

namespace
{

constexpr size_t SIZE = 4096;
constexpr int RUNS = 15;

/* Seconds per operation of one run of `rounds` operations. */
template <typename F>
double per_op(int rounds, F f)
{
	return best_seconds(1,
			    [&] {
				    for (int i = 0; i < rounds; i++)
					    f();
			    }) /
	       rounds;
}

/*
 * The best of RUNS runs of each, ours and the reference taking turns, so
 * that a change of the machine's load between them touches both alike.
 */
struct timings {
	double ours, ref;
};
template <typename F, typename G>
timings compare(int rounds, F ours, G ref)
{
	timings t = {1e30, 1e30};
	for (int r = 0; r < RUNS; r++) {
		t.ours = std::min(t.ours, per_op(rounds, ours));
		t.ref = std::min(t.ref, per_op(rounds, ref));
	}
	return t;
}

struct figure {
	const char *what;
	size_t bytes;
	double ours, ref;
	double goal; /* the most ours/ref may be, 0 when only shown */
};

void report(const figure &f, const char *ref_name, bool judged)
{
	double ratio = f.ours / f.ref;
	printf("%-30s ours %9.1f MB/s   %-16s %9.1f MB/s   time ratio %.2f", f.what,
	       f.bytes / f.ours / 1e6, ref_name, f.bytes / f.ref / 1e6, ratio);
	if (judged && f.goal)
		printf("   goal <= %.1f: %s", f.goal, ratio <= f.goal ? "met" : "NOT MET");
	printf("\n");
}

u8 in[SIZE], out[SIZE];
const u8 key[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
		    0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
		    0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

/* An OpenSSL cipher context over the whole 4 KB, or none. */
EVP_CIPHER_CTX *openssl_cipher(const char *name, const u8 *iv, bool encrypt)
{
	EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	if (!c || !EVP_CipherInit_ex2(ctx, c, key, iv, encrypt, nullptr))
		return nullptr;
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EVP_CIPHER_free(c);
	return ctx;
}

void openssl_update(EVP_CIPHER_CTX *ctx)
{
	int n;
	EVP_CipherUpdate(ctx, out, &n, in, int(SIZE));
}

/* Page memory for the front end's scatter lists, and its algorithms. */
u8 *front_end_buffer()
{
	constexpr unsigned long pages = 1024;
	void *ram = aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	memblock_reset();
	if (memblock_add(0, pages * PAGE_SIZE))
		return nullptr;
	memory_set_up(pages);
	if (memblock_reserve((pages - 256) * PAGE_SIZE, 256 * PAGE_SIZE))
		return nullptr;
	memory_core_set_up();
	kmem_cache_init();
	if (crypto_aes_family_register())
		return nullptr;
	return reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_KERNEL, 0));
}

void run(bool judged)
{
	for (size_t i = 0; i < SIZE; i++)
		in[i] = u8(i * 31 + 7);
	u8 iv[16] = {};
	std::vector<figure> figures;
	auto add = [&](const char *what, size_t bytes, timings t, double goal) {
		figures.push_back({what, bytes, t.ours, t.ref, goal});
	};

	aes_full_schedule k;
	if (aes_preparekey_full(&k, key, 16))
		return;
	const int rounds = 2000, small_rounds = 100000;
	EVP_CIPHER_CTX *enc = openssl_cipher("AES-128-CBC", iv, true);
	EVP_CIPHER_CTX *dec = openssl_cipher("AES-128-CBC", iv, false);
	u8 chacha_iv[16] = {};
	EVP_CIPHER_CTX *chacha = openssl_cipher("ChaCha20", chacha_iv, true);
	EVP_MD *sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
	EVP_MD *blake = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
	if (!enc || !dec || !chacha || !sha || !blake) {
		printf("OpenSSL lacks one of the algorithms\n");
		return;
	}
	add("AES-128-CBC encrypt 4 KB", SIZE,
	    compare(
		rounds, [&] { aes_cbc_encrypt_blocks(out, in, SIZE, iv, &k.enc); },
		[&] { openssl_update(enc); }),
	    2.0);
	add("AES-128-CBC decrypt 4 KB", SIZE,
	    compare(
		rounds, [&] { aes_cbc_decrypt_blocks(out, in, SIZE, iv, &k); },
		[&] { openssl_update(dec); }),
	    2.0);
	unsigned n;
	add("SHA-256 4 KB", SIZE,
	    compare(
		rounds, [&] { sha256(in, SIZE, out); },
		[&] { EVP_Digest(in, SIZE, out, &n, sha, nullptr); }),
	    1.5);
	add("SHA-256 64 bytes", 64,
	    compare(
		small_rounds, [&] { sha256(in, 64, out); },
		[&] { EVP_Digest(in, 64, out, &n, sha, nullptr); }),
	    1.5);
	add("ChaCha20 4 KB", SIZE,
	    compare(
		rounds,
		[&] {
			/* The same work as OpenSSL's: the key stream XORed into the data. */
			chacha_block_state st;
			chacha_state_init(&st, key);
			u8 ks[CHACHA_BLOCK_SIZE];
			for (size_t at = 0; at < SIZE; at += CHACHA_BLOCK_SIZE) {
				chacha_generate_block(&st, ks, 20);
				__crypto_xor(out + at, in + at, ks, CHACHA_BLOCK_SIZE);
			}
		},
		[&] { openssl_update(chacha); }),
	    1.5);
	add("BLAKE2s 4 KB", SIZE,
	    compare(
		rounds,
		[&] {
			blake2s_hash_state st;
			blake2s_hash_init(&st, BLAKE2S_HASH_SIZE, nullptr, 0);
			blake2s_hash_update(&st, in, SIZE);
			blake2s_hash_final(&st, out);
		},
		[&] { EVP_Digest(in, SIZE, out, &n, blake, nullptr); }),
	    1.5);
	const char *ref = judged ? "OpenSSL generic" : "OpenSSL default";
	printf("%s\n", judged ? "against OpenSSL without its processor-specific code "
				"(OPENSSL_ia32cap=0:0):"
			      : "beside, OpenSSL with its defaults (not judged):");
	for (const figure &f : figures)
		report(f, ref, judged);
	if (!judged)
		return;

	/* "cbc(aes)" through the front end: a request over one-entry lists, in place. */
	u8 *page = front_end_buffer();
	crypto_skcipher *tfm = page ? crypto_alloc_skcipher("cbc(aes)", 0, 0) : nullptr;
	if (is_error_or_null(tfm) || crypto_skcipher_setkey(tfm, key, 16)) {
		printf("cbc(aes) front end: not available\n");
		return;
	}
	scatterlist sg;
	sg_init_one(&sg, page, SIZE);
	skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
	skcipher_request_set_crypt(req, &sg, &sg, SIZE, iv);
	timings t = compare(
	    rounds, [&] { (void)crypto_skcipher_encrypt(req); },
	    [&] { aes_cbc_encrypt_blocks(page, page, SIZE, iv, &k.enc); });
	report({"cbc(aes) skcipher 4 KB", SIZE, t.ours, t.ref, 1.1}, "library call", true);
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
}

} // namespace

int main(int argc, char **argv)
{
	return openssl_judged_then_default(argc, argv, "bench_crypto", [](bool judged) {
		run(judged);
		return 0;
	});
}
