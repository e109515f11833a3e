/*
 * The USB core on the booted console: the bus "usb" with its generic
 * device driver, and the core's parameters under
 * /sys/module/usbcore/parameters with their parsing and limits.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const PARAMS = "/sys/module/usbcore/parameters/";

const char *param(const char *name)
{
	static char path[128];
	snprintf(path, sizeof(path), "%s%s", PARAMS, name);
	return path;
}

bool reads(const char *path, const char *want)
{
	const char *got = check::file_text(path);
	if (strcmp(got, want))
		printf("%s: \"%s\"\n", path, got);
	return !strcmp(got, want);
}

bool exists(const char *path)
{
	return access(path, F_OK) == 0;
}

void bus_and_driver()
{
	CHECK(exists("/sys/bus/usb/drivers/usb"));
	/* A whole-device driver has no dynamic ids. */
	CHECK(!exists("/sys/bus/usb/drivers/usb/new_id"));
	CHECK(!exists("/sys/bus/usb/drivers/usb/remove_id"));
}

void autosuspend_and_authorization()
{
	CHECK(reads(param("nousb"), "N\n"));
	CHECK(check::write_errno(param("nousb"), "Y") != 0);
	CHECK(reads(param("autosuspend"), "2\n"));
	CHECK(check::write_errno(param("autosuspend"), "5") == 0);
	CHECK(reads(param("autosuspend"), "5\n"));
	CHECK(check::write_errno(param("autosuspend"), "soon") == EINVAL);
	CHECK(reads(param("autosuspend"), "5\n"));
	CHECK(check::write_errno(param("autosuspend"), "2") == 0);
	CHECK(reads(param("authorized_default"), "1\n"));
}

void quirks()
{
	CHECK(reads(param("quirks"), "\n"));
	CHECK(check::write_errno(param("quirks"), "0781:5583:k") == 0);
	CHECK(reads(param("quirks"), "0781:5583:k\n"));

	/* The text keeps at most 127 characters; a refused text leaves the old one. */
	char text[129];
	memset(text, 'a', 128);
	text[128] = '\0';
	CHECK(check::write_errno(param("quirks"), text) == ENOSPC);
	CHECK(reads(param("quirks"), "0781:5583:k\n"));
	text[127] = '\0';
	CHECK(check::write_errno(param("quirks"), text) == 0);
	CHECK(strlen(check::file_text(param("quirks"))) == 128);

	/* Entries that do not parse are dropped, the text is kept as written. */
	CHECK(check::write_errno(param("quirks"), "1234:zz:a,1111:2222:b") == 0);
	CHECK(reads(param("quirks"), "1234:zz:a,1111:2222:b\n"));
}

} // namespace

int main(int, char **, char **)
{
	bus_and_driver();
	autosuspend_and_authorization();
	quirks();
	return check::finish("usbcore");
}
