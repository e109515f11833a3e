/*
 * The random generator's inputs: the per-CPU interrupt pool (a dozen
 * additions and rotations per interrupt, hashed only when a timer drains
 * it), the timing of input events and disk completions with its entropy
 * estimate, the time-base jitter collector that readers waiting for the
 * generator run, and the power-management events.
 */
#define pr_fmt(fmt) "random: " fmt

#include <norva/bits.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/crypto/utils.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/notifier.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/suspend.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

#include "random_internal.h"

namespace
{

/* The last-time value a fresh timing record starts from. */
constexpr s32 TIMING_START = -300000;
// Kept in the top bit of irq_pool.count: a drain has been requested and has not run yet.
constexpr u32 DRAIN_IN_FLIGHT = 0x80000000u;

void random_irq_pool_drain(timer_list *timer);

// Filled by random_add_irq_event and emptied by random_irq_pool_drain. The count holds events
// since the last drain, in units of 1/64 bit of credit, and last is the jiffy of that drain.
struct random_irq_pool {
	u32 pool[4];
	unsigned long last;
	u32 count;
	timer_list timer;
};

constinit random_irq_pool irq_pool = {{}, 0, 0, {nullptr, nullptr, 0, random_irq_pool_drain, 0}};
constinit random_event_timing input_timing = {TIMING_START, 0, 0};
constinit u8 input_last_value;

// n must be from 1 to 31, as a shift by 32 is undefined.
inline u32 rol32(u32 v, unsigned n)
{
	return v << n | v >> (32 - n);
}

/* One HSipHash permutation round over the pool words. */
void irq_pool_round(u32 *p)
{
	u32 &a = p[0], &b = p[1], &c = p[2], &d = p[3];
	a += b;
	b = rol32(b, 5) ^ a;
	a = rol32(a, 16);
	c += d;
	d = rol32(d, 8) ^ c;
	a += d;
	d = rol32(d, 7) ^ a;
	c += b;
	b = rol32(b, 13) ^ c;
	c = rol32(c, 16);
}

// Each word goes in before a round and is XORed in again after it, as SipHash does with its
// message words, so a round cannot simply be run backwards to undo the input.
void random_irq_pool_mix(u32 word1, u32 word2)
{
	u32 *p = irq_pool.pool;
	p[3] ^= word1;
	irq_pool_round(p);
	p[0] ^= word1;
	p[3] ^= word2;
	irq_pool_round(p);
	p[0] ^= word2;
}

bool in_hard_interrupt(void)
{
	return u32(preempt_count()) & PCOUNT_HARDIRQ_MASK;
}

// Takes a snapshot with interrupts off, then hashes it with them on again, which keeps the slow
// part out of the interrupt path.
void random_irq_pool_drain(timer_list *)
{
	unsigned long flags = arch_local_irq_save();
	u32 words[2] = {irq_pool.pool[0], irq_pool.pool[1]};
	u32 count = irq_pool.count;
	// This also clears DRAIN_IN_FLIGHT, so the next full pool can request a drain again.
	irq_pool.count = 0;
	irq_pool.last = jiffies;
	arch_local_irq_restore(flags);

	/* Half of the pool leaves it; words 2 and 3 stay behind. */
	random_pool_mix_locked(words, sizeof(words));
	if (!random_ready()) {
		// 64 events make one bit, so 1024 give 16. The mask drops the in-flight flag, and the
		// result is held between 1 and 64, the size of the two words taken.
		u32 bits = (count & 0xffff) / 64;
		if (count & 0xf000)
			bits = 64;
		random_credit_bits(bits < 1 ? 1 : bits > 64 ? 64 : bits);
	}
	crypto_wipe(words, sizeof(words));
}

// Negating as unsigned keeps the most negative value defined: it gives 0x80000000.
u32 abs32(s32 v)
{
	return v < 0 ? u32(0) - u32(v) : u32(v);
}

// Mixes in the time of an event and, before readiness, credits it by how irregular its timing is.
// The estimate uses the smallest of the first, second and third differences between event times,
// so a steady rhythm earns nothing.
void random_add_event_timing(random_event_timing *rec, u32 number)
{
	u32 entropy = random_get_entropy();
	u32 now = u32(jiffies);
	if (in_hard_interrupt()) {
		random_irq_pool_mix(entropy, now);
	} else {
		unsigned long flags;
		/* The counter and then the number: one update of the same bytes. */
		const u32 sample[2] = {entropy, number};
		spin_lock_irqsave(&input_pool.lock, flags);
		random_pool_mix(sample, sizeof(sample));
		spin_unlock_irqrestore(&input_pool.lock, flags);
	}
	if (random_ready())
		return;
	// Subtracting as unsigned lets jiffies wrap without signed overflow.
	s32 delta = s32(now - u32(rec->last_time));
	rec->last_time = s32(now);
	s32 delta2 = s32(u32(delta) - u32(rec->last_delta));
	rec->last_delta = delta;
	s32 delta3 = s32(u32(delta2) - u32(rec->last_delta2));
	rec->last_delta2 = delta2;
	u32 m = abs32(delta);
	if (abs32(delta2) < m)
		m = abs32(delta2);
	if (abs32(delta3) < m)
		m = abs32(delta3);
	// Halving first rounds the estimate down: a smallest difference of 10 jiffies becomes 5 and
	// counts 3 bits, while 0 or 1 counts none.
	m >>= 1;
	u32 bits = m ? 32 - u32(__builtin_clz(m)) : 0;
	if (bits > 11)
		bits = 11;
	// In an interrupt the credit is left to the drain. 3 bits add 191, and the interrupt's own
	// count of 1 from random_add_irq_event makes 192, which is 3 * 64.
	if (in_hard_interrupt())
		irq_pool.count += (bits * 64 > 1 ? bits * 64 : 1) - 1;
	else
		random_credit_bits(bits);
}

/* The jitter collector's on-stack record. */
struct jitter_sample {
	u32 entropy;
	u32 samples;
	u32 samples_per_bit;
	timer_list timer;
};

// Interrupts the collector's loop at moments the loop cannot foresee, and mixes in whatever
// counter value it last stored. One bit is credited per samples_per_bit ticks.
void random_jitter_tick(timer_list *t)
{
	jitter_sample *s = record_of(t, jitter_sample, timer);
	random_pool_mix_locked(&s->entropy, sizeof(s->entropy));
	u32 n = __atomic_add_fetch(&s->samples, 1, __ATOMIC_RELAXED);
	if (n % s->samples_per_bit == 0 && !random_ready())
		random_credit_bits(1);
}

int random_pm_event(notifier_entry *, unsigned long action, void *)
{
	u32 entropy = random_get_entropy();
	s64 clocks[3] = {ktime_get(), ktime_get_boottime(), ktime_get_real()};
	u32 event = u32(action);
	unsigned long flags;
	spin_lock_irqsave(&input_pool.lock, flags);
	random_pool_mix(&event, sizeof(event));
	random_pool_mix(clocks, sizeof(clocks));
	random_pool_mix(&entropy, sizeof(entropy));
	spin_unlock_irqrestore(&input_pool.lock, flags);
	// A resumed or restored system may hold a key it has used before, so the key is replaced at
	// once and not at the next periodic reseed.
	if (random_ready() &&
	    (action == PM_NOTIFY_POST_SUSPEND || action == PM_NOTIFY_RESTORE_PREPARE)) {
		random_reseed();
		pr_notice("crng reseeded on system resumption\n");
	}
	return 0;
}

constinit notifier_entry pm_entry = {random_pm_event, nullptr, 0};

} // namespace

extern "C" {

void random_add_irq_event(int irq)
{
	saved_regs *regs = irq_current_regs();
	u32 ip =
	    regs ? u32(regs->nip) : u32(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
	// The byte swap moves a small interrupt number to the high bytes, away from the low address
	// bits that vary most.
	random_irq_pool_mix(random_get_entropy(), ip ^ __builtin_bswap32(u32(irq)));
	u32 count = ++irq_pool.count;
	// A drain is already on its way; the event is mixed and counted, but must not start a second
	// one.
	if (count & DRAIN_IN_FLIGHT)
		return;
	// A drain is due after 1024 events, or at the first event more than a second after the last
	// drain.
	if (count < 1024 && !time_after(jiffies, irq_pool.last + HZ))
		return;
	irq_pool.count |= DRAIN_IN_FLIGHT;
	if (!timer_pending(&irq_pool.timer)) {
		irq_pool.timer.expires = jiffies;
		timer_add_on_cpu(&irq_pool.timer, 0);
	}
}

void random_add_input_event(unsigned type, unsigned code, unsigned value)
{
	/* Auto-repeat brings the same value again: nothing new. */
	if (value == input_last_value)
		return;
	input_last_value = u8(value);
	// Type 1, code 30, value 1 gives 16 ^ 30 ^ 1 ^ 1 = 14.
	random_add_event_timing(&input_timing, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void random_add_disk_event(gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	u32 devnum = u32(disk->major) << 20 | u32(disk->first_minor);
	random_add_event_timing(disk->random, 256 + devnum);
}

void random_disk_init(gendisk *disk)
{
	auto *t =
	    static_cast<random_event_timing *>(kzalloc(sizeof(random_event_timing), GFP_KERNEL));
	// If the allocation fails the disk keeps a null record, and random_add_disk_event then skips
	// it.
	if (t)
		t->last_time = TIMING_START;
	disk->random = t;
}

// Measures how often the time base changes between reads, then lets a timer tick interrupt a loop
// of mixing and scheduling until the generator is ready or a signal is pending.
void random_jitter_collect(void)
{
	jitter_sample s;
	u32 last = random_get_entropy(), changes = 0;
	for (int i = 0; i < 8191; i++) {
		u32 now = random_get_entropy();
		changes += now != last;
		last = now;
	}
	// This is 8192 / (changes + 1) rounded up: a counter that changes at every read gives 1 sample
	// per bit, and one that never changes gives 8192.
	s.samples_per_bit = (8192 + changes) / (changes + 1);
	/* Fewer than one change in 66 reads: the counter is too coarse to time jitter. */
	if (s.samples_per_bit > 1000 / 15)
		return;
	s.samples = 0;
	s.entropy = last;
	timer_setup(&s.timer, random_jitter_tick, 0);
	while (!random_ready() && !signal_pending_check(current)) {
		// The timer is armed again only after it has fired, for the current jiffy, so ticks come
		// as fast as the timer code allows.
		if (!timer_pending(&s.timer)) {
			s.timer.expires = jiffies;
			timer_add_on_cpu(&s.timer, 0);
		}
		random_pool_mix_locked(&s.entropy, sizeof(s.entropy));
		schedule();
		s.entropy = random_get_entropy();
	}
	random_pool_mix_locked(&s.entropy, sizeof(s.entropy));
	(void)timer_delete_sync(&s.timer);
}

void random_input_start(void)
{
	WARN_ON(register_pm_notifier(&pm_entry));
}
}
