/*
 * The ELF format: 32-bit big-endian PowerPC executables and position-
 * independent programs, with the interpreter a program names. It checks
 * the headers, commits the request, maps the loadable segments, builds
 * the initial stack (arguments, environment, auxiliary vector) and starts
 * the new program at its entry, or at its interpreter's.
 */
#include "binfmt_elf.h"
#include "exec_services.h"

#include <asm/cputable.h>
#include <asm/current.h>
#include <asm/pgtable.h>
#include <asm/signal.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <norva/binfmts.h>
#include <norva/coredump.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/mm_area.h>
#include <norva/printk.h>
#include <norva/mm_helpers.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>

namespace
{

// elf_try_load drives the whole load, and the other functions serve it. elf_read_segments turns
// the file's program headers into host-order tables, which the size, alignment and placement
// helpers work on and load_segment maps from. One value, the bias, links the steps: it is added to
// each linked address of the program, and is settled only once the first segment is mapped. The
// addresses gathered on the way go into an elf_aux_values, which build_stack completes and writes
// to the user stack. Failures after the tables are read leave through one exit that frees the
// buffers and releases the interpreter.
constexpr u32 PAGE = 4096;
constexpr u32 PERSONALITY_KIND_MASK = 0xff;
constexpr unsigned READ_IMPLIES_EXEC = 0x400000;
constexpr unsigned ADDR_NO_RANDOMIZE = 0x40000;
constexpr unsigned MMAP_PAGE_ZERO = 0x100000;
// Eleven bits give 0 to 2047 pages, so the program base moves by just under 8 MiB.
constexpr u32 RANDOM_PAGE_BITS = 11;
constexpr unsigned long MAP_FIXED_FLAGS = MAP_FIXED | MAP_PRIVATE;
// Fails with -EEXIST where something is already mapped; plain MAP_FIXED would silently replace it.
constexpr unsigned long MAP_NOREPLACE_FLAGS = MAP_FIXED_NOREPLACE | MAP_PRIVATE;

u32 page_start(u32 a)
{
	return a & ~(PAGE - 1);
}

u32 page_offset(u32 a)
{
	return a & (PAGE - 1);
}

u32 page_round_up(u32 a)
{
	return (a + PAGE - 1) & ~(PAGE - 1);
}

unsigned long segment_prot(const elf_segment &s)
{
	return (s.flags & ELF_PF_R ? PROT_READ : 0) | (s.flags & ELF_PF_W ? PROT_WRITE : 0) |
	       (s.flags & ELF_PF_X ? PROT_EXEC : 0);
}

bool is_error_address(long a)
{
	// Only -4095 to -1 are errors. A user address above 0x7fffffff is also negative in a 32-bit
	// long, so testing the sign alone would reject good mappings.
	return a < 0 && a >= -4095;
}

u32 random_pages()
{
	return get_random_u32() & ((1u << RANDOM_PAGE_BITS) - 1);
}

/* Reads exactly count bytes at pos: 0, -EIO for a short read, or the read's error. */
int read_exact(file *f, void *buf, u32 count, u32 pos, int short_error)
{
	long got = exec_kernel_read(f, buf, count, pos);
	if (got < 0)
		return int(got);
	// A short read is not an error of the read itself, so the caller picks its code: -ENOEXEC for
	// the program header table, -EIO for the interpreter's header and path.
	return got == long(count) ? 0 : short_error;
}

/* Zeroes n user bytes at addr: 0 or -EFAULT. */
int zero_user(unsigned long addr, unsigned long n)
{
	return __arch_clear_user(reinterpret_cast<void *>(addr), n) ? -EFAULT : 0;
}

/*
 * Maps one segment at addr: its file part, then the anonymous rest.
 * total (first segment only) reserves the whole image and trims the tail.
 */
long load_segment(file *f, unsigned long addr, const elf_segment &s, unsigned long flags,
		  unsigned long total)
{
	unsigned long prot = segment_prot(s);
	// Mappings start on page boundaries, so address and file offset both move back by this much
	// and the size grows by it. With vaddr 0x10010f00, offset 0xf00 and filesz 0x200, 0x1100 bytes
	// are mapped at 0x10010000 from file offset 0.
	u32 in_page = page_offset(s.vaddr);
	unsigned long start = addr & ~(PAGE - 1ul);
	long mapped = long(start);
	if (s.filesz) {
		unsigned long size = s.filesz + in_page;
		// Mapping the full span first makes sure that one free range holds every segment; the
		// later ones are then fixed inside it. For a total of 0x5234 and a size of 0x1100, 0x6000
		// bytes are mapped, 0x2000 kept and the upper 0x4000 unmapped.
		if (total) {
			total = page_round_up(u32(total));
			mapped = exec_map_file(f, start, total, prot, flags, s.offset - in_page);
			unsigned long keep = page_round_up(u32(size));
			if (!is_error_address(mapped) && total > keep)
				(void)vm_unmap_user_range(unsigned(mapped) + keep, total - keep);
		} else {
			mapped = exec_map_file(f, start, size, prot, flags, s.offset - in_page);
		}
		if (is_error_address(mapped)) {
			if (mapped == -EEXIST)
				pr_info("%d (%s): Uhuuh, elf segment at %px requested but the "
					"memory is "
					"mapped already\n",
					get_current()->pid, get_current()->comm,
					reinterpret_cast<void *>(start));
			return mapped;
		}
	}
	if (s.memsz > s.filesz) {
		// Based on the address actually obtained, since the allocator may have picked another than
		// the one asked for.
		unsigned long base = unsigned(mapped) + in_page;
		unsigned long file_end = base + s.filesz;
		unsigned long zero_end = page_round_up(u32(file_end));
		// The last file page also holds file bytes beyond filesz, which the program must see as
		// zeroes. The clearing is tried for every such segment, but a fault counts only if the
		// segment is writable: a read-only page may refuse the store.
		if (s.filesz && zero_end > file_end && zero_user(file_end, zero_end - file_end) &&
		    (s.flags & ELF_PF_W))
			return -EFAULT;
		// No file page exists here, so the anonymous part must begin with the page that holds
		// base, not the one after it.
		if (!s.filesz)
			zero_end = page_start(u32(base));
		unsigned long end = page_round_up(u32(base + s.memsz));
		// With base 0x10010f00, filesz 0x200 and memsz 0x2200, the file page ends at 0x10012000
		// and the segment at 0x10013100, so two anonymous pages are added up to 0x10014000. If the
		// rest fits in the file page, nothing is mapped.
		if (end > zero_end) {
			int err = exec_map_anon(zero_end, end - zero_end, prot);
			if (err)
				return err;
		}
	}
	return mapped;
}

/*
 * Where a position-independent program run without an interpreter puts
 * its first segment: 0 (the mapping allocator chooses) unless its segments
 * ask for more than a page of alignment; then the whole image is mapped
 * once where the allocator chooses, that mapping is removed again, and its
 * address rounded down to the alignment is returned. An error address on
 * failure.
 */
long direct_load_address(file *f, const elf_segment &first, unsigned long total, u32 align)
{
	if (align <= PAGE)
		return 0;
	total = page_round_up(u32(total));
	long got = exec_map_file(f, page_start(first.vaddr), total, segment_prot(first),
				 MAP_PRIVATE, first.offset - page_offset(first.vaddr));
	if (is_error_address(got))
		return got;
	(void)vm_unmap_user_range(unsigned(got), total);
	// For an alignment of 0x10000, 0xb7fa3000 becomes 0xb7fa0000. This may lie below the range
	// just tried, so elf_try_load maps there with the no-replace flags.
	return long(unsigned(got) & ~(align - 1));
}

/* The program interpreter's segments: its load address, or an error. */
long load_interpreter(file *f, const elf_file_header *h, const elf_segment *segs, unsigned n,
		      u32 program_bias)
{
	u32 type = be16_to_cpu(h->type);
	if ((type != 2 && type != 3) || be16_to_cpu(h->machine) != ELF_MACHINE_PPC ||
	    !exec_file_mappable(f))
		return -EPERM;
	u32 total = elf_total_mapping_size(segs, n);
	if (!total)
		return -EINVAL;
	long load = 0;
	bool first = true;
	for (unsigned i = 0; i < n; i++) {
		const elf_segment &s = segs[i];
		if (s.type != ELF_PT_LOAD)
			continue;
		unsigned long flags = MAP_PRIVATE;
		unsigned long addr = unsigned(load) + s.vaddr;
		// Type 2 goes to its linked addresses, and later type 3 segments must keep their distance
		// from the first. Only the first type 3 segment may float: address 0 leaves the choice
		// open when the program has a bias, otherwise its own vaddr serves as a hint.
		if (type == 2 || !first) {
			flags |= MAP_FIXED;
		} else if (program_bias) {
			addr = 0;
		}
		long got = load_segment(f, addr, s, flags, first ? total : 0);
		if (is_error_address(got))
			return got;
		// The load address is what must be added to a linked address, not where the first segment
		// lies; the two differ when that segment's vaddr is not in page 0. For type 2 it stays 0.
		if (first && type == 3)
			load = long(unsigned(got) - page_start(s.vaddr));
		first = false;
		// The limit is tested by subtraction because adding memsz could wrap; elf_segment_fits has
		// already ensured that memsz is not above TASK_SIZE.
		if (!elf_segment_fits(&s) || unsigned(load) + s.vaddr >= TASK_SIZE ||
		    TASK_SIZE - s.memsz < unsigned(load) + s.vaddr)
			return -ENOMEM;
	}
	return load;
}

/* Copies a NUL-terminated kernel string below p: its user address, or 0 on a fault. */
unsigned long push_string(unsigned long *p, const char *s)
{
	size_t len = strlen(s) + 1;
	*p -= len;
	return _copy_to_user(reinterpret_cast<void *>(*p), s, len) ? 0 : *p;
}

int put_word(unsigned long addr, u32 v)
{
	if (addr >= TASK_SIZE)
		return -EFAULT;
	return _copy_to_user(reinterpret_cast<void *>(addr), &v, 4) ? -EFAULT : 0;
}

/* The initial stack below the request's argument strings; the new stack pointer in *sp. */
int build_stack(exec_request *req, elf_aux_values *aux, unsigned long *sp) NO_THREAD_SAFETY_ANALYSIS
{
	// From here p moves down: the platform string, 16 random bytes, then the block of words whose
	// lowest address becomes the stack pointer. The string addresses must be in aux before
	// elf_fill_auxv copies them out.
	unsigned long p = req->arg_top & ~15ul;
	const char *platform = cur_cpu_spec ? cur_cpu_spec->platform : nullptr;
	if (platform && !(aux->platform_addr = u32(push_string(&p, platform))))
		return -EFAULT;
	aux->base_platform_addr = 0;
	u8 random[16];
	get_random_bytes(random, sizeof(random));
	p -= sizeof(random);
	if (_copy_to_user(reinterpret_cast<void *>(p), random, sizeof(random)))
		return -EFAULT;
	aux->random_addr = u32(p);
	u32 auxv[ELF_AUXV_WORDS];
	unsigned words = elf_fill_auxv(auxv, aux);
	// The three extra words are the argument count and the null words that end the two pointer
	// lists.
	unsigned long items = unsigned(req->arg_count + req->env_count + 3);
	// Rounded after the subtraction, so that the final stack pointer is 16-byte aligned. Two
	// arguments, three variables and 56 auxiliary words need 32 + 224 = 256 bytes; a p of
	// 0xbffffe09 then gives 0xbffffd00.
	p = (p - words * 4 - items * 4) & ~15ul;
	*sp = p;

	mm_struct *mm = get_current()->mm;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	// The block may start below the present stack area, so the area is grown to cover p before the
	// first word is stored.
	vm_area_struct *stack = mm_find_or_grow_stack(mm, p);
	up_write(&mm->map_lock);
	if (!stack)
		return -EFAULT;

	TRY(put_word(p, u32(req->arg_count)));
	p += 4;
	unsigned long str = req->arg_top;
	mm->arg_start = u32(str);
	// Argument strings and environment strings lie back to back from arg_top upwards, so str runs
	// on from the first pass into the second. Each length includes the NUL, which makes str + len
	// the next string.
	for (int pass = 0; pass < 2; pass++) {
		int n = pass ? req->env_count : req->arg_count;
		for (int i = 0; i < n; i++) {
			TRY(put_word(p, u32(str)));
			p += 4;
			long len =
			    user_strnlen(reinterpret_cast<const char *>(str), EXEC_MAX_ARG_STRLEN);
			if (!len || len > long(EXEC_MAX_ARG_STRLEN))
				return -EINVAL;
			str += unsigned(len);
		}
		TRY(put_word(p, 0));
		p += 4;
		if (pass)
			mm->env_end = u32(str);
		else
			mm->arg_end = mm->env_start = u32(str);
	}
	// Keeps the copy into saved_auxv below within its bounds.
	static_assert(ELF_AUXV_WORDS <= MM_SAVED_AUXV_WORDS);
	if (p >= TASK_SIZE || _copy_to_user(reinterpret_cast<void *>(p), auxv, words * 4))
		return -EFAULT;
	/* Kept for the process-control call that reads it back. */
	memset(mm->saved_auxv, 0, sizeof(mm->saved_auxv));
	memcpy(mm->saved_auxv, auxv, words * 4);
	return 0;
}

void release_buffers(elf_segment *a, elf_segment *b, char *path)
{
	// Each pointer may be null, since kfree ignores null; this lets the common exit run from any
	// stage.
	kfree(a);
	kfree(b);
	kfree(path);
}

int elf_try_load(exec_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	auto *h = reinterpret_cast<const elf_file_header *>(req->head_bytes);
	if (elf_check_header(h) || !exec_file_mappable(req->load_file))
		return -ENOEXEC;
	elf_segment *segs = nullptr, *interp_segs = nullptr;
	unsigned n = 0, interp_n = 0;
	char *interp_path = nullptr;
	file *interp = nullptr;
	elf_file_header ih;
	// On failure nothing is left allocated, so a direct return is enough here; later errors must
	// go through out.
	int err = elf_read_segments(req->load_file, h, &segs, &n);
	if (err)
		return err;

	for (unsigned i = 0; i < n; i++) {
		if (segs[i].type != ELF_PT_INTERP)
			continue;
		err = elf_read_interp_path(req->load_file, &segs[i], &interp_path);
		if (err)
			goto out;
		interp = exec_take_interpreter_file(req, interp_path);
		if (is_error_ptr(interp)) {
			err = int(ptr_error(interp));
			// The exit path releases any non-null interp, and an error pointer is not a file.
			interp = nullptr;
			goto out;
		}
		exec_note_unreadable_file(req, interp);
		err = read_exact(interp, &ih, sizeof(ih), 0, -EIO);
		if (err)
			goto out;
		// Whatever is wrong with the interpreter's tables is reported as -ELIBBAD. Its type is
		// checked later, in load_interpreter.
		if (memcmp(ih.ident,
			   "\x7f"
			   "ELF",
			   4) ||
		    be16_to_cpu(ih.machine) != ELF_MACHINE_PPC ||
		    elf_read_segments(interp, &ih, &interp_segs, &interp_n)) {
			err = -ELIBBAD;
			goto out;
		}
		break;
	}
	exec_drop_preopened_interp(req);

	{
		int stack_mode = EXEC_STACK_DEFAULT;
		bool has_stack_entry = false;
		for (unsigned i = 0; i < n; i++) {
			if (segs[i].type == ELF_PT_GNU_STACK) {
				stack_mode =
				    segs[i].flags & ELF_PF_X ? EXEC_STACK_EXEC : EXEC_STACK_NOEXEC;
				has_stack_entry = true;
				break;
			}
		}
		// The steps above only read files and fill buffers; from here on the current task itself
		// is changed.
		err = exec_commit_to_new_program(req);
		if (err)
			goto out;
		task_struct *me = get_current();
		// Only the low byte is cleared. Flags above it stay, among them ADDR_NO_RANDOMIZE, which
		// elf_choose_randomization tests next.
		me->personality &= ~PERSONALITY_KIND_MASK;
		if (!has_stack_entry)
			me->personality |= READ_IMPLIES_EXEC;
		// Read once, so that the decision here and the break placement at the end use the same
		// setting even if it changes meanwhile.
		int randomize_setting = randomize_va_space;
		bool randomize = elf_choose_randomization(me, randomize_setting);
		exec_settle_new_image(req);
		unsigned long top = stack_top_randomize(TASK_SIZE);
		err = exec_place_stack(req, top, stack_mode);
		if (err)
			goto out;

		u32 type = be16_to_cpu(h->type);
		// start_code looks for a minimum and so starts at the top; the others look for a maximum.
		// All of them collect linked addresses, without the bias, until the loop ends.
		u32 bias = 0, start_code = ~0u, start_data = 0, end_code = 0, end_data = 0, brk = 0;
		u32 phdr_addr = 0, phoff = be32_to_cpu(h->phoff);
		bool first = true;
		for (unsigned i = 0; i < n; i++) {
			const elf_segment &s = segs[i];
			if (s.type != ELF_PT_LOAD)
				continue;
			unsigned long flags = MAP_FIXED_FLAGS;
			unsigned long total = 0;
			if (first) {
				if (type == 2) {
					flags = MAP_NOREPLACE_FLAGS;
				} else {
					total = elf_total_mapping_size(segs, n);
					if (!total) {
						err = -EINVAL;
						goto out;
					}
					// With an interpreter the program gets a base of its own, which leaves the
					// allocator's range to the interpreter.
					if (interp) {
						bias = elf_interp_program_base(
						    segs, n, randomize ? random_pages() : 0);
						flags = MAP_NOREPLACE_FLAGS;
					} else {
						/* A loader run directly: the allocator chooses,
						 * kept to the segments' alignment when they ask for
						 * more than a page. */
						long at =
						    direct_load_address(req->load_file, s, total,
									elf_max_alignment(segs, n));
						if (is_error_address(at)) {
							err = int(at);
							goto out;
						}
						bias = u32(at);
						flags = at ? MAP_NOREPLACE_FLAGS : MAP_PRIVATE;
					}
					// Turns the wanted address into an offset from linked addresses: 0x20000000
					// with a first vaddr of 0x10000 gives 0x1fff0000. Unsigned wrap is intended:
					// for a wanted address of 0 the same vaddr gives 0xffff0000, and adding vaddr
					// returns to 0.
					bias = page_start(bias - s.vaddr);
				}
			}
			long got = load_segment(req->load_file, bias + s.vaddr, s, flags, total);
			if (is_error_address(got)) {
				err = int(got);
				goto out;
			}
			if (first && type == 3) {
				// Adds the difference between the address obtained and the one requested. If page
				// 0 was asked for and 0xb7e00000 came back, the bias grows by 0xb7e00000, and the
				// remaining segments follow.
				bias += u32(got) - page_start(bias + s.vaddr);
			}
			first = false;
			if (!elf_segment_fits(&s)) {
				err = -EINVAL;
				goto out;
			}
			// Finds the segment whose file bytes contain the program header table. With phoff
			// 0x34, offset 0 and vaddr 0x10000 the table is at 0x10034, before the bias.
			if (s.offset <= phoff && phoff < s.offset + s.filesz)
				phdr_addr = s.vaddr + phoff - s.offset;
			if ((s.flags & ELF_PF_X) && s.vaddr < start_code)
				start_code = s.vaddr;
			if (s.vaddr > start_data)
				start_data = s.vaddr;
			if ((s.flags & ELF_PF_X) && s.vaddr + s.filesz > end_code)
				end_code = s.vaddr + s.filesz;
			if (s.vaddr + s.filesz > end_data)
				end_data = s.vaddr + s.filesz;
			// Uses memsz, not filesz, so the heap starts beyond the zero-filled data.
			if (s.vaddr + s.memsz > brk)
				brk = s.vaddr + s.memsz;
		}
		u32 entry = be32_to_cpu(h->entry) + bias;
		phdr_addr += bias;
		start_data += bias;
		end_code += bias;
		end_data += bias;
		brk += bias;

		u32 interp_base = 0;
		if (interp) {
			long load = load_interpreter(interp, &ih, interp_segs, interp_n, bias);
			if (is_error_address(load)) {
				err = int(load);
				goto out;
			}
			interp_base = u32(load);
			// Control goes to the interpreter first. The program's own entry is handed over
			// separately in aux.entry.
			entry = interp_base + be32_to_cpu(ih.entry);
			if (entry >= TASK_SIZE) {
				err = -EINVAL;
				goto out;
			}
		} else if (entry >= TASK_SIZE) {
			err = -EINVAL;
			goto out;
		}
		exec_set_format(&elf_binfmt);
		// Must precede the auxiliary values, which take vdso_base from the mm.
		err = vdso_install(req);
		if (err)
			goto out;

		const cred *c = current_cred();
		elf_aux_values aux = {};
		aux.dcache_block = cur_cpu_spec ? cur_cpu_spec->dcache_bsize : 32;
		aux.icache_block = cur_cpu_spec ? cur_cpu_spec->icache_bsize : 32;
		aux.vdso_base = u32(me->mm->vdso_base);
		aux.min_signal_stack = u32(ppc_get_min_sigframe_size());
		aux.hwcap = cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0;
		aux.hwcap2 = cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0;
		aux.phdr_addr = phdr_addr;
		aux.phnum = be16_to_cpu(h->phnum);
		aux.interp_base = interp_base;
		aux.interp_flags = 0;
		aux.entry = be32_to_cpu(h->entry) + bias;
		// Ids are given as the task's own user namespace sees them; one with no mapping there
		// becomes the overflow id.
		aux.uid = from_kuid_munged(c->user_ns, c->uid);
		aux.euid = from_kuid_munged(c->user_ns, c->euid);
		aux.gid = from_kgid_munged(c->user_ns, c->gid);
		aux.egid = from_kgid_munged(c->user_ns, c->egid);
		aux.secure = req->secure_exec;
		aux.exec_name = u32(req->name_addr);
		aux.exec_fd = req->pass_exec_fd ? req->exec_fd_number : -1;
		unsigned long sp;
		err = build_stack(req, &aux, &sp);
		if (err)
			goto out;

		mm_struct *mm = me->mm;
		mm->data_start = start_data;
		mm->data_end = end_data;
		// The bias is added only here for the code start, while the other limits received it after
		// the loop.
		mm->code_start = start_code + bias;
		mm->code_end = end_code;
		mm->stack_start = u32(sp);
		mm->heap_start = mm->brk = elf_break_start(brk, randomize, randomize_setting);
		if (me->personality & MMAP_PAGE_ZERO)
			(void)exec_map_anon(0, PAGE, PROT_READ | PROT_EXEC);
		// Last, once nothing can fail any more: the saved user registers get the new entry and
		// stack pointer.
		user_thread_start(task_thread(me)->user_frame, entry, sp);
	}
out:
	// Success comes through here too, as the interpreter file and the tables are needed only
	// during loading.
	if (interp)
		exec_file_release(interp);
	release_buffers(segs, interp_segs, interp_path);
	return err;
}

} // namespace

extern "C" {

int elf_check_header(const elf_file_header *h)
{
	if (memcmp(h->ident,
		   "\x7f"
		   "ELF",
		   4))
		return -ENOEXEC;
	u32 type = be16_to_cpu(h->type);
	if (type != 2 && type != 3)
		return -ENOEXEC;
	return be16_to_cpu(h->machine) == ELF_MACHINE_PPC ? 0 : -ENOEXEC;
}

int elf_read_segments(file *f, const elf_file_header *h, elf_segment **out, unsigned *count)
{
	*out = nullptr;
	*count = 0;
	// The table is read as an array of this structure, so any other entry size would misplace
	// every field.
	if (be16_to_cpu(h->phentsize) != sizeof(elf_program_header))
		return -ENOEXEC;
	u32 n = be16_to_cpu(h->phnum);
	u32 bytes = n * sizeof(elf_program_header);
	// No entries, or more than 64 KiB of them, is refused: at 32 bytes each, 2048 entries are the
	// most. On success the caller owns the returned table and frees it with kfree.
	if (!bytes || bytes > 65536)
		return -ENOEXEC;
	auto *raw = static_cast<elf_program_header *>(kmalloc(bytes, GFP_KERNEL));
	auto *segs = static_cast<elf_segment *>(kmalloc(n * sizeof(elf_segment), GFP_KERNEL));
	if (!raw || !segs) {
		kfree(raw);
		kfree(segs);
		return -ENOMEM;
	}
	if (read_exact(f, raw, bytes, be32_to_cpu(h->phoff), -ENOEXEC)) {
		kfree(raw);
		kfree(segs);
		return -ENOEXEC;
	}
	for (u32 i = 0; i < n; i++) {
		const elf_program_header &r = raw[i];
		segs[i] = {be32_to_cpu(r.type),  be32_to_cpu(r.offset), be32_to_cpu(r.vaddr),
			   be32_to_cpu(r.paddr), be32_to_cpu(r.filesz), be32_to_cpu(r.memsz),
			   be32_to_cpu(r.flags), be32_to_cpu(r.align)};
	}
	kfree(raw);
	*out = segs;
	*count = n;
	return 0;
}

int elf_read_interp_path(file *f, const elf_segment *interp, char **out)
{
	*out = nullptr;
	u32 len = interp->filesz;
	// The length includes the terminating NUL, so 2 is the shortest non-empty path.
	if (len < 2 || len > 4096)
		return -ENOEXEC;
	char *path = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!path)
		return -ENOMEM;
	int err = read_exact(f, path, len, interp->offset, -EIO);
	// The last byte must be NUL, or string functions would run past the buffer.
	if (!err && path[len - 1])
		err = -ENOEXEC;
	if (err) {
		kfree(path);
		return err;
	}
	*out = path;
	return 0;
}

u32 elf_total_mapping_size(const elf_segment *segs, unsigned count)
{
	// Measures from the start of the lowest page to the highest unrounded end. Segments at
	// 0x10000000 of 0x1200 bytes and at 0x10012f00 of 0x300 give 0x13200. Without loadable
	// segments the result is 0, which callers treat as -EINVAL.
	u32 low = ~0u, high = 0;
	for (unsigned i = 0; i < count; i++) {
		if (segs[i].type != ELF_PT_LOAD)
			continue;
		if (page_start(segs[i].vaddr) < low)
			low = page_start(segs[i].vaddr);
		if (segs[i].vaddr + segs[i].memsz > high)
			high = segs[i].vaddr + segs[i].memsz;
	}
	return high > low && low != ~0u ? high - low : 0;
}

u32 elf_max_alignment(const elf_segment *segs, unsigned count)
{
	u32 align = PAGE;
	for (unsigned i = 0; i < count; i++) {
		u32 a = segs[i].align;
		// Only powers of two count, because callers use align - 1 as a mask: 0x10000 is taken,
		// 0x18000 ignored. The result is never below a page.
		if (segs[i].type == ELF_PT_LOAD && a && !(a & (a - 1)) && a > align)
			align = a;
	}
	return align;
}

bool elf_choose_randomization(task_struct *t, int setting)
{
	/* Cleared too: the flag is inherited, and a new program may ask for none. */
	bool on = setting && !(t->personality & ADDR_NO_RANDOMIZE);
	if (on)
		t->flags |= TASK_FLAG_RANDOMIZE;
	else
		t->flags &= ~TASK_FLAG_RANDOMIZE;
	return on;
}

u32 elf_break_start(u32 end, bool randomize, int setting)
{
	// An end of 0x10013200 gives 0x10014000; with setting 2 the random range begins at 0x10015000.
	u32 start = page_round_up(end);
	/* Setting 2 and above also moves the break: one page on, then anywhere in 32 MiB. */
	if (randomize && setting > 1)
		start = u32(page_randomize(start + PAGE, BRK_RANDOM_RANGE));
	return start;
}

u32 elf_interp_program_base(const elf_segment *segs, unsigned count, u32 random)
{
	u32 align = elf_max_alignment(segs, count);
	// Rounded after the random part is added, so the alignment always holds; at 64 KiB the low
	// four bits of the page count have no effect.
	return (ELF_PIE_BASE + random * PAGE) & ~(align - 1);
}

bool elf_segment_fits(const elf_segment *s)
{
	// The order matters: memsz is held to TASK_SIZE before it is subtracted, so nothing wraps, and
	// vaddr + memsz, which could overflow, is never formed.
	return s->vaddr < TASK_SIZE && s->filesz <= s->memsz && s->memsz <= TASK_SIZE &&
	       TASK_SIZE - s->memsz >= s->vaddr;
}

unsigned elf_fill_auxv(u32 *out, const elf_aux_values *v)
{
	unsigned n = 0;
	auto put = [&](u32 type, u32 value) {
		out[n++] = type;
		out[n++] = value;
	};
	// Each put writes a type and value pair. 27 pairs are unconditional and three optional, so
	// ELF_AUXV_WORDS must be at least 60.
	put(22, 22);
	put(22, 22);
	put(19, v->dcache_block);
	put(20, v->icache_block);
	put(21, 0);
	put(33, v->vdso_base);
	put(51, v->min_signal_stack);
	put(16, v->hwcap);
	put(6, PAGE);
	put(17, 100);
	put(3, v->phdr_addr);
	put(4, sizeof(elf_program_header));
	put(5, v->phnum);
	put(7, v->interp_base);
	put(8, v->interp_flags & 0x10 ? 2 : v->interp_flags & 0x8 ? 1 : 0);
	put(9, v->entry);
	put(11, v->uid);
	put(12, v->euid);
	put(13, v->gid);
	put(14, v->egid);
	put(23, v->secure);
	put(25, v->random_addr);
	put(26, v->hwcap2);
	put(31, v->exec_name);
	if (v->platform_addr)
		put(15, v->platform_addr);
	if (v->base_platform_addr)
		put(24, v->base_platform_addr);
	// Descriptor 0 is valid, so absence is marked by -1 and not by 0 as for the addresses above.
	if (v->exec_fd >= 0)
		put(2, u32(v->exec_fd));
	put(27, 33);
	put(28, 64);
	// The zero pair ends the vector for its reader, so it must stay last; the returned count
	// includes it, but not the padding that follows.
	put(0, 0);
	unsigned used = n;
	while (n < ELF_AUXV_WORDS)
		out[n++] = 0;
	return used;
}

int vdso_install(exec_request *)
{
	return ppc_vdso_map();
}

binfmt_handler elf_binfmt = {
    .link = {nullptr, nullptr},
    .owner = nullptr,
    .try_load = elf_try_load,
    .write_core = elf_write_core,
    .min_coredump = 4096,
};
}
