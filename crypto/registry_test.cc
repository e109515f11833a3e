/*
 * The algorithm registry: lookup by priority and driver name (newest wins
 * ties), duplicate names, the larval a failed lookup leaves (its flags in
 * /proc/crypto), the probe's name parser at 31 and 32 parameters, template
 * instances built on demand and retired when the algorithm under them
 * goes, the single-block cipher's key rule, and crypto_inc.
 */
#include "../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/crypto/aes.h>
#include <norva/crypto/skcipher.h>
#include <norva/err.h>
#include <norva/seq_file.h>

#include "../lib/printk_capture.h"
#include "test_fixture.h"

namespace
{

// Exercises the live registry through its public calls, with cipher records on the test's stack
// and helpers that look up, print and encrypt. The fixture prepares the crypto world before each
// test. A record must be unregistered before its test returns, and counts taken by a lookup are
// given back first. One test adds a notifier to see larvals while a lookup is still running;
// another calls the probe's name parser directly. CBC output from the library serves as the
// reference for instances built from the template.
crypto_algorithm cipher_record(const char *name, const char *driver, int priority)
{
	return crypto_aes_cipher_record(name, driver, priority);
}

// Limits the match to the cipher type and sets the no-load bit, so a miss does not ask for
// modules. A hit carries a count that the caller must release.
crypto_algorithm *lookup(const char *name)
{
	return crypto_lookup_algorithm(name, ALG_TYPE_CIPHER, ALG_TYPE_MASK | ALG_F_NOLOAD);
}

// Prints into a stack buffer through a hand-made seq_file. The string is built from m.count, so it
// does not depend on a terminating zero.
std::string proc_text(crypto_algorithm *alg)
{
	char buf[2048];
	seq_file m{};
	m.buf = buf;
	m.size = sizeof(buf);
	crypto_proc_show_alg(&m, alg);
	return std::string(buf, m.count);
}

struct Registry : ::testing::Test {
	void SetUp() override { crypto_test_world(); }
};

// Three records share one generic name, so priority decides first and the time of registration
// second. The driver names tell them apart.
TEST_F(Registry, PriorityDriverNameAndTies)
{
	crypto_algorithm low = cipher_record("prio(x)", "prio-low", 110);
	crypto_algorithm high = cipher_record("prio(x)", "prio-high", 300);
	ASSERT_EQ(crypto_register_alg(&low), 0);
	ASSERT_EQ(crypto_register_alg(&high), 0);
	// 300 beats 110 although both answer to the same name.
	crypto_algorithm *a = lookup("prio(x)");
	EXPECT_EQ(a, &high);
	crypto_algorithm_release(a);
	a = lookup("prio-low");
	EXPECT_EQ(a, &low) << "a driver name is an exact match";
	crypto_algorithm_release(a);
	crypto_algorithm same = cipher_record("prio(x)", "prio-same", 300);
	ASSERT_EQ(crypto_register_alg(&same), 0);
	a = lookup("prio(x)");
	EXPECT_EQ(a, &same) << "equal priorities: the newest";
	crypto_algorithm_release(a);
	// Every count was released above, so the three records can leave the registry before they go
	// out of scope.
	crypto_unregister_alg(&same);
	crypto_unregister_alg(&high);
	crypto_unregister_alg(&low);
	EXPECT_TRUE(is_error_ptr(lookup("prio(x)")));
}

// Names and driver names share one space: a new record may not use either kind of name where it
// equals the other kind in an existing record, nor repeat a driver name. Sharing only the generic
// name is allowed, as the priority test relies on.
TEST_F(Registry, DuplicatesAndValidation)
{
	crypto_algorithm base = cipher_record("dup(x)", "dup-driver", 100);
	ASSERT_EQ(crypto_register_alg(&base), 0);
	crypto_algorithm clash1 = cipher_record("other", "dup(x)", 100);
	EXPECT_EQ(crypto_register_alg(&clash1), -EEXIST) << "driver name = another's generic name";
	crypto_algorithm clash2 = cipher_record("dup(y)", "dup-driver", 100);
	EXPECT_EQ(crypto_register_alg(&clash2), -EEXIST) << "the same driver name";
	crypto_algorithm clash3 = cipher_record("dup-driver", "dup-new", 100);
	EXPECT_EQ(crypto_register_alg(&clash3), -EEXIST) << "name = another's driver name";
	EXPECT_EQ(crypto_register_alg(&base), -EEXIST) << "registered twice";
	crypto_unregister_alg(&base);

	// Each row changes one value from 16, 0 and 100, so a refusal points at that field. The masks
	// 16 and 2 fail because neither is one less than a power of two.
	struct {
		u32 block, align;
		int priority;
	} bad[] = {{17, 0, 100}, {16, 16, 100}, {16, 2, 100}, {16, 0, -1}};
	for (auto &b : bad) {
		crypto_algorithm a = cipher_record("bad", "bad-driver", b.priority);
		a.block_size = b.block;
		a.align_mask = b.align;
		EXPECT_EQ(crypto_register_alg(&a), -EINVAL) << b.block << " " << b.align;
	}
	crypto_algorithm unnamed = cipher_record("", "x", 1);
	EXPECT_EQ(crypto_register_alg(&unnamed), -EINVAL);

	// Removing a record that was never added must leave a message in the log, which the capture
	// collects.
	printk_capture cap;
	crypto_algorithm never = cipher_record("never", "never-driver", 1);
	crypto_unregister_alg(&never);
	EXPECT_NE(cap.text().find("Algorithm never-driver is not registered"), std::string::npos);
}

/* A notifier ahead of the builder that records the requests' larvals as /proc shows them. */
std::string larval_seen;
// The larval is gone once the lookup returns, so its text is saved while the request is being
// announced. NOTIFIER_DONE lets the rest of the chain run.
int record_larval(notifier_entry *, unsigned long msg, void *data)
{
	if (msg == CRYPTO_MSG_REQUEST)
		larval_seen = proc_text(static_cast<crypto_algorithm *>(data));
	return NOTIFIER_DONE;
}

// Follows a failed lookup from the request message to the larval's removal, using the printed
// flags as evidence.
TEST_F(Registry, LarvalsOfFailedLookupsShowTheirFlags)
{
	notifier_entry recorder = {record_larval, nullptr, 10};
	ASSERT_EQ(crypto_notifier_register(&recorder), 0);
	larval_seen.clear();
	/* The synchronous-hash kind: type 14, mask 0xf and the internal bit. */
	EXPECT_EQ(ptr_error(crypto_lookup_algorithm("nohash", ALG_TYPE_SHASH, 0xf)), -ENOENT);
	EXPECT_NE(larval_seen.find("name         : nohash\n"), std::string::npos) << larval_seen;
	// 0x1e is the type 0xe under the mask 0xf, plus 0x10, which marks the larval.
	EXPECT_NE(larval_seen.find("type         : larval\nflags        : 0x1e\n"),
		  std::string::npos)
	    << larval_seen;
	EXPECT_NE(larval_seen.find("priority     : -1\n"), std::string::npos);
	/* The skcipher kind (type 5, mask 0xe): the type bits narrowed by the mask. */
	crypto_skcipher *sk = crypto_alloc_skcipher("nocipher", 0, 0);
	EXPECT_EQ(ptr_error(sk), -ENOENT);
	// 5 & 0xe is 4, and the same 0x10 makes it 0x14.
	EXPECT_NE(larval_seen.find("flags        : 0x14\n"), std::string::npos) << larval_seen;
	/* Demanding tested algorithms makes no larval; no loading keeps it from modules. */
	larval_seen.clear();
	EXPECT_EQ(ptr_error(crypto_lookup_algorithm("nohash", ALG_TYPE_SHASH | ALG_F_TESTED,
						    0xf | ALG_F_TESTED)),
		  -ENOENT);
	EXPECT_TRUE(larval_seen.empty());
	/* The larval is gone from the list once the lookup failed. */
	crypto_algorithm *q;
	// The list may only be walked with the registry's lock held; reading is enough here.
	down_read(&crypto_algorithm_sem);
	list_for_each_entry(q, &crypto_algorithm_list, list) EXPECT_STRNE(q->name, "nohash");
	up_read(&crypto_algorithm_sem);
	// The recorder lives on this stack frame, so it has to leave the chain before the test ends.
	ASSERT_EQ(crypto_notifier_unregister(&recorder), 0);
}

/* The probe's parse of a name: the number of parameters, or -1 when it is no template's. */
int parameters_of(const std::string &name)
{
	// The record is zeroed and the copy stops one byte short, so the name stays terminated.
	crypto_larval_entry larval{};
	strncpy(larval.alg.name, name.c_str(), sizeof(larval.alg.name) - 1);
	cryptomgr_param *param = cryptomgr_param_alloc(&larval);
	if (!param)
		return -1;
	crypto_attr_header **table = cryptomgr_param_table(param);
	int n = 0;
	// Parameters start at index 1 and end at the first null entry: "cbc(aes)" fills table[1] only
	// and counts as 1.
	while (table[n + 1])
		n++;
	// No build is started for this record, so it is freed here rather than by cryptomgr_build.
	kfree(param);
	return n;
}

TEST_F(Registry, ProbeNamesUpTo31Parameters)
{
	// Builds "t(a,a,...)" with n parameters; the comma goes before each one except the first.
	auto params = [](int n) {
		std::string s = "t(";
		for (int i = 0; i < n; i++)
			s += (i ? "," : "") + std::string("a");
		return s + ")";
	};
	EXPECT_EQ(parameters_of(params(31)), 31);
	EXPECT_EQ(parameters_of(params(32)), -1);
	EXPECT_EQ(parameters_of("cbc(aes)"), 1);
	// The parameters are "x(y(z))" and "w": commas count only outside inner parentheses, and text
	// after the closing one is ignored.
	EXPECT_EQ(parameters_of("t(x(y(z)),w)tail"), 2);
	EXPECT_EQ(parameters_of("t(x(y)"), -1) << "an unclosed group";
	EXPECT_EQ(parameters_of("t()"), -1) << "an empty parameter";
	EXPECT_EQ(parameters_of("t(a;b)"), -1);
	EXPECT_EQ(parameters_of("(a)"), -1) << "no template name";
	EXPECT_EQ(parameters_of("aes"), -1);
	/* A template that does not exist: the lookup ends with -ENOENT. */
	EXPECT_EQ(ptr_error(crypto_alloc_skcipher("notemplate(aes)", 0, 0)), -ENOENT);
	EXPECT_EQ(ptr_error(crypto_alloc_skcipher("cbc(aes", 0, 0)), -ENOENT);
}

/* CBC of 64 bytes through an skcipher transform, in place. */
std::vector<u8> cbc64(crypto_skcipher *tfm, const u8 *key)
{
	// Key, IV and plaintext are the same for equal keys, so two results differ only if the
	// implementations do.
	EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 16), 0);
	u8 *buf = crypto_test_pages(64);
	for (int i = 0; i < 64; i++)
		buf[i] = u8(i);
	scatterlist sg;
	sg_init_one(&sg, buf, 64);
	u8 iv[16] = {};
	skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
	skcipher_request_set_crypt(req, &sg, &sg, 64, iv);
	EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
	skcipher_request_free(req);
	// Copied out before the pages are freed.
	std::vector<u8> out(buf, buf + 64);
	crypto_test_pages_free(buf, 64);
	return out;
}

// Compares an instance built from the template with the library's own "cbc(aes)", then removes the
// cipher beneath it while a transform is still open.
TEST_F(Registry, InstancesBuiltOnDemandAndRetired)
{
	u8 key[16] = {1, 2, 3};
	crypto_skcipher *lib = crypto_alloc_skcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(is_error_ptr(lib));
	EXPECT_STREQ(lib->base.alg->driver_name, "cbc-aes-lib");
	std::vector<u8> expect = cbc64(lib, key);
	crypto_free_skcipher(lib);

	// The generic name is "aes" and the driver name "aes-test"; asking for "cbc(aes-test)"
	// therefore forces this cipher to be used, whatever its priority.
	crypto_algorithm cipher = cipher_record("aes", "aes-test", 50);
	ASSERT_EQ(crypto_register_alg(&cipher), 0);
	crypto_skcipher *tfm = crypto_alloc_skcipher("cbc(aes-test)", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm)) << ptr_error(tfm);
	crypto_algorithm *inst = tfm->base.alg;
	EXPECT_STREQ(inst->name, "cbc(aes)");
	EXPECT_STREQ(inst->driver_name, "cbc(aes-test)");
	EXPECT_TRUE(inst->flags & ALG_F_INSTANCE);
	EXPECT_EQ(cbc64(tfm, key), expect) << "the template instance computes CBC";
	crypto_skcipher *again = crypto_alloc_skcipher("cbc(aes-test)", 0, 0);
	EXPECT_EQ(again->base.alg, inst) << "the instance is found, not built again";
	crypto_free_skcipher(again);

	{
		/* The transform still holds the cipher: its removal warns, and retires the
		 * instances. */
		printk_capture cap;
		crypto_unregister_alg(&cipher);
	}
	// The open transform keeps the instance alive, so its flags can still be read after
	// retirement.
	EXPECT_TRUE(inst->flags & ALG_F_DEAD);
	EXPECT_EQ(cbc64(tfm, key), expect) << "an existing transform keeps working";
	crypto_free_skcipher(tfm);
	// With the last transform gone and no "aes-test" registered, there is nothing to build the
	// name from.
	EXPECT_EQ(ptr_error(crypto_alloc_skcipher("cbc(aes-test)", 0, 0)), -ENOENT);

	crypto_algorithm cipher2 = cipher_record("aes", "aes-test", 50);
	ASSERT_EQ(crypto_register_alg(&cipher2), 0);
	tfm = crypto_alloc_skcipher("cbc(aes-test)", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	EXPECT_EQ(cbc64(tfm, key), expect) << "a new instance over the new cipher";
	crypto_free_skcipher(tfm);

	/* A stronger "aes" retires the instances built on the weaker one. */
	tfm = crypto_alloc_skcipher("cbc(aes-test)", 0, 0);
	crypto_algorithm *built = tfm->base.alg;
	crypto_free_skcipher(tfm);
	crypto_algorithm stronger = cipher_record("aes", "aes-stronger", 60);
	ASSERT_EQ(crypto_register_alg(&stronger), 0);
	EXPECT_TRUE(built->flags & ALG_F_DEAD);
	crypto_unregister_alg(&stronger);
	crypto_unregister_alg(&cipher2);
}

// Checks that a refused key changes nothing, that misaligned blocks give the same result, and that
// crypto_inc carries from the last byte towards the first.
TEST_F(Registry, CipherKeysAndCounterIncrement)
{
	crypto_transform *c = crypto_alloc_cipher("aes", 0, 0);
	ASSERT_FALSE(is_error_ptr(c));
	EXPECT_STREQ(c->alg->driver_name, "aes-lib");
	u8 key[32] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
		      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
	ASSERT_EQ(crypto_cipher_setkey(c, key, 16), 0);
	// The 17-byte arrays leave room for a full block at offset 1. All input bytes are zero, so
	// both calls encrypt the same block.
	u8 in[17] = {}, a[16], b[17];
	crypto_cipher_encrypt_one(c, a, in);
	EXPECT_EQ(crypto_cipher_setkey(c, key, 15), -EINVAL) << "one byte short";
	crypto_cipher_encrypt_one(c, b + 1, in + 1) /* misaligned buffers */;
	EXPECT_EQ(memcmp(a, b + 1, 16), 0) << "the old key stayed";
	crypto_destroy_tfm(c, c);

	// Covers a wrap of all bytes to zero, a carry that stops midway, and lengths of 2, 4 and 5
	// bytes.
	struct {
		std::vector<u8> in, out;
	} cases[] = {{{0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0}},
		     {{0x00, 0x00, 0x01, 0xff}, {0x00, 0x00, 0x02, 0x00}},
		     {{0x01, 0xff, 0xff, 0xff, 0xff}, {0x02, 0, 0, 0, 0}},
		     {{0x00, 0xff}, {0x01, 0x00}}};
	for (auto &cs : cases) {
		std::vector<u8> v = cs.in;
		crypto_inc(v.data(), unsigned(v.size()));
		EXPECT_EQ(v, cs.out);
	}
}

} // namespace
