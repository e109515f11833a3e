/*
 * Error sequences. The word changes only by compare-and-exchange, so
 * readers take no lock; a new error advances the counter only when the
 * previous one was seen, so that an unseen error is reported once however
 * often it repeats.
 */
#include <norva/atomic.h>
#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/errseq.h>
#include <norva/printk.h>

namespace
{
volatile u32 *errseq_word(errseq_t *eseq)
{
	return reinterpret_cast<volatile u32 *>(eseq);
}
} // namespace

extern "C" {

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t old = load_once(*eseq);

	if (WARN_UNCUT(err >= 0 || -err > int(ERRSEQ_ERR_MASK), "err = %d\n", err))
		return old;

	for (;;) {
		errseq_t next = (old & ~(ERRSEQ_ERR_MASK | errseq_seen)) | errseq_t(-err);
		if (old & errseq_seen)
			next += ERRSEQ_CTR_INC;
		if (next == old)
			break;
		errseq_t cur = arch_cmpxchg32(errseq_word(eseq), old, next);
		if (cur == old || cur == next)
			break;
		old = cur;
	}
	return old;
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = load_once(*eseq);
	return (old & errseq_seen) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = load_once(*eseq);
	return cur == since ? 0 : -int(cur & ERRSEQ_ERR_MASK);
}

int errseq_check_and_mark_seen(errseq_t *eseq, errseq_t *since)
{
	errseq_t old = load_once(*eseq);

	while (old != *since) {
		errseq_t next = old | errseq_seen;
		if (next != old) {
			errseq_t cur = arch_cmpxchg32(errseq_word(eseq), old, next);
			if (cur != old) {
				old = cur;
				continue;
			}
		}
		*since = next;
		return -int(old & ERRSEQ_ERR_MASK);
	}
	return 0;
}
}
