/*
 * The I2C bus on the booted console: the GPIO bus "i2c-gpio" as i2c-0
 * with the audio/video encoder bound at 0-0070, and clients made and
 * removed from user space through the adapter's "new_device" and
 * "delete_device" files, refusals included.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr const char *BUS = "/sys/bus/i2c/devices/i2c-0/";
constexpr const char *NEW = "/sys/bus/i2c/devices/i2c-0/new_device";
constexpr const char *DELETE = "/sys/bus/i2c/devices/i2c-0/delete_device";

bool exists(const char *path)
{
	return access(path, F_OK) == 0;
}

/* The name of what a link points to, after its last slash. */
const char *link_target(const char *path)
{
	static char buf[256];
	ssize_t n = readlink(path, buf, sizeof(buf) - 1);
	if (n < 0)
		return "";
	buf[n] = 0;
	const char *slash = strrchr(buf, '/');
	return slash ? slash + 1 : buf;
}

} // namespace

int main(int, char **, char **)
{
	char path[128];
	snprintf(path, sizeof(path), "%sname", BUS);
	CHECK(!strcmp(check::file_text(path), "i2c-gpio\n"));
	CHECK(
	    !strcmp(check::file_text("/sys/bus/i2c/devices/0-0070/name"), "wii-audio-video-enc\n"));
	CHECK(!strcmp(check::file_text("/sys/bus/i2c/devices/0-0070/modalias"),
		      "of:Naudio-video-encoderT(null)Cnintendo,wii-audio-video-encoder\n"));
	CHECK(!strcmp(link_target("/sys/bus/i2c/devices/0-0070/driver"), "wii-ave"));
	/* The client's uevent names its module alias. */
	CHECK(check::file_has(
	    "/sys/bus/i2c/devices/0-0070/uevent",
	    "MODALIAS=of:Naudio-video-encoderT(null)Cnintendo,wii-audio-video-encoder"));

	/* A client from user space, bound to the "dummy" driver by its name. */
	CHECK(check::write_errno(NEW, "dummy 0x50") == 0);
	CHECK(exists("/sys/bus/i2c/devices/0-0050"));
	CHECK(!strcmp(check::file_text("/sys/bus/i2c/devices/0-0050/name"), "dummy\n"));
	CHECK(!strcmp(check::file_text("/sys/bus/i2c/devices/0-0050/modalias"), "i2c:dummy\n"));
	CHECK(!strcmp(link_target("/sys/bus/i2c/devices/0-0050/driver"), "dummy"));
	CHECK(check::write_errno(NEW, "dummy 0x50") == EBUSY);
	/* The address of a client the device tree made is taken too. */
	CHECK(check::write_errno(NEW, "dummy 0x70") == EBUSY);

	/* A ten-bit address: 0xa000 marks it, the name keeps the mark. */
	CHECK(check::write_errno(NEW, "eeprom 0xa050") == 0);
	CHECK(exists("/sys/bus/i2c/devices/0-a050"));
	CHECK(!strcmp(check::file_text("/sys/bus/i2c/devices/0-a050/name"), "eeprom\n"));

	/* Refusals. */
	static const struct {
		const char *text;
		int err;
	} refused[] = {
	    {"x 0x80", EINVAL},                    /* beyond 7 bits */
	    {"x 0", EINVAL},                       /* address 0 */
	    {"x 0xa400", EINVAL},                  /* beyond 10 bits */
	    {"dummy", EINVAL},                     /* no blank */
	    {"name-of-twenty-bytes 0x51", EINVAL}, /* a name of 20 bytes */
	    {"x zz", EINVAL},                      /* no number */
	    {"x 0x51 extra", EINVAL},              /* more after the address */
	};
	for (const auto &r : refused) {
		int err = check::write_errno(NEW, r.text);
		if (!CHECK(err == r.err))
			printf("i2c: new_device \"%s\": errno %d\n", r.text, err);
	}
	CHECK(!exists("/sys/bus/i2c/devices/0-0051"));
	CHECK(check::write_errno(NEW, "x 0x51\n") == 0); /* one newline may end it */
	CHECK(exists("/sys/bus/i2c/devices/0-0051"));

	/* Removal: only what user space made, by its encoded address. */
	CHECK(check::write_errno(DELETE, "0x50") == 0);
	CHECK(!exists("/sys/bus/i2c/devices/0-0050"));
	CHECK(check::write_errno(DELETE, "0x50") == ENOENT);
	CHECK(check::write_errno(DELETE, "0x70") == ENOENT);
	CHECK(exists("/sys/bus/i2c/devices/0-0070"));
	CHECK(check::write_errno(DELETE, "0x50 0x51") == EINVAL);
	CHECK(check::write_errno(DELETE, "0xa050") == 0);
	CHECK(!exists("/sys/bus/i2c/devices/0-a050"));
	CHECK(check::write_errno(DELETE, "0x51\n") == 0);
	CHECK(check::write_errno(DELETE, "0x51") == ENOENT);
	/* The address is free again. */
	CHECK(check::write_errno(NEW, "dummy 0x50") == 0);
	CHECK(check::write_errno(DELETE, "0x50") == 0);
	return check::finish("i2c");
}
