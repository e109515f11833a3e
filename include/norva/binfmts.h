/*
 * Program execution: the registry of executable-format handlers, the
 * request that carries one execution from the system call to the handler
 * that loads it, the argument-stack helpers the handlers call, and the
 * commit to the new program (fs/exec.cc, fs/exec_commit.cc).
 */
#pragma once

#include <norva/list.h>
#include <norva/pathname.h>
#include <norva/signal.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct cred;
struct file;
struct mm_struct;
struct module;
struct pathname;
struct task_struct;
struct user_namespace;
struct vm_area_struct;

/* The longest argument or environment string, its NUL included. */
#define EXEC_MAX_ARG_STRLEN 0x20000u
/* Rewrites of the file to run (interpreters) before the search gives up. */
#define EXEC_MAX_REWRITES 5

/* execveat flags (AT_EMPTY_PATH: pathname.h) and the working-directory descriptor. */
#define EXEC_AT_FDCWD            (-100)
#define EXEC_AT_SYMLINK_NOFOLLOW 0x100u
#define EXEC_AT_CHECK            0x10000u

/* handoff_flags bits. */
#define EXEC_HANDOFF_NOT_DUMPABLE     0x01u
#define EXEC_HANDOFF_PATH_UNREACHED   0x04u
#define EXEC_HANDOFF_NAME_FROM_PASSED 0x10u

/* unsafe_bits. */
#define EXEC_UNSAFE_SHARED_FS    0x1u
#define EXEC_UNSAFE_TRACED       0x2u
#define EXEC_UNSAFE_NO_NEW_PRIVS 0x4u

/* Bytes of the file's head that the handlers look at. */
#define EXEC_HEAD_BYTES 256

struct exec_request {
	vm_area_struct *stack_area;
	u32 charged_pages;
	unsigned long arg_floor;
	mm_struct *new_mm;
	mm_struct *old_mm;
	user_namespace *owner_ns;
	unsigned long arg_top;
	u8 pass_exec_fd : 1, creds_from_executable : 1, secure_exec : 1, past_no_return : 1,
	    name_from_dentry : 1, check_only : 1;
	file *passed_file;
	file *next_file;
	file *preopened_interp;
	file *load_file;
	cred *new_cred;
	u32 unsafe_bits;
	u32 personality_clear;
	s32 arg_count, env_count;
	const char *shown_name;
	const char *loaded_name;
	char *fd_name;
	unsigned long handler_words[6];
	u32 handoff_flags;
	int exec_fd_number;
	unsigned long name_addr;
	resource_limit stack_limit;
	u8 head_bytes[EXEC_HEAD_BYTES];
};

/* One executable format. */
struct binfmt_handler {
	list_head link;
	module *owner;
	int (*try_load)(exec_request *req);
	bool (*write_core)(void *dump);
	u32 min_coredump;
};

extern "C" {
/* The registry: at the head when insert is non-zero, else at the tail. */
void __register_binfmt(binfmt_handler *handler, int insert);
void unregister_binfmt(binfmt_handler *handler);
/* The script handler, then the ELF handler, both at the tail. */
void binfmt_boot_init(void);
extern binfmt_handler script_binfmt;
extern binfmt_handler elf_binfmt;

/* System calls 11 and 362; the kernel's own executions (path, argv, envp: kernel strings). */
[[nodiscard]] long execve_call(const char *path, const u32 *argv, const u32 *envp);
[[nodiscard]] long execveat_call(int dirfd, const char *path, const u32 *argv, const u32 *envp,
				 int flags);
/*
 * A user task's execution, with user vectors of 32-bit pointers; refused
 * with -EAGAIN while a set-user-ID call left the user over its process
 * limit.
 */
[[nodiscard]] int exec_from_user(int dirfd, pathname *name, const u32 *argv, const u32 *envp,
				 int flags);
[[nodiscard]] int exec_from_kernel(const char *path, const char *const *argv,
				   const char *const *envp);

/* The steps of an execution, in order. */
[[nodiscard]] exec_request *exec_request_alloc(int dirfd, pathname *name, int flags);
void exec_request_free(exec_request *req);
/* Argument space from the saved stack limit: 0 or -E2BIG. */
[[nodiscard]] int exec_compute_arg_limits(exec_request *req);
[[nodiscard]] int exec_run_request(exec_request *req);

/* What the format handlers call. */
[[nodiscard]] file *open_exec(const char *name);
[[nodiscard]] file *exec_take_interpreter_file(exec_request *req, const char *name);
void exec_drop_preopened_interp(exec_request *req);
[[nodiscard]] int copy_string_kernel(const char *str, exec_request *req);
[[nodiscard]] int remove_arg_zero(exec_request *req);
[[nodiscard]] int bprm_change_interp(const char *name, exec_request *req);
/* The release of a file opened for execution: writers allowed again, reference dropped. */
void exec_file_release(file *f);
/* The writer denial of an opened executable: 0 or -ETXTBSY. */
[[nodiscard]] int exec_deny_write(file *f);

/* The commit to the new program. */
[[nodiscard]] int exec_commit_to_new_program(exec_request *req);
[[nodiscard]] int exec_place_stack(exec_request *req, unsigned long stack_top, int stack_mode);
void exec_settle_new_image(exec_request *req);
void exec_set_format(binfmt_handler *handler);
void exec_restore_stack_limit(exec_request *req);
void exec_note_unreadable_file(exec_request *req, file *f);
/* The set-id rule of a commit. */
void exec_apply_setid(exec_request *req, unsigned mode, kuid_t owner, kgid_t group);
/*
 * The capability step of a commit: the new sets from the caller's, the
 * program's file capabilities (f may be none) and its set-id identity; the
 * saved and file-system ids follow the effective ones. 0 or the error that
 * fails the execution.
 */
[[nodiscard]] int commoncap_bprm_creds_from_file(exec_request *req, file *f);
/* Installs the vDSO in the new program's address space: 0 or an error. */
[[nodiscard]] int vdso_install(exec_request *req);
/*
 * The address space's program file: a reference and a writer denial on
 * the file while it is set. Setting one (or none) releases the old one;
 * 0, or -EACCES while writers hold the new file open.
 */
[[nodiscard]] int mm_exe_file_set(mm_struct *mm, file *f);
/* The program file with a reference, or NULL. */
[[nodiscard]] file *mm_exe_file_get(mm_struct *mm);
/* The same for a task's address space; NULL for a kernel thread. */
[[nodiscard]] file *task_exe_file_get(task_struct *t);
/* Fork: the copy mm shares oldmm's program file, its writers denied once more. */
void dup_mm_exe_file(mm_struct *mm, mm_struct *oldmm);
/*
 * The process-control swap of the program file: -EBUSY while an area
 * still maps the old one, -EACCES while writers hold the new one open.
 */
[[nodiscard]] int mm_exe_file_replace(mm_struct *mm, file *f);
/* The run-time setting "suid_dumpable" (0 to 2) and its table under "fs". */
extern int suid_dumpable;
struct sysctl_table_entry;
extern const sysctl_table_entry fs_exec_sysctls[1];
}

/* Stack modes of exec_place_stack. */
#define EXEC_STACK_DEFAULT 0
#define EXEC_STACK_NOEXEC  1
#define EXEC_STACK_EXEC    2
