/*
 * For the certificate and key targets: the crypto tests' page memory and
 * algorithms with RSA, its padding templates and SHA-256, so that
 * signatures are checked as the kernel checks them.
 */
#pragma once

#include "../../lib/test_errno.h"

#include "../../crypto/test_fixture.h"

#include "../../crypto/rsa/rsa_internal.h"

inline void crypto_world_once()
{
	static bool ready;
	if (ready)
		return;
	ready = true;
	crypto_test_memory();
	crypto_test_algorithms();
	if (crypto_rsa_register() || crypto_sha256_register())
		__builtin_trap();
}
