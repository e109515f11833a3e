/*
 * The ELF loader: the input is run as a program, so that the file
 * header, the program headers, the interpreter's path and header, the
 * placement and the segment limits are read from it; past the commit its
 * segments are mapped into the new address space, its break set and its
 * stack built. Two interpreters exist: "/lib/ld.so", a small
 * position-independent ELF, and "/bin/sh", which the end format accepts
 * unread.
 *
 * User memory in the host tests is the host's own at the same addresses,
 * not the new address space's pages. So that the loader's user accesses
 * (a segment's zeroed tail, the stack) never touch host memory, the file
 * and anonymous mappings are made here as the execution services make
 * them and each mapped range is backed with fresh host memory, or faults
 * when the host has something of its own there; the top 16 MiB below the
 * user limit, where the stack goes, is host memory kept for it.
 */
#include "exec_world.h"
#include "kmalloc_balance.h"

#include <vector>

#include <asm/host_user_memory.h>
#include <norva/byteorder.h>
#include <norva/mm_area.h>

#include "../../fs/binfmt_elf.h"
#include "user_ranges.h"

namespace
{

/* The execution services' mapping, with host memory behind it. */
long map_user(file *f, unsigned long addr, unsigned long len, unsigned long prot,
	      unsigned long flags, unsigned long pgoff)
{
	long got = exec_map_current(f, addr, len, prot, flags, pgoff);
	if (!is_error_value((unsigned long)got) && !back_user_range(got, ALIGN(len, PAGE_SIZE)))
		return -ENOMEM;
	return got;
}

/* A position-independent program of one page-aligned loadable segment. */
std::string small_interpreter(void)
{
	std::vector<u8> bytes(0x100);
	auto *h = reinterpret_cast<elf_file_header *>(bytes.data());
	memcpy(h->ident,
	       "\x7f"
	       "ELF\x01\x02\x01",
	       7);
	h->type = cpu_to_be16(3);
	h->machine = cpu_to_be16(ELF_MACHINE_PPC);
	h->version = cpu_to_be32(1);
	h->entry = cpu_to_be32(0x80);
	h->phoff = cpu_to_be32(sizeof(elf_file_header));
	h->ehsize = cpu_to_be16(sizeof(elf_file_header));
	h->phentsize = cpu_to_be16(sizeof(elf_program_header));
	h->phnum = cpu_to_be16(1);
	auto *ph = reinterpret_cast<elf_program_header *>(bytes.data() + sizeof(elf_file_header));
	ph->type = cpu_to_be32(ELF_PT_LOAD);
	ph->filesz = cpu_to_be32(0x100);
	ph->memsz = cpu_to_be32(0x2000);
	ph->flags = cpu_to_be32(ELF_PF_R | ELF_PF_W | ELF_PF_X);
	ph->align = cpu_to_be32(0x10000);
	return std::string(bytes.begin(), bytes.end());
}

} // namespace

extern "C" {

long exec_map_file(file *f, unsigned long addr, unsigned long len, unsigned long prot,
		   unsigned long flags, unsigned long off)
{
	if (off & ~PAGE_MASK)
		return -EINVAL;
	return map_user(f, addr, len, prot, (flags & ~MAP_TYPE) | MAP_PRIVATE, off >> PAGE_SHIFT);
}

int exec_map_anon(unsigned long addr, unsigned long len, unsigned long prot)
{
	long got = map_user(nullptr, addr, len, prot, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	return got < 0 ? int(got) : 0;
}

int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	static bool ready;
	if (!ready) {
		ready = true;
		user_ranges_start();
		exec_world_file("/lib/ld.so", small_interpreter());
		exec_world_file("/bin/sh", "FINAL");
	}
	kmalloc_balanced([&] { (void)exec_world_run(data, size); });
	user_ranges_reset();
	return 0;
}

} // extern "C"
