/*
 * Error sequences (norva/errseq.h): compare-and-swap updates of the word,
 * so that recording from interrupt context and checking race safely.
 */
#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/errseq.h>
#include <norva/printk.h>

extern "C" {

errseq_t errseq_set(errseq_t *word, int err)
{
	errseq_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
	if (err >= 0 || err < -4095) {
		WARN(1, "err = %d\n", err);
		return old;
	}
	for (;;) {
		errseq_t next = (old & ~(ERRSEQ_ERROR_MASK | ERRSEQ_SEEN)) | errseq_t(-err);
		if (old & ERRSEQ_SEEN)
			next += ERRSEQ_CTR_INC;
		if (next == old)
			return old;
		if (__atomic_compare_exchange_n(word, &old, next, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			return old;
	}
}

errseq_t errseq_sample(errseq_t *word)
{
	errseq_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
	return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *word, errseq_t cursor)
{
	errseq_t cur = __atomic_load_n(word, __ATOMIC_ACQUIRE);
	return cur == cursor ? 0 : -int(cur & ERRSEQ_ERROR_MASK);
}

int errseq_check_and_mark_seen(errseq_t *word, errseq_t *cursor)
{
	errseq_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
	if (old == *cursor)
		return 0;
	errseq_t seen;
	do
		seen = old | ERRSEQ_SEEN;
	while (old != seen && !__atomic_compare_exchange_n(word, &old, seen, false,
							   __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	*cursor = seen;
	return -int(old & ERRSEQ_ERROR_MASK);
}
}
