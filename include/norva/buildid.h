/* GNU build IDs: of an ELF file, of a notes buffer, and the kernel's own. */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

#define BUILD_ID_SIZE_MAX 20

struct file;

extern "C" {
/* 0, -EINVAL (not an ELF file, no build ID) or a read error. */
[[nodiscard]] int build_id_parse_file(file *f, u8 *build_id, u32 *size);
/* The same over an ELF image in memory. */
[[nodiscard]] int build_id_parse_image(const void *image, size_t image_size, u8 *build_id,
				       u32 *size);
/* The note search alone, over a notes buffer (the kernel's own notes section). */
[[nodiscard]] int build_id_from_buffer(const void *buf, u8 *build_id, u32 size);

/* The kernel's build ID, zero-padded; read from its notes section at start-up. */
extern u8 kernel_build_id[BUILD_ID_SIZE_MAX];
void kernel_build_id_init(const void *notes, u32 size);
}
