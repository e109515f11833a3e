/*
 * /bench/pkey_verify: 50 verifications (key control, command 28) of the
 * openssl tool's PKCS#1 v1.5 SHA-256 signature with the end certificate's
 * public key, 5 signatures (command 27) with the matching PKCS#8 private
 * key (fixtures of tools/pkey_fixtures.py), and 1000 calls of getpid, timed
 * with the time base and given in simulated instructions a call. Started
 * as the first program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "pkey_fixtures.h"
#include "time_base.h"

namespace
{

constexpr int ROUNDS = 50, SIGN_ROUNDS = 5, GETPID_ROUNDS = 1000;
constexpr long NR_ADD_KEY = 269, NR_KEYCTL = 271, NR_GETPID = 20;
constexpr long THREAD_KEYRING = -1, PKEY_SIGN = 27, PKEY_VERIFY = 28;

struct pkey_params {
	int key_id;
	unsigned in_len;
	unsigned in2_len;
	unsigned reserved[7];
};

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	long key = call_kernel(NR_ADD_KEY, long("asymmetric"), 0, long(fx_end_cert),
			       long(sizeof(fx_end_cert)), THREAD_KEYRING, 0);
	long priv = call_kernel(NR_ADD_KEY, long("asymmetric"), long("bench-priv"),
				long(fx_rsa_pkcs8), long(sizeof(fx_rsa_pkcs8)), THREAD_KEYRING, 0);
	if (key < 0 || priv < 0) {
		printf("pkey_verify: set-up failed (%ld, %ld)\n", key, priv);
		return 1;
	}
	pkey_params p = {int(key), sizeof(fx_digest), sizeof(fx_signature), {}};
	const char *info = "enc=pkcs1 hash=sha256";
	int failures = 0;
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (call_kernel(NR_KEYCTL, PKEY_VERIFY, long(&p), long(info), long(fx_digest),
				long(fx_signature), 0) != 0)
			failures++;
	unsigned long verify = (time_base() - start) / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
	static unsigned char sig[256];
	pkey_params sp = {int(priv), sizeof(fx_digest), sizeof(sig), {}};
	start = time_base();
	for (int k = 0; k < SIGN_ROUNDS; k++)
		if (call_kernel(NR_KEYCTL, PKEY_SIGN, long(&sp), long(info), long(fx_digest),
				long(sig), 0) != long(sizeof(sig)))
			failures++;
	unsigned long sign =
	    (time_base() - start) / unsigned(SIGN_ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
	start = time_base();
	for (int k = 0; k < GETPID_ROUNDS; k++)
		(void)call_kernel(NR_GETPID, 0, 0, 0, 0, 0, 0);
	unsigned long getpid_cost =
	    (time_base() - start) / unsigned(GETPID_ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
	printf("pkey verify %9lu instructions\n", verify);
	printf("pkey sign   %9lu instructions\n", sign);
	printf("getpid      %9lu instructions\n", getpid_cost);
	if (failures)
		printf("pkey_verify: %d operations failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
