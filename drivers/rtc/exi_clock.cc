/*
 * The console's clock, an SPI device on EXI channel 0: its registers are
 * a register map whose reads and writes are two-word exchanges, and the
 * time is the running counter plus the bias the chip keeps. Only this
 * driver writes the bias, so it is read once at probe and kept: a reading
 * of the time is one exchange. The chip has no alarm. One device-file
 * command reads two control flags.
 */
#include <hw/exi_clock.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/regmap.h>
#include <norva/rtc.h>
#include <norva/spi.h>
#include <norva/user_copy.h>

namespace
{

constexpr unsigned CLOCK_FLAGS_CMD = 0x40047013;

int clock_exchange(spi_device *spi, u32 command, u32 *value)
{
	u8 out[8] = {u8(command >> 24), u8(command >> 16), u8(command >> 8), u8(command),
		     u8(*value >> 24),  u8(*value >> 16),  u8(*value >> 8),  u8(*value)};
	u8 in[8] = {};
	TRY(spi_exchange(spi, out, in, sizeof(out)));
	*value = u32(in[4]) << 24 | u32(in[5]) << 16 | u32(in[6]) << 8 | in[7];
	return 0;
}

int clock_reg_read(void *context, u32 reg, u32 *val)
{
	*val = 0;
	return clock_exchange(static_cast<spi_device *>(context), exi_clock_command(reg, false),
			      val);
}

int clock_reg_write(void *context, u32 reg, u32 val)
{
	return clock_exchange(static_cast<spi_device *>(context), exi_clock_command(reg, true),
			      &val);
}

const regmap_bus_callbacks clock_bus = {.reg_write = clock_reg_write, .reg_read = clock_reg_read};

struct exi_clock {
	regmap *map;
	u32 bias;
};

exi_clock *clock_of(device *parent)
{
	return static_cast<exi_clock *>(dev_get_drvdata(parent));
}

regmap *map_of(device *parent)
{
	return clock_of(parent)->map;
}

int clock_get_time(device *parent, rtc_time *tm)
{
	u32 counter;
	TRY(__regmap_read(map_of(parent), EXI_CLOCK_COUNTER, &counter));
	rtc_seconds_to_calendar(s64(u32(counter + clock_of(parent)->bias)), tm);
	return 0;
}

/* The counter cannot be set: the bias takes the difference. */
int clock_put_time(device *parent, rtc_time *tm)
{
	exi_clock *c = clock_of(parent);
	u32 counter;
	TRY(__regmap_read(c->map, EXI_CLOCK_COUNTER, &counter));
	u32 bias = u32(rtc_calendar_to_seconds(tm)) - counter;
	TRY(__regmap_write(c->map, EXI_CLOCK_BIAS, bias));
	c->bias = bias;
	return 0;
}

int clock_ioctl(device *parent, unsigned cmd, unsigned long arg)
{
	if (cmd != CLOCK_FLAGS_CMD)
		return RTC_ENOIOCTLCMD;
	u32 control;
	TRY(__regmap_read(map_of(parent), EXI_CLOCK_CONTROL, &control));
	u32 flags = ((control & EXI_CLOCK_CONTROL_FLAG0) ? 1u : 0u) |
		    ((control & EXI_CLOCK_CONTROL_FLAG1) ? 2u : 0u);
	return _copy_to_user(reinterpret_cast<void *>(arg), &flags, sizeof(flags)) ? -EFAULT : 0;
}

const rtc_device_callbacks clock_ops = {
    .driver_ioctl = clock_ioctl,
    .get_time = clock_get_time,
    .put_time = clock_put_time,
};

int clock_probe(spi_device *spi)
{
	regmap_settings settings = {};
	settings.name = "exi-clock";
	settings.reg_bits = 24;
	settings.val_bits = 32;
	auto *c = static_cast<exi_clock *>(devm_kzalloc(&spi->dev, sizeof(exi_clock), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	regmap *map = devm_regmap_create(&spi->dev, &clock_bus, spi, &settings, nullptr, "clock");
	if (is_error_ptr(map))
		return int(ptr_error(map));
	c->map = map;
	TRY(__regmap_read(map, EXI_CLOCK_BIAS, &c->bias));
	dev_set_drvdata(&spi->dev, c);
	rtc_class_device *rtc = devm_rtc_new_device(&spi->dev);
	if (is_error_ptr(rtc))
		return int(ptr_error(rtc));
	rtc->ops = &clock_ops;
	rtc->range_min = 0;
	rtc->range_max = 4294967295u;
	return devm_rtc_add_device(nullptr, rtc);
}

constinit spi_device_driver clock_driver = {
    .id_table = nullptr,
    .probe = clock_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .drv = {.name = "gamecube-rtc"},
};

int clock_driver_init(void)
{
	return __spi_register_driver(nullptr, &clock_driver);
}
device_initcall(clock_driver_init);

} // namespace
