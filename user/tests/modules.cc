/*
 * Loadable modules through the image call: the permission test, images
 * refused by the checks (each spoiled in memory from a good module file,
 * each with its message and with /proc/modules and /sys/module left as
 * they were), a module whose initialisation verifies every relocation
 * type the loader applies, a second load of a live module, a module using
 * another's export, namespace imports, check sites in module code,
 * initialisation results, a forced load, /proc/modules, and removal.
 * Booted with "nomodule", it checks only that every call is refused.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr size_t MAX_IMAGE = 64 * 1024;

struct image {
	unsigned char bytes[MAX_IMAGE];
	size_t len = 0;
};

image good_a, good_b, good_reloc, good_imports, spoiled;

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

/* The bytes of a section, by header. */
char *section_bytes(image *img, unsigned char *sh)
{
	return reinterpret_cast<char *>(img->bytes) + be32(sh + 16);
}

/* Changes the text's first occurrence inside the named section to to (as long). */
void replace_in(image *img, const char *name, const char *from, const char *to)
{
	unsigned char *sh = section(img, name);
	char *p = section_bytes(img, sh), *end = p + be32(sh + 20);
	size_t n = strlen(from);
	for (; p + n <= end; p++) {
		if (memcmp(p, from, n) == 0) {
			memcpy(p, to, n);
			return;
		}
	}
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

/* /proc/modules and the names under /sys/module, in out. */
const char *module_state(char *out, size_t cap)
{
	check::file_whole("/proc/modules", out, long(cap) - 1);
	size_t len = strlen(out);
	static char buf[4096];
	int fd = open("/sys/module", O_RDONLY | O_DIRECTORY);
	for (int n; fd >= 0 && (n = getdents64(fd, buf, sizeof(buf))) > 0;)
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			len += size_t(
			    snprintf(out + len, len < cap ? cap - len : 0, "%s\n", d->d_name));
			at += d->d_reclen;
		}
	if (fd >= 0)
		close(fd);
	return out;
}

/*
 * A refused load: its errno, each of its messages in the kernel log, and
 * /proc/modules and /sys/module as they were.
 */
struct refusal {
	const char *what;
	image *base;
	void (*spoil)(image *);
	size_t len; /* 0: the whole image */
	int err;
	const char *messages[2];
};

void check_refusals(const refusal *rows, size_t count)
{
	static char before[8192], after[8192];
	module_state(before, sizeof(before));
	for (size_t k = 0; k < count; k++) {
		const refusal &r = rows[k];
		memcpy(spoiled.bytes, r.base->bytes, r.base->len);
		spoiled.len = r.base->len;
		r.spoil(&spoiled);
		check::log_mark();
		int err = load(spoiled, r.len ? r.len : spoiled.len);
		if (!CHECK(err == r.err))
			printf("  %s: errno %d\n", r.what, err);
		for (const char *m : r.messages)
			if (m && !CHECK(check::log_has(m)))
				printf("  %s: no \"%s\" in the log\n", r.what, m);
		if (!CHECK(!strcmp(module_state(after, sizeof(after)), before)))
			printf("  %s: the module files changed\n", r.what);
	}
}

/* The version magic without its trailing blank. */
void short_vermagic(image *i)
{
	unsigned char *sh = section(i, ".modinfo");
	char *p = section_bytes(i, sh), *end = p + be32(sh + 20);
	for (; p < end; p += strlen(p) + 1)
		if (strncmp(p, "vermagic=", 9) == 0)
			p[strlen(p) - 1] = '\0';
}

/* Each row spoils a copy of a good module; all are refused before anything is listed. */
void bad_images()
{
	static const refusal rows[] = {
	    /* The image call refuses it before the checks, without a message. */
	    {"51 bytes", &good_a, [](image *) {}, 51, ENOEXEC, {}},
	    {"machine 3",
	     &good_a,
	     [](image *i) { i->bytes[19] = 3; },
	     0,
	     ENOEXEC,
	     {"Invalid architecture in ELF header: 3\n"}},
	    {"section past the end",
	     &good_a,
	     [](image *i) { put_be32(section(i, ".modinfo") + 20, 0x100000); },
	     0,
	     ENOEXEC,
	     {"Invalid ELF section in module (section "}},
	    {"380-byte record",
	     &good_a,
	     [](image *i) { put_be32(section(i, ".gnu.linkonce.this_module") + 20, 380); },
	     0,
	     ENOEXEC,
	     {"module A: .gnu.linkonce.this_module section size must match the kernel's built "
	      "struct module size at run time\n"}},
	    {"two .modinfo",
	     &good_a,
	     [](image *i) { put_be32(section(i, ".comment"), be32(section(i, ".modinfo"))); },
	     0,
	     ENOEXEC,
	     {"Only one .modinfo section must exist.\n"}},
	    {"unterminated .modinfo",
	     &good_a,
	     [](image *i) {
		     unsigned char *sh = section(i, ".modinfo");
		     section_bytes(i, sh)[be32(sh + 20) - 1] = 'x';
	     },
	     0,
	     ENOEXEC,
	     {"module: .modinfo section isn't NUL terminated\n"}},
	    {"version magic without its trailing blank",
	     &good_a,
	     short_vermagic,
	     0,
	     ENOEXEC,
	     {"A: version magic '", " mod_unload' should be '"}},
	    {"a REL section",
	     &good_a,
	     [](image *i) { put_be32(section(i, nullptr, 4) + 4, 9); },
	     0,
	     ENOEXEC,
	     {"module A: REL relocation unsupported\n"}},
	    {"relocation type 0",
	     &good_a,
	     [](image *i) { i->bytes[be32(section(i, nullptr, 4) + 16) + 7] = 0; },
	     0,
	     ENOEXEC,
	     {"module_32: A: unknown ADD relocation: 0\n"}},
	    {"relocation past its section",
	     &good_a,
	     [](image *i) { put_be32(i->bytes + be32(section(i, nullptr, 4) + 16), 0x10000); },
	     0,
	     ENOEXEC,
	     {"module_32: A: relocation offset 0x10000 outside its section\n"}},
	    {"relocation symbol out of range",
	     &good_a,
	     [](image *i) {
		     unsigned char *info = i->bytes + be32(section(i, nullptr, 4) + 16) + 4;
		     put_be32(info, (0xffffu << 8) | info[3]);
	     },
	     0,
	     ENOEXEC,
	     {"module_32: A: relocation symbol 65535 out of range\n"}},
	    {"two symbol tables",
	     &good_a,
	     [](image *i) { put_be32(section(i, ".comment") + 4, 2); },
	     0,
	     ENOEXEC,
	     {"A: module has no symbols (stripped?)\n"}},
	    {"symbol table of a partial entry",
	     &good_a,
	     [](image *i) {
		     unsigned char *sh = section(i, ".symtab");
		     put_be32(sh + 20, be32(sh + 20) - 4);
	     },
	     0,
	     ENOEXEC,
	     {"A: symbol table size ", " isn't a multiple of 16\n"}},
	    {"no .init.plt",
	     &good_a,
	     [](image *i) {
		     unsigned char *sh = section(i, ".init.plt");
		     put_be32(sh, be32(section(i, ".plt")));
	     },
	     0,
	     ENOEXEC,
	     {"module_32: Module doesn't contain .plt or .init.plt sections.\n"}},
	    {"two unknown symbols",
	     &good_a,
	     [](image *i) {
		     replace_in(i, ".strtab", "param_ops_int", "param_ops_inx");
		     replace_in(i, ".strtab", "param_ops_charp", "param_ops_charq");
	     },
	     0,
	     ENOENT,
	     {"A: Unknown symbol param_ops_inx (err -2)\n",
	      "A: Unknown symbol param_ops_charq (err -2)\n"}},
	    {"a module namespace imported",
	     &good_imports,
	     [](image *i) {
		     replace_in(i, ".modinfo", "import_ns=NORVA_TEST", "import_ns=module:XYZ");
	     },
	     0,
	     EPERM,
	     {"imports: module tries to import module namespace: module:XYZ\n"}},
	};
	check_refusals(rows, sizeof(rows) / sizeof(rows[0]));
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
	/* A file of 51 bytes reaches the checks: the header-length message. */
	pfd = open("/tests/mod/short.ko", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(pfd >= 0 && write(pfd, good_a.bytes, 51) == 51);
	close(pfd);
	pfd = open("/tests/mod/short.ko", O_RDONLY);
	check::log_mark();
	CHECK(load_fd(pfd) == ENOEXEC);
	CHECK(check::log_has("Invalid ELF header len 51\n"));
	close(pfd);
	CHECK(unlink("/tests/mod/short.ko") == 0);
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

/* A module's two imports are listed; one that misses its export's namespace is refused. */
void namespaces()
{
	CHECK(load(good_imports, good_imports.len) == 0);
	CHECK(strcmp(file_text("/sys/module/imports/import_ns"), "NORVA_TEST\nNORVA_OTHER\n") == 0);
	CHECK(has(modules_line("A"), " 1 imports, Live "));
	CHECK(unload("imports") == 0);
	CHECK(!exists("/sys/module/imports/initstate"));
	static const refusal rows[] = {
	    {"a namespace not imported",
	     &good_imports,
	     [](image *i) {
		     replace_in(i, ".modinfo", "import_ns=NORVA_TEST", "import_ns=NORVA_BEST");
	     },
	     0,
	     EINVAL,
	     {"imports: module uses symbol (mod_a_secret) from namespace NORVA_TEST, but does not "
	      "import it.\n"}},
	};
	check_refusals(rows, sizeof(rows) / sizeof(rows[0]));
}

/* Module code with check sites links to the kernel's entry points and lists its own table. */
void check_sites()
{
	int fd = open("/tests/mod/checks.ko", O_RDONLY);
	int err = load_fd(fd);
	if (!CHECK(err == 0))
		printf("  checks: errno %d\n", err);
	close(fd);
	CHECK(exists("/sys/module/checks/sections/__bug_table"));
	CHECK(has(modules_line("checks"), " 0 - Live 0x"));
	CHECK(unload("checks") == 0);
}

/*
 * The initialisation's result: 1 loads the module with a warning, -EEXIST
 * fails the load as EBUSY and leaves nothing behind. The module also
 * checks a weak undefined symbol and calls code of ".text.init_x".
 */
void init_results()
{
	int fd = open("/tests/mod/initret.ko", O_RDONLY);
	check::log_mark();
	errno = 0;
	CHECK(module_load_fd(fd, "result=1", 0) == 0);
	CHECK(check::log_has("initret: init suspiciously returned 1, it should follow 0/-E "
			     "convention\n"));
	CHECK(has(modules_line("initret"), " 0 - Live 0x"));
	CHECK(unload("initret") == 0);
	static char before[8192], after[8192];
	module_state(before, sizeof(before));
	errno = 0;
	CHECK(module_load_fd(fd, "result=-17", 0) == -1 && errno == EBUSY);
	CHECK(!strcmp(module_state(after, sizeof(after)), before));
	close(fd);
}

bool kernel_forced()
{
	return strtoul(file_text("/proc/sys/kernel/tainted"), nullptr, 10) & 2;
}

/*
 * Flag 2 of the descriptor call loads a module whose version magic is
 * wrong, and taints it and the kernel with "F" (the message only once).
 */
void forced_load()
{
	memcpy(spoiled.bytes, good_a.bytes, good_a.len);
	spoiled.len = good_a.len;
	short_vermagic(&spoiled);
	int fd = open("/tests/mod/forced.ko", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, spoiled.bytes, spoiled.len) == ssize_t(spoiled.len));
	close(fd);
	fd = open("/tests/mod/forced.ko", O_RDONLY);
	bool forced_before = kernel_forced();
	check::log_mark();
	CHECK(load_fd(fd) == ENOEXEC);
	CHECK(load_fd(fd, 2) == 0);
	close(fd);
	CHECK(strcmp(file_text("/sys/module/A/taint"), "FO\n") == 0);
	const char *line = modules_line("A");
	CHECK(has(line, " 0 - Live 0x") && has(line, " (FO)"));
	CHECK(kernel_forced());
	if (!forced_before)
		CHECK(check::log_has("A: bad vermagic: kernel tainted.\n"));
	CHECK(unload("A") == 0);
	CHECK(unlink("/tests/mod/forced.ko") == 0);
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

/* Booted with "nomodule": the switch is on from the start and every call is refused. */
void modules_off()
{
	CHECK(check::write_errno("/proc/sys/kernel/modules_disabled", "0") == EINVAL);
	CHECK(load(good_a, good_a.len) == EPERM);
	int fd = open("/tests/mod/A.ko", O_RDONLY);
	CHECK(load_fd(fd) == EPERM);
	close(fd);
	CHECK(unload("A") == EPERM);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(read_image("/tests/mod/A.ko", &good_a));
	CHECK(read_image("/tests/mod/B.ko", &good_b));
	CHECK(read_image("/tests/mod/reloc.ko", &good_reloc));
	CHECK(read_image("/tests/mod/imports.ko", &good_imports));
	if (!strcmp(file_text("/proc/sys/kernel/modules_disabled"), "1\n")) {
		modules_off();
		return check::finish("modules_off");
	}
	if (good_a.len && good_b.len && good_reloc.len && good_imports.len) {
		permission();
		bad_images();
		loads();
		namespaces();
		uses();
		waits();
		check_sites();
		init_results();
		removals();
		forced_load();
		requests();
		disabling();
	}
	return check::finish("modules");
}
