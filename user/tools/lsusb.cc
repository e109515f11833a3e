/*
 * lsusb: a line per USB device of /sys/bus/usb/devices, by bus and
 * device number: "Bus BBB Device DDD: ID vvvv:pppp" and the device's
 * manufacturer and product strings where it has them.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

namespace
{

constexpr const char *DEVICES = "/sys/bus/usb/devices";

struct usb_line {
	int bus, dev;
	char text[160];
};
usb_line lines[64];
int count;

/* The first line of dir/name/file, or "" when there is none. */
void attribute(const char *dir, const char *name, const char *file, char *out, size_t cap)
{
	char path[256];
	out[0] = '\0';
	snprintf(path, sizeof(path), "%s/%s/%s", dir, name, file);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, out, cap - 1);
	close(fd);
	out[n > 0 ? n : 0] = '\0';
	if (char *nl = strchr(out, '\n'))
		*nl = '\0';
}

int add_device(const char *dir, const char *name, void *)
{
	char vendor[16], product_id[16], bus[16], dev[16], maker[64], product[64];
	attribute(dir, name, "idVendor", vendor, sizeof(vendor));
	if (!vendor[0] || count == int(sizeof(lines) / sizeof(lines[0])))
		return 0; /* an interface, or no room */
	attribute(dir, name, "idProduct", product_id, sizeof(product_id));
	attribute(dir, name, "busnum", bus, sizeof(bus));
	attribute(dir, name, "devnum", dev, sizeof(dev));
	attribute(dir, name, "manufacturer", maker, sizeof(maker));
	attribute(dir, name, "product", product, sizeof(product));
	usb_line &l = lines[count++];
	l.bus = atoi(bus);
	l.dev = atoi(dev);
	int n = snprintf(l.text, sizeof(l.text), "Bus %03d Device %03d: ID %s:%s", l.bus, l.dev,
			 vendor, product_id);
	if (maker[0] && n < int(sizeof(l.text)))
		n += snprintf(l.text + n, sizeof(l.text) - size_t(n), " %s", maker);
	if (product[0] && n < int(sizeof(l.text)))
		snprintf(l.text + n, sizeof(l.text) - size_t(n), " %s", product);
	return 0;
}

bool before(const usb_line &a, const usb_line &b)
{
	return a.bus != b.bus ? a.bus < b.bus : a.dev < b.dev;
}

} // namespace

int main(int argc, char **, char **)
{
	if (argc > 1)
		return tool_usage("lsusb");
	if (for_each_entry(DEVICES, add_device, nullptr) < 0)
		return tool_fail("lsusb", DEVICES);
	for (int i = 1; i < count; i++)
		for (int j = i; j > 0 && before(lines[j], lines[j - 1]); j--) {
			usb_line t = lines[j];
			lines[j] = lines[j - 1];
			lines[j - 1] = t;
		}
	for (int i = 0; i < count; i++)
		printf("%s\n", lines[i].text);
	return 0;
}
