/*
 * /bench/strings: string handling through the C library: numbers
 * formatted into text and read back, names built by copying and joining,
 * searched, measured and compared, and a list of them kept in order.
 */
#include <string.h>

#include "booted.h"

namespace
{

const char *const words[] = {"alpha", "bravo",    "charlie", "delta",  "echo", "foxtrot",
			     "golf",  "hotel",    "india",   "juliet", "kilo", "lima",
			     "mike",  "november", "oscar",   "papa"};
constexpr unsigned WORDS = sizeof words / sizeof words[0];
constexpr unsigned KEPT = 64;

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 3000);
	static char kept[KEPT][48];
	unsigned count = 0;
	booted::Random r(0xabcdefu);
	uint32_t sum = 0;
	char line[128], name[48];
	for (unsigned round = 0; round < n; round++) {
		for (unsigned k = 0; k < 16; k++) {
			uint32_t a = r.next(), b = r.below(100000);
			int len =
			    snprintf(line, sizeof line, "%s-%u:%08x,%d;%s", words[a % WORDS],
				     unsigned(b), unsigned(a), int(a) / 1000, words[b % WORDS]);
			sum += uint32_t(len) + uint32_t(strlen(line));
			// Read the fields back.
			const char *dash = strchr(line, '-');
			char *end;
			unsigned long num = strtoul(dash + 1, &end, 10);
			unsigned long hex = strtoul(end + 1, &end, 16);
			long dec = strtol(end + 1, &end, 10);
			sum += uint32_t(num == b) + uint32_t(hex == a) +
			       uint32_t(dec == int(a) / 1000);
			const char *last = strrchr(line, ';');
			sum += uint32_t(strcmp(last + 1, words[b % WORDS]) == 0);
			sum += strstr(line, "ar") ? 1 : 0;
			sum += uint32_t(strspn(line, "abcdefghijklmnopqrstuvwxyz"));
			// A name: the two words joined.
			strcpy(name, words[a % WORDS]);
			strcat(name, "_");
			size_t used = strlen(name);
			strncpy(name + used, last + 1, sizeof name - 1 - used);
			name[sizeof name - 1] = 0;
			// Keep it in order (insertion into a sorted list).
			unsigned at = 0;
			while (at < count && strcmp(kept[at], name) < 0)
				at++;
			if (at < count && !strcmp(kept[at], name)) {
				sum += at;
				continue;
			}
			if (at == KEPT)
				continue; // past all the kept names: not kept
			if (count == KEPT)
				count--; // the last kept name is dropped
			memmove(kept[at + 1], kept[at], (count - at) * sizeof kept[0]);
			memcpy(kept[at], name, strlen(name) + 1);
			count++;
		}
		sum = sum * 31 + uint32_t(memcmp(kept[0], kept[count - 1], 8) < 0);
	}
	return booted::finish("strings", n, sum);
}
