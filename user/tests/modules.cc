/*
 * Loadable modules through the image call: the permission test, images
 * refused by the checks (each spoiled in memory from a good module file),
 * a module whose initialisation verifies every relocation type the loader
 * applies, a second load of a live module, a module using another's
 * export, /proc/modules, and removal.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr size_t MAX_IMAGE = 64 * 1024;

struct image {
	unsigned char bytes[MAX_IMAGE];
	size_t len = 0;
};

image good_a, good_b, good_reloc, spoiled;

bool read_image(const char *path, image *img)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, img->bytes, sizeof(img->bytes));
	close(fd);
	img->len = n > 0 ? size_t(n) : 0;
	return n > 0 && size_t(n) < sizeof(img->bytes);
}

unsigned be16(const unsigned char *p)
{
	return unsigned(p[0]) << 8 | p[1];
}
unsigned be32(const unsigned char *p)
{
	return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
}
void put_be32(unsigned char *p, unsigned v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

/* The section header of the first section of that name (or of that type when name is null). */
unsigned char *section(image *img, const char *name, unsigned type = 0)
{
	unsigned char *b = img->bytes;
	unsigned shoff = be32(b + 32), shnum = be16(b + 48), shstrndx = be16(b + 50);
	const char *strings = (const char *)b + be32(b + shoff + 40 * shstrndx + 16);
	for (unsigned i = 1; i < shnum; i++) {
		unsigned char *sh = b + shoff + 40 * i;
		if (name ? strcmp(strings + be32(sh), name) == 0 : be32(sh + 4) == type)
			return sh;
	}
	return nullptr;
}

int load(const image &img, size_t len, const char *params = "")
{
	errno = 0;
	return init_module(img.bytes, len, params) == 0 ? 0 : errno;
}

void permission()
{
	int status = check::child_status([] {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(load(good_a, good_a.len) == EPERM ? 0 : 1);
	});
	CHECK(status == 0);
}

/* Each row spoils a copy of module A; all are refused before anything is listed. */
void bad_images()
{
	struct row {
		const char *what;
		void (*spoil)(image *);
		size_t len; /* 0: the whole image */
		int err;
	};
	static const row rows[] = {
	    {"51 bytes", [](image *) {}, 51, ENOEXEC},
	    {"machine 3", [](image *i) { i->bytes[19] = 3; }, 0, ENOEXEC},
	    {"section past the end",
	     [](image *i) { put_be32(section(i, ".modinfo") + 20, 0x100000); }, 0, ENOEXEC},
	    {"380-byte record",
	     [](image *i) { put_be32(section(i, ".gnu.linkonce.this_module") + 20, 380); }, 0,
	     ENOEXEC},
	    {"unterminated .modinfo",
	     [](image *i) {
		     unsigned char *sh = section(i, ".modinfo");
		     i->bytes[be32(sh + 16) + be32(sh + 20) - 1] = 'x';
	     },
	     0, ENOEXEC},
	    {"version magic without its trailing blank",
	     [](image *i) {
		     unsigned char *sh = section(i, ".modinfo");
		     char *p = (char *)i->bytes + be32(sh + 16), *end = p + be32(sh + 20);
		     for (; p < end; p += strlen(p) + 1)
			     if (strncmp(p, "vermagic=", 9) == 0)
				     p[strlen(p) - 1] = '\0';
	     },
	     0, ENOEXEC},
	    {"relocation type 0",
	     [](image *i) {
		     unsigned char *sh = section(i, nullptr, 4);
		     i->bytes[be32(sh + 16) + 7] = 0;
	     },
	     0, ENOEXEC},
	    {"relocation past its section",
	     [](image *i) {
		     unsigned char *sh = section(i, nullptr, 4);
		     put_be32(i->bytes + be32(sh + 16), 0x10000);
	     },
	     0, ENOEXEC},
	    {"relocation symbol out of range",
	     [](image *i) {
		     unsigned char *sh = section(i, nullptr, 4);
		     unsigned char *info = i->bytes + be32(sh + 16) + 4;
		     put_be32(info, (0xffffu << 8) | info[3]);
	     },
	     0, ENOEXEC},
	    {"two symbol tables", [](image *i) { put_be32(section(i, ".comment") + 4, 2); }, 0,
	     ENOEXEC},
	    {"symbol table of a partial entry",
	     [](image *i) {
		     unsigned char *sh = section(i, ".symtab");
		     put_be32(sh + 20, be32(sh + 20) - 4);
	     },
	     0, ENOEXEC},
	    {"no .init.plt",
	     [](image *i) {
		     unsigned char *sh = section(i, ".init.plt");
		     put_be32(sh, be32(section(i, ".plt")));
	     },
	     0, ENOEXEC},
	};
	for (const row &r : rows) {
		memcpy(spoiled.bytes, good_a.bytes, good_a.len);
		spoiled.len = good_a.len;
		r.spoil(&spoiled);
		int err = load(spoiled, r.len ? r.len : spoiled.len);
		if (!CHECK(err == r.err))
			printf("  %s: errno %d\n", r.what, err);
	}
}

/* The /proc/modules line of a module, or "" when it is not listed. */
const char *modules_line(const char *name)
{
	static char text[4096], line[256];
	line[0] = '\0';
	int fd = open("/proc/modules", O_RDONLY);
	if (fd < 0)
		return line;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = '\0';
	size_t len = strlen(name);
	for (char *p = text; *p;) {
		char *end = strchr(p, '\n');
		size_t l = end ? size_t(end - p) : strlen(p);
		if (strncmp(p, name, len) == 0 && p[len] == ' ' && l < sizeof(line)) {
			memcpy(line, p, l);
			line[l] = '\0';
			break;
		}
		p += l + (end ? 1 : 0);
	}
	return line;
}

using check::file_text;
using check::write_text;

bool exists(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

bool has(const char *text, const char *part)
{
	return strstr(text, part) != nullptr;
}

/* Whether /proc/kallsyms holds the text (read in pieces, the seams kept). */
bool kallsyms_has(const char *want)
{
	int fd = open("/proc/kallsyms", O_RDONLY);
	if (fd < 0)
		return false;
	static char buf[4096 + 256];
	size_t keep = 0, wlen = strlen(want);
	bool found = false;
	for (;;) {
		ssize_t n = read(fd, buf + keep, 4096);
		if (n <= 0)
			break;
		buf[keep + size_t(n)] = 0;
		if (strstr(buf, want)) {
			found = true;
			break;
		}
		size_t have = keep + size_t(n);
		keep = have < wlen ? have : wlen;
		memmove(buf, buf + have - keep, keep);
	}
	close(fd);
	return found;
}

void loads()
{
	/* Its initialisation fails unless every relocated word is right. */
	CHECK(load(good_reloc, good_reloc.len) == 0);
	int perr = load(good_a, good_a.len, "answer=42 greeting=hi");
	if (!CHECK(perr == 0))
		printf("  load with parameters: errno %d\n", perr);
	CHECK(load(good_a, good_a.len) == EEXIST);
	CHECK(strcmp(file_text("/sys/module/A/parameters/answer"), "42\n") == 0);
	CHECK(strcmp(file_text("/sys/module/A/parameters/greeting"), "hi\n") == 0);
	/* Each allocated section's address; a read past the start is refused. */
	const char *addr = file_text("/sys/module/A/sections/__ksymtab");
	CHECK(strlen(addr) == 11 && strncmp(addr, "0x", 2) == 0 &&
	      strcmp(addr, "0x00000000\n") != 0);
	int sfd = open("/sys/module/A/sections/__ksymtab", O_RDONLY);
	char byte[4];
	errno = 0;
	CHECK(pread64(sfd, byte, sizeof(byte), 1) == -1 && errno == EINVAL);
	close(sfd);
	/* The module's text symbols follow the image's, exported ones in upper case. */
	CHECK(kallsyms_has(" T mod_a_answer\t[A]\n"));
	CHECK(kallsyms_has(" T mod_a_secret\t[A]\n"));
	/* A local text symbol in lower case. */
	CHECK(kallsyms_has(" t _ZN12_GLOBAL__N_110mod_a_exitEv\t[A]\n"));
	CHECK(!kallsyms_has("mod_a_answer\n")); /* never without its module */
	CHECK(write_text("/sys/module/A/parameters/answer", "7"));
	CHECK(strcmp(file_text("/sys/module/A/parameters/answer"), "7\n") == 0);
	CHECK(load(good_reloc, good_reloc.len) == EEXIST);
}

int unload(const char *name, unsigned flags = 0)
{
	errno = 0;
	return delete_module(name, flags) == 0 ? 0 : errno;
}

/* B calls A's export: A is used by B until B goes. */
void uses()
{
	CHECK(strcmp(file_text("/sys/module/A/initstate"), "live\n") == 0);
	CHECK(strcmp(file_text("/sys/module/A/taint"), "O\n") == 0);
	CHECK(strcmp(file_text("/sys/module/A/refcnt"), "0\n") == 0);
	unsigned long core = strtoul(file_text("/sys/module/A/coresize"), nullptr, 10);
	CHECK(core > 0 && core % 4096 == 0);
	CHECK(!exists("/sys/module/A/version"));
	CHECK(load(good_b, good_b.len) == 0);
	/* The use link only: B gave back the symbol references it took. */
	CHECK(strcmp(file_text("/sys/module/A/refcnt"), "1\n") == 0);
	CHECK(strcmp(file_text("/sys/module/B/version"), "2.5\n") == 0);
	CHECK(strcmp(file_text("/sys/module/B/srcversion"), "B0F00D\n") == 0);
	CHECK(!exists("/sys/module/B/import_ns"));
	CHECK(!exists("/sys/module/A/notes"));
	{
		int nfd = open("/sys/module/B/notes/.note.norva", O_RDONLY);
		unsigned char note[32] = {};
		CHECK(nfd >= 0 && read(nfd, note, sizeof(note)) == 24);
		CHECK(note[3] == 6 && note[7] == 4 && note[11] == 1 &&
		      memcmp(note + 12, "Norva", 6) == 0 && note[20] == 0x0b && note[23] == 0x0b);
		close(nfd);
		struct stat64 st;
		CHECK(stat64("/sys/module/B/notes/.note.norva", &st) == 0 &&
		      (st.st_mode & 0777) == 0444);
	}
	CHECK(write_text("/sys/module/B/uevent", "change"));
	CHECK(!write_text("/sys/module/B/uevent", "bogus"));
	char target[128];
	CHECK(readlink("/sys/module/A/holders/B", target, sizeof(target)) > 0);
	const char *a = modules_line("A");
	CHECK(has(a, " 1 B, Live 0x") && has(a, " (O)"));
	CHECK(!has(a, "0x00000000"));
	CHECK(has(modules_line("B"), " 0 - Live 0x"));
	CHECK(has(modules_line("reloc"), " [permanent], Live "));
	int status = check::child_status([] {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(has(modules_line("A"), " Live 0x00000000 (O)") ? 0 : 1);
	});
	CHECK(status == 0);
	CHECK(unload("A") == EWOULDBLOCK);
	CHECK(unload("A", 0x200) == EWOULDBLOCK);
	CHECK(unload("B") == 0);
	CHECK(modules_line("B")[0] == '\0');
	CHECK(!exists("/sys/module/B/initstate"));
	CHECK(readlink("/sys/module/A/holders/B", target, sizeof(target)) < 0);
	CHECK(strcmp(file_text("/sys/module/A/refcnt"), "0\n") == 0);
	CHECK(has(modules_line("A"), " 0 - Live 0x"));
}

int load_fd(int fd, int flags = 0)
{
	errno = 0;
	return module_load_fd(fd, "", flags) == 0 ? 0 : errno;
}

/* The descriptor call: its flags, its descriptor, and one load for callers at once. */
void descriptor_loads()
{
	int fd = open("/tests/mod/A.ko", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(load_fd(fd, 4) == EOPNOTSUPP);
	CHECK(load_fd(fd, 8) == EINVAL);
	CHECK(load_fd(999) == EBADF);
	int wfd = open("/tests/mod/probe", O_WRONLY | O_CREAT, 0644);
	CHECK(load_fd(wfd) == EBADF);
	close(wfd);
	int status = check::child_status([] {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(load_fd(0) == EPERM ? 0 : 1);
	});
	CHECK(status == 0);
	close(fd);

	/*
	 * Two processes load one file at the same time (the module's
	 * initialisation sleeps): one load runs, both get its result.
	 */
	pid_t pid = fork();
	if (pid == 0) {
		int cfd = open("/tests/mod/slow.ko", O_RDONLY);
		_exit(cfd >= 0 && load_fd(cfd) == 0 ? 0 : 1);
	}
	int pfd = open("/tests/mod/slow.ko", O_RDONLY);
	CHECK(load_fd(pfd) == 0);
	close(pfd);
	int child = -1;
	CHECK(waitpid(pid, &child, 0) == pid && WIFEXITED(child) && WEXITSTATUS(child) == 0);
	CHECK(has(modules_line("slow"), " Live "));
	CHECK(unload("slow") == 0);
	pfd = open("/tests/mod/A.ko", O_RDONLY);
	CHECK(load_fd(pfd) == 0);
	close(pfd);
	/* Loaded and live, a later load of the same file is refused. */
	pfd = open("/tests/mod/A.ko", O_RDONLY);
	CHECK(load_fd(pfd) == EEXIST);
	close(pfd);
}

/* Polls until the module's state file reads state; false after about two seconds. */
bool reaches_state(const char *name, const char *state)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/module/%s/initstate", name);
	for (int i = 0; i < 2000; i++) {
		if (strcmp(file_text(path), state) == 0)
			return true;
		timespec ms = {0, 1000000};
		(void)nanosleep(&ms, nullptr);
	}
	return false;
}

image slow, slow_user;

/* A child loading "slow", whose initialisation sleeps: its pid once the module is coming. */
pid_t slow_load_started()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(load(slow, slow.len) == 0 ? 0 : 1);
	CHECK(reaches_state("slow", "coming\n"));
	return pid;
}

bool child_succeeded(pid_t pid)
{
	int status = -1;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Loads that meet a module still initialising wait for it rather than failing at once. */
void waits()
{
	CHECK(read_image("/tests/mod/slow.ko", &slow));
	CHECK(read_image("/tests/mod/slow_user.ko", &slow_user));
	/* The same name: the second load waits, then finds it live. */
	pid_t pid = slow_load_started();
	CHECK(load(slow, slow.len) == EEXIST);
	CHECK(child_succeeded(pid));
	CHECK(unload("slow") == 0);
	/* A user of its export waits for its initialisation, then links. */
	pid = slow_load_started();
	CHECK(load(slow_user, slow_user.len) == 0);
	CHECK(has(modules_line("slow"), " 1 slow_user, Live "));
	CHECK(child_succeeded(pid));
	CHECK(unload("slow_user") == 0);
	CHECK(unload("slow") == 0);
}

void removals()
{
	int status = check::child_status([] {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(unload("A") == EPERM ? 0 : 1);
	});
	CHECK(status == 0);
	/* Sixty characters and no terminator within them. */
	static char unterminated[64];
	memset(unterminated, 'A', sizeof(unterminated));
	CHECK(unload(unterminated) == ENOENT);
	CHECK(unload("") == ENOENT);
	CHECK(unload("nosuch") == ENOENT);
	/* An initialisation without an exit: permanent. */
	CHECK(unload("reloc") == EBUSY);
	CHECK(unload("reloc", 0x200) == EBUSY);
	CHECK(unload("A") == 0);
	CHECK(unload("A") == ENOENT);
	CHECK(!exists("/sys/module/A/initstate"));
	CHECK(!kallsyms_has("\t[A]\n")); /* its symbols went with it */
	descriptor_loads();
	CHECK(unload("A") == 0);
	/* Loaded again, it initialises again and goes again. */
	CHECK(load(good_a, good_a.len) == 0);
	CHECK(unload("A", 0x200) == 0);
}

/*
 * A node of a major no driver claims: the kernel asks for "char-major-M-N"
 * through the loader program, which here is a script recording its words.
 */
void requests()
{
	CHECK(write_text("/proc/sys/kernel/modprobe", "/tests/mod/probe.sh"));
	CHECK(mknod("/tests/mod/node", S_IFCHR | 0600, (250u << 8) | 7u) == 0);
	int fd = open("/tests/mod/node", O_RDONLY);
	CHECK(fd < 0);
	CHECK(strcmp(file_text("/tests/mod/probe.out"), "-q -- char-major-250-7\n") == 0);
	CHECK(write_text("/proc/sys/kernel/modprobe", "/sbin/modprobe"));
}

/* Last: once set, the switch stays on and every load and removal is refused. */
void disabling()
{
	CHECK(strcmp(file_text("/proc/sys/kernel/modprobe"), "/sbin/modprobe\n") == 0);
	CHECK(strcmp(file_text("/proc/sys/kernel/modules_disabled"), "0\n") == 0);
	CHECK(!write_text("/proc/sys/kernel/modules_disabled", "0"));
	CHECK(!write_text("/proc/sys/kernel/modules_disabled", "2"));
	CHECK(write_text("/proc/sys/kernel/modules_disabled", "1"));
	CHECK(strcmp(file_text("/proc/sys/kernel/modules_disabled"), "1\n") == 0);
	CHECK(!write_text("/proc/sys/kernel/modules_disabled", "0"));
	CHECK(load(good_a, good_a.len) == EPERM);
	CHECK(unload("reloc") == EPERM);
	int fd = open("/tests/mod/A.ko", O_RDONLY);
	CHECK(load_fd(fd) == EPERM);
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(read_image("/tests/mod/A.ko", &good_a));
	CHECK(read_image("/tests/mod/B.ko", &good_b));
	CHECK(read_image("/tests/mod/reloc.ko", &good_reloc));
	if (good_a.len && good_b.len && good_reloc.len) {
		permission();
		bad_images();
		loads();
		uses();
		waits();
		removals();
		requests();
		disabling();
	}
	return check::finish("modules");
}
