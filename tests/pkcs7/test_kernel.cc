/*
 * The signed-data self-test kernel (kimage-pkcs7): its compiled-in
 * certificate list holds the test CA, so the boot loads it into the
 * built-in trusted keyring; after the initialisation calls a kernel thread
 * checks verify_pkcs7_signature against detached messages the openssl tool
 * made over a fixed blob (pkey_fixtures.h): without authenticated
 * attributes (module use passes, firmware use is refused), with them (the
 * reverse), signed under a second CA (no trusted key), through the
 * platform keyring (none), a changed blob, a chain through an end
 * certificate (refused: only a certificate authority vouches for others),
 * and signed by the trusted CA's own key with no certificate carried; and
 * the "builtin_trusted" restriction over the end certificates.
 * It prints "pkcs7 selftest: N passed, N failed" and powers off.
 */
#include <norva/asymmetric.h>
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kthread.h>
#include <norva/pkcs7.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>

#include "../../crypto/builtin.h"
#include "../harness/test_checks.h"
#include "pkey_fixtures.h"

extern "C" {
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
/* The compiled-in list of this image: the test CA alone. */
extern const u8 *const compiled_certificates;
extern const size_t compiled_certificates_size;
constinit const u8 *const compiled_certificates = fx_ca_cert;
constinit const size_t compiled_certificates_size = sizeof(fx_ca_cert);
}

namespace
{

test_checks checks = {"pkcs7 selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

/* A result checked, and shown when it is not the one wanted. */
void expect(const char *what, int ret, int want)
{
	if (ret != want)
		_printk(KERN_INFO "pkcs7 selftest: %s: %d, not %d\n", what, ret, want);
	check(what, ret == want);
}

int verify(const void *p7, size_t n, unsigned usage, kernel_key *keyring = nullptr,
	   const void *data = fx_blob, size_t len = sizeof(fx_blob))
{
	return verify_pkcs7_signature(data, len, p7, n, keyring, usage, nullptr, nullptr);
}

struct seen_content {
	const void *data;
	size_t len;
};

int view(void *ctx, const void *data, size_t len, size_t)
{
	auto *s = static_cast<seen_content *>(ctx);
	s->data = data;
	s->len = len;
	return 7;
}

void checks_run()
{
	const unsigned module = pkcs7_usage_module, firmware = pkcs7_usage_firmware;
	/* RSA, its templates and SHA-256, registered by the built-in step. */
	expect("the built-in algorithms", crypto_builtin_status, 0);
	expect("no attributes, module use", verify(fx_p7_plain, sizeof(fx_p7_plain), module), 0);
	expect("no attributes, firmware use", verify(fx_p7_plain, sizeof(fx_p7_plain), firmware),
	       -EKEYREJECTED);
	expect("no attributes, unspecified use",
	       verify(fx_p7_plain, sizeof(fx_p7_plain), pkcs7_usage_unspecified), 0);
	expect("attributes, firmware use", verify(fx_p7_attrs, sizeof(fx_p7_attrs), firmware), 0);
	expect("attributes, module use", verify(fx_p7_attrs, sizeof(fx_p7_attrs), module),
	       -EKEYREJECTED);
	expect("an unknown use", verify(fx_p7_plain, sizeof(fx_p7_plain), 9), -EINVAL);
	expect("signed under the second CA", verify(fx_p7_ca2, sizeof(fx_p7_ca2), module), -ENOKEY);
	expect("the platform keyring",
	       verify(fx_p7_plain, sizeof(fx_p7_plain), module, PKCS7_PLATFORM_KEYRING), -ENOKEY);
	expect(
	    "the built-in and secondary keyrings",
	    verify(fx_p7_plain, sizeof(fx_p7_plain), module, PKCS7_BUILTIN_AND_SECONDARY_KEYRING),
	    0);
	/* No certificate carried: the trusted CA's key checks the signer itself. */
	expect("signed by the trusted key itself", verify(fx_p7_by_ca, sizeof(fx_p7_by_ca), module),
	       0);
	expect("a chain through an end certificate",
	       verify(fx_p7_rogue, sizeof(fx_p7_rogue), module), -EKEYREJECTED);

	static u8 changed[sizeof(fx_blob)];
	memcpy(changed, fx_blob, sizeof(changed));
	changed[100] ^= 1;
	expect("a changed blob, no attributes",
	       verify(fx_p7_plain, sizeof(fx_p7_plain), module, nullptr, changed, sizeof(changed)),
	       -EKEYREJECTED);
	expect(
	    "a changed blob, attributes",
	    verify(fx_p7_attrs, sizeof(fx_p7_attrs), firmware, nullptr, changed, sizeof(changed)),
	    -EKEYREJECTED);
	expect("a changed blob, signed by the trusted key",
	       verify(fx_p7_by_ca, sizeof(fx_p7_by_ca), module, nullptr, changed, sizeof(changed)),
	       -EKEYREJECTED);
	expect("a cut message", verify(fx_p7_plain, sizeof(fx_p7_plain) - 1, module), -EBADMSG);

	/* The content handed to the caller's callback, whose result is returned. */
	seen_content seen = {};
	check("the content callback",
	      verify_pkcs7_signature(fx_blob, sizeof(fx_blob), fx_p7_plain, sizeof(fx_p7_plain),
				     nullptr, module, view, &seen) == 7 &&
		  seen.data == fx_blob && seen.len == sizeof(fx_blob));

	/* Detached data for a message that has it already. */
	pkcs7_msg *msg = pkcs7_parse(fx_p7_plain, sizeof(fx_p7_plain));
	expect("the message parses", is_error_ptr(msg) ? int(ptr_error(msg)) : 0, 0);
	if (!is_error_ptr(msg)) {
		check("data supplied once",
		      pkcs7_verify_message(fx_blob, sizeof(fx_blob), msg, nullptr, module, nullptr,
					   nullptr) == 0);
		check("data supplied twice",
		      pkcs7_verify_message(fx_blob, sizeof(fx_blob), msg, nullptr, module, nullptr,
					   nullptr) == -EBADMSG);
		pkcs7_free(msg);
	}
	/* The "builtin_trusted" restriction: the end certificate is vouched for,
	 * the second CA's end certificate is not. */
	struct {
		const char *what;
		const unsigned char *cert;
		size_t len;
		int ret;
	} restricted[] = {
	    {"restriction: signed by the built-in CA", fx_end_cert, sizeof(fx_end_cert), 0},
	    {"restriction: signed by another CA", fx_end2_cert, sizeof(fx_end2_cert), -ENOKEY},
	};
	for (const auto &r : restricted) {
		key_prep_payload prep = {};
		prep.data = r.cert;
		prep.datalen = r.len;
		int ret = key_type_asymmetric.parse(&prep);
		if (!ret)
			ret = builtin_trusted_restriction(nullptr, &key_type_asymmetric,
							  prep.payload, nullptr);
		key_type_asymmetric.free_parse(&prep);
		expect(r.what, ret, r.ret);
	}
}

constinit DEFINE_COMPLETION(selftest_done);

int selftest_thread(void *)
{
	checks_run();
	test_checks_report(checks);
	complete(&selftest_done);
	return 0;
}

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	task_struct *t = kthread_create_on_node(selftest_thread, nullptr, -1, "pkcs7-selftest");
	if (is_error_ptr(t)) {
		check("the self-test thread starts", false);
		test_checks_report(checks);
	} else {
		(void)wake_up_process(t);
		wait_for_completion(&selftest_done);
		task_put(t);
	}
	reboot_power_off();
}
