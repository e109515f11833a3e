/*
 * The crash-dump information note. Start-up writes the layout lines into a
 * zeroed page and wraps them in the "VMCOREINFO" note: name size, text
 * size, type 0, the name padded to 12 bytes, the text padded to 4 bytes,
 * then an empty note of three zero words, every word big-endian.
 */
#include <norva/bug.h>
#include <norva/buildid.h>
#include <norva/byteorder.h>
#include <norva/cmdline.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/mmzone.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uts_namespace.h>
#include <norva/vmcore_info.h>

#include <asm/cputable.h>
#include <asm/linear_map.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

#include <stdarg.h>

/* The generated symbol table (empty stand-ins in kernels linked without one). */
extern "C" {
extern const u32 kallsyms_num_syms;
extern const u32 kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
}

namespace
{

constexpr char NOTE_NAME[] = "VMCOREINFO";
// The name takes 11 bytes with its terminator, so one zero byte pads it to a multiple of four.
constexpr u32 NOTE_NAME_PADDED = 12;
constexpr u32 NOTE_HEADER = 12;
// The buffer must hold a header, the name, a full text and the closing empty note;
// vmcoreinfo_note_update() has no bounds checks of its own and relies on this.
static_assert(NOTE_HEADER + NOTE_NAME_PADDED + VMCOREINFO_BYTES + NOTE_HEADER ==
	      VMCOREINFO_NOTE_BYTES);

/* This kernel keeps one memory node: the map of online nodes holds node 0 alone. */
using node_map_word = unsigned long;

/* The processor's lines: its record, its feature words, no radix MMU, no relocation. */
void vmcoreinfo_processor_lines(void)
{
	vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", "contig_page_data",
			       (unsigned long)&contig_page_data);
	vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", "cur_cpu_spec", (unsigned long)&cur_cpu_spec);
	vmcoreinfo_append_line("OFFSET(%s.%s)=%lu\n", "cpu_spec", "cpu_features",
			       (unsigned long)offsetof(cpu_spec, cpu_features));
	vmcoreinfo_append_line("OFFSET(%s.%s)=%lu\n", "cpu_spec", "mmu_features",
			       (unsigned long)offsetof(cpu_spec, mmu_features));
	vmcoreinfo_append_line("NUMBER(RADIX_MMU)=%d\n", 0);
	vmcoreinfo_append_line("KERNELOFFSET=%lx\n", 0ul);
}

/* The _mapcount word of a page of that type (the type in the top byte). */
constexpr long type_mapcount(u32 type)
{
	// The cast to int keeps the sign of the 32-bit word: a type of 0x80 would print as
	// -2147483648, where a plain widening to long would print a large positive number.
	return long(int(type << 24));
}

} // namespace

extern "C" {

const node_map_word node_online_map[1] = {1};

char *vmcoreinfo_data;
size_t vmcoreinfo_size;
u32 *vmcoreinfo_note;
// All ones stands for no address given; the elfcorehdr option replaces it.
u64 crash_header_address = ~0ull;
u64 crash_header_size;

void vmcoreinfo_append_line(const char *fmt, ...)
{
	// Lines appended before the buffer exists, or after its allocation failed, are dropped
	// silently.
	if (!vmcoreinfo_data)
		return;
	char line[VMCOREINFO_LINE_BYTES];
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf_clamped(line, sizeof(line), fmt, args);
	va_end(args);
	// The size never passes VMCOREINFO_BYTES, so this cannot wrap. With 10 bytes left, a 25-byte
	// line is cut to 10 and later lines add nothing.
	size_t room = VMCOREINFO_BYTES - vmcoreinfo_size;
	size_t take = size_t(n) < room ? size_t(n) : room;
	KLIBC(memcpy)(vmcoreinfo_data + vmcoreinfo_size, line, take);
	vmcoreinfo_size += take;
	if (vmcoreinfo_size == VMCOREINFO_BYTES)
		WARN_ONCE(true, "vmcoreinfo data exceeds allocated size, truncating");
}

// Rebuilds the whole note from the text buffer, so it must run again after any line that is to
// appear in the note.
void vmcoreinfo_note_update(void)
{
	if (!vmcoreinfo_note || !vmcoreinfo_size)
		return;
	auto *p = reinterpret_cast<u8 *>(vmcoreinfo_note);
	// The sizes are the unpadded ones: 11 for the name and the exact text length. A reader rounds
	// them up to four itself to find the next field.
	be32 header[3] = {cpu_to_be32(sizeof(NOTE_NAME)), cpu_to_be32(u32(vmcoreinfo_size)),
			  cpu_to_be32(0)};
	KLIBC(memcpy)(p, header, sizeof(header));
	p += NOTE_HEADER;
	KLIBC(memset)(p, 0, NOTE_NAME_PADDED);
	KLIBC(memcpy)(p, NOTE_NAME, sizeof(NOTE_NAME));
	p += NOTE_NAME_PADDED;
	// A text of 1501 bytes takes 1504 here. Clearing first leaves the three spare bytes zero.
	size_t padded = ALIGN(vmcoreinfo_size, size_t(4));
	KLIBC(memset)(p, 0, padded);
	KLIBC(memcpy)(p, vmcoreinfo_data, vmcoreinfo_size);
	p += padded;
	KLIBC(memset)(p, 0, NOTE_HEADER); /* the empty note that ends the list */
}

phys_addr_t vmcoreinfo_note_phys(void)
{
	// The note comes from kzalloc(), so it lies in the linear map that __pa() can translate.
	return __pa(vmcoreinfo_note);
}

// Gives both buffers or neither: when the second allocation fails, the first is freed and its
// pointer cleared, so the other functions see no text at all.
int vmcoreinfo_buffers_alloc(void)
{
	vmcoreinfo_data = static_cast<char *>(kzalloc(VMCOREINFO_BYTES, GFP_KERNEL));
	if (!vmcoreinfo_data) {
		pr_warn("Memory allocation for vmcoreinfo_data failed\n");
		return -ENOMEM;
	}
	vmcoreinfo_note = static_cast<u32 *>(kzalloc(VMCOREINFO_NOTE_BYTES, GFP_KERNEL));
	if (!vmcoreinfo_note) {
		kfree(vmcoreinfo_data);
		vmcoreinfo_data = nullptr;
		pr_warn("Memory allocation for vmcoreinfo_note failed\n");
		return -ENOMEM;
	}
	vmcoreinfo_size = 0;
	return 0;
}

int vmcoreinfo_boot_init(void)
{
	int err = vmcoreinfo_buffers_alloc();
	if (err)
		return err;

// These macros print the C++ name itself as the key, so renaming a symbol or field changes what a
// dump reader looks for. Where the published name differs, the line is written out by hand.
#define S(name) vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define Z(name) vmcoreinfo_append_line("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
#define O(name, field)                                               \
	vmcoreinfo_append_line("OFFSET(%s.%s)=%lu\n", #name, #field, \
			       (unsigned long)offsetof(name, field))
#define L(name, field, n) \
	vmcoreinfo_append_line("LENGTH(%s.%s)=%lu\n", #name, #field, (unsigned long)(n))
#define N(name, value) vmcoreinfo_append_line("NUMBER(%s)=%ld\n", name, (long)(value))
	vmcoreinfo_append_line("OSRELEASE=%s\n", kernel_release);
	// Prints the 20 id bytes as 40 hex digits without separators.
	vmcoreinfo_append_line("BUILD-ID=%20phN\n", kernel_build_id);
	vmcoreinfo_append_line("PAGESIZE=%ld\n", long(PAGE_SIZE));
	S(init_uts_ns);
	vmcoreinfo_append_line("OFFSET(%s.%s)=%lu\n", "uts_namespace", "name",
			       (unsigned long)offsetof(uts_namespace, name));
	S(node_online_map);
	// Published under the name dump tools expect, with the address of this kernel's own table.
	vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", "swapper_pg_dir",
			       (unsigned long)ppc_kernel_pgdir);
	vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", "_stext", (unsigned long)_stext);
	vmcoreinfo_append_line("NUMBER(VMALLOC_START)=0x%lx\n", ppc_vmalloc_start());
	S(mem_map);
	S(contig_page_data);
	Z(page);
	Z(pglist_data);
	Z(zone);
	Z(free_area);
	Z(list_head);
	vmcoreinfo_append_line("SIZE(%s)=%lu\n", "nodemask_t",
			       (unsigned long)sizeof(node_online_map));
	O(page, flags);
	O(page, _refcount);
	O(page, mapping);
	O(page, lru);
	O(page, _mapcount);
	// The field cannot be called "private", a C++ keyword, so the published name is given by hand.
	vmcoreinfo_append_line("OFFSET(%s.%s)=%lu\n", "page", "private",
			       (unsigned long)offsetof(page, private_word));
	O(page, compound_info);
	O(pglist_data, node_zones);
	O(pglist_data, nr_zones);
	O(pglist_data, node_mem_map);
	O(pglist_data, node_start_pfn);
	O(pglist_data, node_spanned_pages);
	O(pglist_data, node_id);
	O(zone, free_area);
	O(zone, vm_stat);
	O(zone, spanned_pages);
	O(free_area, free_list);
	O(list_head, next);
	O(list_head, prev);
	L(zone, free_area, NR_PAGE_ORDERS);
	// The log buffer code adds its own lines, which lets a dump reader find the kernel messages.
	printk_vmcoreinfo_lines();
	L(free_area, free_list, MIGRATE_TYPES);
	N("NR_FREE_PAGES", NR_FREE_PAGES);
	N("PG_lru", PG_lru);
	N("PG_private", PG_private);
	N("PG_swapcache", PG_swapcache);
	N("PG_swapbacked", PG_swapbacked);
	N("PAGE_SLAB_MAPCOUNT_VALUE", type_mapcount(PAGE_TYPE_SLAB));
	N("PG_head_mask", PG_head_mask);
	N("PAGE_BUDDY_MAPCOUNT_VALUE", type_mapcount(PAGE_TYPE_BUDDY));
	N("PAGE_HUGETLB_MAPCOUNT_VALUE", type_mapcount(PAGE_TYPE_HUGETLB));
	N("PAGE_OFFLINE_MAPCOUNT_VALUE", type_mapcount(PAGE_TYPE_OFFLINE));
	// The addresses of the symbol tables are recorded, not their contents; a reader follows them
	// into the dump to resolve other symbols.
	S(kallsyms_names);
	S(kallsyms_num_syms);
	S(kallsyms_token_table);
	S(kallsyms_token_index);
	S(kallsyms_offsets);
#undef S
#undef Z
#undef O
#undef L
#undef N
	vmcoreinfo_processor_lines();
	// Comes after the last line, since the note holds a copy of the text and its length.
	vmcoreinfo_note_update();
	return 0;
}

// Takes "size@address" or an address alone, with the suffixes memparse() knows: "64K@32M" gives
// size 65536 and address 33554432. An address alone leaves the size as it was.
int vmcoreinfo_option_elfcorehdr(char *value)
{
	if (!value)
		return -EINVAL;
	char *end;
	unsigned long long first = memparse(value, &end);
	if (end == value)
		return -EINVAL;
	if (*end == '@') {
		char *at = end + 1;
		unsigned long long address = memparse(at, &end);
		// Nothing is stored until both numbers have parsed, so a bare "64K@" leaves the earlier
		// values in place.
		if (end == at)
			return -EINVAL;
		crash_header_size = first;
		crash_header_address = address;
		return 0;
	}
	crash_header_address = first;
	return 0;
}

const char *vmcoreinfo_text(void)
{
	// Before the buffer exists this gives an empty string, and vmcoreinfo_length() gives 0 to
	// match.
	return vmcoreinfo_data ? vmcoreinfo_data : "";
}

size_t vmcoreinfo_length(void)
{
	return vmcoreinfo_data ? vmcoreinfo_size : 0;
}
}

// Runs at the subsystem stage of start-up, when kzalloc() already works.
subsys_initcall(vmcoreinfo_boot_init);
