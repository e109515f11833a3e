/*
 * Signed data: parsing a PKCS#7 (CMS) SignedData message, attaching
 * detached content, checking each signer against the content and the
 * certificates carried, and deciding whether a trusted keyring vouches for
 * a signer; and the one call that does all of it over a detached signature.
 */
#pragma once

#include <norva/types.h>

struct kernel_key;
struct pkcs7_msg;

/* What a signature is for: each use has its own rules for the message. */
enum pkcs7_usage : unsigned {
	pkcs7_usage_module = 0,      /* plain data, no authenticated attributes */
	pkcs7_usage_firmware = 1,    /* plain data with authenticated attributes */
	pkcs7_usage_kexec_image = 2, /* indirect (Authenticode) content */
	pkcs7_usage_key = 3,
	pkcs7_usage_key_chain = 4,
	pkcs7_usage_unspecified = 5, /* plain data */
	pkcs7_usage_general = 6,     /* plain data */
};

/* The trusted-keyring argument's special values. */
#define PKCS7_BUILTIN_KEYRING               (reinterpret_cast<kernel_key *>(0ul))
#define PKCS7_BUILTIN_AND_SECONDARY_KEYRING (reinterpret_cast<kernel_key *>(1ul))
#define PKCS7_PLATFORM_KEYRING              (reinterpret_cast<kernel_key *>(2ul))

extern "C" {
[[nodiscard]] pkcs7_msg *pkcs7_parse(const void *data, size_t datalen);
void pkcs7_free(pkcs7_msg *msg);
/* Attaches detached content; -EINVAL when the message carries its own. */
[[nodiscard]] int pkcs7_supply_data(pkcs7_msg *msg, const void *data, size_t datalen);
/* The content, its length and (when asked) its header length; -ENODATA without content. */
[[nodiscard]] int pkcs7_get_content(const pkcs7_msg *msg, const void **data, size_t *len,
				    size_t *hdrlen);
[[nodiscard]] int pkcs7_signers_verify(pkcs7_msg *msg, unsigned usage);
[[nodiscard]] int pkcs7_trust_check(pkcs7_msg *msg, kernel_key *trust_keyring);

using pkcs7_view_content = int (*)(void *ctx, const void *data, size_t len, size_t hdrlen);
[[nodiscard]] int pkcs7_verify_message(const void *data, size_t len, pkcs7_msg *msg,
				       kernel_key *trusted_keys, unsigned usage,
				       pkcs7_view_content view_content, void *ctx);
[[nodiscard]] int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7,
					 size_t pkcs7_len, kernel_key *trusted_keys, unsigned usage,
					 pkcs7_view_content view_content, void *ctx);
}
