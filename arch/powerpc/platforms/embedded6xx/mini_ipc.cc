/*
 * The processor side of the MINI message protocol: polled sends and
 * receives over the two rings, calls that match replies by code and tag,
 * and the client set-up that finds the rings through the firmware's
 * information header.
 *
 * The header and the co-processor's register are not trusted: ring sizes
 * must be non-zero powers of two, rings must lie inside MEM2, and every
 * position read from a register is masked with the ring's size - 1.
 */
#define pr_fmt(fmt) "viva-rav-erar: " fmt

#include <asm/io.h>
#include <asm/pgtable.h>
#include <norva/errno.h>
#include <norva/memremap.h>
#include <norva/of.h>
#include <norva/platform_device.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/preempt.h>

#include <asm/irqflags.h>

#include <stdarg.h>

#include "mini_ipc.h"

namespace
{
// Exchanges fixed-size messages with the co-processor through two rings in shared memory, with
// positions kept in one register word per side. The processor's word holds the in ring's tail in
// its low half and the out ring's head in its high half; the co-processor's word holds the
// opposite ends. Probing publishes the device, checks and maps the rings and then pings the
// firmware. Sends and receives first ask usable_state() for the channel, then work from the
// processor's own copy of its word and poll the other side's register.
constexpr phys_addr_t MEM2_START = 0x10000000, MEM2_END = 0x14000000;
constexpr unsigned STUCK_EVERY = 200;     /* waits between stuck reports, after the first 200 */
constexpr unsigned GIVE_UP_AFTER = 10000; /* waits before the firmware is declared locked up */
// 60,750,000 ticks a second times 0.005 s is 303,750.
[[maybe_unused]] constexpr u32 TB_TICKS_5MS = 303750; /* 60.75 MHz time base */

void busy_wait_5ms(void)
{
#if defined(__powerpc__)
	u32 start, now;
	__asm__ __volatile__("mftb %0" : "=r"(start));
	do
		__asm__ __volatile__("mftb %0" : "=r"(now));
	while (now - start < TB_TICKS_5MS);
#endif
}

/* A task that may sleep sleeps its 5 ms; atomic callers spin on the time base. */
void wait_5ms(void)
{
	// Sleeping needs both a zero preemption count and enabled interrupts.
	if (preempt_count() == 0 && !arch_irqs_disabled_flags(arch_local_save_flags()))
		msleep(5);
	else
		busy_wait_5ms();
}

constinit hlwd_ipc *ipc_dev;
constinit void (*poll_wait)(void) = wait_5ms;

// The gate for the message functions: null before a device is published, while it is disabled, or
// before its rings are set up. The register helpers below use ipc_dev unchecked and rely on this
// test having passed.
mini_ipc_state *usable_state(void)
{
	hlwd_ipc *dev = load_once(ipc_dev);
	if (!dev || dev->disabled || !dev->state)
		return nullptr;
	return dev->state;
}

u32 read_reg(unsigned off)
{
	return in_be32(ipc_dev->regs + off / 4);
}

void write_reg(unsigned off, u32 v)
{
	out_be32(ipc_dev->regs + off / 4, v);
}

bool ring_ok(phys_addr_t pa, u32 size)
{
	// A power of two has one bit set, so size & (size - 1) is 0 only for it, and size - 1 can then
	// serve as the position mask. The upper bound keeps the multiplication below from overflowing.
	if (!size || (size & (size - 1)) || size > (MEM2_END - MEM2_START) / sizeof(mini_ipc_msg))
		return false;
	u32 bytes = size * u32(sizeof(mini_ipc_msg));
	// Comparing with the space left, rather than adding to the address, can't wrap around.
	return pa >= MEM2_START && pa < MEM2_END && bytes <= MEM2_END - pa;
}

// Also takes a half-built state: the record is allocated zeroed, so rings not yet mapped are null
// and skipped.
void clear_state(mini_ipc_state *st)
{
	if (st->out_ring)
		memremap_unmap(st->out_ring);
	if (st->in_ring)
		memremap_unmap(st->in_ring);
	if (st->header)
		memremap_unmap(st->header);
	kfree(st);
}

int post_args(u32 code, u32 tag, unsigned count, va_list ap, bool ring)
{
	u32 args[MINI_IPC_MAX_ARGS] = {};
	// The count is checked before any argument is fetched, as the array has room for
	// MINI_IPC_MAX_ARGS words.
	if (count > MINI_IPC_MAX_ARGS)
		return -EINVAL;
	for (unsigned i = 0; i < count; i++)
		args[i] = va_arg(ap, u32);
	return mini_ipc_send(code, tag, count, args, ring);
}
} // namespace

extern "C" {
void mini_ipc_set_poll_wait(void (*wait)(void))
{
	// Null restores the default wait.
	poll_wait = wait ? wait : wait_5ms;
}

void hlwd_ipc_publish(hlwd_ipc *dev)
{
	store_once(ipc_dev, dev);
}

// Puts one message in the in ring and returns 0, -EINVAL for no channel or too many arguments, or
// -ETIMEDOUT when the ring stays full. One slot always stays free, because equal positions mean
// empty: a ring of 8 holds 7 messages, and with tail 7 and head 0 the next tail is 0, so it is
// full.
int mini_ipc_send(u32 code, u32 tag, unsigned count, const u32 *args, bool ring)
{
	mini_ipc_state *st = usable_state();
	if (!st || count > MINI_IPC_MAX_ARGS)
		return -EINVAL;
	u32 mask = st->in_size - 1;
	u32 tail = st->ppc_word & mask;
	u32 next = (tail + 1) & mask;
	u32 head = (read_reg(HLWD_IPC_ARM_WORD) >> 16) & mask;
	if (next == head) {
		pr_warn("in queue full, this might be bad...\n");
		for (unsigned waits = 1;; waits++) {
			poll_wait();
			// The head is read again after each wait, since only the co-processor moves it.
			head = (read_reg(HLWD_IPC_ARM_WORD) >> 16) & mask;
			if (next != head)
				break;
			// At 5 ms a wait this comes after about 50 seconds. Nothing has been written to the
			// ring by then.
			if (waits > GIVE_UP_AFTER) {
				pr_crit(
				    "abandoning all hope for submitting this request, Starlet is "
				    "locked up; please reboot the system to restore "
				    "functionality.\n");
				return -ETIMEDOUT;
			}
			// The first report comes at wait 400, about two seconds in, and then one at every 200.
			if (waits > STUCK_EVERY && waits % STUCK_EVERY == 0)
				pr_err("Starlet is probably stuck!  Still waiting on inhead %d != "
				       "%d\n",
				       int(head), int(next));
		}
	}
	mini_ipc_msg *slot = &st->in_ring[tail];
	slot->code = cpu_to_be32(code);
	slot->tag = cpu_to_be32(tag);
	/* Unused argument words are zeroed: the firmware must not see a stale message. */
	for (unsigned i = 0; i < MINI_IPC_MAX_ARGS; i++)
		slot->args[i] = cpu_to_be32(i < count ? args[i] : 0);
	// The register is shared by both directions, so the out head in the high half is kept and only
	// the tail is replaced.
	u32 word = (read_reg(HLWD_IPC_PPC_WORD) & 0xffff0000u) | next;
	st->ppc_word = (st->ppc_word & 0xffff0000u) | next;
	// Moving the tail hands the slot over, so it must follow the writes that fill it.
	write_reg(HLWD_IPC_PPC_WORD, word);
	// The quiet variant skips the doorbell; mini_ipc_doorbell() gives a caller the register and
	// value to ring it later.
	if (ring)
		write_reg(HLWD_IPC_DOORBELL, 1);
	return 0;
}

int mini_ipc_post(u32 code, u32 tag, unsigned count, ...)
{
	va_list ap;
	va_start(ap, count);
	int ret = post_args(code, tag, count, ap, true);
	va_end(ap);
	return ret;
}

int mini_ipc_post_quiet(u32 code, u32 tag, unsigned count, ...)
{
	va_list ap;
	va_start(ap, count);
	int ret = post_args(code, tag, count, ap, false);
	va_end(ap);
	return ret;
}

// Takes the oldest message from the out ring, waiting while it is empty. A max_polls of 1 or less
// sets no limit of its own, leaving only the general one. On a timeout the reply is zeroed;
// without a channel it is left untouched.
int mini_ipc_recv(mini_ipc_msg *reply, int max_polls)
{
	mini_ipc_state *st = usable_state();
	if (!st)
		return -EINVAL;
	u32 mask = st->out_size - 1;
	for (unsigned waits = 0;;) {
		u32 head = (st->ppc_word >> 16) & mask;
		u32 tail = read_reg(HLWD_IPC_ARM_WORD) & mask;
		// Equal positions mean that the ring is empty.
		if (head != tail) {
			*reply = st->out_ring[head];
			// The message has been copied out before the head moves, because the new head lets the
			// co-processor reuse the slot.
			u32 next = (head + 1) & mask;
			st->ppc_word = (next << 16) | (st->ppc_word & 0xffffu);
			write_reg(HLWD_IPC_PPC_WORD,
				  (next << 16) | (read_reg(HLWD_IPC_PPC_WORD) & 0xffffu));
			return 0;
		}
		poll_wait();
		waits++;
		if (waits > STUCK_EVERY && waits % STUCK_EVERY == 0)
			pr_warn("Starlet might be stuck!  Still waiting on outtail %d == %d\n",
				int(tail), int(head));
		if (waits > GIVE_UP_AFTER) {
			pr_crit("abandoning all hope for receiving this request, Starlet is locked "
				"up; please reboot the system to restore functionality.\n");
			memset(reply, 0, sizeof(*reply));
			return -ETIMEDOUT;
		}
		// With max_polls 3 the ring is checked after each of three waits, and the fourth wait ends
		// the call.
		if (max_polls > 1 && waits > unsigned(max_polls)) {
			memset(reply, 0, sizeof(*reply));
			return -ETIMEDOUT;
		}
	}
}

// Replies that don't match are consumed and dropped, and attempts bounds how many. With attempts 1
// the first mismatch already gives -ETIMEDOUT, and the reply then holds that mismatched message.
// An error from the receive ends the loop at once.
int mini_ipc_recv_match(mini_ipc_msg *reply, u32 code, u32 tag, int max_polls, int attempts)
{
	for (;;) {
		int ret = mini_ipc_recv(reply, max_polls);
		if (ret)
			return ret;
		u32 got_code = be32_to_cpu(reply->code), got_tag = be32_to_cpu(reply->tag);
		if (got_code == code && got_tag == tag)
			return 0;
		pr_warn("Got response with wrong info!  Expecting: code=%d, tag=%d; Received: "
			"code=%d, tag=%d\n",
			int(code), int(tag), int(got_code), int(got_tag));
		if (--attempts <= 0)
			return -ETIMEDOUT;
	}
}

// Sends a request under the current tag and waits for the reply with the same code and tag. The
// tag advances only after a match.
int mini_ipc_call(mini_ipc_msg *reply, u32 code, int max_polls, int attempts, unsigned count, ...)
{
	mini_ipc_state *st = usable_state();
	if (!st)
		return -EINVAL;
	va_list ap;
	va_start(ap, count);
	int ret = post_args(code, st->tag, count, ap, true);
	va_end(ap);
	if (ret)
		return ret;
	ret = mini_ipc_recv_match(reply, code, st->tag, max_polls, attempts);
	if (!ret)
		st->tag++;
	return ret;
}

// Rings nothing itself: it returns the register's address and stores the value to write there, or
// returns null without touching value when there is no channel.
volatile u32 *mini_ipc_doorbell(u32 *value)
{
	if (!usable_state())
		return nullptr;
	*value = 1;
	return ipc_dev->regs + HLWD_IPC_DOORBELL / 4;
}

u32 mini_ipc_tag_peek(void)
{
	mini_ipc_state *st = usable_state();
	// 0 stands for no channel; the tags start at 1.
	return st ? st->tag : 0;
}

void mini_ipc_tag_next(void)
{
	if (mini_ipc_state *st = usable_state())
		st->tag++;
}

u32 hlwd_ipc_status(void)
{
	hlwd_ipc *dev = load_once(ipc_dev);
	// 2 means that no device is published; otherwise the result is the device's disabled flag.
	return dev ? dev->disabled : 2;
}

// Follows two steps of big-endian addresses: the word at infohdr_ptr holds the header's address,
// and the header holds those of the rings. The device must already be published, because the pings
// at the end go through ipc_dev.
int mini_ipc_client_init(hlwd_ipc *dev, phys_addr_t infohdr_ptr)
{
	auto *ptr = static_cast<be32 *>(memremap(infohdr_ptr, 4, MEMREMAP_WRITE_BACK));
	if (!ptr) {
		pr_err("memremap failed for infohdr ptr\n");
		return -ENOMEM;
	}
	phys_addr_t hdr_pa = be32_to_cpu(*ptr);
	memremap_unmap(ptr);
	auto *hdr = static_cast<mini_info_header *>(
	    memremap(hdr_pa, sizeof(mini_info_header), MEMREMAP_WRITE_BACK));
	if (!hdr) {
		pr_err("memremap failed for infohdr\n");
		return -ENOMEM;
	}
	if (memcmp(hdr->magic, "IPC", 3) != 0) {
		pr_err("invalid MINI IPC magic\n");
		memremap_unmap(hdr);
		return -EINVAL;
	}
	if (hdr->version != 1) {
		pr_err("unknown IPC version %d\n", hdr->version);
		memremap_unmap(hdr);
		return -EINVAL;
	}
	phys_addr_t in_pa = be32_to_cpu(hdr->in_ring), out_pa = be32_to_cpu(hdr->out_ring);
	u32 in_size = be32_to_cpu(hdr->in_size), out_size = be32_to_cpu(hdr->out_size);
	// Both rings are checked before either is mapped, so a bad header costs only its own mapping.
	if (!ring_ok(in_pa, in_size) || !ring_ok(out_pa, out_size)) {
		pr_err("bad rings in the info header: in %#x (%u entries), out %#x (%u entries)\n",
		       in_pa, in_size, out_pa, out_size);
		memremap_unmap(hdr);
		return -EINVAL;
	}
	auto *st = static_cast<mini_ipc_state *>(kzalloc(sizeof(mini_ipc_state), GFP_KERNEL));
	if (!st) {
		pr_err("state allocation failed\n");
		memremap_unmap(hdr);
		return -ENOMEM;
	}
	// From here the state owns the header, and clear_state() releases it together with any mapped
	// ring.
	st->header = hdr;
	st->in_size = in_size;
	st->out_size = out_size;
	st->in_ring = static_cast<mini_ipc_msg *>(
	    memremap(in_pa, in_size * sizeof(mini_ipc_msg), MEMREMAP_WRITE_COMBINE));
	if (!st->in_ring) {
		pr_err("failed to map in_queue at %p\n", (void *)uintptr_t(in_pa));
		clear_state(st);
		return -ENOMEM;
	}
	st->out_ring = static_cast<mini_ipc_msg *>(
	    memremap(out_pa, out_size * sizeof(mini_ipc_msg), MEMREMAP_WRITE_COMBINE));
	if (!st->out_ring) {
		pr_err("failed to map out_queue at %p\n", (void *)uintptr_t(out_pa));
		clear_state(st);
		return -ENOMEM;
	}
	/* Continue a previous user's positions, within the rings. */
	u32 word = in_be32(dev->regs + HLWD_IPC_PPC_WORD / 4);
	// With two rings of 16 entries, a register word of 0x00130025 becomes 0x00030005: out head 3
	// and in tail 5.
	st->ppc_word = (((word >> 16) & (out_size - 1)) << 16) | (word & (in_size - 1));
	st->tag = 1;
	// Makes the channel usable, which the calls below need.
	dev->state = st;
	pr_info("initial in tail: %d, out head: %d\n", int(st->ppc_word & 0xffff),
		int(st->ppc_word >> 16));

	// The results are only logged; a firmware that doesn't answer these pings doesn't fail the
	// set-up.
	pr_info("running trivial tests:\n");
	mini_ipc_msg reply = {};
	int ret = mini_ipc_call(&reply, MINI_CODE_PING_FAST, 3, 1, 0);
	pr_info(" * fast ping: %d\n", ret);
	ret = mini_ipc_call(&reply, MINI_CODE_PING_SLOW, 3, 1, 0);
	pr_info(" * slow ping: %d\n", ret);
	ret = mini_ipc_call(&reply, MINI_CODE_GETVERS, 3, 1, 0);
	pr_info(" * getvers: %d (version: 0x%08x)\n", ret, be32_to_cpu(reply.args[0]));
	return 0;
}

int mini_ipc_probe(hlwd_ipc *dev)
{
	of_node *node = of_find_node_by_compatible(nullptr, nullptr, "fail0verflow,mini-ipc");
	if (!node) {
		pr_err("no fail0verflow,mini-ipc node found\n");
		return -ENODEV;
	}
	int len;
	auto *cell = static_cast<const be32 *>(of_get_property(node, "infohdr", &len));
	// The property must be a single 32-bit cell.
	if (!cell || len != 4) {
		pr_err("infohdr property not found or invalid\n");
		return -ENODEV;
	}
	return mini_ipc_client_init(dev, be32_to_cpu(*cell));
}

// Does nothing for a device whose rings were never set up, so a failed probe can call it as well.
void mini_ipc_remove(hlwd_ipc *dev)
{
	if (!dev->state)
		return;
	clear_state(dev->state);
	dev->state = nullptr;
}
}

namespace
{
const of_match_entry hlwd_ipc_ids[] = {{"", "", "nintendo,hollywood-ipc", nullptr}, {}};

/*
 * Only the IPC block's own node is driven: an override could offer another
 * block, whose registers this driver would write as if they were the IPC's.
 * An interrupt that cannot be resolved fails the probe (or defers it while
 * its controller is not set up yet).
 */
int hlwd_ipc_probe(platform_device *pdev)
{
	if (!of_match_node(hlwd_ipc_ids, pdev->dev.of_node))
		return -ENODEV;
	void *regs = of_iomap(pdev->dev.of_node, 0);
	if (!regs) {
		_printk(KERN_ERR "hlwd-ipc: no io memory range found (%d)\n", -ENOMEM);
		return -ENOMEM;
	}
	int irq = platform_irq_lookup_optional(pdev, 0);
	if (irq < 0) {
		// A deferred probe is tried again later, so it is not logged as an error.
		if (irq != -EPROBE_DEFER)
			_printk(KERN_ERR "hlwd-ipc: no interrupt found (%d)\n", irq);
		iounmap(regs);
		return irq;
	}
	_printk(KERN_INFO "hlwd-ipc: got address: %p, IRQ %d\n", regs, irq);
	auto *dev = static_cast<hlwd_ipc *>(kzalloc(sizeof(hlwd_ipc), GFP_KERNEL));
	if (!dev) {
		iounmap(regs);
		return -ENOMEM;
	}
	dev->regs = static_cast<volatile u32 *>(regs);
	// Must come before mini_ipc_probe(), whose pings find the device through the published
	// pointer.
	hlwd_ipc_publish(dev);
	int ret = mini_ipc_probe(dev);
	if (ret) {
		// The pointer is withdrawn before the memory behind it is freed, so later callers find no
		// channel.
		hlwd_ipc_publish(nullptr);
		mini_ipc_remove(dev);
		kfree(dev);
		iounmap(regs);
		return ret;
	}
	dev_set_drvdata(&pdev->dev, dev);
	return 0;
}

void hlwd_ipc_remove(platform_device *pdev)
{
	auto *dev = static_cast<hlwd_ipc *>(dev_get_drvdata(&pdev->dev));
	hlwd_ipc_publish(nullptr);
	mini_ipc_remove(dev);
	// The mapping's address is stored in the record, so the record is freed last.
	iounmap(dev->regs);
	kfree(dev);
}

constinit platform_driver hlwd_ipc_driver = {
    .probe = hlwd_ipc_probe,
    .remove = hlwd_ipc_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "hlwd-ipc", .of_match_table = hlwd_ipc_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};
} // namespace

extern "C" int hlwd_ipc_driver_init(void)
{
	_printk(KERN_INFO "%s loading\n", "Nintendo Wii \"Dodavaziv\" IPC support");
	return __platform_driver_register(&hlwd_ipc_driver, nullptr, "mini_ipc");
}
device_initcall(hlwd_ipc_driver_init);
