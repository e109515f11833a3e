/*
 * Reference counts: the saturating refcount_t and its once-only messages,
 * lockref, rcuref's state words, and the per-CPU reference through its mode
 * switches (the hosted RCU decides when a grace period ends).
 */
#include "test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <asm/host_percpu.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>
#include <asm/host_slab.h>
#include <norva/lockref.h>
#include <norva/percpu-refcount.h>
#include <norva/rcuref.h>
#include <norva/refcount.h>

#include "printk_capture.h"

namespace
{

// Counters are driven through normal use, misuse and mode switches, and both the stored words and
// the captured log are compared with exact values. This helper tallies a message in the log,
// resuming one character after a match, so that a warning printed twice or not at all is noticed.
// The per-CPU tests share a fixture that counts callbacks and checks that memory use returns to
// its starting level; there, calls to host_rcu_quiescent decide when a pending switch completes.
size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

/*
 * One process-wide run: each message has a once-flag for the whole boot, so
 * the order of the cases matters and they share one test.
 */
TEST(Refcount, MisuseSaturatesAndEachMessagePrintsOnce)
{
	printk_capture cap;
	refcount_t a = REFCOUNT_INIT(0), b = REFCOUNT_INIT(0);

	refcount_inc(&a);
	// As a signed number this is halfway between the minimum and zero, so a few stray gets or puts
	// cannot bring it back to a usable count.
	EXPECT_EQ(refcount_read(&a), 0xc0000000u);
	EXPECT_EQ(count(cap.text(), "refcount_t: addition on 0; use-after-free.\n"), 1u);
	refcount_inc(&b);
	EXPECT_EQ(refcount_read(&b), 0xc0000000u);
	EXPECT_EQ(count(cap.text(), "addition on 0"), 1u) << "printed once per boot";
	EXPECT_TRUE(cap.contains("WARNING: ")) << "followed by a warning report";
	EXPECT_EQ(count(cap.text(), "cut here"), 1u)
	    << "the message's line only: the site adds none";

	/* Saturated counts stay saturated: dec_and_test reports underflow and frees nothing. */
	EXPECT_FALSE(refcount_dec_and_test(&a));
	// refcount_warn_saturate stores the saturated value again whether or not its message is still
	// to be printed.
	EXPECT_EQ(refcount_read(&a), 0xc0000000u);
	EXPECT_EQ(count(cap.text(), "refcount_t: underflow; use-after-free.\n"), 1u);
	EXPECT_FALSE(refcount_dec_and_test(&a));
	EXPECT_EQ(count(cap.text(), "underflow"), 1u);

	/* The two overflow events share a text but not a flag. */
	refcount_t c = REFCOUNT_INIT(REFCOUNT_MAX);
	// REFCOUNT_MAX plus one is reported as rc_add_overflow; the refcount_inc_not_zero below
	// reports rc_add_not_zero_overflow, hence two copies of the text in the end.
	refcount_inc(&c);
	EXPECT_EQ(refcount_read(&c), 0xc0000000u);
	EXPECT_EQ(count(cap.text(), "refcount_t: saturated; leaking memory.\n"), 1u);
	refcount_t d = REFCOUNT_INIT(REFCOUNT_MAX);
	// The count was not zero, so the caller does get its reference even though the counter
	// saturates.
	EXPECT_TRUE(refcount_inc_not_zero(&d));
	EXPECT_EQ(refcount_read(&d), 0xc0000000u);
	EXPECT_EQ(count(cap.text(), "saturated; leaking memory"), 2u);

	refcount_t e = REFCOUNT_INIT(1);
	// refcount_dec has no result to tell the caller to free, so reaching 0 here counts as a leak
	// and saturates.
	refcount_dec(&e);
	EXPECT_EQ(refcount_read(&e), 0xc0000000u);
	EXPECT_EQ(count(cap.text(), "refcount_t: decrement hit 0; leaking memory.\n"), 1u);

	// A value without a case of its own takes the default branch. The macro appends the full stop,
	// which is why the text ends in "!?.".
	refcount_warn_saturate(&e, refcount_saturation_event(9));
	EXPECT_EQ(count(cap.text(), "refcount_t: unknown saturation event!?.\n"), 1u);

	/* dec_not_one has its own underflow flag. */
	size_t before = count(cap.text(), "underflow; use-after-free");
	refcount_t z = REFCOUNT_INIT(0);
	// True means there is no last reference for the caller to deal with. Unlike the other misuse
	// cases, this path leaves the count at 0.
	EXPECT_TRUE(refcount_dec_not_one(&z));
	EXPECT_EQ(count(cap.text(), "underflow; use-after-free"), before + 1);
}

TEST(Refcount, LiveCounts)
{
	refcount_t r = REFCOUNT_INIT(1);
	refcount_inc(&r);
	refcount_add(3, &r);
	EXPECT_EQ(refcount_read(&r), 5u);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_EQ(refcount_read(&r), 4u);
	refcount_t zero = REFCOUNT_INIT(0);
	// Zero means the object is already on its way out, so the get must fail and leave the count
	// alone.
	EXPECT_FALSE(refcount_inc_not_zero(&zero));
	EXPECT_EQ(refcount_read(&zero), 0u);

	struct cs {
		int start;
		bool dec_not_one;
		unsigned after;
	};
	// A count of 1 is refused and left for the caller, 2 drops to 1, and a saturated count claims
	// success without moving.
	for (cs c : {cs{1, false, 1}, cs{2, true, 1}, cs{REFCOUNT_SATURATED, true, 0xc0000000u}}) {
		refcount_t x = REFCOUNT_INIT(c.start);
		EXPECT_EQ(refcount_dec_not_one(&x), c.dec_not_one) << c.start;
		EXPECT_EQ(refcount_read(&x), c.after);
	}
	refcount_t one = REFCOUNT_INIT(1), two = REFCOUNT_INIT(2);
	// The exchange succeeds from exactly 1, so the count of 2 below is left untouched.
	EXPECT_TRUE(refcount_dec_if_one(&one));
	EXPECT_EQ(refcount_read(&one), 0u);
	EXPECT_FALSE(refcount_dec_if_one(&two));
	EXPECT_EQ(refcount_read(&two), 2u);
}

TEST(Refcount, DecAndLockTakesTheLockOnlyForTheLastReference)
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(2);
	// Going from 2 to 1 is done by refcount_dec_not_one before the lock is considered; the next
	// call finds 1 and has to take the lock.
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	// Holding a spinlock disables preemption, so the preempt count shows whether the lock is held.
	EXPECT_EQ(preempt_count(), 0) << "no lock taken";
	EXPECT_EQ(refcount_read(&r), 1u);
	if (refcount_dec_and_lock(&r, &lock)) {
		EXPECT_EQ(preempt_count(), 1) << "returns with the lock held";
		EXPECT_EQ(refcount_read(&r), 0u);
		spin_unlock(&lock);
	} else {
		ADD_FAILURE() << "the last reference takes the lock";
	}

	unsigned long flags;
	refcount_set(&r, 1);
	// flags is filled when the lock is taken, so it may be used only in the branch where the call
	// returned true.
	if (refcount_dec_and_lock_irqsave(&r, &lock, &flags)) {
		EXPECT_TRUE(arch_irqs_disabled_flags(arch_local_save_flags()));
		spin_unlock_irqrestore(&lock, flags);
	} else {
		ADD_FAILURE();
	}
	EXPECT_FALSE(arch_irqs_disabled_flags(arch_local_save_flags()));

	DEFINE_MUTEX(m);
	refcount_set(&r, 3);
	if (refcount_dec_and_mutex_lock(&r, &m))
		mutex_unlock(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
	refcount_set(&r, 1);
	if (refcount_dec_and_mutex_lock(&r, &m)) {
		EXPECT_TRUE(mutex_is_locked(&m));
		mutex_unlock(&m);
	} else {
		ADD_FAILURE();
	}
}

TEST(Lockref, CountsUnderItsLock)
{
	lockref ref = {{}, 1};
	lockref_get(&ref);
	EXPECT_EQ(ref.count, 2);
	// A positive result is the new count and means the lock was not taken; 0 means the caller now
	// holds it.
	EXPECT_EQ(lockref_put_or_lock(&ref), 1);
	EXPECT_EQ(ref.count, 1);
	EXPECT_EQ(preempt_count(), 0);
	/* The last reference: the caller gets the lock to finish the release. */
	if (!lockref_put_or_lock(&ref)) {
		EXPECT_EQ(preempt_count(), 1) << "preemption still disabled";
		lockref_mark_dead(&ref);
		spin_unlock(&ref.lock);
	} else {
		ADD_FAILURE() << "a count of 1 is not dropped without the lock";
	}
	// A dead lockref is marked by a negative count, which both conditional gets below refuse.
	EXPECT_EQ(ref.count, -128);
	EXPECT_TRUE(lockref_is_dead(&ref));
	EXPECT_EQ(lockref_get_not_dead(&ref), 0);
	EXPECT_EQ(lockref_get_not_zero(&ref), 0);
	lockref zero = {{}, 0};
	EXPECT_EQ(lockref_get_not_zero(&zero), 0);
	// Zero is not dead, so this get succeeds where lockref_get_not_zero just failed.
	EXPECT_EQ(lockref_get_not_dead(&zero), 1);
	EXPECT_EQ(zero.count, 1);
	EXPECT_EQ(lockref_put_lockless(&zero), -1);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Rcuref, TheLastPutMarksDeadAndLaterGetsFail)
{
	printk_capture cap;
	rcuref r = RCUREF_INIT(1);
	EXPECT_EQ(unsigned(atomic_read(&r.refcnt)), RCUREF_ONEREF);
	EXPECT_TRUE(rcuref_get(&r));
	EXPECT_EQ(rcuref_read(&r), 2u);
	// Two references were held, so this put leaves one and the caller must not free.
	EXPECT_FALSE(rcuref_put(&r));
	// The last put moves the word to RCUREF_NOREF, and the slow path then exchanges that for
	// RCUREF_DEAD; winning the exchange is what returns true.
	EXPECT_TRUE(rcuref_put(&r)) << "the only reference: the caller frees";
	EXPECT_EQ(unsigned(atomic_read(&r.refcnt)), RCUREF_DEAD);
	EXPECT_FALSE(rcuref_get(&r));
	EXPECT_EQ(unsigned(atomic_read(&r.refcnt)), RCUREF_DEAD);
	EXPECT_EQ(rcuref_read(&r), 0u);

	/* A put racing with the final exchange does not free twice. */
	rcuref raced = RCUREF_INIT(1);
	atomic_set(&raced.refcnt, int(RCUREF_NOREF));
	atomic_set(&raced.refcnt, int(RCUREF_RELEASED)); /* another CPU's get saw "released" */
	// The slow path is called directly with the old value its caller saw. The word no longer
	// matches, so the exchange fails and the result is false.
	EXPECT_FALSE(rcuref_put_slow(&raced, RCUREF_NOREF));

	EXPECT_FALSE(rcuref_put(&r)) << "imbalanced";
	EXPECT_TRUE(cap.contains("rcuref - imbalanced put()"));
	EXPECT_EQ(unsigned(atomic_read(&r.refcnt)), RCUREF_DEAD);

	rcuref s;
	atomic_set(&s.refcnt, int(RCUREF_MAXREF));
	// One step past RCUREF_MAXREF enters the slow path, which pins the word to RCUREF_SATURATED
	// yet still grants the reference.
	EXPECT_TRUE(rcuref_get(&s));
	EXPECT_EQ(unsigned(atomic_read(&s.refcnt)), RCUREF_SATURATED);
	EXPECT_TRUE(cap.contains("rcuref saturated - leaking memory"));
	size_t len = cap.text().size();
	atomic_set(&s.refcnt, int(RCUREF_MAXREF));
	// WARN_ONCE returns its condition even when it stays silent, so the count is pinned again
	// without a second message.
	EXPECT_TRUE(rcuref_get(&s));
	EXPECT_EQ(cap.text().size(), len) << "once";
	EXPECT_FALSE(rcuref_put(&s)) << "a saturated count is never released";
	EXPECT_EQ(unsigned(atomic_read(&s.refcnt)), RCUREF_SATURATED);
}

class PercpuRef : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// These are static and outlive a single test, so they are cleared here.
		released = 0;
		confirmed = 0;
		areas_ = host_percpu_in_use();
		blocks_ = host_kmalloc_in_use();
	}
	void TearDown() override
	{
		// Switches still waiting for a grace period hold memory, so they must finish before the
		// usage is compared.
		host_rcu_quiescent();
		EXPECT_EQ(host_percpu_in_use(), areas_);
		EXPECT_EQ(host_kmalloc_in_use(), blocks_);
	}
	static void release(percpu_ref *) { released++; }
	static void confirm(percpu_ref *) { confirmed++; }
	// Needs ref->data, so the tests read percpu_count_ptr instead once the storage has been
	// released.
	static int shared(const percpu_ref *ref) { return atomic_read(&ref->data->count); }
	// The callbacks are plain functions that receive just the reference, so their tallies cannot
	// live in a fixture object.
	static inline int released, confirmed;
	size_t areas_ = 0, blocks_ = 0;
};

TEST_F(PercpuRef, SetupFlags)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), 0);
	// The low two bits of the word are flags: bit 0 for atomic mode, bit 1 for dead. Zero means
	// live and per-CPU.
	EXPECT_EQ(ref.percpu_count_ptr & 3, 0u);
	// One initial reference plus a bias of 0x80000000, which keeps the shared count away from zero
	// while the per-CPU counts are not yet added in.
	EXPECT_EQ(unsigned(shared(&ref)), 0x80000001u);
	EXPECT_FALSE(percpu_ref_counts_zero(&ref));
	percpu_ref_release_storage(&ref);

	ASSERT_EQ(percpu_ref_setup(&ref, release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	EXPECT_EQ(ref.percpu_count_ptr & 3, 3u);
	EXPECT_EQ(shared(&ref), 0);
	EXPECT_TRUE(percpu_ref_counts_zero(&ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&ref));
	percpu_ref_release_storage(&ref);
	EXPECT_EQ(ref.percpu_count_ptr, 3u) << "flags and a folded count of 0";
	EXPECT_TRUE(percpu_ref_counts_zero(&ref));
	percpu_ref_release_storage(&ref); /* a second release frees nothing */

	ASSERT_EQ(percpu_ref_setup(&ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	EXPECT_EQ(ref.percpu_count_ptr & 3, 1u);
	EXPECT_EQ(shared(&ref), 1);
	percpu_ref_get(&ref);
	EXPECT_EQ(shared(&ref), 2);
	percpu_ref_release_storage(&ref);
	// The final count moves in above the flag bits: 2 shifted left by two is 8, and with both
	// flags the word is 11.
	EXPECT_EQ(ref.percpu_count_ptr, (2u << 2) | 3u);
	EXPECT_FALSE(percpu_ref_counts_zero(&ref));

	host_percpu_fail_next(1);
	EXPECT_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), -ENOMEM);
	// Here the second allocation fails after the per-CPU one succeeded, so setup has to give the
	// first back; TearDown would notice a leftover.
	host_slab_fail_after(0, 1);
	EXPECT_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(ref.percpu_count_ptr, 0u);
	host_slab_fail_after(0, 0);
}

TEST_F(PercpuRef, KillFoldsThePerCpuCountAfterTheGracePeriod)
{
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), 0);
	for (int i = 0; i < 5; i++)
		percpu_ref_get(&ref);
	// With both flag bits clear the word is the counter's plain address. The five gets are here,
	// while the initial reference stays in the shared count.
	EXPECT_EQ(*reinterpret_cast<int *>(ref.percpu_count_ptr), 5);
	EXPECT_EQ(unsigned(shared(&ref)), 0x80000001u);
	percpu_ref_kill_and_confirm(&ref, confirm);
	EXPECT_EQ(confirmed, 0) << "confirmed only after the grace period";
	EXPECT_TRUE(percpu_ref_is_dying(&ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&ref));
	host_rcu_quiescent();
	EXPECT_EQ(confirmed, 1);
	// The bias is gone, the five per-CPU gets are added in, and kill has dropped the initial
	// reference: 1 + 5 - 1 = 5.
	EXPECT_EQ(shared(&ref), 5);
	EXPECT_EQ(ref.percpu_count_ptr, 3u) << "atomic, dead, the counter freed";
	for (int i = 0; i < 5; i++)
		percpu_ref_put(&ref);
	EXPECT_EQ(released, 1);
	EXPECT_TRUE(percpu_ref_counts_zero(&ref));

	printk_capture cap;
	percpu_ref_kill(&ref);
	EXPECT_TRUE(cap.contains("percpu_ref_kill_and_confirm called more than once on "));
	percpu_ref_release_storage(&ref);
}

TEST_F(PercpuRef, SwitchingBackAndForthWithReinit)
{
	printk_capture cap;
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_setup(&ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_to_atomic_wait(&ref);
	EXPECT_EQ(ref.percpu_count_ptr & 3, 1u);
	EXPECT_EQ(shared(&ref), 2) << "the per-CPU count folded in, the bias gone";

	percpu_ref_to_percpu(&ref);
	EXPECT_EQ(ref.percpu_count_ptr & 3, 0u);
	// Returning to per-CPU mode puts the bias back on top of the 2 references.
	EXPECT_EQ(unsigned(shared(&ref)), 0x80000002u);
	percpu_ref_put(&ref);
	// A per-CPU counter may go negative, since only its sum with the shared count has meaning.
	EXPECT_EQ(*reinterpret_cast<int *>(ref.percpu_count_ptr), -1);

	/* A second switch while the first waits for its grace period sleeps until it is done. */
	percpu_ref_to_atomic(&ref, confirm);
	unsigned long calls = host_schedule_calls();
	percpu_ref_to_atomic(&ref, confirm);
	// The sleep in the second call lets the first switch complete, so both confirmations have run
	// by the time it returns.
	EXPECT_GT(host_schedule_calls(), calls);
	EXPECT_EQ(confirmed, 2);
	// The shared 2 and the per-CPU -1 add up to 1.
	EXPECT_EQ(shared(&ref), 1);

	percpu_ref_restart(&ref);
	EXPECT_TRUE(cap.contains("WARNING: ")) << "restart of a live reference warns";
	EXPECT_EQ(shared(&ref), 1);

	percpu_ref_kill(&ref);
	host_rcu_quiescent();
	EXPECT_EQ(released, 1);
	EXPECT_TRUE(percpu_ref_counts_zero(&ref));
	ASSERT_NE(ref.percpu_count_ptr & ~3ul, 0u) << "the counter survives with reinit allowed";

	/* Restart: live again, with one reference, in per-CPU mode unless forced atomic. */
	ref.data->flags &= u8(~PERCPU_REF_FORCE_ATOMIC);
	// percpu_ref_to_atomic left the force flag set, and restart would have stayed in atomic mode
	// with it.
	percpu_ref_restart(&ref);
	EXPECT_FALSE(percpu_ref_is_dying(&ref));
	EXPECT_EQ(ref.percpu_count_ptr & 3, 0u);
	EXPECT_TRUE(percpu_ref_tryget_live(&ref));
	percpu_ref_put(&ref);
	percpu_ref_kill(&ref);
	host_rcu_quiescent();
	EXPECT_EQ(released, 2);
	// With reinit allowed the switch keeps the counter, so it must be released by hand before
	// TearDown compares memory use.
	percpu_ref_release_storage(&ref);
}

TEST_F(PercpuRef, UnderflowAfterTheSwitchIsReported)
{
	printk_capture cap;
	percpu_ref ref;
	ASSERT_EQ(percpu_ref_setup(&ref, release, 0, GFP_KERNEL), 0);
	percpu_ref_put(&ref);
	// The per-CPU counter just moves to -2; the surplus cannot be seen until the counts are summed
	// after the grace period.
	percpu_ref_put(&ref); /* one put too many, in per-CPU mode */
	percpu_ref_kill(&ref);
	size_t dumps = host_mm_dump_calls();
	host_rcu_quiescent();
	EXPECT_TRUE(cap.contains(") <= 0 (-1) after switching to atomic"));
	EXPECT_TRUE(
	    cap.contains("percpu_ref_switch_to_atomic_rcu: percpu_ref_switch_to_atomic_rcu(): "
			 "percpu_ref underflow"));
	EXPECT_EQ(host_mm_dump_calls(), dumps + 1);
	percpu_ref_release_storage(&ref);
}

} // namespace
