/*
 * Whole-file reading into kernel buffers, for firmware and module images:
 * writers are kept out while the file is read, and a whole-file read must
 * get the whole file.
 */
#pragma once

#include <norva/types.h>

struct file;

/* What is being read (carried, never decided on). */
enum kernel_read_file_id {
	READING_UNKNOWN = 0,
	READING_FIRMWARE = 1,
	READING_MODULE = 2,
	READING_MODULE_COMPRESSED = 7
};

extern "C" {
/*
 * Reads f from offset into *buf (allocated at the file's size when *buf is
 * null; the caller frees it) of buf_size bytes: the bytes read, or
 * -EINVAL, -ETXTBSY, -EFBIG, -ENOMEM, -EIO or the read's error.
 */
[[nodiscard]] ssize_t kernel_read_file(file *f, s64 offset, void **buf, size_t buf_size,
				       size_t *file_size, kernel_read_file_id id);
[[nodiscard]] ssize_t kernel_read_file_from_path(const char *path, s64 offset, void **buf,
						 size_t buf_size, size_t *file_size,
						 kernel_read_file_id id);
/* The same, the path resolved from the first task's root and working directory. */
[[nodiscard]] ssize_t kernel_read_file_from_path_initns(const char *path, s64 offset, void **buf,
							size_t buf_size, size_t *file_size,
							kernel_read_file_id id);
}
