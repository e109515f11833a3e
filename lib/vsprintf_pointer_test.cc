/*
 * Pointer conversions that read what they point at, against host oracles:
 * inet_ntop for network addresses, Python's uuid module (through a header
 * generated at build time) for UUID texts; the hashed bare "%p", "%pK" and
 * the hashing options; and "%pus", which must never fault.
 */
#include "test_errno.h"

/* Before the host headers, whose limits name a constant of it too. */
#include <norva/cred.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include <memory>

#include <gtest/gtest.h>

#include <asm/current.h>
#include <asm/host_random.h>
#include <asm/host_user_memory.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <norva/ioport.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/of.h>
#include <norva/of_fdt.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/siphash.h>
#include <norva/sprintf.h>
#include <norva/time64.h>

#include "../drivers/of/fdt_blob_test.h"
#include "../drivers/of/of_test_tree.h"
#include "printk_capture.h"
#include "uuid_reference.h"

/* The kernel's "%p" takes a precision where the host's checker refuses one. */
#pragma clang diagnostic ignored "-Wformat"

namespace
{

// Renders through the kernel's vsnprintf, which KLIBC selects over the host's, so the expectations
// below test that code and not the host library.
__printf(1, 2) std::string fmt(const char *format, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, format);
	int n = KLIBC(vsnprintf)(buf, sizeof(buf), format, ap);
	va_end(ap);
	// The returned count is the full length even when the text is cut, so this also fails for a
	// result longer than 511 characters or one with a NUL inside. Expected texts must stay below
	// that size.
	EXPECT_EQ(size_t(n), strlen(buf)) << format;
	return buf;
}

TEST(PointerIp, Ipv4AgainstInetNtop)
{
	const u8 fixed[4] = {192, 168, 0, 1};
	EXPECT_EQ(fmt("%pI4", fixed), "192.168.0.1");
	EXPECT_EQ(fmt("%pi4", fixed), "192.168.000.001");
	EXPECT_EQ(fmt("%pI4l", fixed), "1.0.168.192");
	std::mt19937 rng(4);
	for (int i = 0; i < 500; i++) {
		u8 a[4];
		// About a third of the bytes are forced into 0-9. Evenly spread bytes would land there
		// only 10 times in 256, and the one-digit path of put_dec_byte would rarely run.
		for (u8 &b : a)
			b = u8(rng() % 3 ? rng() : rng() % 10);
		char want[INET_ADDRSTRLEN];
		ASSERT_NE(inet_ntop(AF_INET, a, want, sizeof(want)), nullptr);
		ASSERT_EQ(fmt("%pI4", a), want);
		char padded[16];
		snprintf(padded, sizeof(padded), "%03u.%03u.%03u.%03u", a[0], a[1], a[2], a[3]);
		ASSERT_EQ(fmt("%pi4", a), padded);
		ASSERT_EQ(fmt("%-16pI4|", a),
			  std::string(want) + std::string(16 - strlen(want), ' ') + "|");
	}
}

/* Addresses whose text inet_ntop writes with an embedded IPv4 part. */
bool embeds_ipv4(const u8 *a)
{
	// Used to leave out random addresses on which the formatter and the oracle may differ in form,
	// not in value. Such forms are checked against fixed texts instead.
	bool first_80_zero = !memcmp(a, "\0\0\0\0\0\0\0\0\0\0", 10);
	bool compat = first_80_zero && !a[10] && !a[11];
	bool mapped = first_80_zero && a[10] == 0xff && a[11] == 0xff;
	// Repeats the ISATAP condition of put_ip6_compressed, which ends such an address in dotted
	// decimal. The two must change together, or the random loop would compare different notations.
	bool isatap = (a[8] == 0 || a[8] == 2) && !a[9] && a[10] == 0x5e && a[11] == 0xfe;
	return compat || mapped || isatap;
}

TEST(PointerIp, Ipv6AgainstInetNtop)
{
	// With an IPv4 tail only the first six groups are searched for zeros. In the second ISATAP row
	// they are 2001, 1, 0, 0, 200, 5efe, so the run at index 2 with length 2 becomes "::" and the
	// last four bytes follow as 10.0.0.1.
	struct {
		u8 a[16];
		const char *want;
	} fixed[] = {
	    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
	    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
	    {{}, "::"},
	    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
	    /* ISATAP: the last 32 bits as dotted IPv4, whatever precedes them. */
	    {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 0, 2, 1},
	     "fe80::5efe:192.0.2.1"},
	    {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 10, 0, 0, 1},
	     "2001:1::200:5efe:10.0.0.1"},
	    /* Two runs of equal length: the first is compressed; a single zero group never is. */
	    {{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0}, "1::2:0:0:3:0"},
	    {{0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
	};
	for (const auto &f : fixed)
		EXPECT_EQ(fmt("%pI6c", f.a), f.want);
	EXPECT_EQ(fmt("%pI6", fixed[0].a), "2001:0db8:0000:0000:0000:0000:0000:0001");
	EXPECT_EQ(fmt("%pi6", fixed[0].a), "20010db8000000000000000000000001");

	std::mt19937 rng(6);
	int checked = 0;
	// Counts compared addresses, not drawn ones, so skipping some does not shrink the sample.
	while (checked < 2000) {
		u8 a[16];
		for (int g = 0; g < 8; g++) {
			// Half of the groups are zero, a third take a full 16-bit value and a sixth a single
			// hex digit. Evenly random groups would almost never form the zero runs that
			// compression depends on, nor need leading zeros dropped.
			unsigned v = rng() % 2 ? 0 : rng() % 3 ? rng() & 0xffff : rng() % 16;
			a[2 * g] = u8(v >> 8);
			a[2 * g + 1] = u8(v);
		}
		if (embeds_ipv4(a))
			continue;
		char want[INET6_ADDRSTRLEN];
		ASSERT_NE(inet_ntop(AF_INET6, a, want, sizeof(want)), nullptr);
		ASSERT_EQ(fmt("%pI6c", a), want);
		checked++;
	}
	// An unknown digit, or none at all, ends in the default case of pointer_ip, which prints a
	// marker without reading the address.
	EXPECT_EQ(fmt("%pI5", fixed[0].a), "(%pI?)");
	EXPECT_EQ(fmt("%pi", fixed[0].a), "(%pi?)");
}

TEST(PointerUuid, AgainstPythonsUuid)
{
	for (const uuid_reference &ref : uuid_references) {
		ASSERT_EQ(fmt("%pUb", ref.raw), ref.text_be);
		ASSERT_EQ(fmt("%pU", ref.raw), ref.text_be);
		ASSERT_EQ(fmt("%pUl", ref.raw), ref.text_le);
		// The upper-case expectation is derived from the little-endian text because "L" changes
		// both the digits and the byte order.
		std::string upper = ref.text_le;
		for (char &c : upper)
			c = char(toupper(c));
		ASSERT_EQ(fmt("%pUL", ref.raw), upper);
	}
	// Each byte holds its own index, so the output spells out the order table in use:
	// "03020100-0504-0706" is the start of le_order, with the last eight bytes left in place.
	u8 seq[16];
	for (int i = 0; i < 16; i++)
		seq[i] = u8(i);
	EXPECT_EQ(fmt("%pUb", seq), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(fmt("%pUl", seq), "03020100-0504-0706-0809-0a0b0c0d0e0f");
	EXPECT_EQ(fmt("%pUB", seq), "00010203-0405-0607-0809-0A0B0C0D0E0F");
}

TEST(PointerBytes, HexDumpsAndMacAddresses)
{
	// Byte number n, counted from one, holds n. The last pair of a dump therefore tells how many
	// bytes were read: 64 is hex 40.
	u8 bytes[100];
	for (int i = 0; i < 100; i++)
		bytes[i] = u8(i + 1);
	EXPECT_EQ(fmt("%*ph", 3, bytes), "01 02 03");
	EXPECT_EQ(fmt("%ph", bytes), "01");
	// A width of zero is a count of zero bytes and returns before the pointer is checked. Only a
	// missing width falls back to one byte.
	EXPECT_EQ(fmt("[%*ph]", 0, bytes), "[]");
	std::string dump = fmt("%*ph", 100, bytes);
	// The requested 100 is capped at 64 bytes: 64 pairs and 63 separators make 191 characters.
	EXPECT_EQ(dump.size(), 64u * 3 - 1) << "at most 64 bytes";
	EXPECT_EQ(dump.substr(dump.size() - 2), "40");
	EXPECT_EQ(fmt("%*phC", 3, bytes), "01:02:03");
	EXPECT_EQ(fmt("%*phD", 3, bytes), "01-02-03");
	EXPECT_EQ(fmt("%*phN", 3, bytes), "010203");
	EXPECT_EQ(fmt("%*ph", 3, nullptr), "(null)");

	const u8 mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
	struct {
		// The order of the letters matters: "F" or "R" is looked for first and "U" after it, hence
		// "RU". The width applies to the finished text, so 17 characters in a field of 20 get
		// three spaces.
		const char *format, *want;
	} macs[] = {
	    {"%pM", "00:11:22:aa:bb:cc"},  {"%pm", "001122aabbcc"},
	    {"%pMR", "cc:bb:aa:22:11:00"}, {"%pMF", "00-11-22-aa-bb-cc"},
	    {"%pMU", "00:11:22:AA:BB:CC"}, {"%pMRU", "CC:BB:AA:22:11:00"},
	    {"%pmR", "ccbbaa221100"},      {"%20pM|", "   00:11:22:aa:bb:cc|"},
	};
	for (const auto &m : macs)
		EXPECT_EQ(fmt(m.format, mac), m.want) << m.format;
}

TEST(PointerBytes, EscapedClasses)
{
	// The inputs are std::string so that one can contain a NUL. Their size is passed as the field
	// width, which this conversion takes as a byte count and not as padding.
	struct {
		const char *format;
		std::string in, want;
	} cases[] = {
	    {"%*pE", "ab\n\x01", "ab\\n\\001"},
	    {"%*pEh", "ab", "\\x61\\x62"},
	    {"%*pEs", "a\tb", "a\\tb"},
	    {"%*pEo", "a\x01", "\\141\\001"},
	    {"%*pEn", std::string("a\0", 2), "a\\0"},
	    {"%*pEc", "a\\", "a\\\\"},
	    {"%*pEp", "a\x7f", "a\x7f"}, /* no class to escape with */
	    {"%*pEpo", "a\x7f", "a\\177"},
	    {"%*pEa", "a\x7f", "\\141\\177"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(fmt(c.format, int(c.in.size()), c.in.data()), c.want) << c.format;
	EXPECT_EQ(fmt("[%*pE]", 0, "abc"), "[]");
	EXPECT_EQ(fmt("%pE", "\n"), "\\n") << "one byte without a width";
	char small[6];
	// Two bytes become four characters each, so the count is 8 although only five characters and
	// the NUL fit. pointer_escaped must add the full length to out->len, not the stored part, and
	// the cut may fall inside an escape.
	EXPECT_EQ(KLIBC(snprintf)(small, sizeof(small), "%*pEh", 2, "ab"), 8);
	EXPECT_STREQ(small, "\\x61\\");
}

// Passes its own arguments on as one "%pV" item. The angle brackets show that output resumes right
// after the nested text, which depends on pointer_nested advancing out->len.
__printf(1, 2) std::string nested(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	// The record holds a pointer to the argument list, so both must outlive the fmt call.
	// pointer_nested reads through a va_copy, which leaves this list intact for the va_end below.
	format_with_args fa = {.fmt = format, .va = &ap};
	std::string s = fmt("<%pV>", &fa);
	va_end(ap);
	return s;
}

TEST(PointerMisc, ErrorsAndNestedFormats)
{
	EXPECT_EQ(fmt("%pe", reinterpret_cast<void *>(-22)), "-EINVAL");
	// An error value without a name is printed as its number.
	EXPECT_EQ(fmt("%pe", reinterpret_cast<void *>(-600)), "-600");
	EXPECT_EQ(nested("%s=%d", "x", 42), "<x=42>");
	char buf[5];
	// The null record is refused before its format is read. The count of 6 is the length of
	// "(null)", reported in full though the buffer has room for four characters.
	int n = KLIBC(snprintf)(buf, sizeof(buf), "%pV", nullptr);
	EXPECT_EQ(n, 6);
	EXPECT_EQ(fmt("%pks", "kernel"), "kernel");
	EXPECT_EQ(fmt("%pkx", "kernel"), "(einval)");
}

TEST(PointerHash, BarePointersAndTheKey)
{
	// The first half needs a process in which the key has not been filled yet: pointer_key_ready
	// is never cleared, so "(ptrval)" cannot appear again after pointer_hash_key_fill has run.
	const void *addr = reinterpret_cast<void *>(0xc0123456);
	EXPECT_EQ(fmt("%p", nullptr), "00000000");
	// NULL and error values bypass hashing even without a key. -22 is ffffffea in 32 bits.
	EXPECT_EQ(fmt("%p", reinterpret_cast<void *>(-22)), "ffffffea");
	EXPECT_EQ(fmt("%p", addr), "(ptrval)");
	EXPECT_EQ(fmt("%pZ", addr), "(ptrval)") << "a letter without a row";

	// Level 2 prints zeros before hashing is considered, so it gives the same result with or
	// without a key. The level is a global and has to be put back to 0 for the next check.
	kptr_restrict = 2;
	EXPECT_EQ(fmt("%pK", addr), "00000000");
	kptr_restrict = 0;
	EXPECT_EQ(fmt("%pK", addr), "(ptrval)");

	const u8 key_bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	// The bytes must be queued before the fill, which draws the key once and ignores later calls.
	// Knowing them lets the test compute the expected hash itself.
	host_random_queue_bytes(key_bytes, sizeof(key_bytes));
	pointer_hash_key_fill();
	siphash_key_t key;
	memcpy(&key, key_bytes, sizeof(key));
	char want[9];
	snprintf(want, sizeof(want), "%08x", u32(siphash_one_u32(0xc0123456u, &key)));
	EXPECT_EQ(fmt("%p", addr), want);
	EXPECT_EQ(fmt("%pK", addr), want) << "level 0 hashes as %p";
	EXPECT_EQ(fmt("%p", nullptr), "00000000") << "NULL stays unhashed";
	// Guards the comparisons above: if the hash returned its input, they would pass while the
	// address leaked.
	EXPECT_NE(std::string(want), "c0123456");
}

TEST(PointerHash, BootOptions)
{
	struct {
		const char *value;
		const char *message;
	} cases[] = {
	    {nullptr, "Hash pointers mode empty; falling back to auto.\n"},
	    {"", "Hash pointers mode empty; falling back to auto.\n"},
	    {"auto", "Hash pointers mode set to auto.\n"},
	    {"always", "Hash pointers mode set to always.\n"},
	    {"bogus", "Unknown hash_pointers mode 'bogus' specified; assuming auto.\n"},
	};
	for (const auto &c : cases) {
		printk_capture cap;
		// The option takes a writable char pointer, so literals are copied first. The null case is
		// passed on as null, to cover it separately from the empty string.
		std::string v = c.value ? c.value : "";
		EXPECT_EQ(option_hash_pointers(c.value ? v.data() : nullptr), 0);
		EXPECT_EQ(cap.text(), c.message);
		// The option only records the mode; hash_pointers_apply turns it into the flag that "%p"
		// reads. Text equal to the earlier message means that no notice was added.
		hash_pointers_apply();
		EXPECT_EQ(cap.text(), c.message) << "hashing modes print nothing more";
	}

	const void *addr = reinterpret_cast<void *>(0xc0abcdef);
	{
		printk_capture cap;
		EXPECT_EQ(option_no_hash_pointers(nullptr), 0);
		EXPECT_TRUE(cap.contains("Hash pointers mode set to never.\n"));
		// Drops the mode message so that the count of 15 covers the notice lines alone.
		cap.clear();
		hash_pointers_apply();
		EXPECT_EQ(cap.all().size(), 15u);
		EXPECT_TRUE(
		    cap.contains("** This system shows unhashed kernel memory addresses   **"));
		EXPECT_EQ(cap.all()[0].level, 4);
		EXPECT_EQ(fmt("%p", addr), "c0abcdef");
	}
	// The unhashed flag outlives the test, so hashing is switched back on for whatever runs next.
	// The check accepts a hash as well as "(ptrval)" and so does not depend on the key being
	// filled.
	char always[] = "always";
	EXPECT_EQ(option_hash_pointers(always), 0);
	hash_pointers_apply();
	EXPECT_NE(fmt("%p", addr), "c0abcdef");
}

TEST(PointerTime, AgainstGmtime)
{
	std::mt19937 rng(7);
	for (int i = 0; i < 500; i++) {
		/* The host's time_t is 32 bits wide here. */
		s64 secs = s64(s32(rng()));
		time_t t = time_t(secs);
		struct tm host;
		ASSERT_NE(gmtime_r(&t, &host), nullptr);
		char want[64], want_s[64], want_d[16], want_t[16];
		strftime(want, sizeof(want), "%Y-%m-%dT%H:%M:%S", &host);
		strftime(want_s, sizeof(want_s), "%Y-%m-%d %H:%M:%S", &host);
		strftime(want_d, sizeof(want_d), "%Y-%m-%d", &host);
		strftime(want_t, sizeof(want_t), "%H:%M:%S", &host);
		ASSERT_EQ(fmt("%ptT", &secs), want);
		ASSERT_EQ(fmt("%ptTs", &secs), want_s);
		ASSERT_EQ(fmt("%ptTd", &secs), want_d);
		ASSERT_EQ(fmt("%ptTt", &secs), want_t);
		// The fields can be copied unchanged because both structures count years from 1900 and
		// months from 0.
		broken_down_time tm = {.tm_sec = host.tm_sec,
				       .tm_min = host.tm_min,
				       .tm_hour = host.tm_hour,
				       .tm_mday = host.tm_mday,
				       .tm_mon = host.tm_mon,
				       .tm_year = host.tm_year,
				       .tm_wday = host.tm_wday,
				       .tm_yday = host.tm_yday};
		ASSERT_EQ(fmt("%ptR", &tm), want);
		// The remainder stays below one billion, so nine digits suffice, and small values test the
		// zero padding: 5 becomes ".000000005". For negative seconds the fraction is appended as
		// it stands, not subtracted.
		timespec64 ts = {.tv_sec = secs, .tv_nsec = long(rng() % 1000000000)};
		char nsec[16];
		snprintf(nsec, sizeof(nsec), ".%09ld", ts.tv_nsec);
		ASSERT_EQ(fmt("%ptS", &ts), std::string(want) + nsec);
		ASSERT_EQ(fmt("%ptSp", &ts), std::to_string(secs) + nsec);
	}
	// With "r" neither 1900 is added to the year nor 1 to the month, so 126 and 0 come out as
	// "0126" and "00", padded to the usual widths.
	broken_down_time raw = {.tm_sec = 5,
				.tm_min = 4,
				.tm_hour = 3,
				.tm_mday = 2,
				.tm_mon = 0,
				.tm_year = 126,
				.tm_wday = 0,
				.tm_yday = 0};
	EXPECT_EQ(fmt("%ptRr", &raw), "0126-00-02T03:04:05");
	// An unknown kind is rejected before the pointer is checked or read.
	EXPECT_EQ(fmt("%ptX", &raw), "(%pt?)");
	EXPECT_EQ(fmt("%ptR", nullptr), "(null)");
}

TEST(PointerMisc, FeaturesClocksAndTheReservedLetter)
{
	// The value is 0x8401a00805, which needs more than 32 bits, so a read of only the low word
	// would lose the leading 84.
	u64 features = 0x8401a008ull << 8 | 0x5;
	EXPECT_EQ(fmt("%pNF", &features), "0x0000008401a00805");
	EXPECT_EQ(fmt("%pNx", &features), "(%pN?)");
	EXPECT_EQ(fmt("%pC", &features), "(%pC?)");
	printk_capture cap;
	EXPECT_EQ(fmt("%pA", &features), "(%pA?)");
	EXPECT_TRUE(cap.contains("%pA must not be used in this system")) << cap.text();
	// The warning fires once per process, so the first "%pA" must be the one captured above.
	// Clearing the capture makes the last check see the second call alone, which still prints its
	// marker.
	cap.clear();
	EXPECT_EQ(fmt("%pA", &features), "(%pA?)");
	EXPECT_FALSE(cap.contains("%pA")) << "warned once";
}

TEST(PointerUserString, NeverFaults)
{
	char *user = host_user_space_enter();
	char *end = user + host_user_space_size;
	strcpy(user + 100, "from user");
	EXPECT_EQ(fmt("%pus", user + 100), "from user");
	EXPECT_EQ(fmt("%.4pus|", user + 100), "from|");
	// Padding on the left requires the length before any text is written, so put_user_string
	// measures first: nine characters in a field of 12 give three spaces.
	EXPECT_EQ(fmt("%12pus|", user + 100), "   from user|");
	EXPECT_EQ(fmt("%-12pus|", user + 100), "from user   |");

	/* A string that runs into a faulting page, one at a faulting page, and kernel addresses. */
	host_user_fault_add(user + 8192, 4096);
	// Reads are split at page ends, so these four bytes are fetched successfully and the fault
	// comes with the next piece. The measured part is then discarded and only "(efault)" is
	// printed.
	memset(user + 8192 - 4, 'x', 4);
	EXPECT_EQ(fmt("%pus", user + 8192 - 4), "(efault)");
	EXPECT_EQ(fmt("%.4pus", user + 8192 - 4), "xxxx") << "the precision stops before the fault";
	EXPECT_EQ(fmt("%pus", user + 8192), "(efault)");
	EXPECT_EQ(fmt("%pus", reinterpret_cast<void *>(host_user_space_end)), "(efault)");
	EXPECT_EQ(fmt("%pus", reinterpret_cast<void *>(0xc0000000)), "(efault)");
	/* The last bytes below the limit, with no NUL before it. */
	memset(end - 3, 'y', 3);
	// The length is capped at the distance to the limit, here 3, so the scan ends there without a
	// NUL and without touching the address beyond.
	EXPECT_EQ(fmt("%pus", end - 3), "yyy");
	EXPECT_EQ(fmt("%pux", user + 100), "(einval)");
	host_user_space_leave();
}

} // namespace

TEST(PointerObjects, FlagNames)
{
	// The expected number shows the layout: bits 0 and 4 give 0x11, and zone 1 sits at bit 31. The
	// zone is a field and not a flag, so it is printed even when it is 0.
	unsigned long page = 1ul << PG_locked | 1ul << PG_dirty | 1ul << PAGE_ZONE_SHIFT;
	unsigned long reclaim_only = 0x00600000ul;
	unsigned long none = 0;
	unsigned long area = VM_READ | VM_EXEC | VM_MAYREAD;
	gfp_mask gfp = GFP_KERNEL, gfp_extra = GFP_KERNEL | 0x01000000u;
	EXPECT_EQ(fmt("%pGp", &page), "0x80000011(locked|dirty|zone=1)");
	EXPECT_EQ(fmt("%pGp", &reclaim_only), "0x600000(zone=0)") << "bits past 20 have no names";
	EXPECT_EQ(fmt("%pGp", &none), "0x0(zone=0)");
	EXPECT_EQ(fmt("%pGv", &area), "read|exec|mayread");
	EXPECT_EQ(fmt("%pGv", &none), "");
	EXPECT_EQ(fmt("%pGg", &gfp), "GFP_KERNEL");
	EXPECT_EQ(fmt("%pGg", &gfp_extra), "GFP_KERNEL|0x1000000") << "a bit without a name as hex";
	EXPECT_EQ(fmt("%pGx", &page), "(%pG?)");
	// A small non-null address is refused as well, with a marker different from that for NULL.
	EXPECT_EQ(fmt("%pGp", reinterpret_cast<void *>(16)), "(efault)");
}

TEST(PointerObjects, Resources)
{
	struct {
		phys_addr_t start, end;
		unsigned long flags;
		const char *format, *want;
	} cases[] = {
	    {0x0d000000, 0x0d00000f, IORESOURCE_MEM, "%pR", "[mem 0x0d000000-0x0d00000f]"},
	    {0x0d000000, 0x0d00000f, IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64,
	     "%pR", "[mem 0x0d000000-0x0d00000f 64bit pref]"},
	    {0x3f8, 0x3ff, IORESOURCE_IO | IORESOURCE_WINDOW | IORESOURCE_DISABLED, "%pR",
	     "[io  0x03f8-0x03ff window disabled]"},
	    {5, 5, IORESOURCE_IRQ, "%pR", "[irq 5]"},
	    {2, 3, IORESOURCE_DMA, "%pR", "[dma 2-3]"},
	    {0, 0xff, IORESOURCE_BUS, "%pR", "[bus 0x00-0xff]"},
	    {0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET, "%pR", "[mem size 0x00001000]"},
	    {0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET, "%pr",
	     "[mem 0x00000000-0x00000fff flags 0x20000200]"},
	    {1, 2, 0, "%pR", "[??? 0x00000001-0x00000002 flags 0x0]"},
	    {0x1000, 0x1fff, IORESOURCE_IO, "%pra", "[range 0x00001000-0x00001fff]"},
	};
	for (auto &c : cases) {
		resource r = {};
		r.start = c.start;
		r.end = c.end;
		r.flags = c.flags;
		// The expected text labels a failure because several rows share one format.
		EXPECT_EQ(fmt(c.format, &r), c.want) << c.want;
	}
}

TEST(PointerObjects, SocketAddresses)
{
	/* The host's records have the kernel's layout: family, port, addresses. */
	sockaddr_in v4 = {};
	v4.sin_family = AF_INET;
	v4.sin_port = htons(80);
	ASSERT_EQ(inet_pton(AF_INET, "192.168.0.1", &v4.sin_addr), 1);
	sockaddr_in6 v6 = {};
	v6.sin6_family = AF_INET6;
	v6.sin6_port = htons(443);
	// Only the low 20 bits are the flow label: 0x12345 is the 74565 expected after the slash, and
	// the bits above must not appear.
	v6.sin6_flowinfo = htonl(0xa0012345); /* traffic class above the label */
	v6.sin6_scope_id = 3;
	ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
	sockaddr_in6 other = {};
	other.sin6_family = 1;
	// The letters after "S" combine: "p" adds the port and puts brackets around an IPv6 address,
	// "f" the flow label, "s" the scope, and "c" compresses in whatever position it stands.
	struct {
		const char *format;
		const void *sa;
		const char *want;
	} cases[] = {
	    {"%pIS", &v4, "192.168.0.1"},
	    {"%pISp", &v4, "192.168.0.1:80"},
	    {"%piSp", &v4, "192.168.000.001:80"},
	    {"%pISpl", &v4, "1.0.168.192:80"},
	    {"%pIS", &v6, "2001:0db8:0000:0000:0000:0000:0000:0001"},
	    {"%pISc", &v6, "2001:db8::1"},
	    {"%pISpc", &v6, "[2001:db8::1]:443"},
	    {"%pISpfsc", &v6, "[2001:db8::1]:443/74565%3"},
	    {"%piS", &v6, "20010db8000000000000000000000001"},
	    {"%pIS", &other, "(einval)"},
	    {"%pIS", nullptr, "(null)"},
	};
	for (auto &c : cases)
		EXPECT_EQ(fmt(c.format, c.sa), c.want) << c.format << " " << c.want;
}

TEST(PointerObjects, FourCharacterCodes)
{
	const u8 abcd[4] = {'A', 'B', 'C', 'D'};
	const u8 odd[4] = {'A', 1, 'C', 0x80};
	u32 native;
	memcpy(&native, abcd, 4);
	char host[32], host_reversed[32];
	// Builds the expectation from the integer value, highest byte first, so the native-order
	// checks hold on a host of either byte order.
	auto text = [](char *buf, u32 v) {
		char c[4];
		for (int i = 0; i < 4; i++)
			c[i] = char(v >> (8 * (3 - i)));
		snprintf(buf, 32, "%.4s (0x%08x)", c, v);
	};
	text(host, native);
	text(host_reversed, __builtin_bswap32(native));
	EXPECT_EQ(fmt("%p4ccb", abcd), "ABCD (0x41424344)");
	EXPECT_EQ(fmt("%p4ccl", abcd), "DCBA (0x44434241)");
	EXPECT_EQ(fmt("%p4cch", abcd), host);
	EXPECT_EQ(fmt("%p4cchR", abcd), host_reversed);
	EXPECT_EQ(fmt("%p4ccb", odd), "A.C. (0x41014380)");

	u32 pixel = 'Y' | 'U' << 8 | 'Y' << 16 | u32('V') << 24;
	// The top bit marks big-endian and is left out of the name: 'V' is 0x56 and becomes 0xd6 in
	// the number, while the text remains YUYV.
	u32 pixel_big = pixel | 0x80000000u;
	EXPECT_EQ(fmt("%p4ccc", &pixel), "YUYV little-endian (0x56595559)");
	EXPECT_EQ(fmt("%p4ccc", &pixel_big), "YUYV big-endian (0xd6595559)");
	EXPECT_EQ(fmt("%p4cc", abcd), "(%p4?)");
	EXPECT_EQ(fmt("%p4x", abcd), "(%p4?)");
}

struct PointerTree : ::testing::Test {
	blob b;
	std::unique_ptr<test_tree> tree;
	of_node *serial = nullptr, *root = nullptr;
	void SetUp() override
	{
		// One property holds two strings divided by a NUL. sizeof also counts the final NUL, 22
		// bytes in all, so the second string is terminated too.
		static const char compatible[] = "acme,uart\0acme,serial";
		b.begin("").begin("soc").begin("serial@d006400");
		b.raw("compatible", compatible, sizeof(compatible)).cells("phandle", {5}).end();
		b.end().end();
		tree = std::make_unique<test_tree>(b.finish());
		serial = tree->path("/soc/serial@d006400");
		// Read only after the tree has been built, and checked below so that a failed setup stops
		// before a test uses a null node.
		root = of_tree_root;
		ASSERT_NE(serial, nullptr);
		ASSERT_NE(root, nullptr);
	}
};

TEST_F(PointerTree, NodeItems)
{
	// Two of the four flag positions are set, which gives "D-P-"; a dash stands for a clear flag.
	serial->flags = (1ul << OF_NODE_DYNAMIC) | (1ul << OF_NODE_POPULATED);
	// Several letters join their items with colons. A trailing letter that is not an item makes
	// the whole list fall back to the full path, as in "nx", whereas punctuation such as "." ends
	// the list and is printed as ordinary text.
	struct {
		const char *format;
		const void *node;
		const char *want;
	} cases[] = {
	    {"%pOF", serial, "/soc/serial@d006400"},
	    {"%pOFf", serial, "/soc/serial@d006400"},
	    {"%pOFn", serial, "serial"},
	    {"%pOFp", serial, "5"},
	    {"%pOFP", serial, "serial@d006400"},
	    {"%pOFF", serial, "D-P-"},
	    {"%pOFc", serial, "acme,uart"},
	    {"%pOFC", serial, "\"acme,uart\",\"acme,serial\""},
	    {"%pOFnpc", serial, "serial:5:acme,uart"},
	    {"%pOFnx", serial, "/soc/serial@d006400"},
	    {"%pOFn.", serial, "serial."},
	    {"%pOFP", root, "/"},
	    {"%pOF", root, "/"},
	    {"%pOFn", root, ""},
	    {"%pfwP", &root->fwnode, "/"},
	    {"%pOFF", root, "----"},
	    {"%pOFC", root, ""},
	    {"%pOx", serial, "(%pO?)"},
	    {"%pfw", &serial->fwnode, "/soc/serial@d006400"},
	    {"%pfwf", &serial->fwnode, "/soc/serial@d006400"},
	    {"%pfwP", &serial->fwnode, "serial@d006400"},
	    {"%pfx", &serial->fwnode, "(%pf?)"},
	};
	for (auto &c : cases)
		EXPECT_EQ(fmt(c.format, c.node), c.want) << c.format;
	EXPECT_EQ(fmt("%pOF", nullptr), "(null)");
}

struct PointerRestricted : ::testing::Test {
	task_struct task{};
	task_struct *saved = nullptr;
	// A private copy, so that the test can alter ids and capabilities without changing init_cred
	// for others.
	cred c = init_cred;
	void SetUp() override
	{
		saved = host_current_task;
		task.real_cred = task.cred = &c;
		// pointer_restricted asks about the current task, so the test's own task is put in its
		// place; TearDown must restore the saved one, since this one dies with the fixture.
		host_current_task = &task;
		kptr_restrict = 1;
	}
	void TearDown() override
	{
		kptr_restrict = 0;
		host_current_task = saved;
	}
};

TEST_F(PointerRestricted, LevelOneShowsOnlyToTheSyslogCapability)
{
	void *addr = reinterpret_cast<void *>(0xc0123456);
	EXPECT_EQ(fmt("%pK", addr), "c0123456");
	// One condition is broken at a time and restored before the next, so each row of zeros has a
	// single cause.
	c.euid = {1000};
	EXPECT_EQ(fmt("%pK", addr), "00000000") << "effective and real user differ";
	c.euid = c.uid;
	c.egid = {5};
	EXPECT_EQ(fmt("%pK", addr), "00000000") << "effective and real group differ";
	c.egid = c.gid;
	c.cap_effective = 0;
	EXPECT_EQ(fmt("%pK", addr), "00000000") << "no syslog capability";
	// With full rights back, only the interrupt context can withhold the address in the loop
	// below.
	c.cap_effective = init_cred.cap_effective;

	for (u32 context : {u32(PCOUNT_HARDIRQ), u32(PCOUNT_SOFTIRQ), u32(PCOUNT_NMI)}) {
		preempt_count_add(int(context));
		EXPECT_EQ(fmt("%pK", addr), "pK-error") << context;
		// Without a width the marker gets twice the pointer size, 8 here, which is exactly its
		// length; an explicit 10 adds two spaces.
		EXPECT_EQ(fmt("[%10pK]", addr), "[  pK-error]") << context;
		preempt_count_sub(int(context));
	}
	// The soft interrupt test looks at the single PCOUNT_SOFTIRQ bit and not at the whole count,
	// so merely disabling them must not hide the address. The count is global state and is undone
	// afterwards.
	preempt_count_add(0x200); /* soft interrupts disabled, none being served */
	EXPECT_EQ(fmt("%pK", addr), "c0123456");
	preempt_count_sub(0x200);
}
