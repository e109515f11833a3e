/*
 * Kexec: loading another kernel image into memory and booting it without
 * the firmware. A load describes the image as segments (user buffers and
 * their physical destinations); their contents are copied into pages that
 * are either their own destination or nobody's, chained in an entry list
 * that the machine's relocation stub walks with translation off.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/types.h>

/* A segment as user space passes it (16 bytes). */
struct kexec_segment {
	const void *buf;
	size_t bufsz;
	unsigned long mem;
	size_t memsz;
};
static_assert(sizeof(kexec_segment) == 16);

#define KEXEC_SEGMENT_MAX 16

/* Load flags: bit 0 a crash kernel, bit 1 preserve context; bits 16-31 the architecture. */
#define KEXEC_LOAD_ON_CRASH      0x1ul
#define KEXEC_LOAD_PRESERVE      0x2ul
#define KEXEC_LOAD_REFUSED_FLAGS 0xfff2ul
#define KEXEC_ARCH_FIELD         0xffff0000ul
#define KEXEC_ARCH_DEFAULT       0x0ul
#define KEXEC_ARCH_POWERPC       (0x14ul << 16)

/* Entry-list words: a page-aligned physical address with one of these flags. */
#define KEXEC_ENTRY_DESTINATION 0x1ul
#define KEXEC_ENTRY_INDIRECTION 0x2ul
#define KEXEC_ENTRY_DONE        0x4ul
#define KEXEC_ENTRY_SOURCE      0x8ul
/* Entries of one list page; its last word links to the next. */
#define KEXEC_ENTRIES_PER_PAGE 1023

/* Source pages must lie below this page number (256 MB). */
#define KEXEC_SOURCE_PFN_LIMIT 0xffffu
/* Control pages end below this page number (the user address limit). */
#define KEXEC_CONTROL_PFN_LIMIT 0xafc00u

struct page;

struct kexec_image {
	unsigned long head;
	unsigned long *entry;
	unsigned long *last_entry;
	unsigned long start;
	page *control_code_page;
	page *swap_page;
	unsigned long nr_segments;
	kexec_segment segment[KEXEC_SEGMENT_MAX];
	list_head control_pages;
	list_head dest_pages;
	list_head unusable_pages;
	unsigned long control_page; /* the control-page limit: all ones, not used */
	unsigned type;
};

/* Where image pages come from: the page allocator, or a test's fake one. */
struct kimage_page_allocator {
	page *(*alloc)(unsigned gfp, unsigned order);
	void (*free)(page *p, unsigned order);
};

extern "C" {
/* Call 268: 0 or a negative error. */
[[nodiscard]] long kexec_segments_load(unsigned long entry, unsigned long nr_segments,
				       const kexec_segment *segments, unsigned long flags);
/* Boots the installed image; returns only with -EBUSY or -EINVAL. */
[[nodiscard]] int kexec_reboot_now(void);

/* The segment checks, against a RAM size in pages: 0, -EADDRNOTAVAIL or -EINVAL. */
[[nodiscard]] int kexec_segments_check(const kexec_segment *segments, unsigned long count,
				       unsigned long ram_pages);

/* The image bookkeeping (shared with the host tests). */
extern const kimage_page_allocator *kimage_pages;
kexec_image *kimage_alloc(void);
[[nodiscard]] int kimage_add_entry(kexec_image *image, unsigned long entry);
[[nodiscard]] int kimage_set_destination(kexec_image *image, unsigned long destination);
void kimage_terminate(kexec_image *image);
/* A page to copy into destination (~0ul: a list page, nobody's destination), or null. */
page *kimage_page_for(kexec_image *image, unsigned gfp, unsigned long destination);
page *kimage_control_pages_alloc(kexec_image *image, unsigned order);
[[nodiscard]] int kimage_load_segment(kexec_image *image, unsigned long index);
void kimage_free(kexec_image *image);
/* A virtually contiguous mapping of the segment's source pages, or null (no caller). */
void *kimage_segment_map(kexec_image *image, unsigned long index);

/* The machine part. */
int kexec_machine_prepare(kexec_image *image);
void kexec_machine_cleanup(kexec_image *image);
[[noreturn]] void kexec_machine_boot(kexec_image *image);

/* The settings, and whether an image is installed (/sys/kernel/kexec/loaded). */
extern int kexec_load_disabled;
extern bool kexec_in_progress;
bool kexec_image_loaded(void);
}
