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
kernel_key *builtin_trusted_keys;
}

namespace
{

int system_trusted_keyring_init(void)
{
	pr_notice("Initialise system trusted keyrings\n");
	kernel_key *k = keyring_alloc(".builtin_trusted_keys", kuid_t{0}, kgid_t{0}, &init_cred,
				      0x1f0b0000, KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	if (is_error_ptr(k))
		panic("Can't allocate builtin trusted keyring\n");
	builtin_trusted_keys = k;
	return 0;
}
device_initcall(system_trusted_keyring_init);

int load_system_certificate_list(void)
{
	pr_notice("Loading compiled-in X.509 certificates\n");
	return x509_load_certificate_list(system_certificate_list, system_certificate_list_size,
					  builtin_trusted_keys);
}
late_initcall(load_system_certificate_list);

} // namespace
