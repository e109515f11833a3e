/* The wrapper image's boundary symbols, from the link script. */
#include "bootwrap.h"

extern "C" {
extern char _start[], _end[], __bss_start[];
extern char _dtb_start[], _dtb_end[];
extern char _kimage_start[], _kimage_end[];
extern char _initrd_start[], _initrd_end[];
extern char _esm_blob_start[], _esm_blob_end[];
}

const boot_image_layout &boot_image(void)
{
	static const boot_image_layout layout = {
	    .start = (uptr)_start,
	    .end = (uptr)_end,
	    .bss_start = (uptr)__bss_start,
	    .dtb_start = (uptr)_dtb_start,
	    .dtb_end = (uptr)_dtb_end,
	    .kimage_start = (uptr)_kimage_start,
	    .kimage_end = (uptr)_kimage_end,
	    .initrd_start = (uptr)_initrd_start,
	    .initrd_end = (uptr)_initrd_end,
	    .esm_start = (uptr)_esm_blob_start,
	    .esm_end = (uptr)_esm_blob_end,
	};
	return layout;
}
