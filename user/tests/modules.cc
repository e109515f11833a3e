/*
 * Loadable modules through the image call: the permission test, images
 * refused by the checks (each spoiled in memory from a good module file),
 * a module whose initialisation verifies every relocation type the loader
 * applies, a second load of a live module, and removal.
 */
#include <errno.h>
#include <stdio.h>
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

image good_a, good_reloc, spoiled;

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

int load(const image &img, size_t len)
{
	errno = 0;
	return init_module(img.bytes, len, "") == 0 ? 0 : errno;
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

void loads()
{
	/* Its initialisation fails unless every relocated word is right. */
	CHECK(load(good_reloc, good_reloc.len) == 0);
	CHECK(load(good_a, good_a.len) == 0);
	CHECK(load(good_a, good_a.len) == EEXIST);
	CHECK(load(good_reloc, good_reloc.len) == EEXIST);
}

int unload(const char *name, unsigned flags = 0)
{
	errno = 0;
	return delete_module(name, flags) == 0 ? 0 : errno;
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
	/* Loaded again, it initialises again and goes again. */
	CHECK(load(good_a, good_a.len) == 0);
	CHECK(unload("A", 0x200) == 0);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(read_image("/tests/mod/A.ko", &good_a));
	CHECK(read_image("/tests/mod/reloc.ko", &good_reloc));
	if (good_a.len && good_reloc.len) {
		permission();
		bad_images();
		loads();
		removals();
	}
	return check::finish("modules");
}
