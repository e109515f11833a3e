/*
 * The jiffies counter, its sequence count and consistent 64-bit read, and
 * the converters of the jiffies sysctl entries. The counter stands alone
 * so that its readers link without the rest of the time code.
 */
#include <norva/clocksource.h>
#include <norva/seqcount.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/ktime.h>
#include <norva/tick.h>

extern "C" {

u64 jiffies_64;
seqcount jiffies_seqcount;

/*
 * jiffies is the low word of jiffies_64: the second word on the
 * big-endian console, the first on the little-endian host.
 */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
__asm__(".globl jiffies\n\t.set jiffies, jiffies_64 + 4");
#else
__asm__(".globl jiffies\n\t.set jiffies, jiffies_64");
#endif

u64 get_jiffies_64(void)
{
	u32 seq;
	u64 ret;
	do {
		seq = seqcount_read_begin(&jiffies_seqcount);
		ret = load_once(jiffies_64);
	} while (seqcount_read_retry(&jiffies_seqcount, seq));
	return ret;
}

/*
 * The conversion of proc_dointvec_jiffies: seconds from the user to
 * jiffies, refused when the jiffies would not fit the entry's int.
 */
int jiffies_from_seconds(bool negative, unsigned long seconds, int *jiffies_value)
{
	if (seconds > JIFFIES_SECONDS_MAX)
		return -EINVAL;
	int j = int(seconds * HZ);
	*jiffies_value = negative ? -j : j;
	return 0;
}

void jiffies_to_seconds(int jiffies_value, bool *negative, unsigned long *seconds)
{
	*negative = jiffies_value < 0;
	unsigned long j = *negative ? 0UL - unsigned(jiffies_value) : unsigned(jiffies_value);
	*seconds = j / HZ;
}

} // extern "C"
