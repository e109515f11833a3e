/*
 * The GPIO character device's queues and its removal on the host: the
 * event queue's size rule, a full queue dropping its oldest event without
 * waking readers, and a request file and a node whose chip goes away
 * (every command -ENODEV, reads -ENODEV, poll hang-up and error, and the
 * close still dropping the line's label).
 */
#include "../../fs/mounted_files_fixture.h"

#include <cstring>

#include <norva/anon_inodes.h>
#include <norva/cdev.h>
#include <norva/faux.h>
#include <norva/gpio_chardev.h>
#include <norva/ioctl.h>
#include <norva/kfifo.h>
#include <norva/poll.h>
#include <norva/srcu.h>

#include "gpio_test_world.h"

namespace
{

int always_low(gpio_chip *, unsigned)
{
	return 0;
}

int no_op_input(gpio_chip *, unsigned)
{
	return 0;
}

struct Chardev : MountedFilesWorld {
	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		static bool done;
		if (!done)
			anon_inode_init();
		done = true;
		gpio_test_world_start(false);
	}
};

TEST(GpioEventQueue, SizesAndOverflow)
{
	struct size_case {
		u32 requested, lines, capacity;
	};
	const size_case sizes[] = {
	    {0, 4, 64},      /* 16 a line */
	    {5000, 1, 1024}, /* at most 1024 */
	    {0, 64, 1024},   {100, 2, 100}, {1, 1, 1},
	};
	for (const size_case &c : sizes)
		EXPECT_EQ(gpio_event_queue_capacity(c.requested, c.lines), c.capacity)
		    << c.requested << " for " << c.lines;

	/* A capacity of 3 in a ring of 4: the queue is full at 3. */
	kfifo q;
	ASSERT_EQ(__kfifo_alloc_node(&q, 3, sizeof(gpio_line_event), GFP_KERNEL, -1), 0);
	gpio_line_event ev = {};
	for (u32 n = 1; n <= 3; n++) {
		ev.seqno = n;
		EXPECT_TRUE(gpio_event_queue_push(&q, 3, &ev)) << "room: the readers are woken";
	}
	ev.seqno = 4;
	EXPECT_FALSE(gpio_event_queue_push(&q, 3, &ev)) << "full: the oldest goes, no wake-up";
	EXPECT_EQ(kfifo_len(&q), 3u);
	gpio_line_event out;
	for (u32 want = 2; want <= 4; want++) {
		ASSERT_EQ(__kfifo_out(&q, &out, 1), 1u);
		EXPECT_EQ(out.seqno, want);
	}
	EXPECT_TRUE(kfifo_is_empty(&q));
	__kfifo_free(&q);
}

TEST_F(Chardev, ARemovedChipNumbsItsFiles)
{
	gpio_chip gc = {};
	gc.label = "numb";
	gc.base = -1;
	gc.ngpio = 4;
	gc.get = always_low;
	gc.direction_input = no_op_input;
	ASSERT_EQ(gpiochip_add_data(&gc, nullptr), 0);
	gpiochip_device *gdev = gpiochip_device_get(gc.gpiodev);

	/* The node, opened as the device-number lookup would. */
	inode node = {};
	node.cdev = &gdev->chrdev;
	file *f = file_alloc_empty(2, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	f->ops = gpio_chardev_ops;
	f->mode |= FM_OPENED;
	ASSERT_EQ(gpio_chardev_ops->open(&node, f), 0);
	auto node_ioctl = [&](unsigned cmd, void *arg) {
		return reinterpret_cast<file_ioctl_fn>(gpio_chardev_ops->ioctl)(
		    f, cmd, reinterpret_cast<unsigned long>(arg));
	};

	gpio_chip_info ci;
	ASSERT_EQ(node_ioctl(GPIO_CMD_CHIP_INFO, &ci), 0);
	EXPECT_STREQ(ci.label, "numb");
	gpio_line_request r;
	memset(&r, 0, sizeof(r));
	r.offsets[0] = 2;
	r.num_lines = 1;
	r.config.flags = GPIO_LINE_FLAG_INPUT;
	strcpy(r.consumer, "held");
	ASSERT_EQ(node_ioctl(GPIO_CMD_LINE_REQUEST, &r), 0);
	ASSERT_GE(r.fd, 0);
	gpio_line_values v = {0, 1};
	EXPECT_EQ(ioctl_call(u32(r.fd), GPIO_CMD_GET_VALUES, reinterpret_cast<unsigned long>(&v)),
		  0);
	gpio_line_handle *h = &gdev->descs[2];
	EXPECT_TRUE(gpio_line_test(h, GPIO_LINE_REQUESTED));

	srcu_run_deferred();
	gpiochip_remove(&gc);
	EXPECT_EQ(ioctl_call(u32(r.fd), GPIO_CMD_GET_VALUES, reinterpret_cast<unsigned long>(&v)),
		  -ENODEV);
	EXPECT_EQ(ioctl_call(u32(r.fd), GPIO_CMD_SET_VALUES, reinterpret_cast<unsigned long>(&v)),
		  -ENODEV);
	gpio_line_event ev;
	EXPECT_EQ(read_call(u32(r.fd), reinterpret_cast<char *>(&ev), sizeof(ev)), -ENODEV);
	file *rf = fget(u32(r.fd));
	ASSERT_NE(rf, nullptr);
	EXPECT_EQ(vfs_poll(rf, nullptr), POLL_EVENT_HUP | POLL_EVENT_ERR);
	fput(rf);
	EXPECT_EQ(node_ioctl(GPIO_CMD_CHIP_INFO, &ci), -ENODEV);
	EXPECT_EQ(vfs_poll(f, nullptr), POLL_EVENT_HUP | POLL_EVENT_ERR);

	/*
	 * Closing still releases the request: with no chip left only the
	 * line's label goes; the device goes with its last reference.
	 */
	EXPECT_NE(h->label, nullptr);
	EXPECT_EQ(close_fd(u32(r.fd)), 0);
	task_work_run_pending();
	deferred_file_release_flush();
	EXPECT_EQ(h->label, nullptr);
	EXPECT_EQ(gpio_chardev_ops->release(&node, f), 0);
	f->ops = nullptr;
	fput(f);
	task_work_run_pending();
	deferred_file_release_flush();
	srcu_run_deferred();
	gpiochip_device_put(gdev);
}

} // namespace
