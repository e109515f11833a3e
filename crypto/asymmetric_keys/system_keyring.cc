/*
 * The built-in trusted keyring ".builtin_trusted_keys", made early in the
 * device level and filled at the late level from the certificate list
 * compiled into the image (system_certificates.cc, made by the build from
 * the DER files it is given; empty by default); the restriction that takes
 * only keys it vouches for, and the check of a detached signed message
 * against it or another keyring.
 */
#include <norva/asymmetric.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/key.h>
#include <norva/panic.h>
#include <norva/pkcs7.h>
#include <norva/printk.h>

#include "asymmetric_internal.h"

extern "C" {
kernel_key *trusted_keyring;
}

namespace
{

int trusted_keyring_start(void)
{
	pr_notice("Initialise system trusted keyrings\n");
	kernel_key *k = keyring_alloc(".builtin_trusted_keys", kuid_t{0}, kgid_t{0}, &init_cred,
				      0x1f0b0000, KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	if (is_error_ptr(k))
		panic("Can't allocate builtin trusted keyring\n");
	trusted_keyring = k;
	return 0;
}
device_initcall(trusted_keyring_start);

int trusted_keyring_load(void)
{
	pr_notice("Loading compiled-in X.509 certificates\n");
	return x509_load_certificate_list(compiled_certificates, compiled_certificates_size,
					  trusted_keyring);
}
late_initcall(trusted_keyring_load);

} // namespace

extern "C" {

int builtin_trusted_restriction(kernel_key *dest, const key_type *type, void *const *payload,
				kernel_key *)
{
	return asymmetric_restrict_by_signature(dest, type, payload, trusted_keyring);
}

int pkcs7_verify_message(const void *data, size_t len, pkcs7_msg *msg, kernel_key *trusted_keys,
			 unsigned usage, pkcs7_view_content view_content, void *ctx)
{
	if (data && pkcs7_supply_data(msg, data, len) < 0) {
		pr_err("PKCS#7 signature with non-detached data\n");
		return -EBADMSG;
	}
	TRY(pkcs7_signers_verify(msg, usage));
	if (trusted_keys == PKCS7_BUILTIN_KEYRING ||
	    trusted_keys == PKCS7_BUILTIN_AND_SECONDARY_KEYRING)
		trusted_keys = trusted_keyring;
	else if (trusted_keys == PKCS7_PLATFORM_KEYRING)
		return -ENOKEY;
	if (!trusted_keys)
		return -ENOKEY; /* not made yet */
	TRY(pkcs7_trust_check(msg, trusted_keys));
	if (!view_content)
		return 0;
	const void *content;
	size_t content_len, hdrlen;
	TRY(pkcs7_get_content(msg, &content, &content_len, &hdrlen));
	return view_content(ctx, content, content_len, hdrlen);
}

int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len,
			   kernel_key *trusted_keys, unsigned usage,
			   pkcs7_view_content view_content, void *ctx)
{
	pkcs7_msg *msg = pkcs7_parse(raw_pkcs7, pkcs7_len);
	if (is_error_ptr(msg))
		return int(ptr_error(msg));
	int ret = pkcs7_verify_message(data, len, msg, trusted_keys, usage, view_content, ctx);
	pkcs7_free(msg);
	return ret;
}
}
