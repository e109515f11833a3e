/*
 * A HID report descriptor, as a device hands it over: scanned for its
 * group, parsed into collections, reports and fields; then each report of the model gets the
 * input's own bytes as its data (input reports processed, output reports
 * built), and the model is released with nothing left behind.
 */
#include "../../lib/test_errno.h"

#include <norva/hid.h>
#include <norva/slab.h>

#include "kmalloc_balance.h"

namespace
{

void run(const u8 *data, size_t size)
{
	hid_bus_device *hdev = hid_allocate_device();
	if (!hdev)
		return;
	if (hid_parse_report(hdev, data, unsigned(size)) == 0)
		hid_detect_group(hdev);
	if (hdev->dev_rdesc && hid_open_report(hdev) == 0) {
		/* Values are extracted and compared in their field order; no listener
		 * takes them. */
		hdev->claimed = HID_CLAIMED_INPUT;
		hid_build_field_order(hdev);
		u8 report[64] = {};
		for (size_t i = 0; i < size && i < sizeof(report); i++)
			report[i] = data[i];
		for (unsigned id = 0; id < 256; id++) {
			hid_report_record *in =
			    hdev->report_enum[HID_INPUT_REPORT].report_id_hash[id];
			if (in) {
				report[0] = hdev->report_enum[HID_INPUT_REPORT].numbered
						? u8(id)
						: report[0];
				(void)hid_input_report(
				    hdev, HID_INPUT_REPORT, report,
				    u32(size < sizeof(report) ? size + 1 : sizeof(report)), 1);
			}
			hid_report_record *out =
			    hdev->report_enum[HID_OUTPUT_REPORT].report_id_hash[id];
			if (out) {
				u8 *buf = hid_alloc_report_buf(out, GFP_KERNEL);
				if (buf)
					hid_build_output_report(out, buf);
				kfree(buf);
			}
		}
	}
	hid_release_reports(hdev);
	kfree(hdev->dev_rdesc);
	kfree(hdev->collection);
	kfree(hdev);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	if (size > 4096)
		return -1;
	kmalloc_balanced([&] { run(data, size); });
	return 0;
}
