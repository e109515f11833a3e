/*
 * Simple file-system helpers the library uses before the VFS services exist
 * (lib/early_services.cc).
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* Copies from a buffer of `available` bytes at *pos into to: the count, 0 at the end, -EINVAL. */
[[nodiscard]] ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
					      size_t available);
}
