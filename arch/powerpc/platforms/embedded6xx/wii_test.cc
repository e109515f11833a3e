/* The board's /proc/cpuinfo lines, read through the machine description. */
#include <string>

#include <gtest/gtest.h>

#include <asm/machdep.h>
#include <norva/seq_file.h>

#include "wii.h"

extern "C" machine_desc mach_wii;

namespace
{

void *one_record_start(seq_file *, loff_t *pos)
{
	return *pos == 0 ? SEQ_START_TOKEN : nullptr;
}

void *one_record_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void one_record_stop(seq_file *, void *) {}

int board_lines_show(seq_file *m, void *)
{
	mach_wii.show_cpuinfo(m);
	return 0;
}

constexpr seq_iterator_ops board_lines_ops = {
    .start = one_record_start,
    .stop = one_record_stop,
    .next = one_record_next,
    .show = board_lines_show,
};

TEST(WiiBoard, CpuinfoLines)
{
	ASSERT_EQ(mach_wii.show_cpuinfo, &wii_cpuinfo);
	char buf[128];
	ssize_t n = seq_file_read_all(&board_lines_ops, nullptr, buf, sizeof(buf));
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(buf, size_t(n)), "vendor\t\t: IBM\nmachine\t\t: Nintendo Wii\n");
}

} // namespace
