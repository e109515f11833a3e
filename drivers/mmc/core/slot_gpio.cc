/*
 * The slot's card-detect and write-protect lines: their lookup on the
 * controller device, debounce (in the line, or in software when the line
 * cannot), the card-detect interrupt that schedules a rescan, and wake-up
 * by card insertion. A host without a line polls or asks its controller.
 */
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gpio_consumer.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/mmc.h>
#include <norva/slab.h>

namespace
{

// Registered below as the threaded half with no hard handler, so it may sleep. Debounce in
// software is just the rescan delay: 200 ms unless the line request changed it.
irqreturn_t cd_irq_thread(int, void *cookie)
{
	mmc_host *host = static_cast<mmc_host *>(cookie);
	host->trigger_card_event = true;
	mmc_card_change_schedule(host, __msecs_to_jiffies(host->slot_gpio->cd_debounce_delay_ms),
				 true);
	return IRQ_HANDLED;
}

/* A slot line of the controller device as an input, named with label unless con_id names it. */
gpio_line_handle *line_get(mmc_host *host, const char *con_id, unsigned idx, const char *label)
{
	// Device-managed, so the line goes away with the controller device and nothing here frees it.
	gpio_line_handle *line = devm_gpiod_line_get(host->parent, con_id, idx, GPIOD_IN);
	if (!is_error_ptr(line) && !con_id)
		(void)gpiod_set_consumer_name(line, label);
	return line;
}

int line_read(gpio_line_handle *line)
{
	// A missing line gives a negative error, distinct from the levels 0 and 1.
	if (!line)
		return -ENOSYS;
	return gpiod_cansleep(line) ? gpiod_get_value_cansleep(line) : gpiod_get_value(line);
}

} // namespace

extern "C" {

// Must succeed before the line requests, which return -ENOENT without the context. With no parent
// device it returns 0 and leaves the context unset.
int mmc_slot_gpio_alloc(mmc_host *host)
{
	device *dev = host->parent;
	if (!dev)
		return 0; /* nothing to look lines up on */
	auto *ctx = static_cast<mmc_slot_gpio_ctx *>(
	    devm_kzalloc(dev, sizeof(mmc_slot_gpio_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->cd_debounce_delay_ms = 200;
	ctx->cd_label = devm_kasprintf(dev, GFP_KERNEL, "%s cd", dev_name(dev));
	ctx->ro_label = devm_kasprintf(dev, GFP_KERNEL, "%s ro", dev_name(dev));
	if (!ctx->cd_label || !ctx->ro_label)
		return -ENOMEM;
	// Negative means no interrupt; 0 would pass the >= 0 tests as a real number.
	ctx->cd_irq = -EINVAL;
	// Stored only once both labels exist, so a failed allocation leaves the host without a
	// context.
	host->slot_gpio = ctx;
	host->cd_irq = -EINVAL;
	return 0;
}

int mmc_slot_cd_gpio_request(mmc_host *host, const char *con_id, unsigned idx,
			     bool override_active_level, unsigned debounce_us)
{
	mmc_slot_gpio_ctx *ctx = host->slot_gpio;
	if (!ctx)
		return -ENOENT;
	gpio_line_handle *line = line_get(host, con_id, idx, ctx->cd_label);
	if (is_error_ptr(line))
		return int(ptr_error(line));
	// If the line refuses the period, the rescan delay takes it over in whole milliseconds: 5000
	// us becomes 5, 500 us becomes 0.
	if (debounce_us && gpiod_set_debounce_period(line, debounce_us) < 0)
		ctx->cd_debounce_delay_ms = debounce_us / 1000;
	// The order of the two inversions matters. With both requested, an active-high line is made
	// active low here and flipped back to active high below; swapped, it would end active low.
	if (override_active_level && !gpiod_is_active_low(line))
		gpiod_toggle_active_low(line);
	if (host->caps2 & MMC_CAP2_CD_ACTIVE_HIGH)
		gpiod_toggle_active_low(line);
	ctx->cd_gpio = line;
	return 0;
}

int mmc_slot_ro_gpio_request(mmc_host *host, const char *con_id, unsigned idx, unsigned debounce_us)
{
	mmc_slot_gpio_ctx *ctx = host->slot_gpio;
	if (!ctx)
		return -ENOENT;
	gpio_line_handle *line = line_get(host, con_id, idx, ctx->ro_label);
	if (is_error_ptr(line))
		return int(ptr_error(line));
	// Unlike card detect there is no software fallback: a refused period fails the request and
	// ro_gpio stays unset.
	if (debounce_us)
		TRY(gpiod_set_debounce_period(line, debounce_us));
	if (host->caps2 & MMC_CAP2_RO_ACTIVE_HIGH)
		gpiod_toggle_active_low(line);
	ctx->ro_gpio = line;
	return 0;
}

void mmc_slot_cd_irq_request(mmc_host *host)
{
	mmc_slot_gpio_ctx *ctx = host->slot_gpio;
	// A repeat call after success does nothing, and the card-detect line must have been requested
	// first.
	if (host->cd_irq >= 0 || !ctx || !ctx->cd_gpio)
		return;
	int irq = ctx->cd_irq;
	// An interrupt already set in the context wins; a host marked for polling gets no lookup and
	// stays polled.
	if (irq < 0 && !(host->caps & MMC_CAP_NEEDS_POLL))
		irq = gpiod_to_irq(ctx->cd_gpio);
	if (irq >= 0) {
		// Both edges catch insertion and removal. With no hard handler, IRQF_ONESHOT keeps the
		// interrupt masked until the thread finishes.
		int err = devm_request_threaded_irq(
		    host->parent, unsigned(irq), nullptr, cd_irq_thread,
		    IRQ_TYPE_EDGE_BOTH | IRQF_ONESHOT, ctx->cd_label, host);
		if (err < 0)
			irq = err;
	}
	// A failure is stored as a negative number, which also makes the wake setting below a no-op.
	host->cd_irq = irq;
	if (irq < 0)
		host->caps |= MMC_CAP_NEEDS_POLL;
}

int mmc_slot_cd_read(mmc_host *host)
{
	return line_read(host->slot_gpio ? host->slot_gpio->cd_gpio : nullptr);
}

int mmc_slot_ro_read(mmc_host *host)
{
	return line_read(host->slot_gpio ? host->slot_gpio->ro_gpio : nullptr);
}

bool mmc_slot_has_cd_gpio(const mmc_host *host)
{
	return host->slot_gpio && host->slot_gpio->cd_gpio;
}

bool mmc_slot_has_ro_gpio(const mmc_host *host)
{
	return host->slot_gpio && host->slot_gpio->ro_gpio;
}

int mmc_slot_cd_wake_set(mmc_host *host, bool on)
{
	// Skipping an unchanged state keeps the enable and disable calls paired, as the interrupt core
	// counts them.
	if (!(host->caps & MMC_CAP_CD_WAKE) || host->cd_irq < 0 || on == host->cd_wake_enabled)
		return 0;
	if (on) {
		int err = irq_set_irq_wake(unsigned(host->cd_irq), 1);
		// After a failure the flag stays false, so a later enable tries again.
		host->cd_wake_enabled = !err;
		return err;
	}
	(void)irq_set_irq_wake(unsigned(host->cd_irq), 0);
	host->cd_wake_enabled = false;
	return 0;
}

} // extern "C"
