/*
 * Static keys and static calls across two modules: key_a defines a key and
 * a static call, key_b has jump sites on the key (one in its start-up
 * code) and call sites of the call. The sites follow counted switching,
 * a module loaded while the key is on starts with its sites on, and the
 * key and the call keep switching once key_b is gone.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr size_t MAX_IMAGE = 64 * 1024;
unsigned char image_a[MAX_IMAGE], image_b[MAX_IMAGE];
size_t len_a, len_b;

size_t read_image(const char *path, unsigned char *buf)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, MAX_IMAGE);
	close(fd);
	return n > 0 && size_t(n) < MAX_IMAGE ? size_t(n) : 0;
}

using check::file_text;
using check::write_text;

bool is(const char *path, const char *want)
{
	const char *got = file_text(path);
	if (strcmp(got, want) != 0) {
		printf("  %s: \"%s\", expected \"%s\"\n", path, got, want);
		return false;
	}
	return true;
}

const char *const ENABLE = "/sys/module/key_a/parameters/enable";
const char *const TARGET = "/sys/module/key_a/parameters/target";
const char *const PATH = "/sys/module/key_b/parameters/path";
const char *const INIT_PATH = "/sys/module/key_b/parameters/init_path";
const char *const CALL = "/sys/module/key_b/parameters/call";
const char *const CALL10 = "/sys/module/key_b/parameters/call_tenfold";

void counted_switching()
{
	CHECK(is(PATH, "off\n"));
	CHECK(is(INIT_PATH, "off\n"));
	CHECK(write_text(ENABLE, "1"));
	CHECK(write_text(ENABLE, "1"));
	CHECK(write_text(ENABLE, "0"));
	CHECK(is(ENABLE, "1\n"));
	CHECK(is(PATH, "on\n")) /* two enables and one disable: still on */;
	CHECK(write_text(ENABLE, "0"));
	CHECK(is(PATH, "off\n"));
	/* One disable too many: a warning, and the key stays off at 0. */
	CHECK(write_text(ENABLE, "0"));
	CHECK(is(ENABLE, "0\n"));
	CHECK(is(PATH, "off\n"));
	CHECK(!write_text(ENABLE, "7"));
}

void retargeting()
{
	CHECK(is(CALL, "1\n"));
	CHECK(is(CALL10, "10\n"));
	CHECK(write_text(TARGET, "2"));
	CHECK(is(TARGET, "2\n"));
	CHECK(is(CALL, "2\n"));
	CHECK(is(CALL10, "20\n"));
	CHECK(write_text(TARGET, "2")); /* the same function again */
	CHECK(is(CALL, "2\n"));
	CHECK(write_text(TARGET, "1"));
	CHECK(is(CALL, "1\n"));
	CHECK(!write_text(TARGET, "3"));
}

void loaded_while_on()
{
	CHECK(write_text(ENABLE, "1"));
	CHECK(write_text(TARGET, "2"));
	errno = 0;
	CHECK(init_module(image_b, len_b, "") == 0);
	CHECK(is(INIT_PATH, "on\n")) /* its start-up site took the enabled path */;
	CHECK(is(PATH, "on\n"));
	CHECK(is(CALL, "2\n")) /* set to the current target at load */;
	CHECK(write_text(ENABLE, "0"));
	CHECK(is(PATH, "off\n"));
	CHECK(delete_module("key_b", 0) == 0);
}

void after_removal()
{
	/* key_b gone: key_a's key and call still switch on their own. */
	CHECK(write_text(ENABLE, "1"));
	CHECK(is(ENABLE, "1\n"));
	CHECK(write_text(ENABLE, "0"));
	CHECK(is(ENABLE, "0\n"));
	CHECK(write_text(TARGET, "1"));
	CHECK(is(TARGET, "1\n"));
}

} // namespace

int main(int, char **, char **)
{
	len_a = read_image("/tests/mod/key_a.ko", image_a);
	len_b = read_image("/tests/mod/key_b.ko", image_b);
	CHECK(len_a && len_b);
	if (!len_a || !len_b)
		return check::finish("static_keys");
	errno = 0;
	if (!CHECK(init_module(image_a, len_a, "") == 0) ||
	    !CHECK(init_module(image_b, len_b, "") == 0)) {
		printf("  load: errno %d\n", errno);
		return check::finish("static_keys");
	}
	counted_switching();
	retargeting();
	CHECK(delete_module("key_b", 0) == 0);
	after_removal();
	loaded_while_on();
	after_removal();
	CHECK(delete_module("key_a", 0) == 0);
	return check::finish("static_keys");
}
