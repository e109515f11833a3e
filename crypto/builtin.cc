/*
 * The kernel's own algorithms and templates, registered at the device
 * level in this order: "rsa" with the "pkcs1pad" and "pkcs1" templates, the
 * crypto manager, the "ecb" and "cbc" templates,
 * the AES family, "sha256", "lzo" and "lzo-rle". A step that fails is reported; the
 * others still register.
 */
#define pr_fmt(fmt) "crypto: " fmt

#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/printk.h>

#include "builtin.h"
#include "internal.h"
#include "rsa/rsa_internal.h"

namespace
{

struct builtin_step {
	const char *what;
	int (*run)(void);
};

constexpr builtin_step builtin_steps[] = {
    {"rsa", crypto_rsa_register},          {"cryptomgr", cryptomgr_start},
    {"ecb", crypto_ecb_template_register}, {"cbc", crypto_cbc_template_register},
    {"aes", crypto_aes_family_register},   {"sha256", crypto_sha256_register},
    {"lzo", crypto_lzo_register},          {"lzo-rle", crypto_lzo_rle_register},
};

} // namespace

extern "C" {
constinit int crypto_builtin_status = 1;
}

namespace
{

int crypto_builtin_init(void)
{
	int first = 0;
	for (const builtin_step &s : builtin_steps) {
		int err = s.run();
		if (err) {
			pr_err("registering %s failed: %d\n", s.what, err);
			if (!first)
				first = err;
		}
	}
	crypto_builtin_status = first;
	return first;
}
device_initcall(crypto_builtin_init);

} // namespace
