/*
 * The built-in algorithms and templates: their registration steps (called
 * in the documented order by builtin.cc) and the constant-time name copy
 * their records are built with.
 */
#pragma once

#include <norva/crypto/api.h>

/* Copies a name into a record at compile time. */
constexpr void crypto_name_set(char (&dst)[CRYPTO_NAME_MAX], const char *src)
{
	unsigned i = 0;
	for (; src[i] && i < CRYPTO_NAME_MAX - 1; i++)
		dst[i] = src[i];
	dst[i] = '\0';
}

extern "C" {
/* The built-in registration's result: 0, its first error, or 1 before it ran. */
extern int crypto_builtin_status;
[[nodiscard]] int crypto_aes_family_register(void);
void crypto_aes_family_unregister(void);
/* The "aes-lib" cipher record under other names and priority (for tests). */
crypto_algorithm crypto_aes_cipher_record(const char *name, const char *driver, int priority);
[[nodiscard]] int crypto_ecb_template_register(void);
[[nodiscard]] int crypto_cbc_template_register(void);
/* The shash "sha256" over the library's SHA-256. */
[[nodiscard]] int crypto_sha256_register(void);
[[nodiscard]] int crypto_lzo_register(void);
[[nodiscard]] int crypto_lzo_rle_register(void);
}
