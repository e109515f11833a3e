/*
 * The machine part of kexec on the 750CL: with interrupts off and every
 * line masked, the relocation stub is copied into the image's control
 * page and called there; it copies the image into place with translation
 * off and enters it.
 */
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <norva/irq.h>
#include <norva/kexec.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/string.h>

extern "C" {
extern const char kexec_relocate_stub[], kexec_relocate_stub_end[];

int kexec_machine_prepare(kexec_image *)
{
	return 0;
}

void kexec_machine_cleanup(kexec_image *) {}

void kexec_machine_boot(kexec_image *image)
{
	/* The board record has no kexec hook of its own: the default path. */
	arch_local_irq_disable();
	irq_mask_all_for_kexec();
	auto *control = static_cast<char *>(page_address(image->control_code_page));
	size_t stub_size = size_t(kexec_relocate_stub_end - kexec_relocate_stub);
	KLIBC(memcpy)(control, kexec_relocate_stub, stub_size);
	for (unsigned off = 0; off < PAGE_SIZE; off += 32)
		__asm__ __volatile__("dcbst 0,%0\n\tsync\n\ticbi 0,%0"
				     :
				     : "r"(control + off)
				     : "memory");
	__asm__ __volatile__("sync\n\tisync" : : : "memory");
	pr_info("Bye!\n");
	/*
	 * The linear map is not executable outside the kernel's text: the stub is
	 * entered at its linked copy, whose first instructions only turn
	 * translation off and go on in the control page's copy at its physical
	 * address (the stub is position independent).
	 */
	using stub_fn = void (*)(unsigned long head, unsigned long control, unsigned long entry);
	auto stub = reinterpret_cast<stub_fn>(const_cast<char *>(kexec_relocate_stub));
	stub(image->head, page_to_pfn(image->control_code_page) << PAGE_SHIFT, image->start);
	ppc_machine_restart(nullptr);
}
}
