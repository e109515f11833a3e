/*
 * The asymmetric front ends' own rules: operations an akcipher does not
 * provide answer -ENOSYS, instances need a free operation, a sig instance
 * needs set public key and key size, and each kind shows its /proc/crypto
 * type line. (RSA runs over them in rsa/ and on the booted kernel.)
 */
#include "../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/crypto/akcipher.h>
#include <norva/err.h>
#include <norva/seq_file.h>

#include "../lib/printk_capture.h"
#include "builtin.h"
#include "test_fixture.h"

namespace
{

std::string proc_text(crypto_algorithm *alg)
{
	char buf[2048];
	seq_file m{};
	m.buf = buf;
	m.size = sizeof(buf);
	crypto_proc_show_alg(&m, alg);
	return std::string(buf, m.count);
}

int encrypt_seven(akcipher_request *)
{
	return 7;
}

unsigned size_256(crypto_akcipher *)
{
	return 256;
}

int set_key_ok(crypto_akcipher *, const void *, unsigned)
{
	return 0;
}

TEST(AsymmetricFrontEnds, MissingOperationsAnswerEnosys)
{
	crypto_test_world();
	static akcipher_algorithm alg = [] {
		akcipher_algorithm a{};
		a.encrypt = encrypt_seven;
		a.set_public_key = set_key_ok;
		a.maximum_size = size_256;
		crypto_name_set(a.base.name, "encrypt-only");
		crypto_name_set(a.base.driver_name, "encrypt-only-test");
		a.base.priority = 100;
		return a;
	}();
	ASSERT_EQ(crypto_akcipher_register(&alg), 0);
	crypto_akcipher *tfm = crypto_akcipher_alloc("encrypt-only", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	akcipher_request req{};
	akcipher_request_set_tfm(&req, tfm);
	EXPECT_EQ(crypto_akcipher_encrypt(&req), 7);
	EXPECT_EQ(crypto_akcipher_decrypt(&req), -ENOSYS);
	EXPECT_EQ(crypto_akcipher_set_private_key(tfm, "", 0), -ENOSYS);
	EXPECT_NE(proc_text(tfm->base.alg).find("type         : akcipher\n"), std::string::npos);
	crypto_akcipher_free(tfm);
	crypto_akcipher_unregister(&alg);
}

TEST(AsymmetricFrontEnds, InstancesNeedAFreeOperation)
{
	crypto_test_world();
	static crypto_instance_template tmpl{};
	akcipher_instance ak{};
	sig_instance si{};
	printk_capture cap;
	EXPECT_EQ(akcipher_instance_register(&tmpl, &ak), -EINVAL);
	EXPECT_EQ(sig_instance_register(&tmpl, &si), -EINVAL);
	EXPECT_NE(cap.text().find("WARNING: "), std::string::npos);
	/* With a free operation, a sig instance still needs set public key
	 * and key size. */
	si.free = [](sig_instance *) {};
	EXPECT_EQ(sig_instance_register(&tmpl, &si), -EINVAL);
}

TEST(AsymmetricFrontEnds, KppRegistersAllocatesAndShows)
{
	crypto_test_world();
	static kpp_algorithm alg = [] {
		kpp_algorithm a{};
		crypto_name_set(a.base.name, "agree-test");
		crypto_name_set(a.base.driver_name, "agree-test-generic");
		a.base.priority = 100;
		return a;
	}();
	ASSERT_EQ(crypto_register_kpp(&alg), 0);
	crypto_kpp *tfm = crypto_alloc_kpp("agree-test", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	EXPECT_NE(proc_text(tfm->base.alg).find("type         : kpp\n"), std::string::npos);
	crypto_kpp_free(tfm);
	crypto_unregister_kpp(&alg);
}

} // namespace
