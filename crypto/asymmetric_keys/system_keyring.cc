/*
 * The built-in trusted keyring ".builtin_trusted_keys", made early in the
 * device level and filled at the late level from the certificate list
 * compiled into the image (system_certificates.cc, made by the build from
 * the DER files it is given; empty by default).
 */
#include <norva/asymmetric.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/key.h>
#include <norva/panic.h>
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
