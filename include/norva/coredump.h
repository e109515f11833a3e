/*
 * Core dumps: the dump of a process killed by a signal whose default
 * action dumps core, the state the executable format's writer works
 * with, and the helpers through which it emits the file.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/completion.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/types.h>

struct file;
struct signal_info;
struct task_struct;

/* The dump filter bits of the address space's flags. */
constexpr u32 DUMP_ANON_PRIVATE = 0x4, DUMP_ANON_SHARED = 0x8, DUMP_FILE_PRIVATE = 0x10,
	      DUMP_FILE_SHARED = 0x20, DUMP_ELF_HEADERS = 0x40;

/* Who writes a dump and whether the kernel waits for its consumer (a socket server chooses). */
constexpr u64 COREDUMP_MODE_KERNEL = 0x1, COREDUMP_MODE_USER = 0x2, COREDUMP_MODE_NONE = 0x4,
	      COREDUMP_MODE_WAIT = 0x8, COREDUMP_MODES_ALL = 0xf;

/* One memory area as it was when the dump began. */
struct coredump_area {
	u32 start, end, flags, dump_size, pgoff;
	file *f; /* counted, or null */
};

/* One dump, on the dumping thread's stack. */
struct coredump_state {
	const signal_info *info;
	file *f;
	u32 limit;
	u32 mm_flags;
	s32 dump_mode;
	s32 cpu;
	s64 written;
	s64 position;
	s64 pending_skip;
	s32 area_count;
	u32 area_data_size;
	coredump_area *areas;
	struct pid *process_handle;
};

struct task_struct;

/* A thread at a dump's rendezvous; task is cleared when the dumper lets it go. */
struct core_thread {
	task_struct *task;
	core_thread *next;
};

/*
 * A dump's rendezvous (the thread group's core state while the dump runs):
 * the threads still to arrive, the list headed by the dumping thread, and
 * the completion the last arrival gives.
 */
struct core_state {
	atomic_t nr_threads;
	core_thread dumper;
	completion startup;
};

extern "C" {
extern int core_uses_pid;
extern char core_pattern[128];
extern unsigned core_file_note_size_limit;

/* The dump after a fatal signal: true when a core was written. */
[[nodiscard]] bool coredump_run(const signal_info *info);
/*
 * At exit: a thread of a group whose dump is under way joins its
 * rendezvous and sleeps until the dump is over. Called with the signal lock
 * held (irq_flags from its taking), which it drops; false when there was
 * no dump to join.
 */
bool coredump_rendezvous(task_struct *t, unsigned long irq_flags) RELEASE(t->sighand->siglock);
/* Whether the default action of sig dumps core. */
bool signal_dumps_core(int sig);

[[nodiscard]] bool coredump_emit_bytes(coredump_state *cs, const void *bytes, size_t len);
[[nodiscard]] bool coredump_skip_to(coredump_state *cs, s64 position);
[[nodiscard]] bool coredump_align(coredump_state *cs, u32 alignment);
[[nodiscard]] bool coredump_dump_pages(coredump_state *cs, u32 start, u32 len);
void validate_coredump_safety(void);
/*
 * The name a pattern gives the current task's dump, NUL-separated
 * arguments for a pipe pattern (their count in *argc): the target kind
 * (1 file, 2 pipe, 3 socket, 4 socket with protocol) or a negative error.
 */
[[nodiscard]] int coredump_name_of(const char *pattern, coredump_state *cs, char *out, size_t size,
				   unsigned *argc);

/*
 * Socket targets: the connection to the server at path (the target file,
 * or null for no dump, warned), the request and answer of the protocol
 * form (false for no dump; *modes gets the server's choice), and the end:
 * the sending side shut and, with COREDUMP_MODE_WAIT, the wait until the
 * server closes its end.
 */
[[nodiscard]] file *coredump_sock_connect(coredump_state *cs, const char *path);
[[nodiscard]] bool coredump_sock_request(coredump_state *cs, u64 *modes);
void coredump_sock_finish(coredump_state *cs, u64 modes);

/* The ELF handler's writer: true when the whole file was written. */
bool elf_write_core(void *state);
}
