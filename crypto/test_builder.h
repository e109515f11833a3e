/*
 * For host programs over the crypto framework (tests and benchmarks): a
 * builder in the crypto manager's place that runs the probe in the
 * requesting thread, as the manager's thread would on the booted kernel.
 */
#pragma once

#include <norva/crypto/api.h>

#include "internal.h"

/* The probe, run at once: what the crypto manager's thread would do. */
inline int crypto_test_builder(notifier_entry *, unsigned long msg, void *data)
{
	if (msg != CRYPTO_MSG_REQUEST)
		return NOTIFIER_DONE;
	auto *larval = static_cast<crypto_larval_entry *>(data);
	cryptomgr_param *param = cryptomgr_param_alloc(larval);
	if (!param)
		return NOTIFIER_OK;
	refcount_inc(&larval->alg.refcnt);
	cryptomgr_build(param);
	return NOTIFIER_STOP;
}
