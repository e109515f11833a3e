/*
 * The I2C bus: adapters (bus masters with a transfer algorithm), their
 * clients (targets at 7- or 10-bit addresses) and the drivers bound to
 * them, transfers of message lists and SMBus transactions (carried by the
 * algorithm or emulated with messages).
 */
#pragma once

#include <norva/completion.h>
#include <norva/device.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rtmutex.h>
#include <norva/types.h>

struct module;
struct fwnode;
struct gpio_line_handle;
struct irq_domain;
struct i2c_adapter;

constexpr unsigned I2C_NAME_SIZE = 20;

/* Flags of a client. */
constexpr u16 I2C_CLIENT_PEC = 0x04;
constexpr u16 I2C_CLIENT_TEN = 0x10;
constexpr u16 I2C_CLIENT_TARGET = 0x20;
constexpr u16 I2C_CLIENT_HOST_NOTIFY = 0x40;
constexpr u16 I2C_CLIENT_WAKE = 0x80;
constexpr u16 I2C_CLIENT_SCCB = 0x9000;

/* Bits of an encoded address: ten-bit, the adapter's own target address. */
constexpr u16 I2C_ADDR_TEN_BIT = 0xa000;
constexpr u16 I2C_ADDR_OWN_TARGET = 0x1000;

/* Message flags. */
constexpr u16 I2C_M_RD = 0x0001;
constexpr u16 I2C_M_TEN = 0x0010;
constexpr u16 I2C_M_DMA_SAFE = 0x0200;
constexpr u16 I2C_M_RECV_LEN = 0x0400;
constexpr u16 I2C_M_NO_RD_ACK = 0x0800;
constexpr u16 I2C_M_IGNORE_NAK = 0x1000;
constexpr u16 I2C_M_REV_DIR_ADDR = 0x2000;
constexpr u16 I2C_M_NOSTART = 0x4000;
constexpr u16 I2C_M_STOP = 0x8000;

/* Functionality bits. */
constexpr u32 I2C_FUNC_I2C = 0x1;
constexpr u32 I2C_FUNC_10BIT_ADDR = 0x2;
constexpr u32 I2C_FUNC_PROTOCOL_MANGLING = 0x4;
constexpr u32 I2C_FUNC_SMBUS_PEC = 0x8;
constexpr u32 I2C_FUNC_NOSTART = 0x10;
constexpr u32 I2C_FUNC_SMBUS_BLOCK_PROC_CALL = 0x8000;
constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x10000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x20000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x40000;
constexpr u32 I2C_FUNC_SMBUS_HOST_NOTIFY = 0x10000000;

/* SMBus read/write and protocols. */
constexpr u8 I2C_SMBUS_WRITE = 0, I2C_SMBUS_READ = 1;
enum i2c_smbus_protocol : int {
	I2C_SMBUS_QUICK = 0,
	I2C_SMBUS_BYTE = 1,
	I2C_SMBUS_BYTE_DATA = 2,
	I2C_SMBUS_WORD_DATA = 3,
	I2C_SMBUS_PROC_CALL = 4,
	I2C_SMBUS_BLOCK_DATA = 5,
	I2C_SMBUS_I2C_BLOCK_BROKEN = 6,
	I2C_SMBUS_BLOCK_PROC_CALL = 7,
	I2C_SMBUS_I2C_BLOCK_DATA = 8,
};
constexpr unsigned I2C_SMBUS_BLOCK_MAX = 32;

/* Adapter class bits. */
constexpr unsigned I2C_CLASS_HWMON = 0x1;
constexpr unsigned I2C_CLASS_DEPRECATED = 0x100;

/* The lock-callback flag the core passes: the whole segment. */
constexpr unsigned I2C_LOCK_SEGMENT = 2;

struct i2c_message {
	u16 addr;
	u16 flags;
	u16 len;
	u8 *buf;
};

union smbus_data {
	u8 byte;
	u16 word;
	u8 block[I2C_SMBUS_BLOCK_MAX + 2]; /* block[0]: the length */
};

/* Adapter limits ("quirks"). */
constexpr u64 I2C_AQ_COMB = 0x1;
constexpr u64 I2C_AQ_COMB_WRITE_FIRST = 0x2;
constexpr u64 I2C_AQ_COMB_READ_SECOND = 0x4;
constexpr u64 I2C_AQ_COMB_SAME_ADDR = 0x8;
constexpr u64 I2C_AQ_NO_CLK_STRETCH = 0x10;
constexpr u64 I2C_AQ_NO_ZERO_LEN_READ = 0x20;
constexpr u64 I2C_AQ_NO_ZERO_LEN_WRITE = 0x40;

struct i2c_adapter_limits {
	u64 flags;
	int max_num_msgs;
	u16 max_write_len;
	u16 max_read_len;
	u16 max_comb_1st_msg_len;
	u16 max_comb_2nd_msg_len;
};

struct i2c_transfer_algorithm {
	int (*transfer)(i2c_adapter *adap, i2c_message *msgs, int num);
	int (*transfer_atomic)(i2c_adapter *adap, i2c_message *msgs, int num);
	int (*smbus_transfer)(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
			      u8 command, int protocol, smbus_data *data);
	int (*smbus_transfer_atomic)(i2c_adapter *adap, u16 addr, unsigned short flags,
				     char read_write, u8 command, int protocol, smbus_data *data);
	u32 (*supported_functions)(i2c_adapter *adap);
};

struct i2c_bus_lock_callbacks {
	void (*lock_bus)(i2c_adapter *adap, unsigned flags);
	int (*trylock_bus)(i2c_adapter *adap, unsigned flags);
	void (*unlock_bus)(i2c_adapter *adap, unsigned flags);
};

struct i2c_bus_recovery {
	int (*recover_bus)(i2c_adapter *adap);
	int (*get_scl)(i2c_adapter *adap);
	void (*set_scl)(i2c_adapter *adap, int val);
	int (*get_sda)(i2c_adapter *adap);
	void (*set_sda)(i2c_adapter *adap, int val);
	int (*get_bus_free)(i2c_adapter *adap);
	void (*prepare_recovery)(i2c_adapter *adap);
	void (*unprepare_recovery)(i2c_adapter *adap);
	gpio_line_handle *scl_gpio;
	gpio_line_handle *sda_gpio;
	void *pinctrl;
	void *pins_default;
	void *pins_gpio;
};

/* Bits of i2c_adapter::locked_flags. */
constexpr unsigned I2C_ALF_IS_SUSPENDED = 0;
constexpr unsigned I2C_ALF_SUSPEND_REPORTED = 1;

struct i2c_adapter {
	module *owner;
	unsigned adapter_class;
	const i2c_transfer_algorithm *algo;
	void *algo_data;
	const i2c_bus_lock_callbacks *lock_ops;
	rt_mutex bus_lock;
	rt_mutex mux_lock;
	int timeout; /* jiffies */
	int retries;
	device dev;
	unsigned long locked_flags;
	int nr;
	char name[48];
	completion dev_released;
	mutex userspace_clients_lock;
	list_head userspace_clients;
	i2c_bus_recovery *bus_recovery_info;
	const i2c_adapter_limits *quirks;
	irq_domain *host_notify_domain;
	unsigned long addrs_in_instantiation[128 / (8 * sizeof(unsigned long))];
};

/* One client on a bus. */
struct i2c_target_device {
	u16 flags;
	u16 addr;
	char name[I2C_NAME_SIZE];
	i2c_adapter *adapter;
	device dev;
	int init_irq;
	int irq;
	list_head detected;
	void *devres_group_id;
};

struct i2c_board_description {
	char type[I2C_NAME_SIZE];
	u16 flags;
	u16 addr;
	const char *dev_name;
	void *platform_data;
	fwnode *fwnode;
	const void *swnode;
	const resource *resources;
	unsigned num_resources;
	int irq;
};

struct i2c_device_id {
	char name[I2C_NAME_SIZE];
	u32 driver_data;
};

/* The end of a driver's detection address list. */
constexpr u16 I2C_CLIENT_END = 0xfffe;

struct i2c_device_driver {
	unsigned driver_class;
	int (*probe)(i2c_target_device *client);
	void (*remove)(i2c_target_device *client);
	void (*shutdown)(i2c_target_device *client);
	void (*alert)(i2c_target_device *client, unsigned data);
	int (*command)(i2c_target_device *client, unsigned cmd, void *arg);
	driver drv;
	const i2c_device_id *id_table;
	int (*detect)(i2c_target_device *client, i2c_board_description *info);
	const u16 *address_list;
	list_head clients;
	u32 flags;
};

extern "C" {
extern const bus_type i2c_bus_type;
extern const device_type i2c_adapter_type;
extern const device_type i2c_client_type;

/* Adapters. */
[[nodiscard]] int i2c_add_adapter(i2c_adapter *adap);
[[nodiscard]] int i2c_add_numbered_adapter(i2c_adapter *adap);
void i2c_del_adapter(i2c_adapter *adap);
i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter *adap);
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data));
i2c_target_device *i2c_verify_client(device *dev);
i2c_adapter *i2c_verify_adapter(device *dev);

/* Clients. */
i2c_target_device *i2c_create_client(i2c_adapter *adap, const i2c_board_description *info);
void i2c_unregister_device(i2c_target_device *client);
u16 i2c_encoded_addr(const i2c_target_device *client);
int i2c_scl_pulse_recovery(i2c_adapter *adap);

/* Drivers. */
[[nodiscard]] int i2c_add_device_driver(module *owner, i2c_device_driver *drv);
void i2c_remove_device_driver(i2c_device_driver *drv);

/* Transfers and SMBus. */
int i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num);
int __i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num);
int i2c_transfer_buffer_flags(const i2c_target_device *client, u8 *buf, u16 count, u16 flags);
s32 i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		   int protocol, smbus_data *data);
s32 __i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		     int protocol, smbus_data *data);
bool i2c_has_functions(i2c_adapter *adap, u32 bits);
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count);
}

static inline i2c_target_device *i2c_client_of(device *dev)
{
	return record_of(dev, i2c_target_device, dev);
}
static inline i2c_adapter *i2c_adapter_of(device *dev)
{
	return record_of(dev, i2c_adapter, dev);
}
static inline i2c_device_driver *i2c_driver_of(const driver *drv)
{
	return record_of(const_cast<driver *>(drv), i2c_device_driver, drv);
}
static inline void i2c_lock_bus(i2c_adapter *adap, unsigned flags)
{
	adap->lock_ops->lock_bus(adap, flags);
}
static inline int i2c_trylock_bus(i2c_adapter *adap, unsigned flags)
{
	return adap->lock_ops->trylock_bus(adap, flags);
}
static inline void i2c_unlock_bus(i2c_adapter *adap, unsigned flags)
{
	adap->lock_ops->unlock_bus(adap, flags);
}
