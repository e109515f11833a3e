/*
 * Page faults: the request record that every step and every area
 * callback sees, its flag bits, the result bits, and the entry point.
 */
#pragma once

#include <asm/pgtable.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/spinlock.h>
#include <norva/types.h>

/* Request flags. */
#define PF_REQ_WRITE             0x0001u
#define PF_REQ_MKWRITE           0x0002u
#define PF_REQ_ALLOW_RETRY       0x0004u
#define PF_REQ_RETRY_NOWAIT      0x0008u
#define PF_REQ_KILLABLE          0x0010u
#define PF_REQ_TRIED             0x0020u
#define PF_REQ_USER              0x0040u
#define PF_REQ_REMOTE            0x0080u
#define PF_REQ_INSTRUCTION       0x0100u
#define PF_REQ_INTERRUPTIBLE     0x0200u
#define PF_REQ_UNSHARE           0x0400u
#define PF_REQ_START_ENTRY_VALID 0x0800u

/* Result bits. */
#define FAULT_RES_OOM            0x0001u
#define FAULT_RES_SIGBUS         0x0002u
#define FAULT_RES_MAJOR          0x0004u
#define FAULT_RES_HWPOISON       0x0010u
#define FAULT_RES_HWPOISON_LARGE 0x0020u
#define FAULT_RES_SIGSEGV        0x0040u
#define FAULT_RES_NOPAGE         0x0100u
#define FAULT_RES_LOCKED         0x0200u
#define FAULT_RES_RETRY          0x0400u
#define FAULT_RES_FALLBACK       0x0800u
#define FAULT_RES_COW_DONE       0x1000u
#define FAULT_RES_NEED_DSYNC     0x2000u
#define FAULT_RES_COMPLETED      0x4000u
#define FAULT_RES_ERROR          0x0873u
/* The error mask with NOPAGE, with RETRY as well, and with COW_DONE too. */
#define FAULT_RES_ERROR_NOPAGE 0x0973u
#define FAULT_RES_ERROR_RETRY  0x0d73u
#define FAULT_RES_ERROR_COW    0x1d73u

/* The fault-around window, in pages. */
#define FAULT_AROUND_PAGES 16

struct page_fault_request {
	vm_area_struct *area;
	u32 alloc_flags;
	u32 file_index;
	u32 fault_addr;
	u32 exact_addr;
	u32 req_flags;
	u32 *dir_entry;
	u32 *upper_entry;
	ppc_pte start_entry;
	page *private_copy;
	page *result_page;
	ppc_pte *entry_ptr;
	spinlock *entry_lock;
	page *spare_table;
};
static_assert(sizeof(page_fault_request) == 14 * 4);

extern "C" {
/* Resolves one fault at addr inside the area; the map lock is held for reading. */
[[nodiscard]] u32 mm_fault_resolve(vm_area_struct *area, unsigned long addr, u32 flags);
/* Prints prefix, the file and where in it ip lies, when ip is in a file area. */
void vma_print_fault_location(const char *prefix, unsigned long ip);
/* The fault-around window (pages): 1 or less switches it off. */
extern unsigned fault_around_window;
/* The [first, last] PTE slots fault-around maps for a fault at slot in the area. */
void fault_around_slots(unsigned slot, u32 page_in_area, u32 area_pages_, unsigned *first,
			unsigned *last);
}
