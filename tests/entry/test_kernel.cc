/*
 * The entry test kernel (kimage-test): the real kernel whose architecture
 * set-up is followed by a test chosen on the command line:
 *	entry-test=restart	the board's restart hook (the console resets)
 *	entry-test=halt		the board's halt hook (which restarts)
 *	entry-test=patch	patching through the code-patching window, then
 *				power-off
 *	otherwise		the translation caches, then power-off.
 * None of the three may return.
 * The cache test maps a kernel page through the hashed page table and reads
 * it, then points its table entry at another page without tlbie: the old
 * translation must stay in use (the processor's TLB keeps it) until the
 * flush of every congruence class; invalidating only the first 32 classes
 * must not be enough for a page of class 40.
 * The patch test rewrites a kernel function through the window and calls
 * it, and fills a page mapped in the module area through the window and
 * reads it back there; the window must be unmapped afterwards.
 */
#include <asm/code_patching.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/spr.h>
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/printk.h>
#include <norva/string.h>

extern "C" void __real_arch_setup(char **command_line);
extern "C" void __wrap_arch_setup(char **command_line);

namespace
{

/* A kernel address outside every BAT, in TLB congruence class 40. */
constexpr unsigned long TEST_EA = 0xe0000000ul + 40 * 0x1000;
constexpr u32 PATTERN_A = 0xaaaa5555, PATTERN_B = 0xbbbb6666;

unsigned passed, failed;

const char *test_name = "tlb";

void check(const char *what, u32 got, u32 want)
{
	bool ok = got == want;
	_printk(KERN_INFO "%s: %s: %s (read 0x%08x, expected 0x%08x)\n", test_name, what,
		ok ? "ok" : "FAILED", got, want);
	ok ? passed++ : failed++;
}

u32 read_test_page(void)
{
	return *reinterpret_cast<volatile u32 *>(TEST_EA);
}

u32 *new_page(u32 pattern)
{
	u32 *p = static_cast<u32 *>(memblock_alloc_must(4096, 4096, "tlb_test"));
	p[0] = pattern;
	return p;
}

void run_tlb_test(void)
{
	u32 *a = new_page(PATTERN_A), *b = new_page(PATTERN_B);
	if (ppc_map_kernel_page(TEST_EA, __pa(a), PAGE_KERNEL)) {
		check("mapping the test page", 1, 0);
		return;
	}
	check("the mapped page reads its frame", read_test_page(), PATTERN_A);

	/* Point the table entry at the other frame and leave the TLB alone. */
	ppc_hpte *e = ppc_hpte_find(ppc_vsid(0, TEST_EA), TEST_EA);
	if (!e) {
		check("the mapping is in the hashed page table", 0, 1);
		return;
	}
	e->w1 = cpu_to_be32((be32_to_cpu(e->w1) & ~PTE_RPN_MASK) | __pa(b));
	ppc_sync();
	check("without tlbie the old translation stays", read_test_page(), PATTERN_A);

	for (unsigned long i = 0; i < 32; i++)
		tlbie(i << 12);
	ppc_sync();
	check("invalidating 32 classes leaves class 40", read_test_page(), PATTERN_A);

	ppc_flush_tlb_all();
	check("the full flush reaches the new frame", read_test_page(), PATTERN_B);
}

/* The function the patch test rewrites: "li r3,1; blr" or longer. */
__attribute__((noinline)) int patch_target(void)
{
	return 1;
}

void run_patch_test(void)
{
	test_name = "patch";
	check("the window comes up", u32(code_patch_window_online(0)), 0);
	int (*volatile target)(void) = patch_target;
	check("the function before", u32(target()), 1);
	const u32 li_r3_2_blr[2] = {0x38600002, 0x4e800020};
	check(
	    "patching kernel text",
	    u32(code_patch_through_window(reinterpret_cast<void *>(target), li_r3_2_blr, 8, false)),
	    0);
	check("the function after", u32(target()), 2);

	constexpr unsigned long MODULE_PAGE = MODULES_START + 0x3000;
	u32 *page = static_cast<u32 *>(memblock_alloc_must(4096, 4096, "patch_test"));
	if (ppc_map_kernel_page(MODULE_PAGE, __pa(page), PAGE_KERNEL_X)) {
		check("mapping the module page", 1, 0);
		return;
	}
	page[0] = PATTERN_A;
	volatile u32 *module = reinterpret_cast<volatile u32 *>(MODULE_PAGE);
	const u32 nop = PPC_INST_NOP;
	check("filling the module page's last 16 bytes",
	      u32(code_patch_through_window(const_cast<u32 *>(module + 0x3fc), &nop, 16, true)), 0);
	check("the module page's last word", module[0x3ff], PPC_INST_NOP);
	check("the module page's first word", module[0], PATTERN_A);
	check("the window is unmapped", *code_patch_window.ptep, 0);
	check("the window has no hash entry",
	      u32(ppc_hpte_find(ppc_vsid(0, PATCH_WINDOW_ADDR), PATCH_WINDOW_ADDR) != nullptr), 0);
}

} // namespace

void __wrap_arch_setup(char **command_line)
{
	__real_arch_setup(command_line);
	/* The board's stops never return: a return traps (the simulator's status 3). */
	if (strstr(boot_command_line, "entry-test=restart")) {
		_printk(KERN_INFO "entry test: restart\n");
		ppc_md.restart(nullptr);
		__builtin_trap();
	}
	if (strstr(boot_command_line, "entry-test=halt")) {
		_printk(KERN_INFO "entry test: halt\n");
		ppc_md.halt();
		__builtin_trap();
	}
	if (strstr(boot_command_line, "entry-test=patch"))
		run_patch_test();
	else
		run_tlb_test();
	_printk(KERN_INFO "%u passed, %u failed\n", passed, failed);
	if (pm_power_off) {
		pm_power_off();
		__builtin_trap();
	}
	cpu_stop_here();
}
