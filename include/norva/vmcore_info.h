/*
 * The crash-dump information note: lines of "NAME(...)=value" that tell a
 * tool reading a memory image where the kernel's records lie and how they
 * are laid out. Its least form is a fixed buffer filled at start-up.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

/* The note's capacity; a line that does not fit whole is dropped. */
constexpr size_t VMCOREINFO_BYTES = 4096;

extern "C" {
__printf(1, 2) void vmcoreinfo_append_line(const char *fmt, ...);
/* The note's text so far (NUL-terminated) and its length. */
const char *vmcoreinfo_text(void);
size_t vmcoreinfo_length(void);
}
