/*
 * The hosted processor registers: a file of special-purpose and segment
 * registers, a log of register writes, tlbie and barriers, and the linear
 * map's offset, for host tests of the MMU and processor code.
 */
#include <asm/cputable.h>
#include <asm/linear_map.h>
#include <asm/spr.h>

#include <vector>

namespace
{

u32 sprs[1024];
u32 srs[16];
std::vector<host_ppc_event> events;

} // namespace

extern "C" {

uintptr_t host_linear_offset;

u32 host_spr_read(unsigned n)
{
	return n < 1024 ? sprs[n] : 0;
}

void host_spr_write(unsigned n, u32 v)
{
	if (n < 1024)
		sprs[n] = v;
	events.push_back({host_ppc_op::mtspr, n, v});
}

u32 host_sr_read(unsigned n)
{
	return srs[n & 15];
}

void host_sr_write(unsigned n, u32 v)
{
	srs[n & 15] = v;
	events.push_back({host_ppc_op::mtsr, n, v});
}

void host_tlbie(unsigned long ea)
{
	events.push_back({host_ppc_op::tlbie, 0, u32(ea)});
}

void host_ppc_barrier(host_ppc_op op)
{
	events.push_back({op, 0, 0});
}

size_t host_ppc_log_count(void)
{
	return events.size();
}

const host_ppc_event *host_ppc_log_entry(size_t index)
{
	return index < events.size() ? &events[index] : nullptr;
}

void host_ppc_log_clear(void)
{
	events.clear();
}

void host_ppc_reset(void)
{
	for (u32 &r : sprs)
		r = 0;
	for (u32 &r : srs)
		r = 0;
	events.clear();
}

/* The entry code's reload of the BATs: nothing to load on the host. */
void head_reload_bats(void) {}

/* The processor set-up routines program real registers: on the host they exist only to be named. */
#define HOST_CPU_SETUP(name) \
	void ppc_setup_cpu_##name(unsigned long, cpu_spec *) {}
HOST_CPU_SETUP(603)
HOST_CPU_SETUP(604)
HOST_CPU_SETUP(750)
HOST_CPU_SETUP(750cx)
HOST_CPU_SETUP(gekko)
HOST_CPU_SETUP(750cl)
HOST_CPU_SETUP(750fx)
HOST_CPU_SETUP(7400)
HOST_CPU_SETUP(7410)
HOST_CPU_SETUP(745x)

} // extern "C"

/*
 * The image's section bounds and tables: the host tests have no image, so
 * every bound is the same address and every table is empty.
 */
#define HOST_IMAGE_BOUND(name) ".globl " #name "\n" #name ":\n"
__asm__(
    ".pushsection .data\n"
    ".balign 4096\n" HOST_IMAGE_BOUND(_stext) HOST_IMAGE_BOUND(_etext) HOST_IMAGE_BOUND(
	__start_rodata) HOST_IMAGE_BOUND(__end_rodata) HOST_IMAGE_BOUND(__init_begin)
	HOST_IMAGE_BOUND(__init_end) HOST_IMAGE_BOUND(_sinittext) HOST_IMAGE_BOUND(
	    _einittext) HOST_IMAGE_BOUND(_sdata) HOST_IMAGE_BOUND(_edata)
	    HOST_IMAGE_BOUND(__bss_start) HOST_IMAGE_BOUND(__bss_stop) HOST_IMAGE_BOUND(
		_end) HOST_IMAGE_BOUND(__ftr_fixup_start) HOST_IMAGE_BOUND(__ftr_fixup_end)
		HOST_IMAGE_BOUND(__mmu_ftr_fixup_start) HOST_IMAGE_BOUND(__mmu_ftr_fixup_end)
		    HOST_IMAGE_BOUND(__lwsync_fixup_start) HOST_IMAGE_BOUND(__lwsync_fixup_end)
			HOST_IMAGE_BOUND(__jump_table_start) HOST_IMAGE_BOUND(__jump_table_end)
			    HOST_IMAGE_BOUND(__machine_desc_start) HOST_IMAGE_BOUND(
				__machine_desc_end) HOST_IMAGE_BOUND(__initcall_early_start)
				HOST_IMAGE_BOUND(__initcall_early_end) HOST_IMAGE_BOUND(
				    __initcall_start) HOST_IMAGE_BOUND(__initcall0_start)
				    HOST_IMAGE_BOUND(__initcall1_start) HOST_IMAGE_BOUND(
					__initcall2_start) HOST_IMAGE_BOUND(__initcall3_start)
					HOST_IMAGE_BOUND(__initcall4_start) HOST_IMAGE_BOUND(
					    __initcall5_start) HOST_IMAGE_BOUND(__initcall6_start)
					    HOST_IMAGE_BOUND(__initcall7_start)
						HOST_IMAGE_BOUND(__initcall_end)
						    HOST_IMAGE_BOUND(__con_initcall_start)
							HOST_IMAGE_BOUND(
							    __con_initcall_end) ".long 0\n"
										".popsection");
