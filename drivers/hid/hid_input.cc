/*
 * The input listener of a HID device: one input device over its reports,
 * keyboard-page usages mapped to key codes (with the scan code as a misc
 * event on each change), LED-page output usages to LEDs sent back as an
 * output report, and a synchronisation at the end of every report.
 */
#include <norva/errno.h>
#include <norva/hid.h>
#include <norva/input.h>
#include <norva/printk.h>
#include <norva/slab.h>

namespace
{

/* Usage page 0x07, id → key code (0 ignored, 240 the unknown key). */
constexpr u8 keyboard_table[256] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,  49,  24,
    25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,   4,   5,   6,   7,   8,   9,
    10,  11,  28,  1,   14,  15,  57,  12,  13,  26,  27,  43,  43,  39,  40,  41,  51,  52,  53,
    58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104,
    111, 107, 109, 106, 105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,
    71,  72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192,
    193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113, 115, 114, 240, 240, 240,
    121, 240, 89,  93,  124, 92,  94,  95,  240, 240, 240, 122, 123, 90,  91,  85,  240, 240, 240,
    240, 240, 240, 240, 111, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240, 240, 240, 240, 240, 29,  42,  56,  125,
    97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113, 150, 158, 159, 128, 136, 177, 178,
    176, 142, 152, 173, 140, 240, 240, 240, 240,
};
static_assert(sizeof(keyboard_table) == 256);

hid_input_binding *binding_of(hid_bus_device *hdev)
{
	return list_empty(&hdev->inputs) ? nullptr
					 : list_first_entry(&hdev->inputs, hid_input_binding, list);
}

/* The output field and index that carry an LED, or none. */
hid_field_record *find_led(hid_bus_device *hdev, unsigned code, unsigned *index)
{
	hid_report_record *report;
	list_for_each_entry(report, &hdev->report_enum[HID_OUTPUT_REPORT].report_list, list)
	{
		for (unsigned i = 0; i < report->maxfield; i++) {
			hid_field_record *f = report->field[i];
			for (unsigned j = 0; j < f->maxusage; j++) {
				if (f->usage[j].type == EV_LED && f->usage[j].code == code) {
					*index = j;
					return f;
				}
			}
		}
	}
	return nullptr;
}

/* LED changes from the input side: set the field and send its report. */
int hidinput_device_event(input_dev *dev, unsigned type, unsigned code, int value)
{
	auto *hdev = static_cast<hid_bus_device *>(dev->driver_data);
	if (type != EV_LED)
		return -1;
	unsigned index;
	hid_field_record *f = find_led(hdev, code, &index);
	if (!f) {
		pr_warn("hid: event field not found\n");
		return -1;
	}
	(void)hid_set_field_value(f, index, value);
	hid_hw_request(hdev, f->report, HID_REQ_SET_REPORT);
	return 0;
}

int hidinput_open(input_dev *dev)
{
	return hid_hw_open(static_cast<hid_bus_device *>(dev->driver_data));
}

void hidinput_close(input_dev *dev)
{
	hid_hw_close(static_cast<hid_bus_device *>(dev->driver_data));
}

/* Gives the usage its event type and code on the input device. */
void map_usage(input_dev *input, hid_field_record *field, hid_usage_record *usage)
{
	unsigned page = usage->hid >> 16, id = usage->hid & 0xffff;
	usage->type = 0;
	usage->code = 0;
	if (field->flags & HID_FIELD_CONSTANT)
		return;
	switch (page) {
	case 0x0007: {
		unsigned code = id < 256 ? keyboard_table[id] : 240;
		if (!code)
			return;
		usage->type = EV_KEY;
		usage->code = u16(code);
		input_bit_set(input->evbit, EV_REP);
		break;
	}
	case 0x0008:
		if (id < 1 || id > 16)
			return;
		usage->type = EV_LED;
		usage->code = u16(id - 1);
		break;
	default:
		return;
	}
	input_set_capability(input, usage->type, usage->code);
	if (usage->type == EV_KEY)
		input_set_capability(input, EV_MSC, MSC_SCAN);
}

} // namespace

extern "C" {

unsigned hidinput_keyboard_code(unsigned id)
{
	return id < 256 ? keyboard_table[id] : 240;
}

int hidinput_attach(hid_bus_device *hdev, unsigned)
{
	auto *b = static_cast<hid_input_binding *>(kzalloc(sizeof(hid_input_binding), GFP_KERNEL));
	input_dev *input = input_allocate_device();
	if (!b || !input) {
		pr_err("hid: Out of memory during hid input probe\n");
		kfree(b);
		if (input)
			input_free_device(input);
		return -1;
	}
	b->input = input;
	input->driver_data = hdev;
	input->event = hidinput_device_event;
	input->open = hidinput_open;
	input->close = hidinput_close;
	input->name = hdev->name;
	input->phys = hdev->phys;
	input->uniq = hdev->uniq;
	input->id.bustype = hdev->bus;
	input->id.vendor = u16(hdev->vendor);
	input->id.product = u16(hdev->product);
	input->id.version = u16(hdev->version);
	input->dev.parent = &hdev->dev;
	bool mapped = false;
	for (unsigned t = HID_INPUT_REPORT; t <= HID_OUTPUT_REPORT; t++) {
		hid_report_record *report;
		list_for_each_entry(report, &hdev->report_enum[t].report_list, list)
		{
			for (unsigned i = 0; i < report->maxfield; i++) {
				hid_field_record *f = report->field[i];
				for (unsigned j = 0; j < f->maxusage; j++) {
					map_usage(input, f, &f->usage[j]);
					mapped = mapped || f->usage[j].type;
				}
			}
		}
	}
	if (!mapped) {
		input_free_device(input);
		kfree(b);
		return -1;
	}
	list_add_tail(&b->list, &hdev->inputs);
	if (input_register_device(input)) {
		list_del(&b->list);
		input_free_device(input);
		kfree(b);
		return -1;
	}
	b->registered = true;
	return 0;
}

void hidinput_detach(hid_bus_device *hdev)
{
	while (hid_input_binding *b = binding_of(hdev)) {
		list_del(&b->list);
		if (b->registered)
			input_unregister_device(b->input);
		else
			input_free_device(b->input);
		kfree(b);
	}
}

void hidinput_value_event(hid_bus_device *hdev, hid_field_record *, hid_usage_record *usage,
			  s32 value)
{
	hid_input_binding *b = binding_of(hdev);
	if (!b || !usage->type || usage->type == EV_LED)
		return;
	input_dev *input = b->input;
	if (usage->type == EV_KEY) {
		/* The scan code goes with each change of the key. */
		if (!input_bit_test(input->key, usage->code) == (value != 0))
			input_event(input, EV_MSC, MSC_SCAN, int(usage->hid));
		input_event(input, EV_KEY, usage->code, value != 0);
		return;
	}
	input_event(input, usage->type, usage->code, value);
}

void hidinput_finish_report(hid_bus_device *hdev, hid_report_record *)
{
	if (hid_input_binding *b = binding_of(hdev))
		input_event(b->input, EV_SYN, SYN_REPORT, 0);
}

} // extern "C"
