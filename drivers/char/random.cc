/*
 * The random generator's core: the BLAKE2s input pool, crediting and
 * readiness, seed extraction and reseeding, and the ChaCha20 output with
 * fast key erasure (the key that made a block is replaced by that block's
 * first half before any output leaves), served from the base key before
 * readiness and from per-CPU keys and 96-byte batches after it.
 */
#define pr_fmt(fmt) "random: " fmt

#include <norva/bug.h>
#include <norva/crypto/chacha.h>
#include <norva/crypto/utils.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/kthread.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/uts_namespace.h>
#include <norva/vdso_datapage.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/random_hooks.h>

#include "random_internal.h"

namespace
{

// Builds at compile time the state that an unkeyed BLAKE2s hash with 32 bytes of output starts
// from, so input_pool is usable before any start-up code has run.
constexpr blake2s_hash_state pool_initial_state()
{
	blake2s_hash_state s{};
	const u32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
			   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	for (int i = 0; i < 8; i++)
		s.h[i] = iv[i];
	// This is the first word of the BLAKE2s parameter block: fanout 1, depth 1, no key, and the
	// digest length. With 32 bytes of output h[0] is XORed with 0x01010020.
	s.h[0] ^= 0x01010000u ^ BLAKE2S_HASH_SIZE;
	s.outlen = BLAKE2S_HASH_SIZE;
	return s;
}

// The generation tells which base key this key was taken from; random_prepare_state takes a new
// one when the two numbers differ.
struct random_cpu_key {
	u8 key[RANDOM_KEY_SIZE];
	u32 generation;
};

// The 32 bytes that come with a fresh state plus one whole 64-byte block, so a refill through
// random_fill discards nothing. It yields 96 u8, 48 u16, 24 u32 or 12 u64 values.
constexpr size_t BATCH_BYTES = 96;

template <typename T>
struct random_batch {
	u8 entries[BATCH_BYTES];
	u32 generation;
	// Index of the next unused value, counted in T and not in bytes.
	u32 position;
};

/* 0xffffffff: the first use always takes a key from the base key. */
constinit random_cpu_key cpu_key = {{}, 0xffffffff};
// Generation 0 is also the base key's first number, so it cannot mark an empty batch. The position
// past the end is what forces the first refill.
constinit random_batch<u8> batch_u8 = {{}, 0, 0xffffffff};
constinit random_batch<u16> batch_u16 = {{}, 0, 0xffffffff};
constinit random_batch<u32> batch_u32 = {{}, 0, 0xffffffff};
constinit random_batch<u64> batch_u64 = {{}, 0, 0xffffffff};

constinit notifier_chain_atomic random_ready_chain = NOTIFIER_CHAIN_ATOMIC_INIT(random_ready_chain);

/* Reseeds come quickly while the system is young, then every minute. */
constinit bool early_boot = true;

void reseed_work_fn(work_item *)
{
	random_reseed();
}
// Runs as a work item because the credit that completes readiness can come from a timer callback.
// Until it has run, random_ready() answers from random_state_word.
void set_ready_fn(work_item *)
{
	static_key_enable_now(&random_ready_key.key);
}
constinit delayed_work_item reseed_work = {
    WORK_ITEM_INIT(reseed_work.work, reseed_work_fn),
    {nullptr, nullptr, 0, delayed_work_timer_fn, TIMER_IRQSAFE},
    nullptr,
    0,
};
constinit work_item set_ready_work = WORK_ITEM_INIT(set_ready_work, set_ready_fn);

/* The vDSO's random page: the generation's first word and the ready byte. */
u8 *vdso_random_page(void)
{
	return vdso_data_pages + VDSO_RNG_PAGE * VDSO_PAGE_SIZE;
}

// Finalises the pool into a seed, then derives two values from that seed and the block: with
// counter 0 the key that restarts the pool, with counter 1 the caller's 32 bytes. What the pool
// had gathered carries over through the new key, and neither value gives away the other or the
// seed.
void random_extract_seed(u8 *key_out)
{
	struct {
		unsigned long words[8];
		unsigned long counter;
	} block;
	static_assert(sizeof(block) == 36);
	for (unsigned long &w : block.words) {
		unsigned long v;
		// A missing hardware word is replaced by the time base, so extraction never fails; the
		// result depends on the pool's digest in either case.
		if (!ppc_get_random_seed_longs(&v, 1))
			v = random_get_entropy();
		w = v;
	}
	u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
	blake2s_hash_state h;

	unsigned long flags;
	// Finalising and restarting the hash must be one step, or input mixed in between would go into
	// a finished state and be lost. Callers may already hold random_base.lock, so the order is
	// base lock first, pool lock second.
	spin_lock_irqsave(&input_pool.lock, flags);
	blake2s_hash_final(&input_pool.hash, seed);
	block.counter = 0;
	blake2s_hash_init(&h, BLAKE2S_HASH_SIZE, seed, sizeof(seed));
	blake2s_hash_update(&h, reinterpret_cast<const u8 *>(&block), sizeof(block));
	blake2s_hash_final(&h, next_key);
	blake2s_hash_init(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
	spin_unlock_irqrestore(&input_pool.lock, flags);
	crypto_wipe(next_key, sizeof(next_key));

	// The second derivation uses only locals, so it can run after the lock is dropped.
	block.counter = 1;
	blake2s_hash_init(&h, BLAKE2S_HASH_SIZE, seed, sizeof(seed));
	blake2s_hash_update(&h, reinterpret_cast<const u8 *>(&block), sizeof(block));
	blake2s_hash_final(&h, key_out);
	crypto_wipe(seed, sizeof(seed));
	crypto_wipe(&block, sizeof(block));
}

/* One block from key: its first half replaces the key, out_len bytes go out. */
void random_key_erasure_step(u8 *key, chacha_block_state *st, u8 *out, size_t out_len)
{
	// Only the second half of the 64-byte block is free for output; the first half is the next
	// key.
	BUG_ON(out_len > RANDOM_KEY_SIZE);
	u8 block[CHACHA_BLOCK_SIZE];
	// The state keeps the old key and a counter already past this block, so the caller can draw
	// further blocks from it. It is then the remaining copy of the old key, which is why callers
	// wipe it when done.
	chacha_state_init(st, key);
	chacha_generate_block(st, block, 20);
	memcpy(key, block, RANDOM_KEY_SIZE);
	memcpy(out, block + RANDOM_KEY_SIZE, out_len);
	crypto_wipe(block, sizeof(block));
}

// Hands out up to 32 bytes and a state for any further blocks. Before readiness both come straight
// from the base key under its lock; afterwards they come from the per-CPU key, which is first
// renewed if a reseed has changed the generation.
void random_prepare_state(chacha_block_state *st, u8 *out, size_t out_len)
{
	BUG_ON(out_len > RANDOM_KEY_SIZE);
	unsigned long flags;
	if (!random_ready()) {
		spin_lock_irqsave(&random_base.lock, flags);
		// Readiness may have arrived while waiting for the lock, so it is tested again before the
		// base key is used directly.
		if (!random_ready()) {
			// Extracting does not change the state word, so while it is RANDOM_EMPTY each request
			// takes a new seed and picks up whatever has been mixed in since.
			if (__atomic_load_n(&random_state_word, __ATOMIC_RELAXED) == RANDOM_EMPTY)
				random_extract_seed(random_base.key);
			random_key_erasure_step(random_base.key, st, out, out_len);
			spin_unlock_irqrestore(&random_base.lock, flags);
			return;
		}
		spin_unlock_irqrestore(&random_base.lock, flags);
	}
	// With interrupts off, no interrupt handler on this CPU can use cpu_key halfway through its
	// replacement.
	flags = arch_local_irq_save();
	if (cpu_key.generation != load_once(random_base.generation)) {
		spin_lock(&random_base.lock);
		// Here st is only scratch space: the step below sets it up again from the new per-CPU key.
		random_key_erasure_step(random_base.key, st, cpu_key.key, RANDOM_KEY_SIZE);
		cpu_key.generation = random_base.generation;
		spin_unlock(&random_base.lock);
	}
	random_key_erasure_step(cpu_key.key, st, out, out_len);
	arch_local_irq_restore(flags);
}

/* The next block of the state, carrying word 12's wrap into word 13. */
void random_next_block(chacha_block_state *st, u8 *out)
{
	chacha_generate_block(st, out, 20);
	// Generating a block advances word 12, so a zero afterwards means that 2^32 blocks have been
	// used and the counter must carry.
	if (!st->x[12])
		st->x[13]++;
}

// For 100 bytes, 32 come from the key erasure step, 64 from a whole block written in place, and
// the last 4 from a block made in tmp.
void random_fill(void *buf, size_t len)
{
	u8 *p = static_cast<u8 *>(buf);
	chacha_block_state st;
	size_t first = len < RANDOM_KEY_SIZE ? len : RANDOM_KEY_SIZE;
	random_prepare_state(&st, p, first);
	p += first;
	len -= first;
	for (; len >= CHACHA_BLOCK_SIZE; len -= CHACHA_BLOCK_SIZE, p += CHACHA_BLOCK_SIZE)
		random_next_block(&st, p);
	if (len) {
		u8 tmp[CHACHA_BLOCK_SIZE];
		random_next_block(&st, tmp);
		memcpy(p, tmp, len);
		crypto_wipe(tmp, sizeof(tmp));
	}
	crypto_wipe(&st, sizeof(st));
}

// Serves small values from a batch so that most draws need no ChaCha block. The batch is refilled
// when it runs out or when a reseed has moved the generation on.
template <typename T>
T batch_draw(random_batch<T> *b)
{
	T v;
	if (arch_random_scripted(&v, sizeof(v)) == sizeof(v))
		return v;
	// Draws before readiness bypass the batch, so no early bytes are kept and handed out later.
	if (!random_ready()) {
		random_fill(&v, sizeof(v));
		return v;
	}
	// The position, the copy and the clearing belong together; an interrupt drawing in between
	// could otherwise be given the same value.
	unsigned long flags = arch_local_irq_save();
	if (b->position >= BATCH_BYTES / sizeof(T) ||
	    b->generation != load_once(random_base.generation)) {
		random_fill(b->entries, BATCH_BYTES);
		b->generation = random_base.generation;
		b->position = 0;
	}
	u8 *entry = b->entries + b->position * sizeof(T);
	memcpy(&v, entry, sizeof(v));
	// A value is cleared as soon as it is drawn, so the batch holds no copy of earlier output.
	memset(entry, 0, sizeof(v));
	b->position++;
	arch_local_irq_restore(flags);
	return v;
}

// Adds to the credit, which saturates at 256, and acts on the threshold crossed. From 200 bits, a
// credit of 100 gives 256 and makes the generator ready; from 100 bits, a credit of 50 gives 150
// and only reaches the early state. Readiness reseeds, which takes the pool lock, so the caller
// must not hold it.
void random_credit_init_bits(size_t bits)
{
	if (random_ready())
		return;
	// Clamping first keeps old + add at 512 or less, so the sum cannot overflow.
	u32 add = bits < RANDOM_POOL_BITS ? u32(bits) : RANDOM_POOL_BITS;
	u32 old = __atomic_load_n(&input_pool.init_bits, __ATOMIC_RELAXED), next;
	// A failed exchange reloads old. After success old is the value this call replaced, so just
	// one of several concurrent callers sees a given threshold crossed.
	do {
		next = old + add < RANDOM_POOL_BITS ? old + add : RANDOM_POOL_BITS;
	} while (!__atomic_compare_exchange_n(&input_pool.init_bits, &old, next, false,
					      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	if (old < RANDOM_POOL_BITS && old + add >= RANDOM_POOL_BITS) {
		// The reseed comes first because it sets RANDOM_READY: the callbacks and woken readers
		// below must find a ready generator.
		random_reseed();
		// Without a workqueue the static key stays off for now; random_start enables it later.
		if (system_dfl_wq)
			(void)queue_work(system_dfl_wq, &set_ready_work);
		(void)atomic_notifier_chain_invoke(&random_ready_chain, 0, nullptr);
		store_once(vdso_random_page()[VDSO_RNG_READY], u8(1));
		__wake_up(&random_ready_wait, TASK_INTERRUPTIBLE, 1, nullptr);
		kill_fasync(&random_fasync_list, SIGIO_NUMBER, POLL_REASON_IN);
		pr_notice("crng init done\n");
		int missed = random_urandom_warnings_missed();
		if (missed)
			pr_notice("%d urandom warning(s) missed due to ratelimiting\n", missed);
	} else if (old < RANDOM_EARLY_BITS && old + add >= RANDOM_EARLY_BITS) {
		unsigned long flags;
		spin_lock_irqsave(&random_base.lock, flags);
		// The state is checked under the lock because a reseed may already have made the generator
		// ready, and this must not set it back.
		if (__atomic_load_n(&random_state_word, __ATOMIC_RELAXED) == RANDOM_EMPTY) {
			random_extract_seed(random_base.key);
			__atomic_store_n(&random_state_word, RANDOM_EARLY, __ATOMIC_RELEASE);
		}
		spin_unlock_irqrestore(&random_base.lock, flags);
	}
}

} // namespace

extern "C" {

constinit random_input_pool input_pool = {pool_initial_state(),
					  __SPIN_LOCK_UNLOCKED(input_pool.lock), 0};
// Both stores to this word, to RANDOM_EARLY and to RANDOM_READY, are made under random_base.lock.
constinit u32 random_state_word = RANDOM_EMPTY;
constinit random_base_key random_base = {{}, 0, __SPIN_LOCK_UNLOCKED(random_base.lock)};
constinit DEFINE_STATIC_KEY_FALSE(random_ready_key);
constinit DEFINE_WAITQUEUE_HEAD(random_ready_wait);
constinit fasync_entry *random_fasync_list;
constinit bool random_trust_cpu = true, random_trust_bootloader = true;

void random_pool_mix(const void *buf, size_t len)
{
	blake2s_hash_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

void random_pool_mix_locked(const void *buf, size_t len)
{
	unsigned long flags;
	spin_lock_irqsave(&input_pool.lock, flags);
	random_pool_mix(buf, len);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

void random_credit_bits(size_t bits)
{
	if (bits)
		random_credit_init_bits(bits);
}

// Half the uptime, at least one second, until the system has been up for two minutes: 1 s at
// uptime 3, 15 s at uptime 30, 59 s at uptime 119, then 60 s for good.
unsigned long random_reseed_delay(void)
{
	if (!load_once(early_boot))
		return 60 * HZ;
	u32 uptime = ktime_get_seconds();
	if (uptime >= 120) {
		store_once(early_boot, false);
		return 60 * HZ;
	}
	unsigned long delay = (uptime / 2) * HZ;
	return delay > HZ ? delay : HZ;
}

// Queues the next reseed, replaces the base key and moves the generation on, which makes the
// per-CPU key and the batches stale at their next use.
void random_reseed(void)
{
	if (system_dfl_wq)
		(void)queue_delayed_work(system_dfl_wq, &reseed_work, random_reseed_delay());
	u8 key[RANDOM_KEY_SIZE];
	// The seed is extracted into a local first, so the base lock is held only for the copy.
	random_extract_seed(key);
	unsigned long flags;
	spin_lock_irqsave(&random_base.lock, flags);
	memcpy(random_base.key, key, sizeof(key));
	/* 0xffffffff is the per-CPU keys' "never taken" value. */
	u32 next = random_base.generation + 1;
	if (next == 0xffffffff)
		next = 0;
	// random_prepare_state and batch_draw compare this number without the lock, hence the single
	// store.
	store_once(random_base.generation, next);
	// As next is never 0xffffffff, the number published here is never 0.
	u32 vdso_generation = next + 1;
	memcpy(vdso_random_page() + VDSO_RNG_GENERATION, &vdso_generation, sizeof(u32));
	if (!static_branch_likely(&random_ready_key))
		__atomic_store_n(&random_state_word, RANDOM_READY, __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&random_base.lock, flags);
	crypto_wipe(key, sizeof(key));
}

ssize_t random_read_user(iov_iter *iter)
{
	if (!iov_iter_count(iter))
		return 0;
	/* The fresh 32 bytes become the key of the state that serves the rest. */
	chacha_block_state st;
	// The output lands in the key words of the same state. This works because the erasure step
	// copies it out only after the block has been generated.
	random_prepare_state(&st, reinterpret_cast<u8 *>(&st.x[4]), RANDOM_KEY_SIZE);
	size_t ret;
	if (iov_iter_count(iter) <= RANDOM_KEY_SIZE) {
		ret = _copy_to_iter(&st.x[4], RANDOM_KEY_SIZE, iter);
	} else {
		u8 block[CHACHA_BLOCK_SIZE];
		ret = 0;
		for (;;) {
			random_next_block(&st, block);
			size_t copied = _copy_to_iter(block, sizeof(block), iter);
			ret += copied;
			if (!iov_iter_count(iter) || copied != sizeof(block))
				break;
			// Signals are looked at every 64 blocks, so a read of up to 4096 bytes is not cut
			// short by one.
			if (ret % 4096 == 0 && signal_pending_check(current))
				break;
		}
		crypto_wipe(block, sizeof(block));
	}
	crypto_wipe(&st, sizeof(st));
	// A fault after some bytes were copied still reports those bytes.
	return ret ? ssize_t(ret) : -EFAULT;
}

ssize_t random_write_user(iov_iter *iter)
{
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0;
	for (;;) {
		size_t copied = _copy_from_iter(block, sizeof(block), iter);
		ret += copied;
		// Only the bytes that arrived are mixed, and nothing is credited, since their quality is
		// unknown.
		random_pool_mix_locked(block, copied);
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;
		if (ret % 4096 == 0 && signal_pending_check(current))
			break;
	}
	crypto_wipe(block, sizeof(block));
	return ret ? ssize_t(ret) : -EFAULT;
}

void get_random_bytes(void *buf, size_t len)
{
	size_t scripted = arch_random_scripted(buf, len);
	if (len > scripted)
		random_fill(static_cast<u8 *>(buf) + scripted, len - scripted);
}

u8 get_random_u8(void)
{
	return batch_draw(&batch_u8);
}

u16 get_random_u16(void)
{
	return batch_draw(&batch_u16);
}

u32 get_random_u32(void)
{
	return batch_draw(&batch_u32);
}

u64 get_random_u64_batched(void)
{
	return batch_draw(&batch_u64);
}

u32 __get_random_u32_below(u32 ceil)
{
	u32 r = get_random_u32();
	if (!ceil)
		return r;
	/* Lemire's multiply-and-reject: the high half is uniform once the low half clears the
	 * bound. */
	u64 m = u64(ceil) * r;
	// The bound is below ceil, so a low half of at least ceil needs no division. For ceil 3 the
	// bound is 2^32 mod 3 = 1: r = 0 gives low half 0 and is redrawn, while r = 0xffffffff gives
	// 0x2fffffffd and returns 2.
	if (u32(m) < ceil) {
		u32 bound = (0u - ceil) % ceil;
		while (u32(m) < bound)
			m = u64(ceil) * get_random_u32();
	}
	return u32(m >> 32);
}

int random_is_ready(void)
{
	return random_ready() ? 1 : 0;
}

// Each round runs the jitter collector and then sleeps for at most a second, until the generator
// is ready or a signal ends the wait with its error.
int wait_for_random_bytes(void)
{
	while (!random_ready()) {
		random_jitter_collect();
		wait_entry w;
		init_wait_entry(&w, 0);
		long left = HZ, err = 0;
		for (;;) {
			err = prepare_to_wait_event(&random_ready_wait, &w, TASK_INTERRUPTIBLE);
			if (random_ready() || err)
				break;
			left = schedule_timeout(left);
			if (!left)
				break;
		}
		finish_wait(&random_ready_wait, &w);
		// Readiness is tested before err, so a signal that arrives together with it still returns
		// 0.
		if (random_ready())
			return 0;
		if (err)
			return int(err);
	}
	return 0;
}

int random_run_when_ready(notifier_entry *entry)
{
	// Interrupts stay off across the test and the add, so an interrupt here cannot complete
	// readiness in between and leave the entry on a chain that has already been run. The callback
	// therefore also runs with interrupts off.
	unsigned long flags = arch_local_irq_save();
	int ret;
	if (random_ready()) {
		(void)entry->callback(entry, 0, nullptr);
		ret = 0;
	} else {
		ret = atomic_notifier_chain_add(&random_ready_chain, entry);
	}
	arch_local_irq_restore(flags);
	return ret;
}

void random_add_device_data(const void *buf, size_t len)
{
	u32 entropy = random_get_entropy();
	unsigned long flags;
	spin_lock_irqsave(&input_pool.lock, flags);
	random_pool_mix(&entropy, sizeof(entropy));
	random_pool_mix(buf, len);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

void random_add_bootloader_seed(const void *buf, size_t len)
{
	random_pool_mix_locked(buf, len);
	// A trusted seed counts in full: 32 bytes credit 256 bits and make the generator ready at
	// once.
	if (random_trust_bootloader)
		random_credit_bits(len * 8);
}

void random_add_hw_data(const void *buf, size_t len, size_t entropy, bool sleep_after)
{
	random_pool_mix_locked(buf, len);
	random_credit_bits(entropy);
	if (!sleep_after)
		return;
	if (kthread_should_stop())
		return;
	// While the generator is not ready and the data carries entropy, this returns at once so that
	// the feeding thread can bring more.
	if (random_ready() || !entropy)
		(void)schedule_timeout_interruptible(long(random_reseed_delay()));
}

void random_start_early(const char *command_line)
{
	// Sixteen words of 32 bits; each failed read takes its 32 bits off. With 8 failures 256 bits
	// remain, enough for readiness, and with 16 nothing is credited.
	size_t arch_bits = 512;
	for (unsigned i = 0; i < 16; i++) {
		unsigned long w;
		if (ppc_get_random_seed_longs(&w, 1))
			random_pool_mix_locked(&w, sizeof(w));
		else
			arch_bits -= 32;
	}
	down_read(&init_uts_ns.sem);
	random_pool_mix_locked(&init_uts_ns.name, sizeof(init_uts_ns.name));
	up_read(&init_uts_ns.sem);
	random_pool_mix_locked(command_line, strlen(command_line));
	// If an earlier credit already made the generator ready, more credit would do nothing, so a
	// reseed brings the new input into the key.
	if (random_ready())
		random_reseed();
	else if (random_trust_cpu)
		random_credit_bits(arch_bits);
}

void random_start(void)
{
	s64 now = ktime_get_real();
	u32 entropy = random_get_entropy();
	random_pool_mix_locked(&now, sizeof(now));
	random_pool_mix_locked(&entropy, sizeof(entropy));
	random_add_device_data(nullptr, 0);
	// Readiness reached before the workqueue existed left the static key off, so it is enabled
	// here, and the reseed takes in the clock values just mixed.
	if (random_ready()) {
		static_key_enable_now(&random_ready_key.key);
		random_reseed();
	}
	random_input_start();
	WARN(!entropy, "Missing cycle counter and fallback timer; RNG entropy collection will "
		       "consequently suffer.");
}
}
