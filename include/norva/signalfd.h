/*
 * Signal descriptors: the reading task's own pending signals, taken as
 * fixed 128-byte records through an anonymous-inode file.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/signal_types.h>
#include <norva/types.h>

struct file;
struct seq_file;
struct sighand;

/* The record a read returns (big-endian). */
struct signalfd_record {
	be32 signo;
	be32 errno_value;
	be32 code;
	be32 pid;
	be32 uid;
	be32 fd;
	be32 tid;
	be32 band;
	be32 overrun;
	be32 trapno;
	be32 status;
	be32 int_value;
	be64 ptr_value;
	be64 utime;
	be64 stime;
	be64 addr;
	be16 addr_lsb;
	be16 pad0;
	be32 syscall;
	be64 call_addr;
	be32 arch;
	u8 pad[28];
};
static_assert(sizeof(signalfd_record) == 128);
static_assert(__builtin_offsetof(signalfd_record, status) == 40);
static_assert(__builtin_offsetof(signalfd_record, ptr_value) == 48);
static_assert(__builtin_offsetof(signalfd_record, addr_lsb) == 80);
static_assert(__builtin_offsetof(signalfd_record, call_addr) == 88);

constexpr u32 SIGNALFD_FLAGS = 0x80800;

extern "C" {
/* Calls 313 and 305. */
[[nodiscard]] long signalfd4_call(int fd, const signal_set *user_mask, u32 size, u32 flags);
[[nodiscard]] long signalfd_call(int fd, const signal_set *user_mask, u32 size);
/* The record of a taken signal. */
void signalfd_fill_record(signalfd_record *r, const signal_info *info);
/* A handler table being freed: its descriptor queue is woken to let go. */
void signalfd_cleanup(sighand *sh);
void signalfd_show_fdinfo(seq_file *m, file *f);
/* The text of a wanted set, 16 hexadecimal digits from signal 64 down. */
void signalfd_render_mask(seq_file *m, const signal_set *wanted);
}
