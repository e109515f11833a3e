/*
 * The AES family over the crypto library: the single-block cipher
 * "aes-lib", the skciphers "ecb-aes-lib", "cbc-aes-lib" and "ctr-aes-lib"
 * (scatter lists walked in pieces of at most 4096 bytes, short pieces
 * gathered in a 64-byte stack buffer), and the shashes "cmac-aes-lib" and
 * "cbcmac-aes-lib".
 */
#include <norva/crypto/aes.h>
#include <norva/crypto/hash.h>
#include <norva/crypto/skcipher.h>
#include <norva/crypto/utils.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/string.h>

#include "builtin.h"
#include "internal.h"

namespace
{

// Presents the library's AES functions as crypto API algorithms. A setkey expands the key into the
// transform's context, and later operations cast that context back, so the registered context_size
// and the casts must agree on the schedule type. Skcipher requests pass through aes_piece_loop,
// which feeds contiguous pieces to adapters sharing one signature, while the MACs are generated
// from a template over the library's init, update and final functions. The groups are registered
// in order and taken back in reverse.
constexpr u32 BOUNCE = 64;

/* The cipher. */
int aes_cipher_setkey(crypto_transform *tfm, const u8 *key, unsigned length)
{
	return aes_preparekey_full(static_cast<aes_full_schedule *>(crypto_tfm_ctx(tfm)), key,
				   length);
}

// Encryption needs just the enc part of the schedule, whereas decryption below is given the whole
// of it.
void aes_cipher_encrypt(crypto_transform *tfm, u8 *dst, const u8 *src)
{
	aes_encrypt(&static_cast<aes_full_schedule *>(crypto_tfm_ctx(tfm))->enc, dst, src);
}

void aes_cipher_decrypt(crypto_transform *tfm, u8 *dst, const u8 *src)
{
	aes_block_decrypt(static_cast<aes_full_schedule *>(crypto_tfm_ctx(tfm)), dst, src);
}

// Shared by the static record and crypto_aes_cipher_record, so both have the same handlers and
// sizes. Being constexpr, it lets the static record be built at compile time.
constexpr crypto_algorithm aes_cipher_def()
{
	crypto_algorithm a{};
	crypto_name_set(a.name, "aes");
	crypto_name_set(a.driver_name, "aes-lib");
	a.flags = ALG_TYPE_CIPHER;
	a.block_size = AES_BLOCK_SIZE;
	a.context_size = sizeof(aes_full_schedule);
	a.priority = 100;
	a.cipher = {AES_MIN_KEY_SIZE, AES_MAX_KEY_SIZE, aes_cipher_setkey, aes_cipher_encrypt,
		    aes_cipher_decrypt};
	return a;
}
constinit crypto_algorithm aes_cipher_alg = aes_cipher_def();

/* The skciphers: one piece loop, three block functions. */
typedef void (*aes_piece_fn)(void *ctx, u8 *dst, const u8 *src, size_t length, u8 *iv);

// Runs fn over the request in pieces that are contiguous in both lists. Each piece except the last
// is a multiple of 16 bytes, because the IV or counter carried in req->iv can continue only at a
// block boundary. Source and destination may be split at different places.
int aes_piece_loop(skcipher_request *req, aes_piece_fn fn, bool whole_blocks)
{
	u32 left = req->cryptlen;
	// Checked before anything is processed, so a bad length leaves the destination and IV
	// untouched.
	if (whole_blocks && left % AES_BLOCK_SIZE)
		return -EINVAL;
	if (!left)
		return 0;
	void *ctx = crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
	scatter_walk_state in, out;
	scatterwalk_start(&out, req->dst);
	scatterwalk_start(&in, req->src);
	u8 buf[BOUNCE];
	while (left) {
		// Each clamp gives what its list offers in one run; the smaller of the two is usable on
		// both sides.
		u32 b = scatterwalk_clamp(&in, left);
		u32 bo = scatterwalk_clamp(&out, left);
		if (bo < b)
			b = bo;
		// A short run that does not finish the request is gathered across list entries. With 100
		// bytes left and a run of 10, 64 bytes are copied, processed in place and written out,
		// leaving 36. As 64 is a multiple of 16, a partial block can occur only at the very end.
		if (b < left && b < BOUNCE) {
			u32 n = left < BOUNCE ? left : BOUNCE;
			scatterwalk_copy_from(&in, buf, n);
			fn(ctx, buf, buf, n, req->iv);
			scatterwalk_copy_to(&out, buf, n);
			left -= n;
			continue;
		}
		// A run of 100 with 200 left is cut to 96; the odd 4 bytes go through the buffer with
		// their successors next time. Here b is at least 64, so rounding never gives 0 and the
		// loop always advances.
		if (b < left)
			b = b / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
		fn(ctx, static_cast<u8 *>(scatterwalk_map(&out)),
		   static_cast<const u8 *>(scatterwalk_map(&in)), b, req->iv);
		scatterwalk_advance(&in, b);
		scatterwalk_done_dst(&out, b);
		left -= b;
	}
	// The buffer may hold plaintext from gathered pieces. The early returns above come before it
	// is used.
	crypto_wipe(buf, sizeof(buf));
	return 0;
}

// ECB does not chain blocks, so the IV argument is unnamed and unused.
void ecb_enc(void *ctx, u8 *dst, const u8 *src, size_t n, u8 *)
{
	aes_ecb_encrypt_blocks(dst, src, n, &static_cast<aes_full_schedule *>(ctx)->enc);
}
void ecb_dec(void *ctx, u8 *dst, const u8 *src, size_t n, u8 *)
{
	aes_ecb_decrypt_blocks(dst, src, n, static_cast<aes_full_schedule *>(ctx));
}
void cbc_enc(void *ctx, u8 *dst, const u8 *src, size_t n, u8 *iv)
{
	aes_cbc_encrypt_blocks(dst, src, n, iv, &static_cast<aes_full_schedule *>(ctx)->enc);
}
void cbc_dec(void *ctx, u8 *dst, const u8 *src, size_t n, u8 *iv)
{
	aes_cbc_decrypt_blocks(dst, src, n, iv, static_cast<aes_full_schedule *>(ctx));
}
// Counter mode runs the cipher forwards in both directions, so its context is just the encryption
// schedule. It must be paired with enc_setkey, not full_setkey.
void ctr_crypt(void *ctx, u8 *dst, const u8 *src, size_t n, u8 *iv)
{
	aes_ctr_crypt(dst, src, n, iv, static_cast<aes_enc_schedule *>(ctx));
}

int full_setkey(crypto_skcipher *tfm, const u8 *key, unsigned length)
{
	return aes_preparekey_full(static_cast<aes_full_schedule *>(crypto_skcipher_ctx(tfm)), key,
				   length);
}
int enc_setkey(crypto_skcipher *tfm, const u8 *key, unsigned length)
{
	return aes_prepareenckey(static_cast<aes_enc_schedule *>(crypto_skcipher_ctx(tfm)), key,
				 length);
}

int ecb_encrypt(skcipher_request *req)
{
	return aes_piece_loop(req, ecb_enc, true);
}
int ecb_decrypt(skcipher_request *req)
{
	return aes_piece_loop(req, ecb_dec, true);
}
int cbc_encrypt(skcipher_request *req)
{
	return aes_piece_loop(req, cbc_enc, true);
}
int cbc_decrypt(skcipher_request *req)
{
	return aes_piece_loop(req, cbc_dec, true);
}
// Both directions XOR the data with the same keystream, so one function serves for both. Partial
// blocks are allowed: a 17-byte request is one block and one byte.
int ctr_both(skcipher_request *req)
{
	return aes_piece_loop(req, ctr_crypt, false);
}

constexpr skcipher_algorithm aes_skcipher(const char *name, const char *driver, u32 block_size,
					  u32 context_size, u32 ivsize, u32 chunksize,
					  int (*setkey)(crypto_skcipher *, const u8 *, unsigned),
					  int (*enc)(skcipher_request *),
					  int (*dec)(skcipher_request *))
{
	skcipher_algorithm a{};
	a.setkey = setkey;
	a.encrypt = enc;
	a.decrypt = dec;
	a.co = {AES_MIN_KEY_SIZE, AES_MAX_KEY_SIZE, ivsize, chunksize, 0};
	crypto_name_set(a.base.name, name);
	crypto_name_set(a.base.driver_name, driver);
	a.base.priority = 110;
	a.base.block_size = block_size;
	a.base.context_size = context_size;
	return a;
}

// The context size in each row must match the type its setkey writes: the full schedule for ECB
// and CBC, the encryption schedule for CTR. CTR has block size 1 because it takes any length, and
// its chunk size records the 16-byte keystream unit.
constinit skcipher_algorithm aes_skciphers[] = {
    aes_skcipher("ecb(aes)", "ecb-aes-lib", AES_BLOCK_SIZE, sizeof(aes_full_schedule), 0, 0,
		 full_setkey, ecb_encrypt, ecb_decrypt),
    aes_skcipher("cbc(aes)", "cbc-aes-lib", AES_BLOCK_SIZE, sizeof(aes_full_schedule),
		 AES_BLOCK_SIZE, 0, full_setkey, cbc_encrypt, cbc_decrypt),
    aes_skcipher("ctr(aes)", "ctr-aes-lib", 1, sizeof(aes_enc_schedule), AES_BLOCK_SIZE,
		 AES_BLOCK_SIZE, enc_setkey, ctr_both, ctr_both),
};

/* The MACs: the descriptor is the library's 24-byte state. */
aes_mac_state *mac_state(shash_desc *desc)
{
	return static_cast<aes_mac_state *>(shash_desc_ctx(desc));
}

/*
 * One set of shash operations per MAC, over the library's functions for
 * it; digest runs the same three steps on a state on the stack.
 */
template <typename Key, int (*Prepare)(Key *, const u8 *, unsigned),
	  void (*Init)(aes_mac_state *, const Key *),
	  void (*Update)(aes_mac_state *, const u8 *, size_t), void (*Final)(aes_mac_state *, u8 *)>
struct aes_mac_ops {
	// Hashing sees the key as const; setkey is the one operation that writes it, so descriptors of
	// one transform can share it.
	static const Key *key(crypto_shash *tfm)
	{
		return static_cast<const Key *>(crypto_shash_ctx(tfm));
	}
	static int setkey(crypto_shash *tfm, const u8 *raw, unsigned length)
	{
		return Prepare(static_cast<Key *>(crypto_shash_ctx(tfm)), raw, length);
	}
	// Takes the key from desc->tfm, which the caller must have set. The library's init, update and
	// final return nothing, so these wrappers report success unconditionally.
	static int init(shash_desc *desc)
	{
		Init(mac_state(desc), key(desc->tfm));
		return 0;
	}
	static int update(shash_desc *desc, const u8 *data, unsigned length)
	{
		Update(mac_state(desc), data, length);
		return 0;
	}
	static int final(shash_desc *desc, u8 *out)
	{
		Final(mac_state(desc), out);
		return 0;
	}
	static int digest(shash_desc *desc, const u8 *data, unsigned length, u8 *out)
	{
		// Working on a local state leaves the descriptor's own context alone, so a digest needs no
		// preceding init and does not disturb a running one.
		aes_mac_state st;
		Init(&st, key(desc->tfm));
		Update(&st, data, length);
		Final(&st, out);
		return 0;
	}
};

using cmac_ops = aes_mac_ops<aes_cmac_prepared_key, aes_cmac_preparekey, aes_cmac_init,
			     aes_cmac_update, aes_cmac_final>;
using cbcmac_ops = aes_mac_ops<aes_enc_schedule, aes_prepareenckey, aes_cbcmac_init, aes_cbcmac_add,
			       aes_cbcmac_finish>;

// Ops supplies the handlers as compile-time constants, so the table below can be constinit.
// descsize must cover aes_mac_state, since mac_state casts the descriptor's context to it.
template <typename Ops>
constexpr shash_algorithm aes_mac(const char *name, const char *driver, u32 context_size)
{
	shash_algorithm a{};
	a.init = Ops::init;
	a.update = Ops::update;
	a.final = Ops::final;
	a.digest = Ops::digest;
	a.setkey = Ops::setkey;
	a.descsize = sizeof(aes_mac_state);
	a.co.digestsize = AES_BLOCK_SIZE;
	crypto_name_set(a.base.name, name);
	crypto_name_set(a.base.driver_name, driver);
	a.base.priority = 300;
	a.base.block_size = AES_BLOCK_SIZE;
	a.base.context_size = context_size;
	return a;
}

// Each context size has to be that of the Key type in the matching ops, because setkey writes a
// whole Key there.
constinit shash_algorithm aes_macs[] = {
    aes_mac<cmac_ops>("cmac(aes)", "cmac-aes-lib", sizeof(aes_cmac_prepared_key)),
    aes_mac<cbcmac_ops>("cbcmac(aes)", "cbcmac-aes-lib", sizeof(aes_enc_schedule)),
};

} // namespace

extern "C" {

// Returns an unregistered copy by value under the given names and priority; the caller must keep
// it in lasting storage if it registers it.
crypto_algorithm crypto_aes_cipher_record(const char *name, const char *driver, int priority)
{
	crypto_algorithm a = aes_cipher_def();
	crypto_name_set(a.name, name);
	crypto_name_set(a.driver_name, driver);
	a.priority = priority;
	return a;
}

// All or nothing: when a step fails, the earlier groups are unregistered in reverse and its error
// is returned. The failing array is not unregistered here, so its register function must leave
// none of its entries behind.
int crypto_aes_family_register(void)
{
	if (int err = crypto_register_alg(&aes_cipher_alg))
		return err;
	if (int err = crypto_register_shashes(aes_macs, ARRAY_SIZE(aes_macs))) {
		crypto_unregister_alg(&aes_cipher_alg);
		return err;
	}
	if (int err = crypto_skcipher_register_array(aes_skciphers, ARRAY_SIZE(aes_skciphers))) {
		crypto_unregister_shashes(aes_macs, ARRAY_SIZE(aes_macs));
		crypto_unregister_alg(&aes_cipher_alg);
		return err;
	}
	return 0;
}

// Expects a successful crypto_aes_family_register, as it removes all three groups without
// checking.
void crypto_aes_family_unregister(void)
{
	crypto_skcipher_unregister_array(aes_skciphers, ARRAY_SIZE(aes_skciphers));
	crypto_unregister_shashes(aes_macs, ARRAY_SIZE(aes_macs));
	crypto_unregister_alg(&aes_cipher_alg);
}
}
