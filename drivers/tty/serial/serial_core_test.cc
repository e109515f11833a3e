/*
 * The serial core over a fake UART driver: the lines it registers, the
 * baud-rate choice, the 4096-byte FIFO, RS-485 sanitising, the
 * serial-information rights and the /proc/tty/driver lines.
 */
#include "../../../kernel/task_test_fixture.h"

#include <string>

#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/interrupt.h>
#include <norva/pm_runtime.h>
#include <norva/seq_file.h>
#include <norva/serial_core.h>
#include <norva/slab.h>
#include <norva/tty.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../../../lib/printk_capture.h"
#include "../../../lib/sysfs_ready.h"

namespace
{

struct fake_uart {
	unsigned mctrl_out = 0, mctrl_in = TIOCM_CTS | TIOCM_CAR;
	int starts = 0, tx_starts = 0;
	std::string log;
};
fake_uart fake;

// Reports an idle transmitter at all times, so in the line-status checks only the FIFO contents
// can change the answer.
unsigned f_tx_idle(uart_port_record *)
{
	return 1;
}
void f_modem_out(uart_port_record *, unsigned m)
{
	fake.mctrl_out = m;
}
// Supplies the input signals. With CTS and CAR up by default, they appear as CTS|CD in the proc
// line and are merged into tiocmget.
unsigned f_modem_in(uart_port_record *)
{
	return fake.mctrl_in;
}
void f_tx_stop(uart_port_record *) {}
// Counts the request and leaves the bytes queued. The 4096-byte and busy-suspend tests depend on
// this: a stub that drained the FIFO would make room and let the port suspend.
void f_tx_start(uart_port_record *)
{
	fake.tx_starts++;
}
void f_rx_stop(uart_port_record *) {}
void f_break(uart_port_record *, int) {}
int f_hw_start(uart_port_record *)
{
	fake.starts++;
	return 0;
}
void f_hw_stop(uart_port_record *) {}
void f_settings(uart_port_record *, tty_termios *, const tty_termios *) {}
const char *f_type(uart_port_record *)
{
	return "fake16";
}
void f_release(uart_port_record *) {}
int f_request(uart_port_record *)
{
	return 0;
}
void f_autoconfig(uart_port_record *, int) {}

// The settings callback does nothing, so the baud-rate test calls the picker itself instead of
// looking for an effect here. The type name is the text expected after "uart:" in the proc lines.
const uart_hw_ops fake_ops = {
    .tx_idle = f_tx_idle,
    .modem_out_set = f_modem_out,
    .modem_in_get = f_modem_in,
    .tx_stop = f_tx_stop,
    .tx_start = f_tx_start,
    .rx_stop = f_rx_stop,
    .break_set = f_break,
    .hw_start = f_hw_start,
    .hw_stop = f_hw_stop,
    .settings_apply = f_settings,
    .type_name = f_type,
    .resources_release = f_release,
    .resources_request = f_request,
    .autoconfig = f_autoconfig,
};

struct SerialCore : TaskWorld {
	// Runs once for the suite. The driver core and runtime power management come up before the
	// serial base bus, and that bus must exist before SetUp attaches the first port, because
	// attaching creates devices on it.
	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
		chrdev_boot_init();
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(pm_start(), 0);
		ASSERT_EQ(serial_base_bus_init(), 0);
	}
	uart_driver_record drv = {};
	uart_port_record port = {};
	void SetUp() override
	{
		TaskWorld::SetUp();
		// The record is global and outlives the fixture object, so counts and modem bits from the
		// previous test would leak in without this. The assignment also brings back the default
		// CTS and CAR inputs.
		fake = {};
		drv.driver_name = "fakeserial";
		drv.dev_name = "ttyF";
		drv.major = 204;
		drv.minor = 64;
		drv.nr = 4;
		ASSERT_EQ(uart_driver_register(&drv), 0);
		port.ops = &fake_ops;
		port.type = 1;
		port.line = 1;
		// The base rate is this clock divided by 16: 1843200 / 16 = 115200, the value the
		// serial-information test expects.
		port.uartclk = 1843200;
		port.irq = 4;
		port.iobase = 0x3f8;
		port.name = "ttyF1";
		ASSERT_EQ(uart_port_attach(&drv, &port), 0);
	}
	// Undoes SetUp in reverse: the port leaves its line before the driver that owns the line
	// states is unregistered.
	void TearDown() override
	{
		uart_port_detach(&drv, &port);
		uart_driver_unregister(&drv);
		TaskWorld::TearDown();
	}
	// The index must match port.line from SetUp. The state array exists only while the driver is
	// registered.
	uart_line_state *line() { return &drv.state[1]; }
	/* A bare tty on line 1 whose hardware has been started. */
	tty *started_tty()
	{
		// The caller owns this tty and must hand it to stop_tty_lines. No open path runs, so the
		// fields, lock and wait queues that the tty operations need are filled in by hand.
		auto *t = static_cast<tty *>(kzalloc(sizeof(tty), GFP_KERNEL));
		t->termios = drv.tty_driver->init_termios;
		t->driver_data = line();
		t->driver = drv.tty_driver;
		rwsem_init(&t->termios_rwsem);
		init_waitqueue_head(&t->write_wait);
		init_waitqueue_head(&t->read_wait);
		// EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
		// returns a value. A failed start is reported and the tty is still returned.
		EXPECT_EQ(uart_line_port_ops.activate(&line()->port, t), 0);
		// Calling activate directly bypasses the generic port open, which would normally set this
		// flag, so it is set here and cleared again in stop_tty_lines.
		line()->port.flags |= TTY_PORT_INITIALIZED;
		return t;
	}
	// Shuts the line down first and frees the tty last, so the tty is still valid memory during
	// the shutdown.
	void stop_tty_lines(tty *t)
	{
		uart_line_port_ops.shutdown(&line()->port);
		line()->port.flags &= ~TTY_PORT_INITIALIZED;
		kfree(t);
	}
	std::string proc_text()
	{
		seq_file m{};
		char buf[512] = {};
		m.buf = buf;
		m.size = sizeof(buf);
		EXPECT_EQ(uart_proc_show(&m, drv.tty_driver), 0);
		// The length comes from the count kept by the seq_file, not from a terminator. Output has
		// to fit in the 512 bytes.
		return std::string(buf, m.count);
	}
};

TEST_F(SerialCore, RegisteredLinesAndSettings)
{
	tty_driver *d = drv.tty_driver;
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->num, 4u);
	EXPECT_EQ(d->type, TTY_DRIVER_TYPE_SERIAL);
	EXPECT_EQ(d->init_termios.c_cflag, 0xcb0du) << "9600 baud, 8 bits, HUPCL, CLOCAL";
	EXPECT_EQ(d->init_termios.c_ispeed, 9600u);
	EXPECT_EQ(d->init_termios.c_ospeed, 9600u);
	EXPECT_EQ(line()->uart_port, &port);
	EXPECT_EQ(drv.state[0].uart_port, nullptr) << "other lines stay detached";
}

TEST_F(SerialCore, BusDevicesPerControllerAndPort)
{
	// The name is built from controller and port numbers, both left at 0, and not from the line,
	// which is 1.
	device *pdev = port.port_dev;
	ASSERT_NE(pdev, nullptr);
	EXPECT_STREQ(dev_name(pdev), "serial:0.0");
	ASSERT_NE(pdev->parent, nullptr);
	EXPECT_STREQ(dev_name(pdev->parent), "serial:0");
	ASSERT_NE(pdev->driver, nullptr);
	EXPECT_STREQ(pdev->driver->name, "port");
	ASSERT_NE(pdev->parent->driver, nullptr);
	EXPECT_STREQ(pdev->parent->driver->name, "ctrl");

	/* A second port of the same controller shares its device, which stays while one remains. */
	uart_port_record second = {};
	second.ops = &fake_ops;
	second.type = 1;
	second.line = 2;
	// Both ports sit on controller 0, so the port number has to differ or the two devices would
	// want the same name, serial:0.0.
	second.port_id = 1;
	second.name = "ttyF2";
	ASSERT_EQ(uart_port_attach(&drv, &second), 0);
	EXPECT_EQ(second.port_dev->parent, pdev->parent);
	// The refused attach must not disturb the registration already there: the detach that follows
	// still finds the port and clears its device.
	EXPECT_EQ(uart_port_attach(&drv, &second), -EINVAL) << "line 2 is taken";
	uart_port_detach(&drv, &second);
	EXPECT_EQ(second.port_dev, nullptr);
	EXPECT_STREQ(dev_name(port.port_dev->parent), "serial:0");

	printk_capture cap;
	uart_port_record stranger = second;
	stranger.line = 1;
	uart_port_detach(&drv, &stranger);
	EXPECT_NE(cap.text().find("Removing wrong port: "), std::string::npos);
	EXPECT_EQ(line()->uart_port, &port) << "the line keeps its own port";
}

/*
 * The port device autosuspends after 500 ms, refuses to suspend while the
 * FIFO holds data (restarting transmission instead), and a write to a
 * suspended port waits for its resume to start transmitting.
 */
TEST_F(SerialCore, PortDeviceRuntimePower)
{
	device *pdev = port.port_dev;
	ASSERT_NE(pdev, nullptr);
	EXPECT_EQ(pdev->power.autosuspend_delay_ms, 500);
	EXPECT_TRUE(pdev->power.runtime_flags & RPM_AUTOSUSPEND_ON);
	EXPECT_FALSE(pdev->power.runtime_flags & RPM_DISABLE_MASK);
	EXPECT_FALSE(pdev->parent->power.runtime_flags & RPM_DISABLE_MASK)
	    << "the controller runs under runtime power management too";

	tty *t = started_tty();
	// Flags of 0 make the resume synchronous, so the status can be checked on the next line.
	ASSERT_GE(pm_runtime_resume_with_flags(pdev, 0), 0);
	ASSERT_EQ(pdev->power.runtime_status, RPM_ACTIVE);
	static const u8 data[10] = {};
	int before = fake.tx_starts;
	EXPECT_EQ(uart_tty_ops.write(t, data, sizeof(data)), 10);
	EXPECT_EQ(fake.tx_starts, before + 1) << "an awake port transmits at once";

	before = fake.tx_starts;
	// Flags of 0 ask for an immediate suspend, without waiting out the 500 ms delay. The ten bytes
	// are still queued, so the port refuses.
	EXPECT_EQ(__pm_runtime_suspend(pdev, 0), -EBUSY);
	EXPECT_EQ(pdev->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(fake.tx_starts, before + 1) << "waiting data restarts transmission";

	uart_tty_ops.flush_buffer(t);
	EXPECT_EQ(__pm_runtime_suspend(pdev, 0), 0);
	EXPECT_EQ(pdev->power.runtime_status, RPM_SUSPENDED);

	// The count is read again because the refused suspend has already added one start.
	before = fake.tx_starts;
	EXPECT_EQ(uart_tty_ops.write(t, data, sizeof(data)), 10);
	EXPECT_EQ(fake.tx_starts, before) << "a suspended port starts nothing yet";
	ASSERT_GE(pm_runtime_resume_with_flags(pdev, 0), 0);
	EXPECT_EQ(fake.tx_starts, before + 1) << "the resume starts the waiting data";

	/* A stopped line no longer counts as busy: the port may suspend. */
	stop_tty_lines(t);
	EXPECT_EQ(__pm_runtime_suspend(pdev, 0), 0);
}

TEST_F(SerialCore, BaudRatePicks)
{
	struct {
		u64 flags;
		// A speed flag replaces 38400 with its own rate, which must still lie within min and max;
		// the WARP row therefore raises max to 921600 to admit 460800. Speed 0 is taken as 9600,
		// or as 19200 when min is 19200. The last row stays at 1999 because no standard rate is
		// close enough to round to.
		u32 speed, min, max, want;
	} cases[] = {
	    {UPF_SPD_VHI, 38400, 300, 460800, 115200},
	    {UPF_SPD_HI, 38400, 300, 460800, 57600},
	    {UPF_SPD_WARP, 38400, 300, 921600, 460800},
	    {0, 38400, 300, 460800, 38400},
	    {0, 0, 300, 460800, 9600},
	    {0, 0, 19200, 460800, 19200},
	    /* Out of range: the nearer bound +/- 1, which the encoder rounds to the bound. */
	    {0, 230400, 300, 115200, 115200},
	    {0, 50, 300, 115200, 300},
	    {0, 1000000, 300, 2000, 1999},
	};
	for (const auto &c : cases) {
		port.flags = c.flags;
		tty_termios s = drv.tty_driver->init_termios;
		tty_termios_encode_speed(&s, c.speed, c.speed);
		if (c.speed == 0)
			s.c_cflag &= ~CBAUD;
		EXPECT_EQ(uart_pick_baud_rate(&port, &s, nullptr, c.min, c.max), c.want)
		    << "flags " << c.flags << " speed " << c.speed;
	}
	/* Out of range with old settings: the old speed is taken. */
	tty_termios s = drv.tty_driver->init_termios, old = s;
	tty_termios_encode_speed(&s, 921600, 921600);
	// 921600 is above the 115200 limit, but the old 9600 is within it and wins. Without old
	// settings the result would be 115200, as in the 230400 row.
	EXPECT_EQ(uart_pick_baud_rate(&port, &s, &old, 300, 115200), 9600u);
	port.flags = 0;
}

TEST_F(SerialCore, FifoTakes4096AndModemLines)
{
	tty *t = started_tty();
	ASSERT_GE(pm_runtime_resume_with_flags(port.port_dev, 0), 0) << "an awake port";
	static u8 data[5000];
	int before = fake.tx_starts;
	// Of the 5000 bytes offered, 4096 are accepted and 904 are left to the caller. A short count
	// is the normal result, not an error.
	EXPECT_EQ(uart_tty_ops.write(t, data, sizeof(data)), 4096);
	EXPECT_GT(fake.tx_starts, before) << "a write starts transmission";
	EXPECT_EQ(uart_tty_ops.write_room(t), 0u);
	EXPECT_EQ(uart_tty_ops.chars_in_buffer(t), 4096u);
	EXPECT_EQ(uart_tty_ops.put_char(t, 'x'), 0) << "no room for one more";
	int lsr = -1;
	EXPECT_EQ(uart_tty_ops.ioctl(t, 0x5459, (unsigned long)&lsr), 0);
	EXPECT_EQ(lsr, 0) << "a full FIFO is not empty, whatever the transmitter says";
	uart_tty_ops.flush_buffer(t);
	EXPECT_EQ(uart_tty_ops.write_room(t), 4096u);
	EXPECT_EQ(uart_tty_ops.ioctl(t, 0x5459, (unsigned long)&lsr), 0);
	EXPECT_EQ(lsr, 1);
	// The flag is a bit number, hence the shift. It is set before the wait because the fake never
	// signals a CTS change, so nothing else here would end the sleep.
	t->flags |= 1ul << TTY_IO_ERROR;
	EXPECT_EQ(uart_tty_ops.ioctl(t, 0x545c, TIOCM_CTS), -EIO)
	    << "a modem wait ends on an I/O error";
	t->flags &= ~(1ul << TTY_IO_ERROR);
	EXPECT_EQ(uart_tty_ops.put_char(t, 'x'), 1);

	EXPECT_EQ(uart_tty_ops.tiocmset(t, TIOCM_DTR | TIOCM_RTS, 0), 0);
	EXPECT_EQ(fake.mctrl_out, TIOCM_DTR | TIOCM_RTS);
	// The result joins the outputs just set, DTR and RTS, with the inputs from the fake, CTS and
	// CAR.
	EXPECT_EQ(uart_tty_ops.tiocmget(t), int(TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR));
	port.rs485.flags = RS485_ENABLED;
	// The call still returns 0 although the request to drop RTS has no effect, so a caller cannot
	// tell from the result.
	EXPECT_EQ(uart_tty_ops.tiocmset(t, 0, TIOCM_RTS), 0);
	EXPECT_EQ(fake.mctrl_out, TIOCM_DTR | TIOCM_RTS) << "RS-485 mode leaves the lines alone";
	port.rs485.flags = 0;
	stop_tty_lines(t);
}

TEST_F(SerialCore, Rs485Sanitising)
{
	printk_capture cap;
	port.rs485_supported.flags = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND;
	port.rs485_supported.delay_rts_before_send = 1;
	uart_rs485_config c = {};
	// Both RTS flags together contradict each other. The port supports either, and RTS_ON_SEND is
	// preferred.
	c.flags = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND;
	c.delay_rts_before_send = 500;
	c.delay_rts_after_send = 20;
	c.padding[1] = 7;
	uart_sanitize_serial_rs485(&port, &c);
	EXPECT_EQ(c.flags, RS485_ENABLED | RS485_RTS_ON_SEND);
	EXPECT_EQ(c.delay_rts_before_send, 100u);
	EXPECT_EQ(c.delay_rts_after_send, 0u) << "an unsupported delay goes to 0";
	EXPECT_EQ(c.padding[1], 0u);
	std::string log = cap.text();
	EXPECT_NE(log.find("ttyF1 (1): invalid RTS setting, using RTS_ON_SEND instead"),
		  std::string::npos);
	EXPECT_NE(log.find("RTS delay before sending clamped to 100 ms"), std::string::npos);
	EXPECT_NE(log.find("RTS delay after sending not supported"), std::string::npos);

	port.rs485_supported.flags = RS485_ENABLED | RS485_RTS_AFTER_SEND;
	c = {};
	// Naming neither RTS flag is as invalid as naming both. This port supports only
	// RTS_AFTER_SEND, so that one is filled in.
	c.flags = RS485_ENABLED;
	uart_sanitize_serial_rs485(&port, &c);
	EXPECT_EQ(c.flags, RS485_ENABLED | RS485_RTS_AFTER_SEND);
	EXPECT_NE(cap.text().find("using RTS_AFTER_SEND instead"), std::string::npos);

	c = {};
	c.flags = RS485_RTS_ON_SEND;
	c.delay_rts_after_send = 3;
	uart_sanitize_serial_rs485(&port, &c);
	EXPECT_EQ(c.flags, 0u);
	EXPECT_EQ(c.delay_rts_after_send, 0u) << "disabled: all zero";

	c = {};
	c.flags = RS485_ENABLED | RS485_MODE_RS422 | RS485_RTS_ON_SEND | RS485_TERMINATE_BUS;
	uart_sanitize_serial_rs485(&port, &c);
	// RS-422 mode drops the RTS flag but keeps bus termination, although the port's supported
	// flags list neither the mode nor termination.
	EXPECT_EQ(c.flags, RS485_ENABLED | RS485_MODE_RS422 | RS485_TERMINATE_BUS);
}

TEST_F(SerialCore, ProcLinesAndSerialInfoRights)
{
	std::string text = proc_text();
	// A reverse search limited to position 0 is a prefix test: the header must open the output.
	EXPECT_EQ(text.rfind("serinfo:1.0 driver revision:\n", 0), 0u) << text;
	EXPECT_NE(text.find("1: uart:fake16 I/O:0x3f8 irq:4 tx:0 rx:0 CTS|CD\n"), std::string::npos)
	    << text;
	port.iotype = UPIO_MEM32;
	port.mapbase = 0xcd006c00;
	text = proc_text();
	EXPECT_NE(text.find("1: uart:fake16 MMIO32:0xcd006c00 irq:4"), std::string::npos) << text;
	// Back to port I/O, because the unprivileged check further down expects the 0x3f8 form again.
	port.iotype = UPIO_PORT;

	tty *t = started_tty();
	uart_serial_info info = {};
	ASSERT_EQ(uart_fill_info(line(), &info), 0);
	EXPECT_EQ(info.baud_base, 115200);
	EXPECT_EQ(info.line, 1);
	uart_serial_info slow = info;
	slow.baud_base = 4800;
	// Runs before privileges are dropped, so the refusal comes from the value and not from missing
	// rights.
	EXPECT_EQ(uart_set_info(t, line(), &slow), -EINVAL) << "an administrator's base rate 4800";

	act_unprivileged();
	text = proc_text();
	EXPECT_NE(text.find("1: uart:fake16 I/O:0x3f8 irq:4\n"), std::string::npos)
	    << "no counters or signals without the capability: " << text;
	uart_serial_info user = info;
	user.flags |= 0x10;
	EXPECT_EQ(uart_set_info(t, line(), &user), 0) << "a speed-alias flag is the user's";
	EXPECT_EQ(port.flags & UPF_SPD_MASK, UPF_SPD_HI);
	// The request still carries the accepted flag, so the changed interrupt, 5 against the port's
	// 4, is what makes it fail. The port must keep its old interrupt.
	user.irq = 5;
	EXPECT_EQ(uart_set_info(t, line(), &user), -EPERM);
	EXPECT_EQ(port.irq, 4u);
	stop_tty_lines(t);
}

} // namespace
