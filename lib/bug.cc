/*
 * The check-site table: finding the entry of a trap address (the kernel's
 * table, then the loaded modules' tables) and printing the report that
 * belongs to it. Warnings continue after their report; a once-warning marks
 * its entry as reported, which is why the table lives in writable data.
 */
#include <asm/kernel_tables.h>
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/module_record.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/string.h>

namespace
{

/* Modules that carry tables, newest first. */
LIST_HEAD(module_bug_list);

bug_entry *find_in(bug_entry *start, bug_entry *stop, unsigned long addr)
{
	for (bug_entry *e = start; e < stop; e++)
		if (bug_addr(e) == addr)
			return e;
	return nullptr;
}

} // namespace

extern "C" {

void bug_table_kernel_bounds(bug_entry **start, bug_entry **stop)
{
	arch_bug_table_bounds(start, stop);
}

unsigned long bug_addr(const bug_entry *bug)
{
	return reinterpret_cast<unsigned long>(&bug->bug_addr_disp) +
	       static_cast<unsigned long>(bug->bug_addr_disp);
}

const char *bug_file(const bug_entry *bug)
{
	if (!bug->file_disp)
		return nullptr;
	return reinterpret_cast<const char *>(reinterpret_cast<unsigned long>(&bug->file_disp) +
					      static_cast<unsigned long>(bug->file_disp));
}

bug_entry *bug_find(unsigned long addr)
{
	bug_entry *start, *stop;
	bug_table_kernel_bounds(&start, &stop);
	if (bug_entry *e = find_in(start, stop, addr))
		return e;

	bug_entry *found = nullptr;
	preempt_disable();
	module_bug_table *mod;
	list_for_each_entry(mod, &module_bug_list, bug_list)
	{
		found = find_in(mod->bug_table, mod->bug_table + mod->num_bugs, addr);
		if (found)
			break;
	}
	preempt_enable();
	return found;
}

int bug_report(unsigned long addr, saved_regs *regs)
{
	if (!arch_bug_address_valid(addr))
		return BUG_TRAP_TYPE_NONE;
	bug_entry *bug = bug_find(addr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;
	return bug_report_entry(bug, addr, regs);
}

int bug_report_entry(bug_entry *bug, unsigned long addr, saved_regs *regs)
{
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	const char *file = bug_file(bug);
	unsigned line = bug->line;
	u16 flags = load_once(bug->flags);
	bool warning = flags & BUGFLAG_WARNING;

	if (warning && (flags & BUGFLAG_ONCE)) {
		if (flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		/* Unlocked: two simultaneous first hits may both print. */
		store_once(bug->flags, u16(flags | BUGFLAG_DONE));
	}

	if (!(flags & BUGFLAG_NO_CUT_HERE))
		pr_info("------------[ cut here ]------------\n");

	if (warning) {
		warning_report(file, int(line), reinterpret_cast<void *>(addr), BUG_GET_TAINT(bug),
			       regs, nullptr, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	if (file)
		pr_crit("kernel BUG at %s:%u!\n", file, line);
	else
		pr_crit("kernel BUG at %pB [verbose debug info unavailable]\n",
			reinterpret_cast<void *>(addr));
	return BUG_TRAP_TYPE_BUG;
}

void bug_table_module_add(const mod_elf_hdr *hdr, const mod_elf_shdr *sechdrs,
			  module_bug_table *mod)
{
	const char *secstrings = reinterpret_cast<const char *>(hdr) +
				 be32_to_cpu(sechdrs[be16_to_cpu(hdr->e_shstrndx)].sh_offset);

	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	for (unsigned i = 1; i < be16_to_cpu(hdr->e_shnum); i++) {
		if (strcmp(secstrings + be32_to_cpu(sechdrs[i].sh_name), "__bug_table") != 0)
			continue;
		mod->bug_table =
		    reinterpret_cast<bug_entry *>(uintptr_t(be32_to_cpu(sechdrs[i].sh_addr)));
		mod->num_bugs = be32_to_cpu(sechdrs[i].sh_size) / sizeof(bug_entry);
		break;
	}
	/* Linked in every case, so that cleanup can always unlink. */
	list_add(&mod->bug_list, &module_bug_list);
}

void bug_table_module_cleanup(module_bug_table *mod)
{
	__list_del_entry(&mod->bug_list);
	/* Readers walking the list may still stand on it: keep next, poison prev. */
	mod->bug_list.prev = link_poison<list_head *>(LINK_POISON_PREV);
}

void bug_site_warn(bug_entry *bug)
{
	bug_report_entry(bug, bug_addr(bug), nullptr);
}

/* A fatal check ends as the exception handlers end a kernel-mode trap: in a crash. */
void bug_site_fatal(bug_entry *bug)
{
	bug_report_entry(bug, bug_addr(bug), nullptr);
	panic("Fatal exception");
}
}
