/*
 * make bench: kallsyms: nanoseconds per formatted symbol ("name+off/size")
 * of random kernel text addresses over the image's own compressed table,
 * beside std::upper_bound over a sorted vector of the same symbols plus
 * snprintf of the same text. Goal: within 2 times the reference.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../timing.h"

/* The kernel's interfaces (its headers clash with the host C library's). */
typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;
constexpr int KSYM_NAME_LEN = 512, KSYM_SYMBOL_LEN = 1024;
struct kallsyms_token_slots {
	char chars[256 + 1][16];
	u8 length[256];
};
struct kallsyms_table {
	u32 count;
	const u32 *addresses;
	const u8 *names;
	const u32 *markers;
	const char *tokens;
	const u16 *token_index;
	unsigned long text_start, text_end;
	unsigned long init_start, init_end;
	const kallsyms_token_slots *slots;
};
void kallsyms_token_slots_fill(kallsyms_token_slots *s, const kallsyms_table *t);
u32 kallsyms_table_expand(const kallsyms_table *t, u32 off, char *buf, size_t n);
int kallsyms_table_sprint(const kallsyms_table *t, char *buf, unsigned long addr, bool offsets,
			  int symbol_offset);

extern "C" {
extern const u32 kallsyms_num_syms;
extern const u32 kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const u32 kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
}

namespace
{

constexpr int RUNS = 21;

struct plain_symbol {
	u32 addr;
	std::string name;
};

} // namespace

int main()
{
	kallsyms_table t = {.count = kallsyms_num_syms,
			    .addresses = kallsyms_offsets,
			    .names = kallsyms_names,
			    .markers = kallsyms_markers,
			    .tokens = kallsyms_token_table,
			    .token_index = kallsyms_token_index};
	/* The same symbols expanded, and the text bounds the image's table names. */
	std::vector<plain_symbol> plain;
	u32 off = 0;
	for (u32 i = 0; i < t.count; i++) {
		char name[KSYM_NAME_LEN];
		off = kallsyms_table_expand(&t, off, name, sizeof(name));
		plain.push_back({t.addresses[i], name});
		if (!strcmp(name, "_stext"))
			t.text_start = t.addresses[i];
		if (!strcmp(name, "_etext"))
			t.text_end = t.addresses[i];
	}
	if (t.count < 1000 || t.text_end <= t.text_start) {
		printf("kallsyms: the image's table is missing: NOT MET\n");
		return 1;
	}
	/* The tokens in slots, as the kernel lays them out at start-up. */
	static kallsyms_token_slots slots;
	kallsyms_token_slots_fill(&slots, &t);
	t.slots = &slots;
	std::mt19937 rng(72);
	std::uniform_int_distribution<u32> pick(u32(t.text_start), u32(t.text_end - 1));
	std::vector<u32> addrs(200000);
	for (u32 &a : addrs)
		a = pick(rng);

	char buf[KSYM_SYMBOL_LEN], ref[KSYM_SYMBOL_LEN];
	/* Both give the same text. */
	for (size_t i = 0; i < 1000; i++) {
		(void)kallsyms_table_sprint(&t, buf, addrs[i], true, 0);
		auto it = std::upper_bound(plain.begin(), plain.end(), addrs[i],
					   [](u32 a, const plain_symbol &s) { return a < s.addr; });
		--it;
		auto first = it;
		while (first != plain.begin() && (first - 1)->addr == it->addr)
			--first;
		auto next =
		    std::upper_bound(plain.begin(), plain.end(), first->addr,
				     [](u32 a, const plain_symbol &s) { return a < s.addr; });
		u32 end = next == plain.end() ? u32(t.text_end) : next->addr;
		snprintf(ref, sizeof(ref), "%s+0x%lx/0x%lx", first->name.c_str(),
			 (unsigned long)(addrs[i] - first->addr),
			 (unsigned long)(end - first->addr));
		if (strcmp(buf, ref)) {
			printf("kallsyms: %s differs from %s: NOT MET\n", buf, ref);
			return 1;
		}
	}

	unsigned long sink = 0;
	auto ours_pass = [&] {
		for (u32 a : addrs)
			sink += unsigned(kallsyms_table_sprint(&t, buf, a, true, 0));
	};
	auto theirs_pass = [&] {
		for (u32 a : addrs) {
			auto it = std::upper_bound(
			    plain.begin(), plain.end(), a,
			    [](u32 x, const plain_symbol &s) { return x < s.addr; });
			--it;
			auto first = it;
			while (first != plain.begin() && (first - 1)->addr == it->addr)
				--first;
			auto next = it + 1;
			u32 end = next == plain.end() ? u32(t.text_end) : next->addr;
			sink += unsigned(snprintf(
			    ref, sizeof(ref), "%s+0x%lx/0x%lx", first->name.c_str(),
			    (unsigned long)(a - first->addr), (unsigned long)(end - first->addr)));
		}
	};
	/* The passes take turns, so that a change of the machine's load touches both alike;
	 * the best of each counts. */
	double ours = 1e30, theirs = 1e30;
	for (int r = 0; r < RUNS; r++) {
		ours = std::min(ours, best_seconds(1, ours_pass));
		theirs = std::min(theirs, best_seconds(1, theirs_pass));
	}
	double n = double(addrs.size());
	double ratio = ours / theirs;
	printf("kallsyms: %.0f ns per kallsyms_sprint_symbol over %u symbols, "
	       "upper_bound+snprintf %.0f ns, ratio %.2f (goal 2): %s\n",
	       ours / n * 1e9, t.count, theirs / n * 1e9, ratio, ratio <= 2.0 ? "met" : "NOT MET");
	return sink == 0;
}
