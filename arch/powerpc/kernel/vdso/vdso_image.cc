/*
 * The vDSO image as the kernel carries it: the linked shared object,
 * page-aligned and padded with zeros to its five pages. It is writable
 * data because start-up applies the image's feature fix-ups to it.
 */
#include <asm/vdso.h>
#include <norva/compiler.h>

/* clang-format off */
__asm__(".pushsection .data.vdso_image, \"aw\"\n"
	".balign 4096\n"
	".globl vdso32_start\n"
	"vdso32_start:\n"
	".incbin \"" NORVA_VDSO_IMAGE "\"\n"
	".fill " __stringify(VDSO_IMAGE_SIZE) " - (. - vdso32_start)\n"
	".globl vdso32_end\n"
	"vdso32_end:\n"
	".popsection\n");
/* clang-format on */
