/*
 * Backing files: a stacking file system opens the real file underneath
 * one of its own files as a backing file (its path the real one, the
 * user-visible path remembered beside it) and forwards reads, writes,
 * splices and maps to it under its own credentials.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct cred;
struct file;
struct kiocb;
struct iov_iter;
struct path;
struct pipe_info;
struct vm_area_struct;

/* What the caller supplies for each forwarded operation. */
struct backing_file_hooks {
	const cred *creds;                          /* under which the real file is used */
	void (*accessed)(file *user_file);          /* after a read, splice read or map */
	void (*end_write)(kiocb *req, ssize_t ret); /* after a write or splice write */
};

extern "C" {
/* Makes the relay records' cache; panics when it cannot. */
void backing_aio_cache_init(void);

[[nodiscard]] file *backing_file_open(const file *user_file, u32 flags, const path *real_path,
				      const cred *c);
[[nodiscard]] file *backing_tmpfile_open(const file *user_file, u32 flags, const path *real_parent,
					 unsigned mode, const cred *c);
[[nodiscard]] ssize_t backing_file_read_iter(file *f, iov_iter *iter, kiocb *req, u32 flags,
					     const backing_file_hooks *hooks);
[[nodiscard]] ssize_t backing_file_write_iter(file *f, iov_iter *iter, kiocb *req, u32 flags,
					      const backing_file_hooks *hooks);
[[nodiscard]] ssize_t backing_file_splice_read(file *in, kiocb *req, pipe_info *pipe, size_t len,
					       unsigned flags, const backing_file_hooks *hooks);
[[nodiscard]] ssize_t backing_file_splice_write(pipe_info *pipe, file *out, kiocb *req, size_t len,
						unsigned flags, const backing_file_hooks *hooks);
[[nodiscard]] int backing_file_mmap(file *f, vm_area_struct *area, const backing_file_hooks *hooks);
}
