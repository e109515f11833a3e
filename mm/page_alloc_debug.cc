/*
 * Page checks at allocation and free, the "Bad page state" report with its
 * window of 60 reports a minute, the page dump, and the flag-name tables
 * of the allocation-flag and page-flag printers.
 */
#include <norva/bug.h>
#include <norva/dump_stack.h>
#include <norva/module.h>
#include <norva/jiffies.h>
#include <norva/sched.h>
#include <norva/hexdump.h>
#include <norva/kernel.h>
#include <norva/mm_debug.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sprintf.h>

#include "internal.h"

extern "C" {

/* Composites first (longest first), then the single bits in table order. */
const flag_name gfp_flag_names[] = {
    {GFP_TRANSHUGE, "GFP_TRANSHUGE"},
    {GFP_TRANSHUGE_LIGHT, "GFP_TRANSHUGE_LIGHT"},
    {GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE"},
    {GFP_HIGHUSER, "GFP_HIGHUSER"},
    {GFP_USER, "GFP_USER"},
    {GFP_KERNEL_ACCOUNT, "GFP_KERNEL_ACCOUNT"},
    {GFP_KERNEL, "GFP_KERNEL"},
    {GFP_NOFS, "GFP_NOFS"},
    {GFP_ATOMIC, "GFP_ATOMIC"},
    {GFP_NOIO, "GFP_NOIO"},
    {GFP_NOWAIT, "GFP_NOWAIT"},
    {GFP_DMA, "GFP_DMA"},
    {__GFP_HIGHMEM, "__GFP_HIGHMEM"},
    {GFP_DMA32, "GFP_DMA32"},
    {__GFP_HIGH, "__GFP_HIGH"},
    {__GFP_IO, "__GFP_IO"},
    {__GFP_FS, "__GFP_FS"},
    {__GFP_NOWARN, "__GFP_NOWARN"},
    {__GFP_RETRY_MAYFAIL, "__GFP_RETRY_MAYFAIL"},
    {__GFP_NOFAIL, "__GFP_NOFAIL"},
    {__GFP_NORETRY, "__GFP_NORETRY"},
    {__GFP_COMP, "__GFP_COMP"},
    {__GFP_ZERO, "__GFP_ZERO"},
    {__GFP_NOMEMALLOC, "__GFP_NOMEMALLOC"},
    {__GFP_MEMALLOC, "__GFP_MEMALLOC"},
    {__GFP_HARDWALL, "__GFP_HARDWALL"},
    {__GFP_THISNODE, "__GFP_THISNODE"},
    {__GFP_RECLAIMABLE, "__GFP_RECLAIMABLE"},
    {__GFP_MOVABLE, "__GFP_MOVABLE"},
    {__GFP_ACCOUNT, "__GFP_ACCOUNT"},
    {__GFP_WRITE, "__GFP_WRITE"},
    {__GFP_RECLAIM, "__GFP_RECLAIM"},
    {__GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM"},
    {__GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM"},
    {__GFP_ZEROTAGS, "__GFP_ZEROTAGS"},
};
const unsigned gfp_flag_names_count = ARRAY_SIZE(gfp_flag_names);

const flag_name page_flag_names[] = {
    {1UL << PG_locked, "locked"},
    {1UL << PG_writeback, "writeback"},
    {1UL << PG_referenced, "referenced"},
    {1UL << PG_uptodate, "uptodate"},
    {1UL << PG_dirty, "dirty"},
    {1UL << PG_lru, "lru"},
    {1UL << PG_head, "head"},
    {1UL << PG_waiters, "waiters"},
    {1UL << PG_active, "active"},
    {1UL << PG_workingset, "workingset"},
    {1UL << PG_owner_priv_1, "owner_priv_1"},
    {1UL << PG_owner_2, "owner_2"},
    {1UL << PG_arch_1, "arch_1"},
    {1UL << PG_reserved, "reserved"},
    {1UL << PG_private, "private"},
    {1UL << PG_private_2, "private_2"},
    {1UL << PG_reclaim, "reclaim"},
    {1UL << PG_swapbacked, "swapbacked"},
    {1UL << PG_unevictable, "unevictable"},
    {1UL << PG_dropbehind, "dropbehind"},
    {1UL << PG_mlocked, "mlocked"},
};
const unsigned page_flag_names_count = ARRAY_SIZE(page_flag_names);

} // extern "C"

namespace
{

constexpr unsigned BAD_PAGE_BURST = 60;
constexpr unsigned long BAD_PAGE_WINDOW = 60 * HZ;

unsigned long bad_page_shown, bad_page_suppressed, bad_page_window_end;

size_t flags_format(char *buf, size_t size, unsigned long value, const flag_name *names,
		    unsigned count)
{
	size_t len = 0;
	auto put = [&](const char *sep, const char *name) {
		len += size_t(KLIBC(snprintf)(buf + min(len, size), size - min(len, size), "%s%s",
					      sep, name));
	};
	if (size)
		buf[0] = 0;
	if (!value) {
		put("", "none");
		return len;
	}
	bool first = true;
	for (unsigned i = 0; i < count && value; i++) {
		unsigned long m = names[i].mask;
		if ((value & m) != m)
			continue;
		put(first ? "" : "|", names[i].name);
		first = false;
		value &= ~m;
	}
	if (value) {
		char rest[16];
		KLIBC(snprintf)(rest, sizeof(rest), "%#lx", value);
		put(first ? "" : "|", rest);
	}
	return len;
}

const char *page_type_name(unsigned type)
{
	switch (type) {
	case PAGE_TYPE_BUDDY:
		return "buddy";
	case PAGE_TYPE_OFFLINE:
		return "offline";
	case PAGE_TYPE_TABLE:
		return "table";
	case PAGE_TYPE_GUARD:
		return "guard";
	case PAGE_TYPE_HUGETLB:
		return "hugetlb";
	case PAGE_TYPE_SLAB:
		return "slab";
	case PAGE_TYPE_ZSMALLOC:
		return "";
	case PAGE_TYPE_UNACCEPTED:
		return "unaccepted";
	default:
		return "unknown";
	}
}

} // namespace

extern "C" {

size_t gfp_flags_format(char *buf, size_t size, gfp_mask gfp)
{
	return flags_format(buf, size, gfp, gfp_flag_names, gfp_flag_names_count);
}

size_t page_flags_format(char *buf, size_t size, unsigned long flags)
{
	char names[200];
	flags_format(names, sizeof(names), flags & PAGE_FLAGS_ALL_21, page_flag_names,
		     page_flag_names_count);
	return size_t(KLIBC(snprintf)(buf, size, "%#lx(%s)", flags, names));
}

void page_check_reset(void)
{
	bad_page_shown = bad_page_suppressed = bad_page_window_end = 0;
}

void bad_page_report(page *p, const char *reason)
{
	unsigned long now = jiffies;
	bool window_open = bad_page_shown && long(now - bad_page_window_end) < 0;
	if (bad_page_shown >= BAD_PAGE_BURST && window_open) {
		bad_page_suppressed++;
	} else {
		if (!window_open) {
			if (bad_page_suppressed) {
				_printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n",
					bad_page_suppressed);
				bad_page_suppressed = 0;
			}
			bad_page_shown = 0;
			bad_page_window_end = now + BAD_PAGE_WINDOW;
		}
		bad_page_shown++;
		_printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n",
			mm_slow_ops->task_comm(), page_to_pfn(p));
		dump_page(p, reason);
		module_print_loaded();
		dump_stack();
	}
	if (page_is_buddy(p))
		p->_mapcount = -1;
	taint_add(TAINT_BAD_PAGE, LOCK_DEBUG_NOW_UNRELIABLE);
}

void dump_page(page *p, const char *reason)
{
	if (p->flags == ~0UL) {
		_printk(KERN_WARNING "page:%p is uninitialized and poisoned\n", p);
	} else {
		folio *f = page_folio(p);
		page *head = &f->head;
		unsigned type = page_type_byte(p);
		unsigned long idx = unsigned(p - head);
		_printk(KERN_WARNING
			"page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n",
			head->_refcount, type ? 0 : p->_mapcount + 1, head->mapping,
			head->file_index + idx, page_to_pfn(p));
		unsigned order = folio_order(f);
		if (order) {
			_printk(KERN_WARNING "head: order:%u mapcount:%d entire_mapcount:%d "
					     "nr_pages_mapped:%d pincount:%d\n",
				order, *folio_large_mapcount(f) + 1,
				order > 1 ? *folio_entire_mapcount(f) + 1 : 0,
				*folio_nr_pages_mapped(f) & 0x7fffff,
				order > 1 ? *folio_pincount(f) : 0);
		}
		const char *prefix =
		    (reinterpret_cast<uintptr_t>(head->mapping) & 1) ? "anon " : "";
		char names[240];
		page_flags_format(names, sizeof(names), head->flags);
		bool cma = page_zone(p)->pageblock_flags &&
			   pageblock_migratetype_get(p, page_to_pfn(p)) == MIGRATE_CMA;
		_printk(KERN_WARNING "%sflags: %s%s\n", prefix, names, cma ? " CMA" : "");
		if (type)
			_printk(KERN_WARNING "page_type: %x(%s)\n", type, page_type_name(type));
		print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, 4, p, sizeof(*p),
			       false);
		if (head != p || order)
			print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32, 4, head,
				       2 * sizeof(*head), false);
	}
	if (reason)
		_printk(KERN_WARNING "page dumped because: %s\n", reason);
}

bool new_pages_check_all(page *p, unsigned order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		const char *why = page_bad_reason(&p[i], PAGE_FLAGS_CHECK_AT_PREP,
						  "PAGE_FLAGS_CHECK_AT_PREP flag(s) set");
		if (why) {
			bad_page_report(&p[i], why);
			return true;
		}
	}
	return false;
}

bool free_page_report(page *p)
{
	bad_page_report(p, page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE,
					   "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"));
	return true;
}

bool tail_page_free_check(page *head, page *p)
{
	const char *why = nullptr;
	if (page_checks_enabled) {
		folio *f = reinterpret_cast<folio *>(head);
		long idx = p - head;
		if (idx == 1) {
			if (*folio_large_mapcount(f) != -1)
				why = "nonzero large_mapcount";
			else if (*folio_nr_pages_mapped(f) != 0)
				why = "nonzero nr_pages_mapped";
		} else if (idx == 2) {
			list_head *dl = folio_deferred_list(f);
			if (dl->next != dl)
				why = "on deferred list";
			else if (*folio_entire_mapcount(f) != -1)
				why = "nonzero entire_mapcount";
			else if (*folio_pincount(f) != 0)
				why = "nonzero pincount";
		} else if (reinterpret_cast<unsigned long>(p->mapping) != TAIL_MAPPING) {
			why = "corrupted mapping in tail page";
		}
		if (!why && !page_is_tail(p))
			why = "PageTail not set";
		else if (!why && compound_head(p) != head)
			why = "compound_head not consistent";
		if (why)
			bad_page_report(p, why);
	}
	p->mapping = nullptr;
	p->compound_info = 0;
	if (!why && page_checks_enabled && p->private_word) {
		bad_page_report(p, "nonzero private");
		return true;
	}
	return why != nullptr;
}

} // extern "C"
