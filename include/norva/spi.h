/*
 * The SPI core: the bus "spi" with its devices and drivers, bus
 * controllers with their message queue and pump, and the transfer batches
 * device drivers hand them. A controller driver fills a spi_bus_controller
 * and registers it; device drivers build a spi_transfer_batch of
 * spi_transfers and run it with spi_sync.
 */
#pragma once

#include <norva/completion.h>
#include <norva/device.h>
#include <norva/kthread.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/scatterlist.h>
#include <norva/types.h>

struct gpio_line_handle;
struct of_node;
struct fwnode;
struct module;
struct spi_bus_controller;
struct spi_transfer;
struct spi_transfer_batch;

/* Mode bits of a device and of what a controller supports. */
constexpr u32 SPI_MODE_CPHA = 0x1;
constexpr u32 SPI_MODE_CPOL = 0x2;
constexpr u32 SPI_MODE_CS_HIGH = 0x4;
constexpr u32 SPI_MODE_LSB_FIRST = 0x8;
constexpr u32 SPI_MODE_3WIRE = 0x10;
constexpr u32 SPI_MODE_NO_CS = 0x40;
constexpr u32 SPI_MODE_TX_DUAL = 0x100;
constexpr u32 SPI_MODE_TX_QUAD = 0x200;
constexpr u32 SPI_MODE_RX_DUAL = 0x400;
constexpr u32 SPI_MODE_RX_QUAD = 0x800;
constexpr u32 SPI_MODE_CS_WORD = 0x1000;
constexpr u32 SPI_MODE_TX_OCTAL = 0x2000;
constexpr u32 SPI_MODE_RX_OCTAL = 0x4000;
constexpr u32 SPI_MODE_MOSI_IDLE_LOW = 0x20000;
constexpr u32 SPI_MODE_MOSI_IDLE_HIGH = 0x40000;
constexpr u32 SPI_MODE_NO_RX = 0x40000000;
constexpr u32 SPI_MODE_NO_TX = 0x80000000;
/* Every multi-line bit. */
constexpr u32 SPI_MODE_MULTI_LINE = 0x6f00;

/* Controller flags. */
constexpr u16 SPI_CTLR_HALF_DUPLEX = 0x1;
constexpr u16 SPI_CTLR_NO_RX = 0x2;
constexpr u16 SPI_CTLR_NO_TX = 0x4;
constexpr u16 SPI_CTLR_MUST_RX = 0x8;
constexpr u16 SPI_CTLR_MUST_TX = 0x10;
constexpr u16 SPI_CTLR_GPIO_CS_NATIVE = 0x20;
constexpr u16 SPI_CTLR_SUSPENDED = 0x40;
constexpr u16 SPI_CTLR_MULTI_CS = 0x80;

/* Transfer flags. */
constexpr u16 SPI_XFER_CS_OFF = 0x4000;
constexpr u16 SPI_XFER_CS_CHANGE = 0x2000;
constexpr u16 SPI_XFER_TIMESTAMPED = 0x4;
constexpr unsigned SPI_XFER_TX_LANES_SHIFT = 9;
constexpr unsigned SPI_XFER_RX_LANES_SHIFT = 5;
constexpr u16 SPI_XFER_LANES_MASK = 0xf;

/* Error word of a transfer. */
constexpr u16 SPI_XFER_ERR_NOT_STARTED = 0x1;
constexpr u16 SPI_XFER_ERR_IO = 0x2;

constexpr unsigned SPI_CS_MAX = 4;
constexpr unsigned SPI_NAME_SIZE = 32;

/* Delay units. */
constexpr u8 SPI_DELAY_USECS = 0;
constexpr u8 SPI_DELAY_NSECS = 1;
constexpr u8 SPI_DELAY_SCK = 2;

struct spi_delay_spec {
	u16 value;
	u8 unit;
};

/* The statistics of a device or a controller. */
constexpr unsigned SPI_HISTO_BUCKETS = 17;
struct spi_counters {
	u32 sequence;
	alignas(8) u64 messages;
	u64 transfers;
	u64 errors;
	u64 timedout;
	u64 spi_sync;
	u64 spi_sync_immediate;
	u64 spi_async;
	u64 bytes;
	u64 bytes_rx;
	u64 bytes_tx;
	u64 histogram[SPI_HISTO_BUCKETS];
	u64 transfers_split_maxsize;
};
static_assert(offsetof(spi_counters, messages) == 8);
static_assert(offsetof(spi_counters, transfers_split_maxsize) == 8 + 27 * 8);

struct spi_device {
	device dev;
	spi_bus_controller *controller;
	u32 max_clock_hz;
	u8 word_bits;
	bool realtime;
	u32 mode;
	s32 irq;
	void *controller_device_state;
	void *controller_setup_data;
	char modalias[SPI_NAME_SIZE];
	spi_counters *counters;
	spi_delay_spec inter_word_delay;
	spi_delay_spec cs_setup_delay;
	spi_delay_spec cs_hold_delay;
	spi_delay_spec cs_inactive_delay;
	u8 chip_select_numbers[SPI_CS_MAX];
	u8 chip_select_count;
	u8 chip_select_index_mask; /* 4 bits */
	gpio_line_handle *chip_select_gpios[SPI_CS_MAX];
	u8 tx_lane_order[8];
	u8 tx_lane_count;
	u8 rx_lane_order[8];
	u8 rx_lane_count;
};

static inline spi_device *to_spi_device(device *dev)
{
	return record_of(dev, spi_device, dev);
}

struct spi_device_id {
	char name[SPI_NAME_SIZE];
	u32 driver_data;
};
static_assert(sizeof(spi_device_id) == 36);

struct spi_device_driver {
	const spi_device_id *id_table;
	int (*probe)(spi_device *spi);
	void (*remove)(spi_device *spi);
	void (*shutdown)(spi_device *spi);
	driver drv;
};

static inline spi_device_driver *to_spi_device_driver(const driver *drv)
{
	return record_of(const_cast<driver *>(drv), spi_device_driver, drv);
}

/* A description from which a device is created. */
struct spi_board_record {
	char modalias[SPI_NAME_SIZE];
	const void *platform_data;
	const void *software_node;
	void *controller_data;
	s32 irq;
	u32 max_speed_hz;
	u16 bus_number;
	u16 chip_select;
	u32 mode;
};

struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	u32 length;
	u16 error_flags;
	bool tx_mapped;
	bool rx_mapped;
	sg_table tx_table;
	sg_table rx_table;
	u16 flags;
	bool double_data_rate;
	u8 word_bits;
	spi_delay_spec post_delay;
	spi_delay_spec cs_toggle_delay;
	spi_delay_spec inter_word_delay;
	u32 clock_hz;
	u32 effective_clock_hz;
	u32 offload_flags;
	u32 timestamp_before;
	u32 timestamp_after;
	void *timestamp_record;
	list_head link;
};

struct spi_transfer_batch {
	list_head transfers;
	spi_device *device;
	bool pre_optimised;
	bool optimised;
	bool prepared;
	s32 batch_status;
	void (*complete)(void *context);
	void *context;
	u32 total_length;
	u32 transferred_length;
	list_head queue_link;
	void *state;
	void *optimise_state;
	void *offload;
	list_head resources;
};

struct spi_bus_controller {
	device dev;
	list_head link;
	s16 bus_number;
	u16 chip_select_count;
	u16 num_data_lanes;
	u32 supported_mode_bits;
	u32 new_device_mode_bits;
	u32 word_size_mask;
	u32 min_clock_hz;
	u32 max_clock_hz;
	u16 flags;
	size_t (*max_transfer_size)(spi_device *spi);
	size_t (*max_message_size)(spi_device *spi);
	mutex io_lock;
	mutex device_add_lock;
	mutex bus_lock;
	bool bus_locked;
	int (*setup)(spi_device *spi);
	int (*set_cs_timing)(spi_device *spi);
	int (*transfer)(spi_device *spi, spi_transfer_batch *batch);
	void (*cleanup)(spi_device *spi);
	bool (*can_dma)(spi_bus_controller *ctlr, spi_device *spi, spi_transfer *xfer);
	device *dma_map_device;
	device *cur_rx_dma_device;
	device *cur_tx_dma_device;
	bool uses_queue;
	kthread_runner *pump_thread;
	kthread_runner_work pump_work;
	list_head queue;
	spi_transfer_batch *current_batch;
	completion batch_completion;
	bool batch_incomplete;
	bool batch_needs_completion;
	bool pump_busy;
	bool queue_running;
	bool realtime;
	bool automatic_runtime_pm;
	bool dma_fallback;
	bool last_cs_high;
	s8 last_cs[SPI_CS_MAX];
	u8 last_cs_index_mask;
	completion transfer_completion;
	u32 max_dma_segment;
	int (*optimise_batch)(spi_transfer_batch *batch);
	int (*unoptimise_batch)(spi_transfer_batch *batch);
	int (*prepare_hardware)(spi_bus_controller *ctlr);
	int (*run_batch)(spi_bus_controller *ctlr, spi_transfer_batch *batch);
	int (*unprepare_hardware)(spi_bus_controller *ctlr);
	int (*prepare_batch)(spi_bus_controller *ctlr, spi_transfer_batch *batch);
	int (*unprepare_batch)(spi_bus_controller *ctlr, spi_transfer_batch *batch);
	void (*set_chip_select)(spi_device *spi, bool level_high);
	int (*run_one_transfer)(spi_bus_controller *ctlr, spi_device *spi, spi_transfer *xfer);
	void (*handle_error)(spi_bus_controller *ctlr, spi_transfer_batch *batch);
	const void *memory_operations;
	bool ddr_capable;
	gpio_line_handle **cs_gpio_table;
	bool use_gpio_chip_selects;
	s8 free_native_cs;
	s8 native_cs_limit;
	spi_counters *counters;
	void *dma_tx_channel;
	void *dma_rx_channel;
	void *fill_tx_buffer;
	void *sink_rx_buffer;
	size_t fill_tx_size;
	size_t sink_rx_size;
	bool timestamps_supported;
	bool queue_idle;
	bool must_queue;
	bool defer_optimise;
	bool realtime_warned;
};

static inline spi_bus_controller *to_spi_bus_controller(device *dev)
{
	return record_of(dev, spi_bus_controller, dev);
}

static inline void *spi_controller_private(spi_bus_controller *ctlr)
{
	return dev_get_drvdata(&ctlr->dev);
}

static inline void spi_batch_init(spi_transfer_batch *batch)
{
	*batch = {};
	INIT_LIST_HEAD(&batch->transfers);
	INIT_LIST_HEAD(&batch->queue_link);
	INIT_LIST_HEAD(&batch->resources);
}

static inline void spi_batch_add(spi_transfer_batch *batch, spi_transfer *xfer)
{
	list_add_tail(&xfer->link, &batch->transfers);
}

static inline bool spi_is_cs_gpio(const spi_device *spi)
{
	return spi->chip_select_gpios[0] != nullptr;
}

extern "C" {
extern const bus_type spi_bus_type;
extern const device_class spi_master_class;

[[nodiscard]] int spi_core_init(void);

/* Devices and drivers. */
[[nodiscard]] int __spi_register_driver(module *owner, spi_device_driver *sdrv);
void spi_driver_unregister(spi_device_driver *sdrv);
spi_device *spi_device_allocate(spi_bus_controller *ctlr);
void spi_device_drop(spi_device *spi);
spi_device *spi_create_device(spi_bus_controller *ctlr, const spi_board_record *rec);
[[nodiscard]] int spi_device_register(spi_device *spi);
void spi_device_unregister(spi_device *spi);
[[nodiscard]] int spi_device_setup(spi_device *spi);
/* The histogram bucket of a transfer of len bytes. */
unsigned spi_histogram_bucket(u32 len);
/*
 * Counts exchanges of len bytes each way that the device's controller ran
 * for it outside the queue (polled output), as single-transfer messages.
 */
void spi_count_exchanges(spi_device *spi, u32 count, u32 len);
/* A consistent copy of the counters. */
void spi_counters_read(const spi_counters *c, spi_counters *out);

/* Controllers. */
spi_bus_controller *spi_controller_allocate(device *parent, size_t private_size);
spi_bus_controller *spi_controller_allocate_managed(device *parent, size_t private_size);
[[nodiscard]] int spi_controller_register(spi_bus_controller *ctlr);
[[nodiscard]] int spi_controller_register_managed(device *parent, spi_bus_controller *ctlr);
void spi_controller_unregister(spi_bus_controller *ctlr);
void spi_controller_put(spi_bus_controller *ctlr);
[[nodiscard]] int spi_controller_pm_suspend(spi_bus_controller *ctlr);
[[nodiscard]] int spi_controller_pm_resume(spi_bus_controller *ctlr);
/* Drives the chip select (used by device set-up and the batch runner). */
void spi_drive_chip_select(spi_device *spi, bool enable, bool force);
/* The delay in nanoseconds, or -EINVAL. */
[[nodiscard]] int spi_delay_to_ns(const spi_delay_spec *d, const spi_transfer *xfer);
[[nodiscard]] int spi_delay_wait(const spi_delay_spec *d, const spi_transfer *xfer);
/* The wait for a transfer that finishes later, in ms. */
u32 spi_transfer_timeout_ms(const spi_transfer *xfer);

/* Submission. */
[[nodiscard]] int spi_sync(spi_device *spi, spi_transfer_batch *batch);
[[nodiscard]] int spi_sync_bus_locked(spi_device *spi, spi_transfer_batch *batch);
[[nodiscard]] int spi_async(spi_device *spi, spi_transfer_batch *batch);
int spi_bus_lock_exclusive(spi_bus_controller *ctlr);
int spi_bus_unlock_exclusive(spi_bus_controller *ctlr);

/* Batch preparation. */
[[nodiscard]] int spi_optimize_batch(spi_device *spi, spi_transfer_batch *batch);
void spi_unoptimize_batch(spi_transfer_batch *batch);
[[nodiscard]] int spi_split_by_size(spi_bus_controller *ctlr, spi_transfer_batch *batch,
				    size_t max_bytes);
[[nodiscard]] int spi_split_by_words(spi_bus_controller *ctlr, spi_transfer_batch *batch,
				     size_t max_words);
[[nodiscard]] int spi_batch_prepare_buffers(spi_bus_controller *ctlr, spi_transfer_batch *batch);
void spi_batch_release_buffers(spi_bus_controller *ctlr, spi_transfer_batch *batch);
void spi_batch_undo_splits(spi_transfer_batch *batch);
void spi_controller_free_buffers(spi_bus_controller *ctlr);
}

/* One full-duplex transfer of len bytes (tx sent, rx received) as its own batch. */
[[nodiscard]] static inline int spi_exchange(spi_device *spi, const void *tx, void *rx, u32 len)
{
	spi_transfer xfer = {};
	xfer.tx_buf = tx;
	xfer.rx_buf = rx;
	xfer.length = len;
	spi_transfer_batch batch;
	spi_batch_init(&batch);
	spi_batch_add(&batch, &xfer);
	return spi_sync(spi, &batch);
}
