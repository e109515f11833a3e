/*
 * The fake system-call layer under the host build of the user C library:
 * a break area in a host buffer, mappings from the host heap, a
 * descriptor whose reads come from a script of chunks, writes kept per
 * descriptor, the process calls of the shell (fork answering as told,
 * execve, wait and chdir recorded; exit jumping back to the test), and
 * descriptor 0 as a terminal when asked.
 */
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct fake_kernel {
	uintptr_t brk_start, brk_cur, brk_limit;
	int brk_calls;
	int maps, unmaps;
	bool mmap_fails;
	uintptr_t last_unmap;
	size_t last_unmap_len;
	std::vector<std::string> read_chunks; /* what each read of descriptor 0 returns */
	std::string written[3];               /* what descriptors 0-2 were sent */
	size_t write_limit; /* at most this many bytes a write to descriptor 1 (0: all) */
	int write_error;    /* every write to descriptor 1 fails with this error (0: none) */
	std::vector<std::string> chdirs;
	long fork_result; /* 0: the caller is the child */
	std::string exec_path;
	std::vector<std::string> exec_argv;
	std::vector<long> waited;
	std::vector<int> wait_statuses; /* the status each wait reports in turn (then 0) */
	bool input_is_tty;              /* descriptor 0 answers the get-settings request */
	int exit_status;
	std::jmp_buf *exit_jump; /* where exit returns to (null: abort) */
};

/* Resets the fake: a break area of `size` bytes, nothing mapped. */
fake_kernel &fake_kernel_reset(size_t size = 1 << 20);
