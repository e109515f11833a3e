/*
 * Signal-driven I/O: the owner a file signals (a thread, a process or a
 * process group) and the lists of files that asked for SIGIO, kept by the
 * drivers, pipes and terminals whose readiness they report.
 */
#pragma once

#include <norva/rcupdate.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct file;
struct pid;

/* Who receives a file's signals; allocated on first need, freed with the file. */
struct file_owner {
	file *f;
	pid *owner_pid;
	u32 pid_type; /* 0 a thread, 1 a process, 2 a process group */
	kuid_t uid, euid;
	int signum; /* 0: plain SIGIO */
};

constexpr u32 FASYNC_MAGIC = 0x4601;

/* One file on a list; freed a grace period after its removal. */
struct fasync_entry {
	u32 magic;
	int fd;
	fasync_entry *next;
	file *f;
	rcu_callback rcu;
};

/* The signals of signal-driven I/O and of urgent data. */
constexpr int SIGIO_NUMBER = 29, SIGURG_NUMBER = 23;

/* The reasons a file signals, and so the band its signal carries. */
constexpr int POLL_REASON_IN = 1, POLL_REASON_OUT = 2, POLL_REASON_MSG = 3, POLL_REASON_ERR = 4,
	      POLL_REASON_PRI = 5, POLL_REASON_HUP = 6;

extern "C" {
[[nodiscard]] int file_f_owner_allocate(file *f);
void __f_setown(file *f, pid *p, u32 type, bool force);
/* Adds (on) or removes the file: 1 when the list changed, 0 when not, -ENOMEM. */
[[nodiscard]] int fasync_helper(int fd, file *f, int on, fasync_entry **list);
void kill_fasync(fasync_entry **list, int sig, int reason);
/* The owner as a process ID, negated for a process group; 0 without one. */
int owner_get_pid_number(file *f);
[[nodiscard]] int owner_set_from_pid_number(file *f, int who, bool force);
void owner_record_release(file *f);
/* SIGURG to the owner of a file with urgent data; whether an owner was set. */
bool owner_signal_urgent(file_owner *o);
/* The file's signal to its owner, for descriptor fd with the band of reason. */
void file_owner_signal(file *f, int fd, int reason);
}
