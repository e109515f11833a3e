/*
 * The shash "sha256" ("sha256-lib") over the crypto library's SHA-256: the
 * descriptor is the library's context, so export and import copy it.
 */
#include <norva/crypto/hash.h>
#include <norva/crypto/sha2.h>
#include <norva/string.h>

#include "builtin.h"

namespace
{

sha256_hash_ctx *state(shash_desc *desc)
{
	return static_cast<sha256_hash_ctx *>(shash_desc_ctx(desc));
}

int init(shash_desc *desc)
{
	sha256_init(state(desc));
	return 0;
}

int update(shash_desc *desc, const u8 *data, unsigned length)
{
	sha256_update(state(desc), data, length);
	return 0;
}

int final(shash_desc *desc, u8 *out)
{
	sha256_final(state(desc), out);
	return 0;
}

// The one-shot library call keeps its state elsewhere, so the descriptor needs no init and is left
// untouched.
int digest(shash_desc *, const u8 *data, unsigned length, u8 *out)
{
	sha256(data, length, out);
	return 0;
}

// A raw copy of the context: the bytes suit only an import with the same context layout.
int export_state(shash_desc *desc, void *out)
{
	memcpy(out, state(desc), sizeof(sha256_hash_ctx));
	return 0;
}

int import_state(shash_desc *desc, const void *in)
{
	memcpy(state(desc), in, sizeof(sha256_hash_ctx));
	return 0;
}

// Being constexpr, it lets the constinit record below be built at compile time. That record is not
// const, because registration fills in fields such as finup, which is left null here.
constexpr shash_algorithm sha256_def()
{
	shash_algorithm a{};
	a.init = init;
	a.update = update;
	a.final = final;
	a.digest = digest;
	a.export_state = export_state;
	a.import_state = import_state;
	// Both core hooks must be set; if either were null, shash_prepare would replace the pair with
	// stubs returning -ENOSYS.
	a.export_core = export_state;
	a.import_core = import_state;
	a.descsize = sizeof(sha256_hash_ctx);
	a.co.digestsize = SHA256_DIGEST_SIZE;
	a.co.statesize = sizeof(sha256_hash_ctx);
	crypto_name_set(a.base.name, "sha256");
	crypto_name_set(a.base.driver_name, "sha256-lib");
	a.base.priority = 100;
	a.base.block_size = SHA256_BLOCK_SIZE;
	return a;
}

constinit shash_algorithm sha256_alg = sha256_def();

} // namespace

extern "C" int crypto_sha256_register(void)
{
	return crypto_register_shash(&sha256_alg);
}
