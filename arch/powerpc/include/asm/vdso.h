/*
 * The vDSO: the shared object the kernel carries and maps into every
 * program right after the four data pages ("[vvar]", then "[vdso]"), its
 * start-up (the system-call map, the image's own feature fix-ups, the page
 * list of its mapping) and the mapping calls.
 */
#pragma once

#include <norva/types.h>

struct mm_struct;
struct vm_area_struct;
struct page_fault_request;

#define VDSO_IMAGE_SIZE 0x5000 /* the image as mapped: five pages */
#define VDSO_VVAR_SIZE  0x4000 /* the data pages before it */
#define VDSO_MAP_ALIGN  0x10000
/* What ppc_vdso_map asks for: data pages, image and room to align. */
#define VDSO_MAP_REQUEST (VDSO_IMAGE_SIZE + 0x13000)
#define VDSO_VVAR_FLAGS  0x14000011u /* read, may read, mixed page map, not dumped */
#define VDSO_IMAGE_FLAGS 0x75u       /* read, exec, may read, may write, may exec */
/* The signal-return trampolines, by offset in the image. */
#define VDSO_SIGTRAMP32_OFFSET    0x424
#define VDSO_SIGTRAMP_RT32_OFFSET 0x430

extern "C" {
/* The image, page-aligned and padded to VDSO_IMAGE_SIZE. */
extern u8 vdso32_start[];
extern u8 vdso32_end[];

/* Start-up: the call map, the image's fix-ups and its page list. */
int vdso_init(void);
/* Sets one bit per call number whose table entry is not the common not-implemented handler. */
void vdso_fill_syscall_map(u8 *map);
/* The section of the image with this name, or NULL; *size gets its size. */
u8 *vdso_image_section(u8 *image, const char *name, u32 *size);

/* Maps the store as "[vvar]" at addr (map lock held for writing): 0 or an error. */
[[nodiscard]] int vdso_install_vvar_mapping(mm_struct *mm, unsigned long addr);
u32 vdso_vvar_fault(page_fault_request *req);
/* Whether the area is a "[vvar]" mapping of the data pages. */
bool vdso_area_is_vvar(const vm_area_struct *area);

/*
 * Maps "[vvar]" and "[vdso]" into the current task's address space at
 * program start and records the image's address there: 0 or an error
 * (-EINTR when the wait for the map lock was interrupted).
 */
[[nodiscard]] int ppc_vdso_map(void);
/* The same for a given address space (the program loader's new one). */
[[nodiscard]] int ppc_vdso_map_into(mm_struct *mm);
int ppc_vdso_mremap(vm_area_struct *area);
void ppc_vdso_close(vm_area_struct *area);
}
