/*
 * The serial core: the layer between the terminal layer and UART drivers.
 * A UART driver describes itself with a `uart_driver_record` and each port
 * with a `uart_port_record` and its `uart_hw_ops`; the core registers one
 * terminal driver for all of the driver's lines and implements every
 * terminal operation over the port operations, with a 4096-byte transmit
 * FIFO per line.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/tty.h>
#include <norva/types.h>
#include <norva/wait.h>

struct device;
struct gpio_line_handle;
struct module;
struct console;
struct seq_file;
struct uart_port_record;

/* The RS-485 configuration user programs read and write (32 bytes). */
struct uart_rs485_config {
	u32 flags;
	u32 delay_rts_before_send;
	u32 delay_rts_after_send;
	u8 addr_recv;
	u8 addr_dest;
	u8 padding0[2];
	u32 padding[4];
};
static_assert(sizeof(uart_rs485_config) == 32);

constexpr u32 RS485_ENABLED = 0x001, RS485_RTS_ON_SEND = 0x002, RS485_RTS_AFTER_SEND = 0x004,
	      RS485_RX_DURING_TX = 0x010, RS485_TERMINATE_BUS = 0x020, RS485_ADDRB = 0x040,
	      RS485_ADDR_RECV = 0x080, RS485_ADDR_DEST = 0x100, RS485_MODE_RS422 = 0x200;

/* The serial-information record of the get and set requests (60 bytes). */
struct uart_serial_info {
	s32 type;
	s32 line;
	u32 port;
	s32 irq;
	s32 flags;
	s32 xmit_fifo_size;
	s32 custom_divisor;
	s32 baud_base;
	u16 close_delay;
	u8 io_type;
	u8 reserved_char;
	s32 hub6;
	u16 closing_wait;
	u16 closing_wait2;
	u32 iomem_base;
	u16 iomem_reg_shift;
	u16 gap;
	u32 port_high;
	u32 iomap_base;
};
static_assert(sizeof(uart_serial_info) == 60);
static_assert(__builtin_offsetof(uart_serial_info, close_delay) == 32);
static_assert(__builtin_offsetof(uart_serial_info, hub6) == 36);
static_assert(__builtin_offsetof(uart_serial_info, iomem_base) == 44);

/* The counters record of the get-counters request (80 bytes). */
struct uart_counter_info {
	u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
	u32 reserved[9];
};
static_assert(sizeof(uart_counter_info) == 80);

struct uart_counters {
	u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

/* Modem-control bits (TIOCM). */
constexpr unsigned TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
		   TIOCM_RNG = 0x080, TIOCM_DSR = 0x100;

/* Port flags. */
constexpr u64 UPF_SPD_HI = 0x10, UPF_SPD_VHI = 0x20, UPF_SPD_SHI = 0x1000, UPF_SPD_WARP = 0x1010,
	      UPF_SPD_MASK = 0x1030, UPF_AUTO_IRQ = 0x0080, UPF_SOFT_FLOW = 0x400000,
	      UPF_FIXED_PORT = 0x20000000, UPF_DEAD = 0x40000000, UPF_USR_MASK = 0x3030,
	      UPF_CHANGE_MASK = 0x17fff;
/* Port status bits. */
constexpr u32 UPSTAT_CTS_ENABLE = 1, UPSTAT_DCD_ENABLE = 2, UPSTAT_AUTORTS = 4, UPSTAT_AUTOCTS = 8,
	      UPSTAT_AUTOXOFF = 0x10, UPSTAT_SYNC_FIFO = 0x20;

/* Access methods. */
constexpr u8 UPIO_PORT = 0, UPIO_HUB6 = 1, UPIO_MEM = 2, UPIO_MEM32 = 3, UPIO_AU = 4, UPIO_TSI = 5,
	     UPIO_MEM32BE = 6, UPIO_MEM16 = 7;

constexpr unsigned UART_FIFO_SIZE = 4096;
constexpr int UART_PM_ON = 0, UART_PM_OFF = 3;

struct uart_hw_ops {
	unsigned (*tx_idle)(uart_port_record *p);
	void (*modem_out_set)(uart_port_record *p, unsigned mctrl);
	unsigned (*modem_in_get)(uart_port_record *p);
	void (*tx_stop)(uart_port_record *p);
	void (*tx_start)(uart_port_record *p);
	void (*rx_throttle)(uart_port_record *p);
	void (*rx_unthrottle)(uart_port_record *p);
	void (*xchar_send)(uart_port_record *p, u8 ch);
	void (*rx_stop)(uart_port_record *p);
	void (*rx_start)(uart_port_record *p);
	void (*modem_irq_enable)(uart_port_record *p);
	void (*break_set)(uart_port_record *p, int on);
	int (*hw_start)(uart_port_record *p);
	void (*hw_stop)(uart_port_record *p);
	void (*tx_flush)(uart_port_record *p);
	void (*settings_apply)(uart_port_record *p, tty_termios *n, const tty_termios *old);
	void (*ldisc_changed)(uart_port_record *p, tty_termios *s);
	void (*power_set)(uart_port_record *p, int state, int old);
	const char *(*type_name)(uart_port_record *p);
	void (*resources_release)(uart_port_record *p);
	int (*resources_request)(uart_port_record *p);
	void (*autoconfig)(uart_port_record *p, int flags);
	int (*info_check)(uart_port_record *p, uart_serial_info *info);
	int (*hw_ioctl)(uart_port_record *p, unsigned cmd, unsigned long arg);
};
static_assert(sizeof(uart_hw_ops) == 24 * sizeof(void *));

/* One line of a UART driver: its tty port, its FIFO and its attached port. */
struct uart_line_state {
	tty_port port;
	int pm_state;
	atomic_t refcount;
	waitqueue_head remove_wait;
	uart_port_record *uart_port;
	/* The transmit FIFO: one page, in and out counters over mask 4095. */
	u8 *fifo;
	u32 fifo_in, fifo_out;
};

struct uart_port_record {
	spinlock lock;
	u32 iobase;
	int (*rs485_config)(uart_port_record *p, tty_termios *s, uart_rs485_config *rs485);
	u32 ctrl_id, port_id;
	u32 irq;
	unsigned long irqflags;
	u32 uartclk;
	u32 fifosize;
	u8 x_char;
	u8 regshift;
	u8 iotype;
	uart_line_state *state;
	uart_counters icount;
	u64 flags;
	u32 status;
	u8 hw_stopped;
	unsigned mctrl;
	u32 frame_time;
	u32 type;
	const uart_hw_ops *ops;
	u32 custom_divisor;
	u32 line;
	u32 mapbase;
	u32 mapsize;
	device *dev;
	device *port_dev;
	u8 hub6;
	const char *name;
	uart_rs485_config rs485;
	uart_rs485_config rs485_supported;
	gpio_line_handle *rs485_term_gpio;
	gpio_line_handle *rs485_rx_during_tx_gpio;
};

struct uart_driver_record {
	module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	console *cons;
	uart_line_state *state;
	tty_driver *tty_driver;
};

extern "C" {
[[nodiscard]] int uart_driver_register(uart_driver_record *drv);
void uart_driver_unregister(uart_driver_record *drv);
/* Sets the line's port and the port's state (the least attach operation). */
[[nodiscard]] int uart_port_attach(uart_driver_record *drv, uart_port_record *port);
void uart_port_detach(uart_driver_record *drv, uart_port_record *port);
void uart_port_write_wakeup(uart_port_record *port);
[[nodiscard]] u32 uart_pick_baud_rate(uart_port_record *port, tty_termios *s,
				      const tty_termios *old, u32 min, u32 max);
void uart_sanitize_serial_rs485(uart_port_record *port, uart_rs485_config *rs485);
void uart_mctrl_update(uart_port_record *port, unsigned set, unsigned clear);
void uart_power_set(uart_line_state *state, int pm_state);
[[nodiscard]] int uart_set_info(tty *t, uart_line_state *state, const uart_serial_info *info);
[[nodiscard]] int uart_fill_info(uart_line_state *state, uart_serial_info *info);
/* Gate transmission on the port's bus device (under the port lock). */
void serial_base_tx_enable(uart_port_record *port);
void serial_base_tx_disable(uart_port_record *port);
/* The "serial-base" bus with its controller and port drivers (start-up). */
[[nodiscard]] int serial_base_bus_init(void);
/* The driver's /proc/tty/driver text. */
int uart_proc_show(seq_file *m, void *driver);
extern const tty_driver_ops uart_tty_ops;
extern const tty_port_ops uart_line_port_ops;
}
