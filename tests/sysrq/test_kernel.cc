/*
 * The SysRq keyboard test kernel (kimage-sysrq): at the last
 * initialisation level it registers a test keyboard (an input device with
 * the Alt, Shift, SysRq and letter keys) and a recording handler bound to
 * it alone, which sees what the "sysrq" filter lets through to the other
 * handlers. It types key sequences on the keyboard, lets the filter's
 * queued work run, and checks the key events the recorder saw: a lone
 * Alt+SysRq is passed on again once released, a SysRq combination is not,
 * and the release of a key held before SysRq got through while it was
 * active. It prints "sysrq-test: N passed, N failed" and powers the
 * console off.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/input.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include "../harness/test_checks.h"

namespace
{

test_checks checks = {"sysrq-test", true, 0, 0};

input_dev *keyboard;

/* A key event as the recorder saw it: the code, negative for a release. */
constexpr unsigned MAX_SEEN = 32;
constinit int seen[MAX_SEEN];
constinit unsigned seen_count = 0;

void record_event(input_handle *, unsigned type, unsigned code, int value)
{
	if (type != EV_KEY || value == 2 || seen_count == MAX_SEEN)
		return;
	seen[seen_count++] = value ? int(code) : -int(code);
}

bool record_match(input_handler *, input_dev *dev)
{
	return dev == keyboard;
}

int record_connect(input_handler *handler, input_dev *dev, const input_match_entry *);
void record_disconnect(input_handle *handle);

constexpr input_match_entry make_record_ids()
{
	input_match_entry e{};
	e.flags = INPUT_MATCH_EVBIT;
	e.evbit[0] = 1u << EV_KEY;
	return e;
}
const input_match_entry record_ids[] = {make_record_ids(), {}};

constinit input_handler recorder = {
    .private_data = nullptr,
    .event = record_event,
    .filter = nullptr,
    .match = record_match,
    .connect = record_connect,
    .disconnect = record_disconnect,
    .start = nullptr,
    .name = "sysrq-test",
    .id_table = record_ids,
    .handles = {},
    .node = {},
};
input_handle record_handle = {};

int record_connect(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	record_handle.dev = dev;
	record_handle.handler = handler;
	record_handle.name = "sysrq-test";
	int err = input_register_handle(&record_handle);
	if (err)
		return err;
	err = input_open_device(&record_handle);
	if (err)
		input_unregister_handle(&record_handle);
	return err;
}

void record_disconnect(input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
}

constexpr unsigned KEY_H = 35;

/* Presses (code) and releases (-code) with a synchronisation after each. */
void type_keys(const int *keys, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		input_event(keyboard, EV_KEY, unsigned(keys[i] < 0 ? -keys[i] : keys[i]),
			    keys[i] > 0);
		input_event(keyboard, EV_SYN, 0, 0);
	}
}

struct key_case {
	const char *what;
	int typed[8];
	unsigned typed_count;
	int expected[12];
	unsigned expected_count;
};

constexpr int ALT = int(KEY_LEFTALT), RALT = int(KEY_RIGHTALT), SYSRQ = int(KEY_SYSRQ),
	      SHIFT = int(KEY_LEFTSHIFT), A = int(KEY_A), H = int(KEY_H);

const key_case cases[] = {
    /* Alt+SysRq alone: the Alt press and release pass, then all four keys come again. */
    {"a lone Alt+SysRq is passed on after its release",
     {ALT, SYSRQ, -SYSRQ, -ALT},
     4,
     {ALT, -ALT, ALT, SYSRQ, -SYSRQ, -ALT},
     6},
    {"a lone right Alt+SysRq is passed on with the right Alt",
     {RALT, SYSRQ, -SYSRQ, -RALT},
     4,
     {RALT, -RALT, RALT, SYSRQ, -SYSRQ, -RALT},
     6},
    /* A SysRq operation ran: nothing is passed on again. */
    {"Alt+SysRq+h runs its operation and is not passed on",
     {ALT, SYSRQ, H, -H, -SYSRQ, -ALT},
     6,
     {ALT, -ALT},
     2},
    /* The release of a key held before SysRq passes while SysRq is active. */
    {"a key held before SysRq gets its release, and the lone SysRq is passed on",
     {ALT, A, SYSRQ, -SYSRQ, -A, -ALT},
     6,
     {ALT, A, -A, -ALT, ALT, SYSRQ, -SYSRQ, -ALT},
     8},
    /* Shift is no combination: its release passes (held before) and SysRq comes again. */
    {"Alt+Shift+SysRq alone is passed on",
     {ALT, SHIFT, SYSRQ, -SYSRQ, -SHIFT, -ALT},
     6,
     {ALT, SHIFT, -SHIFT, -ALT, ALT, SYSRQ, -SYSRQ, -ALT},
     8},
    /* SysRq without Alt is an ordinary key. */
    {"SysRq without Alt passes at once and is not repeated",
     {SYSRQ, -SYSRQ},
     2,
     {SYSRQ, -SYSRQ},
     2},
};

void run_case(const key_case &c)
{
	seen_count = 0;
	type_keys(c.typed, c.typed_count);
	/* The re-injection is queued work: let it run. */
	__flush_workqueue(system_percpu_wq);
	bool same = seen_count == c.expected_count;
	for (unsigned i = 0; same && i < seen_count; i++)
		same = seen[i] == c.expected[i];
	if (!same) {
		char line[160];
		size_t n = 0;
		for (unsigned i = 0; i < seen_count && n + 8 < sizeof(line); i++)
			n += size_t(snprintf(line + n, sizeof(line) - n, " %d", seen[i]));
		line[n] = 0;
		pr_info("sysrq-test: saw%s\n", seen_count ? line : " nothing");
	}
	test_check(checks, c.what, same);
}

int sysrq_test_start(void)
{
	keyboard = input_allocate_device();
	if (!keyboard) {
		pr_err("sysrq-test: set-up failed: %d\n", -ENOMEM);
		return -ENOMEM;
	}
	keyboard->name = "sysrq test keyboard";
	const int keys[] = {ALT, RALT, SHIFT, SYSRQ, A, H};
	for (int key : keys)
		input_set_capability(keyboard, EV_KEY, unsigned(key));
	int err = input_register_handler(&recorder);
	if (!err)
		err = input_register_device(keyboard);
	if (err) {
		pr_err("sysrq-test: set-up failed: %d\n", err);
		return err;
	}
	test_check(checks, "the recorder is bound to the test keyboard",
		   record_handle.dev == keyboard);
	for (const key_case &c : cases)
		run_case(c);
	test_checks_report(checks);
	reboot_power_off();
	return 0;
}
late_initcall(sysrq_test_start);

} // namespace
