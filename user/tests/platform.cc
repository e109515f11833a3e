/*
 * The platform bus on the booted console: the devices populated from the
 * device tree and their drivers, the device-tree uevent and modalias text,
 * the bus and driver files (unbind, bind, drivers_autoprobe,
 * driver_override, an override that the IPC driver refuses), the processor
 * and container buses, the faux root, the module links of a built-in
 * driver, and the device file system mounted twice.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const PDEV = "/sys/bus/platform/devices/";

/* The whole contents of a file (at most 1023 bytes), or "error N". */
const char *contents(const char *path)
{
	static char buf[1024];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(buf, sizeof(buf), "error %d", errno);
		return buf;
	}
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n < 0 ? 0 : n] = 0;
	return buf;
}

/* The result of one write of text to path: the count, or -errno. */
long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	long ret = n < 0 ? -errno : long(n);
	close(fd);
	return ret;
}

bool exists(const char *path)
{
	struct stat64 st;
	return lstat64(path, &st) == 0;
}

void drop_last(char *path)
{
	char *slash = strrchr(path, '/');
	if (slash)
		*slash = 0;
}

/* The path with every link, "." and ".." resolved, into out (512 bytes). */
bool resolve(const char *in, char *out)
{
	char path[512];
	snprintf(path, sizeof(path), "%s", in);
	for (int round = 0; round < 40; round++) {
		char cur[512] = "";
		const char *p = path;
		bool replaced = false;
		while (*p) {
			while (*p == '/')
				p++;
			if (!*p)
				break;
			const char *end = strchr(p, '/');
			size_t len = end ? size_t(end - p) : strlen(p);
			char comp[256];
			snprintf(comp, sizeof(comp), "%.*s", int(len), p);
			p += len;
			if (!strcmp(comp, "."))
				continue;
			if (!strcmp(comp, "..")) {
				drop_last(cur);
				continue;
			}
			size_t at = strlen(cur);
			snprintf(cur + at, sizeof(cur) - at, "/%s", comp);
			char target[256];
			ssize_t n = readlink(cur, target, sizeof(target) - 1);
			if (n < 0) {
				if (errno != EINVAL)
					return false;
				continue;
			}
			target[n] = 0;
			char next[512];
			if (target[0] == '/') {
				snprintf(next, sizeof(next), "%s%s", target, p);
			} else {
				drop_last(cur);
				snprintf(next, sizeof(next), "%s/%s%s", cur, target, p);
			}
			snprintf(path, sizeof(path), "%s", next);
			replaced = true;
			break;
		}
		if (!replaced) {
			snprintf(out, 512, "%s", cur[0] ? cur : "/");
			return true;
		}
	}
	return false;
}

/* The last component of what path resolves to ("" when it does not resolve). */
const char *resolved_name(const char *path)
{
	static char got[512];
	if (!resolve(path, got))
		return "";
	const char *slash = strrchr(got, '/');
	return slash ? slash + 1 : got;
}

bool has_line(const char *text, const char *line)
{
	size_t len = strlen(line);
	for (const char *p = text; (p = strstr(p, line)); p += len)
		if ((p == text || p[-1] == '\n') && p[len] == '\n')
			return true;
	return false;
}

/* Whether the directory holds an entry whose name starts with prefix. */
bool dir_has_prefix(const char *dir, const char *prefix)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return false;
	char buf[4096];
	bool found = false;
	for (int n; !found && (n = getdents64(fd, buf, sizeof(buf))) > 0;) {
		for (int at = 0; at < n;) {
			auto *e = reinterpret_cast<dirent64 *>(buf + at);
			if (!strncmp(e->d_name, prefix, strlen(prefix)))
				found = true;
			at += e->d_reclen;
		}
	}
	close(fd);
	return found;
}

void devices_and_drivers()
{
	static const char *const present[] = {
	    "c003000.pi",   "d000000.ipc",     "d006800.exi",       "d800030.interrupt-controller",
	    "d8000c0.gpio", "d800100.control", "hollywood@d000000",
	};
	char path[256];
	for (const char *name : present) {
		snprintf(path, sizeof(path), "%s%s", PDEV, name);
		if (!CHECK(exists(path)))
			printf("missing %s\n", path);
	}
	/* Nothing for the Flipper controller under the processor interface, nor for MINI. */
	CHECK(!dir_has_prefix(PDEV, "c003000.interrupt-controller"));
	CHECK(!dir_has_prefix(PDEV, "mini"));
	CHECK(!strcmp(resolved_name("/sys/bus/platform/devices/d000000.ipc/driver"), "hlwd-ipc"));
	CHECK(!strcmp(resolved_name("/sys/bus/platform/devices/c003000.pi/driver"), "gcn-rsw"));
	CHECK(!strcmp(resolved_name("/sys/bus/platform/devices/d006800.exi/driver"), "exi"));
	/* The terminal of the adapter is a child of its SPI device under the EXI block. */
	char got[512];
	CHECK(resolve("/sys/class/tty/ttyGC0", got) &&
	      strstr(got, "/platform/hollywood@d000000/d006800.exi/") != nullptr &&
	      strstr(got, "/spi0.0/") != nullptr);
}

void event_text()
{
	const char *ev = contents("/sys/bus/platform/devices/d000000.ipc/uevent");
	CHECK(has_line(ev, "DRIVER=hlwd-ipc"));
	CHECK(has_line(ev, "OF_NAME=ipc"));
	CHECK(has_line(ev, "OF_FULLNAME=/hollywood@d000000/ipc@d000000"));
	CHECK(has_line(ev, "OF_COMPATIBLE_0=nintendo,hollywood-ipc"));
	CHECK(has_line(ev, "OF_COMPATIBLE_N=1"));
	CHECK(has_line(ev, "MODALIAS=of:NipcT(null)Cnintendo,hollywood-ipc"));
	CHECK(!strcmp(contents("/sys/bus/platform/devices/d000000.ipc/modalias"),
		      "of:NipcT(null)Cnintendo,hollywood-ipc\n"));
	CHECK(
	    !strcmp(contents("/sys/bus/platform/devices/d000000.ipc/driver_override"), "(null)\n"));
	/* The bus's "numa_node" is hidden on every device. */
	CHECK(!exists("/sys/bus/platform/devices/d000000.ipc/numa_node"));
}

long seqnum()
{
	return strtol(contents("/sys/kernel/uevent_seqnum"), nullptr, 10);
}

void binding_files()
{
	const char *rsw = "/sys/bus/platform/drivers/gcn-rsw/";
	char unbind[128], bind[128];
	snprintf(unbind, sizeof(unbind), "%sunbind", rsw);
	snprintf(bind, sizeof(bind), "%sbind", rsw);
	long before = seqnum();
	CHECK(write_text(unbind, "c003000.pi") == 10);
	CHECK(!exists("/sys/bus/platform/devices/c003000.pi/driver"));
	CHECK(!exists("/sys/bus/platform/drivers/gcn-rsw/c003000.pi"));
	CHECK(seqnum() > before);
	CHECK(write_text(unbind, "c003000.pi") == -ENODEV);
	CHECK(write_text("/sys/bus/platform/drivers/hlwd-ipc/unbind", "c003000.pi") == -ENODEV);
	CHECK(write_text(unbind, "no-such-device") == -ENODEV);
	CHECK(write_text(bind, "c003000.pi\n") == 11);
	CHECK(!strcmp(resolved_name("/sys/bus/platform/devices/c003000.pi/driver"), "gcn-rsw"));
	CHECK(write_text(bind, "c003000.pi") == -EBUSY);
	/* A driver whose match refuses the device cannot be bound to it. */
	CHECK(write_text("/sys/bus/platform/drivers/hlwd-ipc/bind", "c003000.pi") == -ENODEV);
	/* The terminal's driver offers no bind or unbind. */
	CHECK(!exists("/sys/bus/platform/drivers/exi/unbind"));

	/* An override onto the processor interface: the IPC driver refuses a node not its own. */
	const char *pi_ov = "/sys/bus/platform/devices/c003000.pi/driver_override";
	CHECK(write_text(unbind, "c003000.pi") == 10);
	CHECK(write_text(pi_ov, "hlwd-ipc") == 8);
	CHECK(write_text("/sys/bus/platform/drivers/hlwd-ipc/bind", "c003000.pi") == -ENODEV);
	CHECK(!exists("/sys/bus/platform/devices/c003000.pi/driver"));
	CHECK(!strcmp(resolved_name("/sys/bus/platform/devices/d000000.ipc/driver"), "hlwd-ipc"));
	CHECK(write_text(pi_ov, "\n") == 1);
	CHECK(write_text(bind, "c003000.pi") == 10);
	CHECK(!strcmp(resolved_name("/sys/bus/platform/devices/c003000.pi/driver"), "gcn-rsw"));

	const char *autoprobe = "/sys/bus/platform/drivers_autoprobe";
	CHECK(!strcmp(contents(autoprobe), "1\n"));
	CHECK(write_text(autoprobe, "0\n") == 2);
	CHECK(!strcmp(contents(autoprobe), "0\n"));
	CHECK(write_text(autoprobe, "x") == 1);
	CHECK(!strcmp(contents(autoprobe), "1\n"));

	/* An override names the only driver that may bind; a newline alone clears it. */
	const char *ov = "/sys/bus/platform/devices/d8000c0.gpio/driver_override";
	CHECK(write_text(ov, "gcn-rsw\n") == 8);
	CHECK(!strcmp(contents(ov), "gcn-rsw\n"));
	CHECK(write_text(ov, "\n") == 1);
	CHECK(!strcmp(contents(ov), "(null)\n"));
	CHECK(write_text("/sys/bus/platform/drivers_probe", "no-such-device\n") == -ENODEV);
}

void processor_files()
{
	const char *cpu = "/sys/devices/system/cpu/";
	static const char *const zero[] = {"online", "possible", "present", "kernel_max"};
	char path[128];
	for (const char *f : zero) {
		snprintf(path, sizeof(path), "%s%s", cpu, f);
		if (!CHECK(!strcmp(contents(path), "0\n")))
			printf("%s reads %s\n", path, contents(path));
	}
	CHECK(!strcmp(contents("/sys/devices/system/cpu/offline"), "\n"));
	CHECK(!strncmp(contents("/sys/devices/system/cpu/modalias"), "cpu:type:", 9));
	CHECK(!strcmp(contents("/sys/devices/system/cpu/cpu0/topology/core_cpus_list"), "0\n"));
	CHECK(
	    !strcmp(contents("/sys/devices/system/cpu/cpu0/topology/physical_package_id"), "-1\n"));
	CHECK(!exists("/sys/devices/system/cpu/cpu0/topology/ppin"));
	CHECK(!strcmp(contents("/sys/devices/system/cpu/cpu0/cpu_capacity"), "1024\n"));
	CHECK(!exists("/sys/devices/system/cpu/cpu0/cache"));
	CHECK(!exists("/sys/devices/system/cpu/cpu1"));
	CHECK(exists("/sys/devices/faux"));
	CHECK(exists("/sys/devices/system/container"));
	CHECK(exists("/sys/kernel/software_nodes"));
	CHECK(exists("/sys/devices/platform"));
}

void module_links()
{
	char module_dir[512], back[512], driver_dir[512];
	CHECK(resolve("/sys/bus/platform/drivers/gcn-rsw/module", module_dir));
	CHECK(!strncmp(module_dir, "/sys/module/", 12));
	char link[600];
	snprintf(link, sizeof(link), "%s/drivers/platform:gcn-rsw", module_dir);
	CHECK(resolve(link, back));
	CHECK(resolve("/sys/bus/platform/drivers/gcn-rsw", driver_dir));
	CHECK(!strcmp(back, driver_dir));
}

unsigned rdev_major(unsigned long long rdev)
{
	return unsigned((rdev >> 8) & 0xfff);
}

unsigned rdev_minor(unsigned long long rdev)
{
	return unsigned((rdev & 0xff) | ((rdev >> 12) & 0xfff00));
}

/* Whether the node under dir has the type, numbers, mode and owner 0:0. */
bool node_is(const char *dir, const char *name, unsigned type, unsigned major, unsigned minor,
	     unsigned perm)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	struct stat64 st;
	if (lstat64(path, &st)) {
		printf("%s: error %d\n", path, errno);
		return false;
	}
	bool ok = (st.st_mode & S_IFMT) == type && rdev_major(st.st_rdev) == major &&
		  rdev_minor(st.st_rdev) == minor && st.st_uid == 0 && st.st_gid == 0 &&
		  (perm == ~0u || (st.st_mode & 07777) == perm);
	if (!ok)
		printf("%s: mode %o rdev %u:%u owner %u:%u\n", path, st.st_mode,
		       rdev_major(st.st_rdev), rdev_minor(st.st_rdev), st.st_uid, st.st_gid);
	return ok;
}

void nodes_in(const char *dir, unsigned gc_major, unsigned gc_minor)
{
	CHECK(node_is(dir, "null", S_IFCHR, 1, 3, 0666));
	CHECK(node_is(dir, "zero", S_IFCHR, 1, 5, ~0u));
	CHECK(node_is(dir, "full", S_IFCHR, 1, 7, ~0u));
	CHECK(node_is(dir, "kmsg", S_IFCHR, 1, 11, 0644));
	CHECK(node_is(dir, "mem", S_IFCHR, 1, 1, 0600));
	CHECK(node_is(dir, "console", S_IFCHR, 5, 1, ~0u));
	CHECK(node_is(dir, "tty", S_IFCHR, 5, 0, 0666));
	CHECK(node_is(dir, "ttyGC0", S_IFCHR, gc_major, gc_minor, ~0u));
}

void device_file_system()
{
	unsigned gc_major = 0, gc_minor = 0;
	CHECK(sscanf(contents("/sys/class/tty/ttyGC0/dev"), "%u:%u", &gc_major, &gc_minor) == 2);
	CHECK(mkdir("/tmp/devfs1", 0755) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/devfs2", 0755) == 0 || errno == EEXIST);
	if (!CHECK(mount("devtmpfs", "/tmp/devfs1", "devtmpfs", 0, nullptr) == 0))
		return;
	nodes_in("/tmp/devfs1", gc_major, gc_minor);
	CHECK(mount("devtmpfs", "/tmp/devfs2", "devtmpfs", 0, nullptr) == 0);
	nodes_in("/tmp/devfs2", gc_major, gc_minor);
	/* A file made in one mount is in the other, and stays across mounts until removed. */
	int fd = open("/tmp/devfs1/made-by-test", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
	CHECK(exists("/tmp/devfs2/made-by-test"));
	CHECK(umount2("/tmp/devfs2", 0) == 0);
	CHECK(umount2("/tmp/devfs1", 0) == 0);
	CHECK(!exists("/tmp/devfs1/null"));
	CHECK(mount("devtmpfs", "/tmp/devfs1", "devtmpfs", 0, nullptr) == 0);
	CHECK(exists("/tmp/devfs1/made-by-test"));
	CHECK(unlink("/tmp/devfs1/made-by-test") == 0);
	CHECK(!exists("/tmp/devfs1/made-by-test"));
	CHECK(umount2("/tmp/devfs1", 0) == 0);
	CHECK(rmdir("/tmp/devfs1") == 0);
	CHECK(rmdir("/tmp/devfs2") == 0);
}

} // namespace

int main(int, char **, char **)
{
	devices_and_drivers();
	event_text();
	binding_files();
	processor_files();
	module_links();
	device_file_system();
	return check::finish("platform");
}
