/*
 * The input devices of the default boot: the console's buttons as the
 * input device "gpio-keys" and its event node event0 (identity, name,
 * capabilities, the class files, /proc/bus/input), and the event node's
 * readers: events written by one reader and read by another, empty
 * packets, read and write sizes, the key-state snapshot, ring overflow,
 * grab, masks, clocks and revoke; the buttons' attribute files.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <norva/input_records.h>

#include "check.h"

namespace
{

constexpr const char *EVENT0 = "/dev/input/event0";
constexpr const char *KEYS_DEV = "/sys/devices/platform/gpio-keys/";
constexpr uint16_t EV_SYN = 0, EV_KEY = 1, SYN_REPORT = 0, SYN_DROPPED = 3;
constexpr uint16_t POWER = 116, EJECT = 161;

bool bit(const uint32_t *map, unsigned n)
{
	return (map[n / 32] >> (n % 32)) & 1;
}

int open_reader()
{
	return open(EVENT0, O_RDWR | O_NONBLOCK);
}

input_event_record rec(uint16_t type, uint16_t code, int32_t value)
{
	input_event_record r;
	memset(&r, 0, sizeof(r));
	r.type = type;
	r.code = code;
	r.value = value;
	return r;
}

/* Writes a key change and its report through fd. */
bool send_key(int fd, uint16_t code, int32_t value)
{
	input_event_record two[2] = {rec(EV_KEY, code, value), rec(EV_SYN, SYN_REPORT, 0)};
	return write(fd, two, sizeof(two)) == ssize_t(sizeof(two));
}

/* Reads every queued record (non-blocking): their number. */
int drain(int fd, input_event_record *out, int max)
{
	int n = 0;
	while (n < max) {
		ssize_t got = read(fd, &out[n], sizeof(out[0]));
		if (got != ssize_t(sizeof(out[0])))
			break;
		n++;
	}
	return n;
}

/* A class file's text without its newline. */
const char *class_text(const char *path)
{
	static char text[256];
	snprintf(text, sizeof(text), "%s", check::file_text(path));
	size_t n = strlen(text);
	if (n && text[n - 1] == '\n')
		text[n - 1] = 0;
	return text;
}

void identity(int fd)
{
	char name[64] = {};
	CHECK(ioctl(fd, evdev_get_name(sizeof(name)), name) == int(strlen("gpio-keys") + 1));
	CHECK(!strcmp(name, "gpio-keys"));
	char cut[4];
	CHECK(ioctl(fd, evdev_get_name(sizeof(cut)), cut) == 4 && !memcmp(cut, "gpio", 4));
	input_id_record id;
	CHECK(ioctl(fd, EVDEV_GET_ID, &id) == 0);
	CHECK(id.bustype == 0x19 && id.vendor == 1 && id.product == 1 && id.version == 0x100);
	uint32_t version = 0;
	CHECK(ioctl(fd, EVDEV_GET_VERSION, &version) == 0 && version == 0x10001);
	uint32_t keys[24] = {};
	CHECK(ioctl(fd, evdev_get_bits(EV_KEY, sizeof(keys)), keys) == 96);
	int count = 0;
	for (unsigned k = 0; k < 768; k++)
		count += bit(keys, k);
	CHECK(count == 2 && bit(keys, POWER) && bit(keys, EJECT));
	uint32_t held[24];
	memset(held, 0xff, sizeof(held));
	CHECK(ioctl(fd, evdev_get_key_state(sizeof(held)), held) == 96);
	bool none = true;
	for (uint32_t w : held)
		none &= w == 0;
	CHECK(none);
	/* No force feedback: no effect slots, uploads refused, a wrong size a fault. */
	uint32_t slots = 1;
	CHECK(ioctl(fd, EVDEV_GET_EFFECTS, &slots) == 0 && slots == 0);
	input_ff_effect effect;
	memset(&effect, 0, sizeof(effect));
	effect.type = FF_RUMBLE;
	effect.id = -1;
	CHECK(ioctl(fd, EVDEV_UPLOAD_EFFECT, &effect) < 0 && errno == ENOSYS);
	CHECK(ioctl(fd, evdev_request(EVDEV_DIR_WRITE, 40, 0x80), &effect) < 0 && errno == EFAULT);
	CHECK(ioctl(fd, EVDEV_ERASE_EFFECT, nullptr) < 0 && errno == ENOSYS);
	/* A request of another type letter, and an unknown number. */
	CHECK(ioctl(fd, 0x40044601, &version) < 0 && errno == EINVAL);
	CHECK(ioctl(fd, evdev_get_abs(0), keys) < 0 && errno == EINVAL);
}

void class_files()
{
	CHECK(!strcmp(class_text("/sys/class/input/event0/dev"), "13:64"));
	char input[128];
	snprintf(input, sizeof(input), "/sys/class/input/input0/");
	char path[192];
	snprintf(path, sizeof(path), "%smodalias", input);
	const char *alias = class_text(path);
	if (!CHECK(!strcmp(alias, "input:b0019v0001p0001e0100-e0,1,k74,A1,ramlsfw")))
		printf("input: modalias %s\n", alias);
	snprintf(path, sizeof(path), "%scapabilities/key", input);
	CHECK(!strcmp(class_text(path), "2 0 100000 0 0 0"));
	snprintf(path, sizeof(path), "%scapabilities/ev", input);
	CHECK(!strcmp(class_text(path), "3"));
	snprintf(path, sizeof(path), "%sname", input);
	CHECK(!strcmp(class_text(path), "gpio-keys"));
	snprintf(path, sizeof(path), "%sid/bustype", input);
	CHECK(!strcmp(class_text(path), "0019"));

	static char text[4096];
	check::file_whole("/proc/bus/input/devices", text, sizeof(text));
	const char *block = strstr(text, "N: Name=\"gpio-keys\"");
	CHECK(block != nullptr);
	if (block) {
		CHECK(strstr(block, "P: Phys=gpio-keys/input0\n") != nullptr);
		const char *h = strstr(block, "H: Handlers=");
		const char *nl = h ? strchr(h, '\n') : nullptr;
		CHECK(h && nl && strstr(h, "event0 ") && strstr(h, "event0 ") < nl);
		CHECK(strstr(block, "B: KEY=2 0 100000 0 0 0\n") != nullptr);
		CHECK(strstr(block, "B: EV=3\n") != nullptr);
	}
	check::file_whole("/proc/bus/input/handlers", text, sizeof(text));
	const char *kbd = strstr(text, "Name=kbd"), *ev = strstr(text, "Name=evdev Minor=64\n");
	const char *mouse = strstr(text, "Name=mousedev Minor=32\n");
	const char *joy = strstr(text, "Name=joydev Minor=0\n");
	CHECK(kbd && ev && mouse && joy && mouse < joy && joy < ev &&
	      strstr(text, "Name=sysrq (filter)"));
}

/* One reader's writes reach the other; sizes and empty packets. */
void two_readers()
{
	int a = open_reader(), b = open_reader();
	if (!CHECK(a >= 0 && b >= 0))
		return;
	input_event_record r[8];
	CHECK(read(b, r, 0) < 0 && errno == EAGAIN);
	CHECK(read(b, r, 8) < 0 && errno == EINVAL);
	CHECK(send_key(a, POWER, 1));
	CHECK(read(b, r, 0) == 0);
	CHECK(read(b, r, 20) == 16 && r[0].type == EV_KEY && r[0].code == POWER && r[0].value == 1);
	CHECK(read(b, r, sizeof(r)) == 16 && r[0].type == EV_SYN && r[0].code == SYN_REPORT);
	/* The writer reads its own event too. */
	CHECK(drain(a, r, 8) == 2);
	CHECK(send_key(a, POWER, 0));
	CHECK(drain(b, r, 8) == 2 && r[0].value == 0);
	/* A report after a report, and a press of a held key, queue nothing. */
	input_event_record report = rec(EV_SYN, SYN_REPORT, 0);
	CHECK(write(a, &report, sizeof(report)) == 16);
	CHECK(read(b, r, 16) < 0 && errno == EAGAIN);
	/* At most 4096 bytes are taken of a longer write. */
	static input_event_record many[257];
	for (auto &m : many)
		m = rec(EV_SYN, SYN_REPORT, 0);
	CHECK(write(a, many, sizeof(many)) == 4096);
	CHECK(write(a, many, 8) < 0 && errno == EINVAL);
	CHECK(read(b, r, 16) < 0 && errno == EAGAIN);
	close(a);
	close(b);
}

/* The key-state request leaves no older key record queued. */
void key_snapshot()
{
	int a = open_reader(), b = open_reader();
	if (!CHECK(a >= 0 && b >= 0))
		return;
	CHECK(send_key(a, POWER, 1));
	uint32_t held[24] = {};
	CHECK(ioctl(b, evdev_get_key_state(sizeof(held)), held) == 96 && bit(held, POWER));
	input_event_record r[8];
	int n = drain(b, r, 8);
	bool keys = false;
	for (int i = 0; i < n; i++)
		keys |= r[i].type == EV_KEY;
	CHECK(!keys);
	CHECK(send_key(a, POWER, 0));
	close(a);
	close(b);
}

/* 80 unread packets overflow the ring: a drop notice and the newest remain. */
void overflow()
{
	int a = open_reader(), b = open_reader();
	if (!CHECK(a >= 0 && b >= 0))
		return;
	for (int i = 0; i < 80; i++) {
		CHECK(send_key(a, POWER, 1));
		CHECK(send_key(a, POWER, 0));
	}
	static input_event_record r[128];
	int n = drain(b, r, 128);
	CHECK(n >= 2 && n < 64);
	CHECK(r[0].type == EV_SYN && r[0].code == SYN_DROPPED && r[0].value == 0);
	CHECK(r[n - 1].type == EV_SYN && r[n - 1].code == SYN_REPORT);
	CHECK(n < 2 || (r[n - 2].type == EV_KEY && r[n - 2].value == 0));
	close(a);
	close(b);
}

void grab_mask_clock_revoke()
{
	int a = open_reader(), b = open_reader();
	if (!CHECK(a >= 0 && b >= 0))
		return;
	input_event_record r[8];
	/* A grab starves the other reader, which cannot release it. */
	CHECK(ioctl(a, EVDEV_GRAB, reinterpret_cast<void *>(1)) == 0);
	CHECK(ioctl(b, EVDEV_GRAB, reinterpret_cast<void *>(1)) < 0 && errno == EBUSY);
	CHECK(send_key(a, POWER, 1));
	CHECK(read(b, r, 16) < 0 && errno == EAGAIN);
	CHECK(ioctl(b, EVDEV_GRAB, nullptr) < 0 && errno == EINVAL);
	CHECK(drain(a, r, 8) == 2);
	CHECK(send_key(a, POWER, 0));
	CHECK(ioctl(a, EVDEV_GRAB, nullptr) == 0);
	CHECK(drain(a, r, 8) == 2);

	/* A key mask without 116 filters the power button's events. */
	uint32_t mask[24] = {};
	mask[EJECT / 32] = 1u << (EJECT % 32);
	evdev_mask_request m = {EV_KEY, sizeof(mask), uint64_t(uintptr_t(mask))};
	CHECK(ioctl(b, EVDEV_SET_MASK, &m) == 0);
	CHECK(send_key(a, POWER, 1));
	CHECK(read(b, r, 16) < 0 && errno == EAGAIN);
	CHECK(send_key(a, POWER, 0));
	uint32_t got[26];
	memset(got, 0x55, sizeof(got));
	m.codes_ptr = uintptr_t(got);
	m.codes_size = sizeof(got);
	CHECK(ioctl(b, EVDEV_GET_MASK, &m) == 0 && got[EJECT / 32] == mask[EJECT / 32] &&
	      got[POWER / 32] == 0 && got[24] == 0 && got[25] == 0);
	/* A type without codes: accepted, the buffer zeroed. */
	m.type = 6;
	CHECK(ioctl(b, EVDEV_GET_MASK, &m) == 0 && got[0] == 0);
	m.type = EV_KEY;
	m.codes_size = 6;
	CHECK(ioctl(b, EVDEV_SET_MASK, &m) < 0 && errno == EINVAL);
	memset(mask, 0xff, sizeof(mask));
	m.codes_ptr = uintptr_t(mask);
	m.codes_size = sizeof(mask);
	CHECK(ioctl(b, EVDEV_SET_MASK, &m) == 0);
	CHECK(drain(a, r, 8) == 4);

	/* A new clock on a non-empty queue leaves a drop notice alone. */
	CHECK(send_key(a, POWER, 1));
	CHECK(send_key(a, POWER, 0));
	uint32_t clock = 7;
	CHECK(ioctl(b, EVDEV_SET_CLOCK, &clock) == 0);
	CHECK(drain(b, r, 8) == 1 && r[0].type == EV_SYN && r[0].code == SYN_DROPPED);
	clock = 3;
	CHECK(ioctl(b, EVDEV_SET_CLOCK, &clock) < 0 && errno == EINVAL);

	/* After a revoke, the reader is gone for good. */
	CHECK(ioctl(b, EVDEV_REVOKE, reinterpret_cast<void *>(1)) < 0 && errno == EINVAL);
	CHECK(ioctl(b, EVDEV_REVOKE, nullptr) == 0);
	CHECK(read(b, r, 16) < 0 && errno == ENODEV);
	CHECK(write(b, r, 16) < 0 && errno == ENODEV);
	CHECK(ioctl(b, EVDEV_GET_VERSION, &clock) < 0 && errno == ENODEV);
	CHECK(drain(a, r, 8) == 4);
	close(a);
	close(b);
}

void button_files()
{
	char path[128];
	snprintf(path, sizeof(path), "%skeys", KEYS_DEV);
	CHECK(!strcmp(class_text(path), "116,161"));
	snprintf(path, sizeof(path), "%sdisabled_keys", KEYS_DEV);
	CHECK(check::write_errno(path, "116") == EINVAL);
	CHECK(check::write_errno(path, "117") == EINVAL);
	CHECK(check::write_errno(path, "\n") == 0);
	CHECK(!strcmp(class_text(path), ""));
}

/* Replies of the PS/2 mouse nodes to their commands. */
void mouse_node(const char *path)
{
	int fd = open(path, O_RDWR | O_NONBLOCK);
	if (!CHECK(fd >= 0)) {
		printf("input: %s: %d\n", path, errno);
		return;
	}
	uint8_t b[8];
	CHECK(read(fd, b, sizeof(b)) < 0 && errno == EAGAIN);
	const uint8_t explorer[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
	CHECK(write(fd, explorer, sizeof(explorer)) == ssize_t(sizeof(explorer)));
	CHECK(read(fd, b, sizeof(b)) == 1 && b[0] == 0xfa);
	uint8_t get_id = 0xf2, reset = 0xff, status = 0xe9;
	CHECK(write(fd, &get_id, 1) == 1);
	CHECK(read(fd, b, sizeof(b)) == 2 && b[0] == 0xfa && b[1] == 0x04);
	CHECK(write(fd, &status, 1) == 1);
	CHECK(read(fd, b, 2) == 2 && b[0] == 0xfa && b[1] == 0x60);
	CHECK(read(fd, b, sizeof(b)) == 2 && b[0] == 0x03 && b[1] == 200);
	CHECK(write(fd, &reset, 1) == 1);
	CHECK(read(fd, b, sizeof(b)) == 3 && b[0] == 0xfa && b[1] == 0xaa && b[2] == 0x00);
	CHECK(write(fd, &get_id, 1) == 1);
	CHECK(read(fd, b, sizeof(b)) == 2 && b[0] == 0xfa && b[1] == 0x00);
	/* The wheel knock gives id 3. */
	const uint8_t wheel[] = {0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2};
	CHECK(write(fd, wheel, sizeof(wheel)) == ssize_t(sizeof(wheel)));
	CHECK(read(fd, b, sizeof(b)) == 2 && b[0] == 0xfa && b[1] == 0x03);
	CHECK(read(fd, b, sizeof(b)) < 0 && errno == EAGAIN);
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	int fd = open(EVENT0, O_RDONLY);
	if (CHECK(fd >= 0)) {
		identity(fd);
		close(fd);
	}
	class_files();
	two_readers();
	key_snapshot();
	overflow();
	grab_mask_clock_revoke();
	button_files();
	mouse_node("/dev/input/mice");
	mouse_node("/dev/psaux");
	return check::finish("input");
}
