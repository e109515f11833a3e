/*
 * The vDSO in the kernel: its start-up and its mapping into a program.
 * Start-up publishes which system calls exist (a bitmap in the
 * architecture page), applies the image's own feature fix-ups for this
 * processor and lists the image's pages for the "[vdso]" area. A program
 * gets the four data pages as "[vvar]" on a 64 KB boundary, the image
 * right after them; the image finds its data from its own address.
 */
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <asm/current.h>
#include <asm/feature_fixups.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <norva/byteorder.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/panic.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time_namespace.h>
#include <norva/vdso_datapage.h>

#include "vdso_user.h"

static_assert(VDSO_SYSCALL_MAP_BITS == NR_SYSCALLS);
static_assert(VDSO_VVAR_SIZE == VDSO_DATA_PAGES * VDSO_PAGE_SIZE);
static_assert(VDSO_DATA_DISTANCE == VDSO_VVAR_SIZE);

namespace
{

/* The image is big-endian on every build; read its fields as such. */
u32 image_word(const u8 *at)
{
	be32 w;
	__builtin_memcpy(&w, at, 4);
	return be32_to_cpu(w);
}

u16 image_half(const u8 *at)
{
	be16 w;
	__builtin_memcpy(&w, at, 2);
	return be16_to_cpu(w);
}

u32 vvar_fault(const special_mapping *, page_fault_request *req)
{
	return vdso_vvar_fault(req);
}

int image_mremap(const special_mapping *, vm_area_struct *area)
{
	return ppc_vdso_mremap(area);
}

void image_close(const special_mapping *, vm_area_struct *area)
{
	ppc_vdso_close(area);
}

constexpr special_mapping vvar_mapping = {.name = "[vvar]", .fault = vvar_fault};
/* Its pages, ending with NULL, are set once the image's page list exists. */
constinit special_mapping image_mapping = {
    .name = "[vdso]", .mremap = image_mremap, .close = image_close};

void apply_image_fixups(u8 *image)
{
	u32 size;
	u8 *first = vdso_image_section(image, "__ftr_fixup", &size);
	if (first)
		(void)ftr_apply_sections(
		    cur_cpu_spec->cpu_features, ~0u, reinterpret_cast<feature_fixup_entry *>(first),
		    reinterpret_cast<feature_fixup_entry *>(first + size), true);
	first = vdso_image_section(image, "__mmu_ftr_fixup", &size);
	if (first)
		(void)ftr_apply_sections(
		    cur_cpu_spec->mmu_features, ~0u, reinterpret_cast<feature_fixup_entry *>(first),
		    reinterpret_cast<feature_fixup_entry *>(first + size), true);
}

void setup_pages(void)
{
	constexpr unsigned pages = VDSO_IMAGE_SIZE / PAGE_SIZE;
	page **list = static_cast<page **>(kmalloc((pages + 1) * sizeof(page *), GFP_KERNEL));
	if (!list)
		panic("%s: Cannot allocate page list for VDSO", "vdso_setup_pages");
	for (unsigned i = 0; i < pages; ++i)
		list[i] = virt_to_page(vdso32_start + i * PAGE_SIZE);
	list[pages] = nullptr;
	image_mapping.pages = list;
}

} // namespace

extern "C" {

void vdso_fill_syscall_map(u8 *map)
{
	for (unsigned word = 0; word < (NR_SYSCALLS + 31) / 32; ++word) {
		u32 bits = 0;
		for (unsigned bit = 0; bit < 32; ++bit) {
			unsigned nr = word * 32 + bit;
			if (nr < NR_SYSCALLS && ppc_syscall_table[nr] != sys_ni_syscall)
				bits |= 0x80000000u >> bit;
		}
		be32 w = cpu_to_be32(bits);
		__builtin_memcpy(map + 4 * word, &w, 4);
	}
}

u8 *vdso_image_section(u8 *image, const char *name, u32 *size)
{
	/* ELF header fields: section headers' offset (32), size (46), count (48), names (50). */
	u32 shoff = image_word(image + 32);
	u16 shentsize = image_half(image + 46), shnum = image_half(image + 48);
	u16 shstrndx = image_half(image + 50);
	if (shoff >= VDSO_IMAGE_SIZE || shstrndx >= shnum)
		return nullptr;
	const u8 *names = image + image_word(image + shoff + shstrndx * shentsize + 16);
	for (unsigned i = 1; i < shnum; ++i) {
		const u8 *sh = image + shoff + i * shentsize;
		if (strcmp(reinterpret_cast<const char *>(names + image_word(sh)), name))
			continue;
		/* The image is laid out in the file as in memory: the address is the offset. */
		*size = image_word(sh + 20);
		return image + image_word(sh + 12);
	}
	return nullptr;
}

int vdso_init(void)
{
	vdso_fill_syscall_map(vdso_arch_page() + VDSO_ARCH_SYSCALL_MAP);
	apply_image_fixups(vdso32_start);
	setup_pages();
	return 0;
}
arch_initcall(vdso_init);

u32 vdso_vvar_fault(page_fault_request *req)
{
	if (req->req_flags & PF_REQ_REMOTE)
		return FAULT_RES_SIGBUS;
	u32 index = req->file_index - req->area->pgoff;
	if (index >= VDSO_DATA_PAGES)
		return FAULT_RES_SIGBUS;
	page *p = vdso_data_page(index);
	/*
	 * A process in a time namespace sees its namespace's page first and
	 * the real time page one page further on, where the vDSO looks for it.
	 */
	if (index == VDSO_TIME_PAGE || index == VDSO_TIMENS_PAGE) {
		page *ns = time_ns_vvar_page_find(req->area);
		if (ns && index == VDSO_TIMENS_PAGE) {
			p = vdso_data_page(VDSO_TIME_PAGE);
		} else if (ns) {
			int err = vma_insert_kernel_page(req->area, req->area->start + PAGE_SIZE,
							 vdso_data_page(VDSO_TIME_PAGE));
			if (err == -ENOMEM)
				return FAULT_RES_OOM;
			if (err && err != -EBUSY)
				return FAULT_RES_SIGBUS;
			p = ns;
		}
	}
	get_page(p);
	req->result_page = p;
	return 0;
}

bool vdso_area_is_vvar(const vm_area_struct *area)
{
	return area_is_special_mapping(area, &vvar_mapping);
}

int vdso_install_vvar_mapping(mm_struct *mm, unsigned long addr)
{
	vm_area_struct *area =
	    vma_install_special_mapping(mm, addr, VDSO_VVAR_SIZE, VDSO_VVAR_FLAGS, &vvar_mapping);
	return is_error_ptr(area) ? int(ptr_error(area)) : 0;
}

int ppc_vdso_map_into(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS
{
	mm->vdso_base = 0;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	unsigned long start = mm_find_unmapped_area(mm, 0, VDSO_MAP_REQUEST, 0);
	int err = 0;
	if (is_error_value(start)) {
		err = int(start);
		goto out;
	}
	start = (start + VDSO_MAP_ALIGN - 1) & ~(VDSO_MAP_ALIGN - 1);
	err = vdso_install_vvar_mapping(mm, start);
	if (err)
		goto out;
	{
		vm_area_struct *image = vma_install_special_mapping(
		    mm, start + VDSO_VVAR_SIZE, VDSO_IMAGE_SIZE, VDSO_IMAGE_FLAGS, &image_mapping);
		if (is_error_ptr(image)) {
			err = int(ptr_error(image));
			(void)mm_unmap_range(mm, start, VDSO_VVAR_SIZE, nullptr);
			goto out;
		}
	}
	mm->vdso_base = start + VDSO_VVAR_SIZE;
out:
	up_write(&mm->map_lock);
	return err;
}

int ppc_vdso_map(void)
{
	return ppc_vdso_map_into(get_current()->mm);
}

int ppc_vdso_mremap(vm_area_struct *area)
{
	if (area->end - area->start != VDSO_IMAGE_SIZE)
		return -EINVAL;
	area->mm->vdso_base = area->start;
	return 0;
}

void ppc_vdso_close(vm_area_struct *area)
{
	if (area->start == area->mm->vdso_base)
		area->mm->vdso_base = 0;
}

} // extern "C"
