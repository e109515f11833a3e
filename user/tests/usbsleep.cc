/*
 * Suspend to RAM with the loop device attached (the boot presses the
 * power button after the power-down): the device sleeps with its bus and
 * comes back as the same device, not a new one; the device-file checks
 * that run next then pass again. With its port suspended first by
 * runtime power management, the system sleep resumes it from there too.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr const char *DEV = "/sys/bus/usb/devices/1-1";

const char *attr(const char *name)
{
	static char path[96];
	snprintf(path, sizeof(path), "%s/%s", DEV, name);
	return check::file_text(path);
}

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* One suspend to RAM: the device is there afterwards under the same number. */
void sleep_once(const char *runtime_before)
{
	CHECK(!strcmp(attr("power/runtime_status"), runtime_before));
	check::log_mark();
	CHECK(check::write_errno("/sys/power/state", "mem") == 0);
	CHECK(check::log_has("PM: suspend exit"));
	CHECK(!check::log_has("USB disconnect"));
	CHECK(!check::log_has("error"));
	CHECK(access(DEV, 0) == 0);
	CHECK(!strcmp(attr("devnum"), "2\n"));
	CHECK(!strcmp(attr("bConfigurationValue"), "1\n"));
}

} // namespace

int main(int, char **, char **)
{
	/* Enumeration runs beside the start of user space. */
	for (int i = 0; i < 100 && strcmp(attr("bConfigurationValue"), "1\n"); i++)
		nap_ms(50);
	if (!CHECK(access(DEV, 0) == 0))
		return check::finish("usbsleep");
	sleep_once("active\n");
	/* Runtime-suspended first: the system sleep takes it from its suspended port. */
	char control[96];
	snprintf(control, sizeof(control), "%s/power/control", DEV);
	CHECK(check::write_errno(control, "auto") == 0);
	nap_ms(3000);
	sleep_once("suspended\n");
	CHECK(check::write_errno(control, "on") == 0);
	CHECK(!strcmp(attr("power/runtime_status"), "active\n"));
	return check::finish("usbsleep");
}
