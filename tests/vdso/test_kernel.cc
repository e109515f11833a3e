/*
 * The vDSO test kernel (kimage-vdso): the real kernel whose last start-up
 * call runs the case named by "vdso-test=CASE" in the initial thread,
 * which gets a fresh address space.
 *	map	the vDSO is mapped: "[vvar]" on a 64 KB boundary, "[vdso]"
 *		right after it, their flags and pages, the ELF header and the
 *		data pages read through the user mapping; unmapping the image
 *		forgets its address, and a second mapping works
 *	user	a user stub calls __kernel_clock_gettime between two system
 *		calls for the monotonic and the realtime clock (read from the
 *		time base, not passed on), and with a clock id that only the
 *		system call knows; then the time-base frequency, the call map and
 *		a cache flush from user mode
 */
#include <norva/bug.h>
#include <norva/init.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/panic.h>
#include <norva/pgtable.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/user_copy.h>
#include <norva/vdso_datapage.h>

#include <asm/cacheflush.h>
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>

#include "../harness/test_address_space.h"
#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

extern "C" {
long __real_sys_ni_syscall(saved_regs *regs);
long __wrap_sys_ni_syscall(saved_regs *regs);
// Control comes back from here once the stub's exit call reaches exc_test_leave_user through the
// wrapped system call below.
int exc_test_enter_user(unsigned long entry, unsigned long sp);
__noreturn void exc_test_leave_user(void);
extern const u32 vdso_user_stub[], vdso_user_stub_end[];
}

namespace
{

test_checks checks = {"vdso-test", false, 0, 0};
// Each case sets this before it uses page_mapped_at, which looks only in this address space.
mm_struct *space;

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

page *page_mapped_at(unsigned long addr)
{
	return test_page_mapped_at(space, addr);
}

// The bounds must match exactly, but the area may carry more flags than those asked for. A null
// area gives false.
bool area_is(vm_area_struct *a, unsigned long start, unsigned long size, u32 flags,
	     const char *name)
{
	return a && a->start == start && a->end == start + size && (a->flags & flags) == flags &&
	       a->ops->name && !strcmp(a->ops->name(a), name);
}

void case_map(void)
{
	space = test_enter_address_space();
	check("the vDSO is mapped", ppc_vdso_map() == 0);
	// The recorded address is the image's, so the data pages are found by stepping back 16 KB. It
	// is their start that is aligned, not the image's.
	unsigned long base = space->vdso_base, data = base - VDSO_VVAR_SIZE;
	check("its address is recorded", base != 0);
	check("the data pages start on a 64 KB boundary", data % VDSO_MAP_ALIGN == 0);
	check("\"[vvar]\": 16 KB, read-only, mixed, not dumped",
	      area_is(mm_find_vma_intersecting(space, data, data + 1), data, VDSO_VVAR_SIZE,
		      VDSO_VVAR_FLAGS, "[vvar]"));
	check("\"[vdso]\": 20 KB right after it, read and exec",
	      area_is(mm_find_vma_intersecting(space, base, base + 1), base, VDSO_IMAGE_SIZE,
		      VDSO_IMAGE_FLAGS, "[vdso]"));

	u8 header[52];
	check("the ELF header reads through the mapping",
	      _copy_from_user(header, reinterpret_cast<void *>(base), sizeof(header)) == 0);
	// Bytes 4 and 5 give the class (1, 32-bit) and the byte order (2, big-endian). The big-endian
	// halfwords at 16 and 18 are the type, 3 for a shared object, and the machine, 20 for PowerPC.
	check("it is a 32-bit big-endian PowerPC shared object",
	      !memcmp(header,
		      "\x7f"
		      "ELF\x01\x02",
		      6) &&
		  header[16] == 0 && header[17] == 3 && header[18] == 0 && header[19] == 20);
	// Only the header has been read so far, so the first page is present and the last is not. This
	// must stay ahead of the read of the fifth page, which brings that one in.
	check("the image's pages are the kernel's copy",
	      page_mapped_at(base) == virt_to_page(vdso32_start) &&
		  page_mapped_at(base + VDSO_IMAGE_SIZE - 1) == nullptr);
	u8 last[16];
	check("its fifth page reads too",
	      _copy_from_user(last, reinterpret_cast<void *>(base + VDSO_IMAGE_SIZE - 16), 16) ==
		  0);

	u64 freq = 0;
	check("the time-base frequency reads from the architecture page",
	      _copy_from_user(&freq, reinterpret_cast<void *>(data + 3 * VDSO_PAGE_SIZE), 8) == 0 &&
		  freq != 0 && !memcmp(&freq, vdso_arch_page() + VDSO_ARCH_TB_FREQ, 8));
	u32 map_word = 0;
	(void)_copy_from_user(&map_word,
			      reinterpret_cast<void *>(data + 3 * VDSO_PAGE_SIZE +
						       VDSO_ARCH_SYSCALL_MAP +
						       4 * (NR_SYSCALLS / 32)),
			      4);
	// The map counts bits from the most significant end. For call 472, both 473 / 32 and 472 / 32
	// select word 14, and 472 % 32 = 24 gives the mask 0x80. A table slot holding sys_ni_syscall
	// must show as a clear bit.
	bool last_call = ppc_syscall_table[NR_SYSCALLS - 1] != sys_ni_syscall;
	check("the system-call map shows call 472 as the table does",
	      bool(map_word & (0x80000000u >> ((NR_SYSCALLS - 1) % 32))) == last_call);
	// The value is not used: the read makes sure the page is present for page_mapped_at.
	u32 word;
	(void)_copy_from_user(&word, reinterpret_cast<void *>(data), 4);
	check("the time page read is the store's own, in pages of its own",
	      page_mapped_at(data) == vdso_data_page(VDSO_TIME_PAGE) &&
		  vdso_data_pages != vdso_data_store);
	// The copy returns the number of bytes left uncopied, so 4 means that nothing was written.
	check("a store to \"[vvar]\" is refused",
	      _copy_to_user(reinterpret_cast<void *>(data), &word, 4) == 4);

	// Only the image's range goes, under the write lock because the area list changes; "[vvar]" is
	// left in place. After this base is stale, and the second mapping is judged by the newly
	// recorded address.
	down_write(&space->map_lock);
	int unmapped = mm_unmap_range(space, base, VDSO_IMAGE_SIZE, nullptr);
	up_write(&space->map_lock);
	check("unmapping the image forgets its address", unmapped == 0 && !space->vdso_base);
	check("a second mapping works", ppc_vdso_map() == 0 && space->vdso_base != 0);
	test_checks_report(checks);
}

constexpr unsigned long UCODE = 0x10000000, UDATA = 0x10010000, USTACK_AREA = 0x10020000;
// Kernel stack for entries from the user stub, so that their frames do not land on the thread's
// own stack, where case_user is still waiting.
alignas(THREAD_ALIGN) unsigned char user_case_stack[THREAD_SIZE];

/* An entry point's offset in the image, from its dynamic symbol table. */
u32 image_symbol(const char *name)
{
	u32 symbytes, strbytes;
	const u8 *sym = vdso_image_section(vdso32_start, ".dynsym", &symbytes);
	const char *str =
	    reinterpret_cast<const char *>(vdso_image_section(vdso32_start, ".dynstr", &strbytes));
	BUG_ON(!sym || !str);
	// Records are 16 bytes, with the name offset at 0 and the value at 4; the first is the
	// reserved null symbol and is skipped. A missing name stops the kernel, so the caller never
	// adds a bogus offset to the base.
	for (u32 off = 16; off < symbytes; off += 16) {
		u32 name_off, value;
		memcpy(&name_off, sym + off, 4);
		memcpy(&value, sym + off + 4, 4);
		if (!strcmp(str + name_off, name))
			return value;
	}
	BUG();
}

struct reading {
	s32 sec, nsec;
};

reading reading_at(const u8 *page, unsigned off)
{
	reading r;
	memcpy(&r, page + off, sizeof(r));
	return r;
}

// Equal readings pass, since two calls can fall on the same nanosecond. Seconds decide first: 5 s
// 999999999 ns is not after 6 s 0 ns.
bool not_after(reading a, reading b)
{
	return a.sec != b.sec ? a.sec < b.sec : a.nsec <= b.nsec;
}

u32 word_at(const u8 *page, unsigned off)
{
	u32 w;
	memcpy(&w, page + off, 4);
	return w;
}

void case_user(void)
{
	space = test_enter_address_space();
	BUG_ON(ppc_vdso_map() != 0);
	constexpr u32 RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
	// The code page is writable as well, because the stub is put there by _copy_to_user.
	test_add_area(space, UCODE, 1, RW | VM_EXEC | VM_MAYEXEC);
	test_add_area(space, UDATA, 1, RW);
	test_add_area(space, USTACK_AREA, 1, RW);
	size_t code_bytes = size_t(vdso_user_stub_end - vdso_user_stub) * 4;
	BUG_ON(_copy_to_user(reinterpret_cast<void *>(UCODE), vdso_user_stub, code_bytes));
	// The copy has made the page present, so its kernel address can be taken. The stub was written
	// as data, and each 32-byte step is flushed so that instruction fetch sees it.
	u8 *code = static_cast<u8 *>(page_address(page_mapped_at(UCODE)));
	for (size_t off = 0; off < code_bytes; off += 32)
		flush_icache_word(code + off);
	// The order fixes the slots in the data page: entry i goes to UDATA + 0x40 + 4 * i, so
	// __kernel_get_tbfreq is at 0x44.
	const char *entries[] = {"__kernel_clock_gettime", "__kernel_get_tbfreq",
				 "__kernel_get_syscall_map", "__kernel_sync_dicache"};
	for (unsigned i = 0; i < 4; ++i) {
		u32 at = u32(space->vdso_base) + image_symbol(entries[i]);
		BUG_ON(_copy_to_user(reinterpret_cast<void *>(UDATA + 0x40 + 4 * i), &at, 4));
	}

	/* Let a tick publish the time-base clock to the data page first. */
	msleep(20);
	// The stack base is swapped just for the stay in user mode and restored before anything else
	// runs here.
	task_struct *t = get_current();
	void *stack = task_stack_base(t);
	task_stack_base(t) = user_case_stack;
	(void)exc_test_enter_user(UCODE, USTACK_AREA + PAGE_SIZE - 64);
	task_stack_base(t) = stack;

	const u8 *d = static_cast<const u8 *>(page_address(page_mapped_at(UDATA)));
	const char *names[] = {"monotonic", "realtime"};
	for (unsigned i = 0; i < 2; ++i) {
		// Each clock has a 0x100-byte block, monotonic at 0x100 and realtime at 0x200: the first
		// system call's reading at +0, the vDSO's at +0x10 with its CR at +0x18 and result at
		// +0x1c, and the second system call's at +0x20.
		unsigned off = 0x100 * (i + 1);
		reading before = reading_at(d, off), vdso = reading_at(d, off + 0x10),
			after = reading_at(d, off + 0x20);
		_printk(KERN_INFO "vdso-test: %s %d.%09d <= %d.%09d <= %d.%09d\n", names[i],
			before.sec, before.nsec, vdso.sec, vdso.nsec, after.sec, after.nsec);
		check("the vDSO reading lies between the two system-call readings",
		      not_after(before, vdso) && not_after(vdso, after));
		check("it returns 0 with CR0.SO clear",
		      word_at(d, off + 0x1c) == 0 && !(word_at(d, off + 0x18) & CR0_SO));
	}
	// The bracketing above would also hold if the vDSO had passed the calls on to the kernel; the
	// mode word rules that out.
	u32 mode;
	memcpy(&mode, vdso_data_pages + VDSO_REC_MODE, 4);
	check("the time page let the vDSO read the time base itself", mode == 1);
	check("an unknown clock comes back from the system call as 22 with CR0.SO",
	      word_at(d, 0x30c) == 22 && (word_at(d, 0x308) & CR0_SO));
	u64 freq;
	memcpy(&freq, vdso_arch_page() + VDSO_ARCH_TB_FREQ, 8);
	// The high word is stored first, as a 64-bit result is returned in a register pair.
	check("__kernel_get_tbfreq gives the time-base frequency in r3:r4",
	      freq && word_at(d, 0x400) == u32(freq >> 32) && word_at(d, 0x404) == u32(freq));
	// The pointer must be the user address of the map, computed from the image's base, and not the
	// kernel's own address of that page.
	check("__kernel_get_syscall_map gives the map and its 473 bits",
	      word_at(d, 0x410) == NR_SYSCALLS &&
		  word_at(d, 0x414) == space->vdso_base - VDSO_VVAR_SIZE +
					   VDSO_ARCH_PAGE * VDSO_PAGE_SIZE + VDSO_ARCH_SYSCALL_MAP);
	check("__kernel_sync_dicache returns 0 with CR0.SO clear",
	      word_at(d, 0x420) == 0 && !(word_at(d, 0x424) & CR0_SO));
	test_checks_report(checks);
}

constexpr test_case cases[] = {
    {"map", case_map},
    {"user", case_user},
};

} // namespace

// Stands in for the handler of unimplemented calls. Call 17 with 0x4c56 in r3, made from user
// mode, is the stub's exit and does not return; other calls get the real handler's answer.
long __wrap_sys_ni_syscall(saved_regs *regs)
{
	if (regs->gpr[0] == 17 && regs->gpr[3] == 0x4c56 && user_mode(regs))
		exc_test_leave_user();
	return __real_sys_ni_syscall(regs);
}

namespace
{

/* The last start-up call: the vDSO's own start-up has run by now. */
int run_selected_case(void)
{
	// Without a matching case on the command line the boot goes on as usual. A selected case ends
	// in a panic, so at most one runs per boot.
	const test_case *c = test_case_selected(boot_command_line, "vdso-test=", cases);
	if (!c)
		return 0;
	_printk(KERN_INFO "vdso-test: %s\n", c->name);
	c->run();
	panic("vdso-test: finished");
}
late_initcall(run_selected_case);

} // namespace
