/*
 * The probe kernel: a stand-in payload for the wrapper's system tests and
 * for `make run` until the kernel boots. It checks what the wrapper handed
 * over (registers, processor state, the tree), reports the tree's /chosen
 * and /memory and the start of its own image on the USB Gecko, and powers
 * the console off.
 */
#include <libfdt.h>

#include "bootwrap.h"
#include "bwstring.h"
#include "test_console.h"

extern "C" {
void probe_main(u32 tree, u32 r4, u32 r5, u32 msr, u32 hid0, u32 hid4, u32 tbu, u32 tbl);
extern const u32 _stext[];
}

namespace
{

constexpr u32 KERNEL_BASE = 0xc0000000;
constexpr u32 MSR_PR = 0x4000, MSR_IR = 0x20, MSR_DR = 0x10;
constexpr u32 HID0_ICE = 0x8000, HID0_DCE = 0x4000;
constexpr u32 HID4_SBE = 0x02000000;

/* The segment's last initialised words: a pattern only a complete copy has. */
constexpr int TAIL_WORDS = 16;
__attribute__((section(".probe_tail"), used)) u32 probe_tail[TAIL_WORDS] = {
    0x9e3779b9, 0x3c6ef372, 0xdaa66d2b, 0x78dde6e4, 0x1715609d, 0xb54cda56, 0x5384540f, 0xf1bbcdc8,
    0x8ff34781, 0x2e2ac13a, 0xcc623af3, 0x6a99b4ac, 0x08d12e65, 0xa708a81e, 0x454021d7, 0xe3779b90,
};

void check(bool ok, const char *what)
{
	tc_say("probe: ");
	tc_check(ok, what);
}

/* MEM1 is mapped at the kernel base; the registers and MEM2 one-to-one. */
const void *phys_to_virt(u32 phys)
{
	return reinterpret_cast<const void *>(
	    (uptr)(phys < 0x01800000 ? KERNEL_BASE + phys : phys));
}

u32 cell(const void *tree, int node, const char *name, bool *found)
{
	int len;
	const void *p = fdt_getprop(tree, node, name, &len);
	*found = p && len == 4;
	return *found ? get_be32(p) : 0;
}

void report_tree(const void *tree)
{
	int len;
	int memory = fdt_path_offset(tree, "/memory");
	const u8 *reg = static_cast<const u8 *>(fdt_getprop(tree, memory, "reg", &len));
	if (reg && len == 24)
		tc_say("probe: memory %08x %08x %08x %08x %08x %08x\n", get_be32(reg),
		       get_be32(reg + 4), get_be32(reg + 8), get_be32(reg + 12), get_be32(reg + 16),
		       get_be32(reg + 20));
	else
		tc_say("probe: memory reg of %d bytes\n", len);

	int chosen = fdt_path_offset(tree, "/chosen");
	const char *args = static_cast<const char *>(fdt_getprop(tree, chosen, "bootargs", &len));
	check(args && len > 0 && args[len - 1] == 0 && strlen(args) == (size_t)len - 1,
	      "bootargs NUL-terminated");
	if (args) {
		size_t n = strnlen(args, (size_t)len);
		tc_say("probe: bootargs length %u: ", (unsigned)n);
		tc_write(args, n);
		tc_write("\n", 1);
	}

	bool has_start, has_end;
	u32 start = cell(tree, chosen, "norva,initrd-start", &has_start);
	u32 end = cell(tree, chosen, "norva,initrd-end", &has_end);
	if (has_start && has_end && start < end)
		tc_say("probe: initrd %08x-%08x head %08x\n", start, end,
		       get_be32(phys_to_virt(start)));
	else
		tc_say("probe: no initrd\n");
}

} // namespace

extern "C" void probe_main(u32 tree, u32 r4, u32 r5, u32 msr, u32 hid0, u32 hid4, u32 tbu, u32 tbl)
{
	tc_init();
	tc_say("probe: entered at time base %llu\n", (unsigned long long)tbu << 32 | tbl);
	tc_say("probe: r3=%08x r4=%08x r5=%08x msr=%08x hid0=%08x hid4=%08x\n", tree, r4, r5, msr,
	       hid0, hid4);

	check(r4 == 0, "r4 = 0");
	check(r5 == 0, "r5 = 0");
	check((msr & (MSR_IR | MSR_DR)) == (MSR_IR | MSR_DR), "translation on");
	check(!(msr & MSR_PR), "supervisor state");
	check((hid0 & (HID0_ICE | HID0_DCE)) == (HID0_ICE | HID0_DCE), "caches on");
	check(hid4 & HID4_SBE, "BATs 4-7 enabled");

	bool tail_ok = true;
	for (int i = 0; i < TAIL_WORDS; i++)
		tail_ok &= probe_tail[i] == 0x9e3779b9u * (u32)(i + 1);
	check(tail_ok, "image complete");
	tc_say("probe: image head %08x %08x %08x %08x\n", _stext[0], _stext[1], _stext[2],
	       _stext[3]);

	const void *fdt = tree < 0x01800000 ? phys_to_virt(tree) : nullptr;
	bool tree_ok = fdt && fdt_check_header(fdt) == 0;
	check(tree_ok, "device tree in MEM1 with a valid header");
	if (tree_ok)
		report_tree(fdt);
	tc_finish();
}
