/*
 * Identity, session and priority system calls (20, 23, 24, 46, 47, 49,
 * 50, 57, 64, 65, 66, 70, 71, 96, 97, 132, 138, 139, 147, 164, 165, 169,
 * 170, 207). An id of all ones means "unchanged" where a call allows it.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/pid.h>
#include <norva/types.h>

#include <asm/current.h>

extern "C" {
/* Inline, so that its row of the system-call table is the whole call. */
[[nodiscard]] inline long getpid_call(void)
{
	return task_tgid_number(get_current());
}
[[nodiscard]] long gettid_call(void);
[[nodiscard]] long getppid_call(void);
[[nodiscard]] long getuid_call(void);
[[nodiscard]] long geteuid_call(void);
[[nodiscard]] long getgid_call(void);
[[nodiscard]] long getegid_call(void);
[[nodiscard]] long setuid_call(u32 uid);
[[nodiscard]] long setgid_call(u32 gid);
[[nodiscard]] long setreuid_call(u32 ruid, u32 euid);
[[nodiscard]] long setregid_call(u32 rgid, u32 egid);
[[nodiscard]] long setresuid_call(u32 ruid, u32 euid, u32 suid);
[[nodiscard]] long setresgid_call(u32 rgid, u32 egid, u32 sgid);
[[nodiscard]] long getresuid_call(unsigned long ruid, unsigned long euid, unsigned long suid);
[[nodiscard]] long getresgid_call(unsigned long rgid, unsigned long egid, unsigned long sgid);
/* Always the previous file-system id. */
[[nodiscard]] long setfsuid_call(u32 fsuid);
[[nodiscard]] long setfsgid_call(u32 fsgid);
[[nodiscard]] long setpgid_call(int nr, int pgid);
[[nodiscard]] long getpgid_call(int nr);
[[nodiscard]] long getpgrp_call(void);
[[nodiscard]] long getsid_call(int nr);
[[nodiscard]] long setsid_call(void);
/* which: 0 a process, 1 a process group, 2 a user; getpriority reports 20 - nice. */
[[nodiscard]] long setpriority_call(int which, int who, int nice);
[[nodiscard]] long getpriority_call(int which, int who);
}
