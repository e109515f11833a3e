/*
 * The user-mode helper: the kernel starts user programs on its own behalf
 * from work items on "events_unbound", waiting for nothing, for the exec,
 * or for the program's exit.
 */
#pragma once

#include <norva/capability.h>
#include <norva/gfp.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct completion;
struct cred;
struct sysctl_table_entry;

/* Wait modes. */
#define UMH_NO_WAIT   0x0
#define UMH_WAIT_EXEC 0x1
#define UMH_WAIT_PROC 0x2
#define UMH_KILLABLE  0x4
#define UMH_FREEZABLE 0x8

/* Disable depths. */
#define UMH_ENABLED  0
#define UMH_FREEZING 1
#define UMH_DISABLED 2

struct usermodehelper_request {
	work_item work;
	completion *complete;
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int exec_error; /* what a failed exec stored (the thread still exits 0) */
	int (*init)(usermodehelper_request *req, cred *new_cred);
	void (*cleanup)(usermodehelper_request *req);
	void *data;
};

extern "C" {
usermodehelper_request *
usermodehelper_request_setup(const char *path, char **argv, char **envp, gfp_mask gfp,
			     int (*init)(usermodehelper_request *req, cred *new_cred),
			     void (*cleanup)(usermodehelper_request *req), void *data);
/*
 * Runs the request: 0, -EINVAL (no path), -EBUSY (helpers disabled),
 * -ENOMEM, the program's exit status (mode 2) or an execution error.
 */
[[nodiscard]] int usermodehelper_request_run(usermodehelper_request *req, int wait);
[[nodiscard]] int usermodehelper_run(const char *path, char **argv, char **envp, int wait);
/* 0 with the disable semaphore held for reading once enabled, -EAGAIN when disabled. */
[[nodiscard]] int usermodehelper_wait_enabled(bool read_trylock);
void usermodehelper_read_unlock(void);
void usermodehelper_disable_depth_set(int depth);
/* Disables helpers (depth 1 or 2), waiting up to 5 s for running ones: 0, -EINVAL, -EAGAIN. */
[[nodiscard]] int usermodehelper_disable(int depth);
/* The capability masks later helpers are limited to. */
capability_set usermodehelper_bset(void);
capability_set usermodehelper_inheritable(void);
/* The "kernel/usermodehelper" settings: "bset" and "inheritable". */
extern const sysctl_table_entry usermodehelper_table[2];

/* The program execution the helper thread calls (exec_from_kernel); tests replace it. */
extern int (*usermodehelper_exec_fn)(const char *path, char **argv, char **envp);

/*
 * How the worker starts the helper thread and waits for its exit
 * (user_mode_thread_create, wait_child_exit); host tests, which run no
 * threads, put their own in its place.
 */
struct usermodehelper_thread_ops {
	int (*start)(int (*fn)(void *), void *arg, unsigned long flags);
	int (*wait)(int nr, int *status);
};
extern const usermodehelper_thread_ops *usermodehelper_threads;

/* The helper thread: its work up to the exec (0 or the error), and the thread function. */
[[nodiscard]] int usermodehelper_thread_body(usermodehelper_request *req);
int usermodehelper_thread(void *arg);
}
