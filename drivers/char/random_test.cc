/*
 * The random generator's rules that the booted system cannot set up at
 * will: crediting and the states it moves through, the bounded draws, the
 * generation that skips the per-CPU keys' marker, the interrupt pool's
 * drain, input events, and the warning budget of early /dev/urandom reads.
 * Each scenario that changes the generator runs in a child process that
 * starts from the untouched generator.
 */
#include "../../lib/test_errno.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asm/host_random.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/random.h>
#include <norva/sysctl.h>
#include <norva/timer.h>
#include <norva/vdso_datapage.h>

#include "../../lib/printk_capture.h"
#include "random_internal.h"

extern "C" u64 jiffies_64;

namespace
{

int failures;

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "failed: %s\n", what);
		failures++;
	}
}

/* A scenario runs in a child, from the generator as the test program left it. */
template <typename F>
[[noreturn]] void in_child(F body)
{
	body();
	_exit(failures ? 1 : 0);
}
#define SCENARIO(body) EXPECT_EXIT(in_child(body), ::testing::ExitedWithCode(0), "")

u32 init_bits()
{
	return input_pool.init_bits;
}

u32 state()
{
	return random_state_word;
}

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

TEST(Random, CreditsReachReadinessOnce)
{
	auto scenario = [] {
		printk_capture cap;
		check(state() == RANDOM_EMPTY && !random_is_ready(), "empty at load");
		random_credit_bits(200);
		check(init_bits() == 200 && state() == RANDOM_EARLY, "200 bits: early");
		check(!random_is_ready(), "not ready below 256");
		random_credit_bits(100);
		check(init_bits() == 256, "saturates at 256");
		check(state() == RANDOM_READY && random_is_ready(), "ready");
		check(vdso_data_pages[VDSO_RNG_PAGE * VDSO_PAGE_SIZE + VDSO_RNG_READY] == 1,
		      "the vDSO's ready byte");
		random_credit_bits(300);
		check(init_bits() == 256, "crediting stops once ready");
		check(count_of(cap.text(), "random: crng init done") == 1, "the notice once");
	};
	SCENARIO(scenario);
}

TEST(Random, EarlyIsReachedOnlyFromEmpty)
{
	auto scenario = [] {
		u8 before[RANDOM_KEY_SIZE], a[40], b[40];
		/* Output while empty extracts a seed into the base key but keeps the state. */
		get_random_bytes(a, sizeof(a));
		check(state() == RANDOM_EMPTY, "output leaves the state empty");
		memcpy(before, random_base.key, sizeof(before));
		get_random_bytes(b, sizeof(b));
		check(memcmp(a, b, sizeof(a)) != 0, "two outputs differ");
		check(memcmp(before, random_base.key, sizeof(before)) != 0,
		      "the base key is replaced after every use");
		random_credit_bits(100);
		check(state() == RANDOM_EMPTY, "100 bits: still empty");
		random_credit_bits(50);
		check(state() == RANDOM_EARLY, "150 bits: early");
		random_credit_bits(10);
		check(state() == RANDOM_EARLY && init_bits() == 160, "stays early until 256");
	};
	SCENARIO(scenario);
}

TEST(Random, BoundedDrawsOfZeroOneAndTheRejection)
{
	const u32 values[] = {0x12345678, 0xffffffff, 0, 0, 0xffffffff};
	host_random_queue_bytes(values, sizeof(values));
	EXPECT_EQ(__get_random_u32_below(0), 0x12345678u) << "a ceiling of 0: the value itself";
	EXPECT_EQ(__get_random_u32_below(1), 0u);
	EXPECT_EQ(__get_random_u32_below(1), 0u);
	/* Ceiling 3: 3 * 0 has a low half below the bound 1, so it is drawn again. */
	EXPECT_EQ(__get_random_u32_below(3), 2u);
	host_random_seed(99);
	for (u32 ceil : {2u, 3u, 10u, 1000u, 0x80000001u})
		for (int i = 0; i < 200; i++)
			ASSERT_LT(__get_random_u32_below(ceil), ceil);
	host_random_seed(0);
}

TEST(Random, GenerationSkipsThePerCpuMarker)
{
	auto scenario = [] {
		random_base.generation = 0xfffffffe;
		random_reseed();
		check(random_base.generation == 0, "0xfffffffe + 1 becomes 0");
		u32 vdso;
		memcpy(&vdso, vdso_data_pages + VDSO_RNG_PAGE * VDSO_PAGE_SIZE, sizeof(vdso));
		check(vdso == 1, "the vDSO sees generation + 1");
		check(state() == RANDOM_READY, "a reseed makes the generator ready");
		/* The per-CPU key has never been taken: the first ready output takes it. */
		check(get_random_u32() != get_random_u32(), "batched output");
	};
	SCENARIO(scenario);
}

TEST(Random, InterruptPoolDrainsAfter1024Events)
{
	auto scenario = [] {
		jiffies_64 = 0;
		for (int i = 0; i < 1023; i++)
			random_add_irq_event(7);
		check(init_bits() == 0, "nothing credited in the interrupt path");
		random_add_irq_event(7);
		/* The drain timer was started for the current jiffy; it runs in the next one. */
		jiffies_64 = jiffies_64 + 1;
		timer_softirq_action();
		check(init_bits() == 1024 / 64, "1024 interrupts credit 16 bits");
		random_add_irq_event(7);
		jiffies_64 = jiffies_64 + 1;
		timer_softirq_action();
		check(init_bits() == 16, "one interrupt in the next second drains nothing");
	};
	SCENARIO(scenario);
}

TEST(Random, RepeatedInputValuesAndWritesAddNothingCredited)
{
	auto scenario = [] {
		random_add_input_event(1, 30, 1);
		blake2s_hash_state after_first = input_pool.hash;
		random_add_input_event(1, 30, 1);
		check(!memcmp(&after_first, &input_pool.hash, sizeof(after_first)),
		      "the same value again: nothing mixed");
		random_add_input_event(1, 30, 0);
		check(memcmp(&after_first, &input_pool.hash, sizeof(after_first)) != 0,
		      "a new value is mixed");

		u32 bits = init_bits();
		char data[100];
		memset(data, 'x', sizeof(data));
		kvec v = {data, sizeof(data)};
		iov_iter it;
		iov_iter_kvec(&it, iter_source, &v, 1, sizeof(data));
		kiocb req{};
		check(random_dev_ops.write_iterator(&req, &it) == 100, "100 bytes taken");
		check(init_bits() == bits, "written data is never credited");
	};
	SCENARIO(scenario);
}

/* Reads of /dev/urandom before readiness, n of them, each at jiffies + step. */
void urandom_reads(int n, unsigned long step)
{
	for (int i = 0; i < n; i++) {
		jiffies_64 = jiffies_64 + step;
		char buf[8];
		kvec v = {buf, sizeof(buf)};
		iov_iter it;
		iov_iter_kvec(&it, iter_dest, &v, 1, sizeof(buf));
		kiocb req{};
		check(urandom_dev_ops.read_iterator(&req, &it) == 8, "an early read is served");
	}
}

TEST(Random, UrandomWarningBudget)
{
	auto scenario = [] {
		printk_capture cap;
		jiffies_64 = 100000;
		/* Three a second: two of five in one second are swallowed. */
		urandom_reads(5, 0);
		check(count_of(cap.text(), "uninitialized urandom read (8 bytes read)") == 3,
		      "burst of 3");
		/* Ten in all: then the budget is spent and reads only count. */
		urandom_reads(10, 2 * HZ);
		check(count_of(cap.text(), "uninitialized urandom read") == 10, "at most ten");
		random_credit_bits(256);
		check(count_of(cap.text(), "random: crng init done") == 1, "ready");
		check(count_of(cap.text(),
			       "random: 5 urandom warning(s) missed due to ratelimiting") == 1,
		      "the missed ones reported once");
	};
	SCENARIO(scenario);
}

/* A setting's text through its handler, as a read of its file gives it. */
std::string read_setting(const char *path)
{
	const sysctl_table_entry *e = sysctl_entry_find(path);
	if (!e)
		return "(missing)";
	char buf[64] = {};
	size_t len = sizeof(buf) - 1;
	s64 pos = 0;
	if (e->proc_handler(e, 0, buf, &len, &pos))
		return "(error)";
	return std::string(buf, len);
}

int write_setting(const char *path, const char *text)
{
	const sysctl_table_entry *e = sysctl_entry_find(path);
	if (!e)
		return -ENOENT;
	char buf[32];
	strcpy(buf, text);
	size_t len = strlen(buf);
	s64 pos = 0;
	return e->proc_handler(e, 1, buf, &len, &pos);
}

bool uuid_shaped(const std::string &t)
{
	if (t.size() != 37 || t[36] != '\n' || t[14] != '4' || !strchr("89ab", t[19]))
		return false;
	for (int i = 0; i < 36; i++)
		if ((i == 8 || i == 13 || i == 18 || i == 23) ? t[i] != '-' : !isxdigit(t[i]))
			return false;
	return true;
}

TEST(Random, SettingsUnderKernelRandom)
{
	auto scenario = [] {
		random_settings_register();
		random_credit_bits(256);
		std::string boot = read_setting("kernel/random/boot_id");
		check(uuid_shaped(boot), "boot_id is a random identifier");
		check(read_setting("kernel/random/boot_id") == boot, "boot_id stays");
		std::string uuid = read_setting("kernel/random/uuid");
		check(uuid_shaped(uuid), "uuid is a random identifier");
		check(read_setting("kernel/random/uuid") != uuid, "uuid is new at every read");
		check(write_setting("kernel/random/boot_id", "x") == -EPERM,
		      "boot_id refuses writes");
		check(write_setting("kernel/random/uuid", "x") == -EPERM, "uuid refuses writes");
		check(write_setting("kernel/random/write_wakeup_threshold", "1024") == 0,
		      "the threshold takes a write");
		check(read_setting("kernel/random/write_wakeup_threshold") == "256\n",
		      "and still reads 256");
		check(read_setting("kernel/random/poolsize") == "256\n", "poolsize");
		check(read_setting("kernel/random/entropy_avail") == "256\n", "entropy_avail");
	};
	SCENARIO(scenario);
}

} // namespace
