/*
 * /tests/ext4threads, the first program of a boot over four ext4 volumes
 * made on the host (tests/ext4threads/ext4threads_check.py judges them
 * afterwards): /dev/tda carries multiple-mount protection and is mounted
 * writable, read-only and then remounted writable, with kmmpd rewriting
 * the block for a while each time; /dev/tdb's protection block says a
 * checker runs (EBUSY); /dev/tdc names a protection block past the volume
 * (EINVAL); /dev/tdd was made with lazily initialised inode tables and
 * stays mounted writable until the lazy-initialisation thread has zeroed
 * them all. tda's mounts also set its journal thread's I/O priority
 * ("journal_ioprio"), read back through call 274.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned long MS_REMOUNT = 0x20ul;
constexpr long CALL_IOPRIO_GET = 274;
constexpr int WHO_PROCESS = 1;

/* A best-effort priority of that level, as call 274 gives it. */
constexpr long best_effort(int level)
{
	return (2l << 13) | level;
}

void pause_seconds(long seconds)
{
	timespec t = {seconds, 0};
	CHECK(nanosleep(&t, nullptr) == 0);
}

/* The process number of a task of that command name (its /proc/<pid>/comm), or 0. */
long task_pid(const char *name)
{
	static char buf[4096];
	int dir = open("/proc", O_RDONLY | O_DIRECTORY);
	if (dir < 0)
		return 0;
	long found = 0;
	for (int n; !found && (n = getdents64(dir, buf, sizeof(buf))) > 0;) {
		for (int at = 0; at < n && !found;) {
			auto *e = reinterpret_cast<dirent64 *>(buf + at);
			at += e->d_reclen;
			if (e->d_name[0] < '0' || e->d_name[0] > '9')
				continue;
			char path[64], comm[32] = {};
			snprintf(path, sizeof(path), "/proc/%s/comm", e->d_name);
			int fd = open(path, O_RDONLY);
			if (fd < 0)
				continue;
			long len = read(fd, comm, sizeof(comm) - 1);
			(void)close(fd);
			if (len > 0 && !strncmp(comm, name, strlen(name)) &&
			    comm[strlen(name)] == '\n')
				found = strtol(e->d_name, nullptr, 10);
		}
	}
	(void)close(dir);
	return found;
}

bool task_named(const char *name)
{
	return task_pid(name) != 0;
}

/* The I/O priority of tda's journal thread (its journal inode is 8), or -1 without one. */
long journal_priority()
{
	long pid = task_pid("jbd2/tda-8");
	return pid ? call_kernel(CALL_IOPRIO_GET, WHO_PROCESS, pid, 0, 0, 0, 0) : -1;
}

/* Writes and reads back a file on the volume mounted at /mnt. */
void touch(const char *path)
{
	static const char text[] = "written while protected\n";
	CHECK(fs_volume::write_new(path, text));
	char buf[64] = {};
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf)) == long(sizeof(text) - 1) && close(fd) == 0);
	CHECK(!strcmp(buf, text));
}

void protected_volume()
{
	errno = 0;
	CHECK(mount("/dev/tda", "/mnt", "ext4", 0, "journal_ioprio=8") == -1 && errno == EINVAL);
	CHECK(mount("/dev/tda", "/mnt", "ext4", 0, "journal_ioprio=1") == 0);
	CHECK(journal_priority() == best_effort(1));
	touch("/mnt/first");
	/* Several update intervals of 5 s: the thread rewrites the block meanwhile. */
	pause_seconds(12);
	CHECK(task_named("kmmpd-tda"));
	CHECK(umount2("/mnt", 0) == 0);
	CHECK(!task_named("kmmpd-tda"));
	/* Read-only takes no protection; becoming writable does. */
	CHECK(mount("/dev/tda", "/mnt", "ext4", MS_RDONLY, nullptr) == 0);
	CHECK(!task_named("kmmpd-tda"));
	/* Without the option a mount gives the journal best effort, level 3. */
	CHECK(journal_priority() == best_effort(3));
	CHECK(mount("/dev/tda", "/mnt", nullptr, MS_REMOUNT, "journal_ioprio=6") == 0);
	CHECK(task_named("kmmpd-tda"));
	CHECK(journal_priority() == best_effort(6));
	touch("/mnt/second");
	pause_seconds(6);
	/* A remount without the option keeps the thread's priority; a bad one changes nothing. */
	CHECK(mount("/dev/tda", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
	CHECK(!task_named("kmmpd-tda"));
	CHECK(journal_priority() == best_effort(6));
	errno = 0;
	CHECK(mount("/dev/tda", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, "journal_ioprio=9") ==
		  -1 &&
	      errno == EINVAL);
	CHECK(journal_priority() == best_effort(6));
	CHECK(umount2("/mnt", 0) == 0);
}

void refused_volumes()
{
	errno = 0;
	CHECK(mount("/dev/tdb", "/mnt", "ext4", 0, nullptr) == -1 && errno == EBUSY);
	errno = 0;
	CHECK(mount("/dev/tdc", "/mnt", "ext4", 0, nullptr) == -1 && errno == EINVAL);
	/* Read-only mounts do not look at the block. */
	CHECK(mount("/dev/tdb", "/mnt", "ext4", MS_RDONLY, nullptr) == 0 &&
	      umount2("/mnt", 0) == 0);
}

void lazy_volume()
{
	CHECK(mount("/dev/tdd", "/mnt", "ext4", 0, nullptr) == 0);
	touch("/mnt/lazy");
	CHECK(task_named("ext4lazyinit"));
	pause_seconds(60);
	/* Every table zeroed: the request is done and the thread gone, the volume still mounted. */
	CHECK(!task_named("ext4lazyinit"));
	CHECK(umount2("/mnt", 0) == 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	(void)mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
	protected_volume();
	refused_volumes();
	lazy_volume();
	check::finish("ext4threads");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
