/*
 * A test kernel's SDIO function driver for the simulator's SDIO card
 * (class 0x07, vendor 0x4e56, device 0x5344): bound by its id row, it
 * drives the function through the exported I/O (enable, byte registers,
 * words, a fixed-address read, a 513-byte buffer that goes as one block
 * and one byte-mode piece) and its interrupt (claim with the master bit,
 * a second claim refused, the handler run from the card's signal, the
 * bits cleared on release), and prints how many checks failed.
 */
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sdio_func.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

unsigned checks, failures;

bool check(bool ok, const char *what)
{
	checks++;
	if (!ok) {
		failures++;
		pr_err("sdio-test: check %s did not hold\n", what);
	}
	return ok;
}

#define CHECK(cond) check(bool(cond), #cond)

DEFINE_COMPLETION(irq_seen);
unsigned irq_runs;
char irq_task[16]; /* the task that ran the handler */

/* The card's interrupt: acknowledged at the function (register 0xfe). */
void test_irq(sdio_function *func)
{
	irq_runs++;
	(void)strscpy(irq_task, get_current()->comm);
	sdio_writeb(func, 0, 0xfe, nullptr);
	complete(&irq_seen);
}

u8 cccr_byte(sdio_function *func, u32 addr)
{
	u8 v = 0xee;
	if (mmc_io_rw_direct(func->card->host, false, 0, addr, 0, &v))
		return 0xee;
	return v;
}

void buffers(sdio_function *func)
{
	constexpr unsigned n = 513;
	auto *out = static_cast<u8 *>(kmalloc(n, GFP_KERNEL));
	auto *in = static_cast<u8 *>(kmalloc(n, GFP_KERNEL));
	if (!out || !in) {
		CHECK(!"buffers");
		kfree(out);
		kfree(in);
		return;
	}
	for (unsigned i = 0; i < n; i++)
		out[i] = u8(i * 7 + 3);
	/* The function's 256 registers wrap: each keeps the last byte sent to it. */
	int e = sdio_memcpy_to(func, 0, out, n);
	if (!CHECK(e == 0))
		pr_info("sdio-test: memcpy_to %d\n", e);
	memset(in, 0, n);
	CHECK(sdio_memcpy_from(func, in, 0, n) == 0);
	bool same = true;
	for (unsigned i = 0; i < n; i++) {
		unsigned last = i & 0xff;
		while (last + 256 < n)
			last += 256;
		same = same && in[i] == out[last];
	}
	CHECK(same);
	/* A fixed address: four reads of one register. */
	sdio_writeb(func, 0x6b, 0x20, nullptr);
	memset(in, 0, 4);
	CHECK(sdio_readsb(func, in, 0x20, 4) == 0);
	CHECK(in[0] == 0x6b && in[1] == 0x6b && in[2] == 0x6b && in[3] == 0x6b);
	kfree(out);
	kfree(in);
	/* Register 0xff took a byte of the pattern: the interrupt it raised is cleared. */
	sdio_writeb(func, 0, 0xfe, nullptr);
}

int test_probe(sdio_function *func, const sdio_function_id *id)
{
	CHECK(id->class_code == 0x07);
	CHECK(func->cur_blksize == 512);
	sdio_claim_host(func);
	CHECK(sdio_enable_func(func) == 0);
	CHECK(cccr_byte(func, 0x02) == 0x02);
	int err = 1;
	sdio_writeb(func, 0x5a, 0x10, &err);
	CHECK(err == 0);
	CHECK(sdio_readb(func, 0x10, &err) == 0x5a && err == 0);
	sdio_writel(func, 0x11223344, 0x40, &err);
	CHECK(err == 0);
	u32 l = sdio_readl(func, 0x40, &err);
	if (!CHECK(l == 0x11223344 && err == 0))
		pr_info("sdio-test: readl 0x%08x, error %d\n", l, err);
	CHECK(sdio_readb(func, 0x40, nullptr) == 0x44); /* little-endian */
	CHECK(sdio_readw(func, 0x42, nullptr) == 0x1122);
	buffers(func);
	CHECK(sdio_claim_irq(func, test_irq) == 0);
	CHECK(cccr_byte(func, 0x04) == 0x03); /* the function's bit and the master bit */
	CHECK(sdio_claim_irq(func, test_irq) == -EBUSY);
	sdio_writeb(func, 1, 0xff, nullptr); /* the card raises the function's interrupt */
	sdio_release_host(func);
	CHECK(wait_for_completion_timeout(&irq_seen, HZ) != 0);
	sdio_claim_host(func);
	CHECK(irq_runs == 1);
	CHECK(cccr_byte(func, 0x05) == 0); /* acknowledged */
	/*
	 * A host that signals card interrupts from work (the SD host
	 * controllers) runs the handler there; others have the interrupt
	 * thread, which polls the card and goes with the last release.
	 */
	mmc_host *host = func->card->host;
	bool thread = !(host->caps2 & MMC_CAP2_SDIO_IRQ_NOTHREAD);
	CHECK(thread == (host->sdio_irq_thread != nullptr));
	CHECK(thread == (strncmp(irq_task, "ksdioirqd/", 10) == 0));
	pr_info("sdio-test: %s: interrupt handled by %s\n", dev_name(&func->dev), irq_task);
	CHECK(sdio_release_irq(func) == 0);
	CHECK(host->sdio_irq_thread == nullptr);
	CHECK(cccr_byte(func, 0x04) == 0x00);
	CHECK(sdio_disable_func(func) == 0);
	CHECK(cccr_byte(func, 0x02) == 0x00);
	sdio_release_host(func);
	pr_info("sdio-test: %s: %u checks, %u failed\n", dev_name(&func->dev), checks, failures);
	return 0;
}

/* System sleep reaches the function through the bus. */
int test_suspend(device *dev)
{
	pr_info("sdio-test: %s: suspend\n", dev_name(dev));
	return 0;
}

/* After a sleep the card (powered off meanwhile) answers again: a register written and read. */
int test_resume(device *dev)
{
	auto *func = record_of(dev, sdio_function, dev);
	sdio_claim_host(func);
	int err = sdio_enable_func(func);
	u8 v = 0;
	if (!err)
		sdio_writeb(func, 0xa7, 0x10, &err);
	if (!err)
		v = sdio_readb(func, 0x10, &err);
	if (!err)
		err = sdio_disable_func(func);
	sdio_release_host(func);
	if (!err && v == 0xa7)
		pr_info("sdio-test: %s: resume, the card answers\n", dev_name(dev));
	else
		pr_err("sdio-test: %s: resume, the card is silent (%d, 0x%02x)\n", dev_name(dev),
		       err, v);
	return 0;
}

constexpr dev_pm_operations test_pm = {.suspend = test_suspend, .resume = test_resume};

constexpr sdio_function_id test_ids[] = {
    {0x07, 0x4e56, 0x5344, 0},
    {0, 0, 0, 0},
};

sdio_function_driver test_driver = {
    .name = "sdio-test",
    .id_table = test_ids,
    .probe = test_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .drv = {.pm = &test_pm},
};

} // namespace

extern "C" int sdio_test_function_init(void)
{
	return __sdio_register_driver(&test_driver, nullptr);
}
device_initcall(sdio_test_function_init);
