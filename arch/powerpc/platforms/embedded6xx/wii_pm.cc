/*
 * Suspend to RAM on the console: the MINI firmware powers the processor
 * down, waits for a wake source and restarts it at the resume routine.
 * Set-up asks the firmware what it supports; each suspend queues the
 * request quietly, and only the power-down callback rings the doorbell,
 * once the caches are written back, so that the firmware sees a
 * consistent memory image.
 */
#define pr_fmt(fmt) "wii-pm: " fmt

#include <asm/cpuoff.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/pgtable.h>
#include <asm/ppc_time.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/suspend.h>

#include "mini_ipc.h"
#include "wii_pm.h"

namespace
{
// Three file-wide values, filled by the probe from the firmware's answers, decide the wake mask
// and flags of later suspend requests. wii_pm_setup registers the suspend operations only after a
// successful probe on a machine named "wii" whose IPC status is 0. wii_pm_enter then prepares a
// pm_request on its stack and hands it to cpuoff with two callbacks: the first queues the message,
// the second rings the doorbell and waits to lose power. After a resume it collects the reply by
// the tag it peeked beforehand, and moves to the next tag only once a reply has been taken.
constexpr u32 PM_MAGIC = 0x574e7276; /* "WNrv" */
constexpr unsigned KNOWN_MAJOR = 1, KNOWN_MINOR = 5;
constexpr phys_addr_t EXI_CONTROL = 0x0d800070;
constexpr u32 FLAG_ALWAYS = 0x20, FLAG_FAN = 0x04, FLAG_DOWNCLOCK = 0x10;
constexpr u32 WAKE_POWER = 0x1, WAKE_USB = 0x4;
constexpr u32 SUSPEND_ARG = 3;
constexpr u32 TIMEOUT_US = 5000000;

// Shared by both callbacks through cpuoff's data pointer; the doorbell address and the timeout are
// worked out beforehand, so the power-down callback only writes and waits.
struct pm_request {
	u32 tag;
	u32 wake_mask;
	u32 flags;
	volatile u32 *doorbell;
	u32 doorbell_value;
	u64 timeout;
};

constinit u16 fw_minor;
constinit u8 usb_wake;
constinit u8 mem1_map;

u32 resume_address(void)
{
	// Turns the linear-map address of the resume routine into its physical one: with a PAGE_OFFSET
	// of 0xc0000000, 0xc0004000 becomes 0x4000.
	return u32(reinterpret_cast<uintptr_t>(cpuoff_resume) - PAGE_OFFSET);
}

int wii_pm_send(void *data)
{
	auto *req = static_cast<pm_request *>(data);
	// The flags travel in the upper half of their argument: 0x34 is sent as 0x00340000.
	return mini_ipc_post_quiet(MINI_CODE_SUSPEND, req->tag, 4, req->wake_mask, SUSPEND_ARG,
				   req->flags << 16, resume_address());
}

int wii_pm_power_down(void *data)
{
	auto *req = static_cast<pm_request *>(data);
	u64 start = ppc_read_timebase();
	out_be32(req->doorbell, req->doorbell_value);
	// The processor normally loses power inside this loop, so getting past it means the suspend
	// did not happen. The unsigned difference stays right if the time base wraps.
	while (ppc_read_timebase() - start < req->timeout)
		;
	return -ETIMEDOUT;
}

const suspend_platform_ops wii_pm_ops = {
    .valid = suspend_valid_mem_only,
    .enter = wii_pm_enter,
};

void report_wake(const mini_ipc_msg &reply)
{
	u32 reason = be32_to_cpu(reply.args[0]);
	// Bit 0 names EHCI and bit 1 OHCI0, so 3 prints both.
	u32 usb = be32_to_cpu(reply.args[3]);
	switch (reason) {
	case 1:
		pr_info("woken by the power button\n");
		break;
	case 2:
		pr_info("woken by the timer\n");
		break;
	case 4:
		pr_info("woken by USB remote wakeup (%s%s)\n", usb & 1 ? "EHCI " : "",
			usb & 2 ? "OHCI0" : "");
		break;
	default:
		pr_warn("unknown wake reason: %08x\n", reason);
		break;
	}
}
} // namespace

extern "C" {
constinit bool wii_pm_fan_on_suspend;

u32 wii_pm_flags(void)
{
	u32 flags = FLAG_ALWAYS;
	if (wii_pm_fan_on_suspend)
		flags |= FLAG_FAN;
	if (mem1_map)
		flags |= FLAG_DOWNCLOCK;
	return flags;
}

u32 wii_pm_wake_mask(void)
{
	return WAKE_POWER | (usb_wake ? WAKE_USB : 0);
}

int wii_pm_probe_firmware(void)
{
	mini_ipc_msg reply;
	// Cleared first, so a probe that fails or is repeated leaves nothing from an earlier one.
	fw_minor = 0;
	usb_wake = 0;
	mem1_map = 0;
	if (mini_ipc_call(&reply, MINI_CODE_PM_INFO, 3, 1, 0)) {
		pr_info("this MINI version has no power management support, disabling\n");
		return -ENODEV;
	}
	u32 magic = be32_to_cpu(reply.args[0]);
	if (magic != PM_MAGIC) {
		pr_info("unexpected power management firmware magic %08x, possibly an unofficial "
			"MINI build with something else in that device slot, disabling\n",
			magic);
		return -ENODEV;
	}
	u32 version = be32_to_cpu(reply.args[1]);
	// 0x00010005 is split into major 1 and minor 5. Another major is refused, while a newer minor
	// only draws a warning.
	unsigned major = version >> 16, minor = version & 0xffff;
	if (major != KNOWN_MAJOR) {
		pr_err("unsupported power management firmware version %u.%u (expected <= %u.%u), "
		       "disabling\n",
		       major, minor, KNOWN_MAJOR, KNOWN_MINOR);
		return -ENODEV;
	}
	if (minor > KNOWN_MINOR)
		pr_warn("unsupported power management firmware version %u.%u (expected <= %u.%u), "
			"some features of this firmware may not be usable by this kernel version, "
			"continuing\n",
			major, minor, KNOWN_MAJOR, KNOWN_MINOR);
	fw_minor = u16(minor);
	// A failed call and a zero answer both mean no map; the reply is read only if the call
	// succeeded. Suspend stays available either way, without downclocking.
	if (mini_ipc_call(&reply, MINI_CODE_MEM1_MAP, 3, 1, 0) || !be32_to_cpu(reply.args[0]))
		pr_info("no MEM1 map has been loaded, downclocking while suspended is not "
			"available\n");
	else
		mem1_map = 1;
	if (minor > 4)
		usb_wake = 1;
	else
		pr_info("this MINI version has no USB wakeup support\n");
	return 0;
}

int wii_pm_enter(int)
{
	pm_request req = {};
	req.flags = wii_pm_flags();
	req.wake_mask = wii_pm_wake_mask();
	auto *exi = static_cast<volatile u32 *>(ioremap(EXI_CONTROL, 4));
	if (!exi)
		return -ENODEV;
	req.doorbell = mini_ipc_doorbell(&req.doorbell_value);
	if (!req.doorbell) {
		iounmap(exi);
		return -ENODEV;
	}
	// Widened before multiplying, because from 859 ticks per microsecond the product no longer
	// fits in 32 bits.
	req.timeout = u64(tb_ticks_per_usec) * TIMEOUT_US;
	// Peeked, not consumed: the request and the search for its reply must use the same tag.
	req.tag = mini_ipc_tag_peek();

	int ret = cpuoff(wii_pm_send, wii_pm_power_down, &req);
	/* The firmware took the EXI bus while the processor was off. */
	out_be32(exi, in_be32(exi) | 1);

	mini_ipc_msg reply;
	if (ret) {
		pr_err("suspend failed: %d\n", ret);
		// After a time-out the firmware may still have answered. That reply is taken off the ring
		// here, so that the next suspend does not meet it; if none comes, the tag stays.
		if (ret == -ETIMEDOUT &&
		    !mini_ipc_recv_match(&reply, MINI_CODE_SUSPEND, req.tag, 10, 1))
			mini_ipc_tag_next();
		iounmap(exi);
		return ret;
	}
	ret = mini_ipc_recv_match(&reply, MINI_CODE_SUSPEND, req.tag, 3, 3);
	if (ret) {
		pr_err("no answer from Starlet after resume: %d\n", ret);
		iounmap(exi);
		return ret;
	}
	mini_ipc_tag_next();
	u32 reason = be32_to_cpu(reply.args[0]);
	// Zero or a set top bit, such as 0x80000001, is a refusal. The tag has already advanced, since
	// the reply was consumed.
	if (reason == 0 || (reason & 0x80000000u)) {
		pr_err("MINI refused to suspend (%08x)\n", reason);
		ret = -EINVAL;
	} else {
		report_wake(reply);
		u32 fixed = be32_to_cpu(reply.args[1]), lost = be32_to_cpu(reply.args[2]);
		if (mem1_map && (fixed || lost))
			pr_info("MEM1 repaired after downclocked suspend: %u fixed, %u "
				"uncorrectable\n",
				fixed, lost);
	}
	iounmap(exi);
	return ret;
}

int wii_pm_setup(void)
{
	// The null test must come before strcmp. Every path returns 0, so a machine without suspend
	// support does not count as a failed initcall.
	if (!ppc_md.name || strcmp(ppc_md.name, "wii") != 0 || hlwd_ipc_status() != 0)
		return 0;
	if (wii_pm_probe_firmware())
		return 0;
	suspend_register_platform(&wii_pm_ops);
	pr_info("suspend to RAM available\n");
	return 0;
}
}

late_initcall(wii_pm_setup);
