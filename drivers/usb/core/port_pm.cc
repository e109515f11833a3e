/*
 * The per-port half of USB power management: selective suspend of the
 * port a device hangs on (remote wakeup armed first when asked), resume
 * signalling with the checks that choose between a normal resume, a
 * reset-resume and a logical disconnect, remote wakeup of a child, the
 * root hub's power-loss note, and the gates of USB 3 link power
 * management, which neither of this console's controllers can drive.
 */
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/hrtimer.h>
#include <norva/timer.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>

#include "hub_internal.h"
#include "usb_internal.h"

namespace
{

/* Recovery after resume signalling, and after a port's resume finished. */
constexpr unsigned PORT_RESUME_SIGNAL_MS = 40;
constexpr unsigned PORT_RESUME_RECOVERY_MS = 10;
// Applies when a suspend request was really sent to the hub, not when the port is left to the bus.
constexpr unsigned PORT_SUSPEND_SETTLE_MS = 10;
/* How long a persistent device's port may take to show its connection again. */
constexpr unsigned PERSIST_CONNECT_STEP_MS = 20, PERSIST_CONNECT_LIMIT_MS = 2000;
/* Bit 1 of a device's standard status: remote wakeup enabled. */
constexpr u16 DEVICE_STATUS_REMOTE_WAKEUP = 0x2;

// The result of upstream_port: either every field is filled in or all are empty, so callers test
// `hub` alone.
struct port_of_device {
	usb_hub *hub;
	usb_port *port;
	unsigned number;
};

port_of_device upstream_port(usb_device *udev)
{
	usb_hub *hub = udev->parent ? usb_hub_of_device(udev->parent) : nullptr;
	// A root hub has no parent and ends here. Port number 0 is refused before it is used, since
	// the index below would be -1.
	if (!hub || !udev->port || !hub->ports[udev->port - 1])
		return {nullptr, nullptr, 0};
	return {hub, hub->ports[udev->port - 1], udev->port};
}

// Sends one SET_FEATURE or CLEAR_FEATURE without data to the device. GFP_NOIO keeps the allocation
// from starting I/O, which could wait on a device that is just being suspended or resumed.
int device_feature(usb_device *udev, bool set, u16 feature, u8 recipient, u16 index)
{
	return usb_control_msg_send(
	    udev, 0, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, recipient, feature,
	    index, nullptr, 0, USB_CTRL_TIMEOUT_MS, GFP_NOIO);
}

/* SuperSpeed arms wakeup per function; lower speeds per device. */
int usb_device_enable_remote_wakeup(usb_device *udev)
{
	if (udev->speed < USB_SUPER_SPEED)
		return device_feature(udev, true, USB_FEATURE_REMOTE_WAKEUP, USB_REQTYPE_TO_DEVICE,
				      0);
	return device_feature(udev, true, USB_FEATURE_FUNCTION_SUSPEND, USB_REQTYPE_TO_INTERFACE,
			      0x0300);
}

// A failed status read counts as not suspended, so a caller cannot mistake a dead hub for a
// successful suspend.
bool port_shows_suspended(usb_hub *hub, unsigned port)
{
	u16 status = 0, change = 0;
	return hub_get_port_status(hub, port, &status, &change) == 0 &&
	       hub_port_is_suspended(status);
}

/* Step 5 of a resume: a persistent device's port gets time to reconnect. */
int wait_for_connection(port_of_device p, int status, u16 *ps, u16 *pc)
{
	unsigned waited = 0;
	while (status == 0 && !(*ps & USB_PORT_STAT_CONNECTION)) {
		// A port without power cannot show a connection, so waiting longer would be useless.
		if (!hub_port_power_is_on(*ps))
			return -ENODEV;
		// With steps of 20 ms and a limit of 2000 ms this is reached after 100 sleeps. Running out
		// of time is not an error here: status stays 0 and check_resume_type judges the missing
		// connection.
		if (waited >= PERSIST_CONNECT_LIMIT_MS)
			break;
		msleep(PERSIST_CONNECT_STEP_MS);
		waited += PERSIST_CONNECT_STEP_MS;
		status = hub_get_port_status(p.hub, p.number, ps, pc);
	}
	return status;
}

/* Step 6: a normal resume, a reset-resume, or the device is gone. */
int check_resume_type(usb_device *udev, port_of_device p, int status, u16 ps, u16 pc)
{
	// A missing connection is looked at four times: with 3, 2 and 1 retries left the port is read
	// again after a short sleep, and with 0 left the device counts as gone. The other outcomes
	// leave the loop at once.
	for (int retries = 3;; retries--) {
		if (status || hub_port_is_suspended(ps) || !hub_port_power_is_on(ps)) {
			status = -ENODEV;
		} else if (!(ps & USB_PORT_STAT_CONNECTION)) {
			if (retries > 0) {
				usleep_range_state(200, 300, TASK_UNINTERRUPTIBLE);
				status = hub_get_port_status(p.hub, p.number, &ps, &pc);
				continue;
			}
			status = -ENODEV;
		} else if (!(ps & USB_PORT_STAT_ENABLE) &&
			   !usb_device_flag(udev, USB_DEV_RESET_RESUME)) {
			// The port is connected but no longer enabled, so the device has lost its session. A
			// persistent device can be recovered by a reset; any other is given up.
			if (usb_device_flag(udev, USB_DEV_PERSIST_ENABLED))
				usb_device_flag_set(udev, USB_DEV_RESET_RESUME, true);
			else
				status = -ENODEV;
		}
		break;
	}
	// The reset path expects these changes. They are cleared on the port and in the hub's own
	// bits, so that the connection change is not taken for a newly plugged device. For port 3 the
	// bit is 0x8.
	if (status == 0 && usb_device_flag(udev, USB_DEV_RESET_RESUME)) {
		if (pc & USB_PORT_STAT_C_CONNECTION)
			(void)hub_clear_port_feature(p.hub->hdev, p.number,
						     USB_PORT_FEAT_C_CONNECTION);
		if (pc & USB_PORT_STAT_C_ENABLE)
			(void)hub_clear_port_feature(p.hub->hdev, p.number, USB_PORT_FEAT_C_ENABLE);
		p.hub->change_bits &= ~(1u << p.number);
	}
	return status;
}

/* Step 7: the device is back on its port; reset it when it must be. */
int finish_resume(usb_device *udev)
{
	usb_device_state_set(udev, udev->active_config ? USB_DEV_STATE_CONFIGURED
						       : USB_DEV_STATE_ADDRESS);
	bool retried = false;
	u16 devstatus = 0;
	int status;
	// Runs at most twice. If the status read fails on a normal resume of a persistent device, the
	// second pass resets the device first; `retried` and the flag both prevent a third.
	for (;;) {
		status = 0;
		// A device that must not be reset cannot take this path, so it fails with -ENODEV and
		// usb_device_port_resume drops it from the port.
		if (usb_device_flag(udev, USB_DEV_RESET_RESUME))
			status =
			    (udev->quirks & USB_QK_NO_RESET) ? -ENODEV : usb_reset_and_verify(udev);
		if (status)
			break;
		// This read shows that the device really answers again, and it supplies the wakeup bit
		// tested below.
		status = usb_read_status(udev, USB_REQTYPE_TO_DEVICE, USB_STATUS_KIND_STANDARD, 0,
					 &devstatus);
		if (status && !retried && !usb_device_flag(udev, USB_DEV_RESET_RESUME) &&
		    usb_device_flag(udev, USB_DEV_PERSIST_ENABLED)) {
			usb_device_flag_set(udev, USB_DEV_RESET_RESUME, true);
			retried = true;
			continue;
		}
		break;
	}
	// Remote wakeup is meant for the time asleep, so it is switched off again here. After a reset
	// this is skipped, because the reset has already cleared it.
	if (status == 0 && udev->active_config && !usb_device_flag(udev, USB_DEV_RESET_RESUME)) {
		bool armed;
		if (udev->speed < USB_SUPER_SPEED) {
			// A status of 0x3 has the bit and counts as armed, 0x1 does not.
			armed = devstatus & DEVICE_STATUS_REMOTE_WAKEUP;
		} else {
			// SuperSpeed devices report wakeup per function, so interface 0 is asked instead. A
			// failed read counts as not armed.
			armed = usb_read_status(udev, USB_REQTYPE_TO_INTERFACE,
						USB_STATUS_KIND_STANDARD, 0, &devstatus) == 0 &&
				(devstatus & 0x3);
		}
		if (armed)
			(void)usb_device_disable_remote_wakeup(udev);
	}
	return status;
}

/* Whether the device's link takes part in USB 3 link power management at all. */
bool usb3_lpm_applies(usb_device *udev)
{
	if (!udev || !udev->parent || udev->speed < USB_SUPER_SPEED ||
	    !usb_device_flag(udev, USB_DEV_LPM_CAPABLE) || udev->state < USB_DEV_STATE_CONFIGURED)
		return false;
	// Both timeout hooks are needed; a controller with one of them is treated like one with none.
	const host_controller_driver *drv = usb_device_hcd(udev)->driver;
	return drv->usb3_lpm_timeout_enable && drv->usb3_lpm_timeout_disable;
}

bool ltm_capable(const usb_device *udev)
{
	// The pointers are tested from left to right, so a null device or one without the descriptor
	// records is simply not capable.
	return udev && udev->speed >= USB_SUPER_SPEED && udev->bos && udev->bos->ss &&
	       (udev->bos->ss->bmAttributes & 0x02);
}

/* SET_FEATURE or CLEAR_FEATURE LTM enable, when root hub and device both support it. */
int set_ltm(usb_device *udev, bool on)
{
	// Lack of support returns 0 like success, so that suspending such a device does not fail over
	// it.
	if (!ltm_capable(usb_device_hcd(udev)->bus.root_hub) || !ltm_capable(udev) ||
	    udev->state != USB_DEV_STATE_CONFIGURED)
		return 0;
	return device_feature(udev, on, USB_FEATURE_LTM_ENABLE, USB_REQTYPE_TO_DEVICE, 0);
}

} // namespace

extern "C" {

int usb_device_disable_remote_wakeup(usb_device *udev)
{
	if (udev->speed < USB_SUPER_SPEED)
		return device_feature(udev, false, USB_FEATURE_REMOTE_WAKEUP, USB_REQTYPE_TO_DEVICE,
				      0);
	// There is no CLEAR_FEATURE in this case: the same feature is set again, with index 0 in place
	// of the 0x0300 that armed it.
	return device_feature(udev, true, USB_FEATURE_FUNCTION_SUSPEND, USB_REQTYPE_TO_INTERFACE,
			      0);
}

unsigned usb_count_wakeup_descendants(usb_device *udev)
{
	// Counts the device itself and, for a hub, what is armed below it: an armed hub with two armed
	// descendants gives 3, a plain device 0 or 1.
	unsigned n = usb_device_flag(udev, USB_DEV_DO_REMOTE_WAKEUP) ? 1 : 0;
	usb_hub *hub = usb_hub_of_device(udev);
	if (hub)
		n += hub->wakeup_enabled_descendants;
	return n;
}

void usb_root_hub_power_lost(usb_device *rhdev)
{
	dev_notice(&rhdev->dev, "root hub lost power or was reset\n");
	// Nothing is reset here. The flag makes the next usb_resume_device_and_interfaces run the
	// resume path even if the root hub is not marked suspended, and passes the reset on to the
	// interface drivers.
	usb_device_flag_set(rhdev, USB_DEV_RESET_RESUME, true);
}

void usb_device_port_disable(usb_device *udev)
{
	port_of_device p = upstream_port(udev);
	if (p.hub)
		hub_port_turn_off(p.hub, p.number, false);
}

// Prepares the device, suspends its port and undoes the preparation if that fails. An automatic
// suspend may fail and be tried later; a system sleep carries on, so its errors end up as 0.
int usb_device_port_suspend(usb_device *udev, u32 message)
{
	port_of_device p = upstream_port(udev);
	if (!p.hub)
		return -ENODEV;
	bool automatic = message & USB_PM_EVENT_AUTO;
	bool armed = usb_device_flag(udev, USB_DEV_DO_REMOTE_WAKEUP);
	bool really = true;
	int status = 0;
	mutex_lock(&p.port->status_lock);
	// Wakeup has to be armed while the device can still be reached. When an automatic suspend
	// fails here nothing else has changed yet, so it skips the undo steps.
	if (armed) {
		status = usb_device_enable_remote_wakeup(udev);
		if (status && automatic)
			goto out;
	}
	(void)usb_usb2_lpm_disable(udev);
	if (usb_device_disable_ltm(udev)) {
		dev_err(&udev->dev, "Failed to disable LTM before suspend\n");
		// Stops an automatic suspend alone; in a system sleep the value is replaced by the result
		// of the port request below.
		status = -ENOMEM;
		if (automatic)
			goto restore_lpm;
	}
	// Below a SuperSpeed hub the link state 3 travels in the high byte of the index, so port 2
	// gives 0x0302. Below a slower hub the port is suspended for an automatic suspend or when
	// something under it can wake the system. Otherwise no request is sent, and the port goes
	// quiet along with the whole bus.
	if (p.hub->hdev->speed >= USB_SUPER_SPEED)
		status = hub_set_port_feature(p.hub->hdev, p.number | (3u << 8),
					      USB_PORT_FEAT_LINK_STATE);
	else if (automatic || usb_count_wakeup_descendants(udev) > 0)
		status = hub_set_port_feature(p.hub->hdev, p.number, USB_PORT_FEAT_SUSPEND);
	else
		really = false, status = 0;
	// The request may have worked although its answer came too late, so the port's own status
	// decides.
	if (status == -ETIMEDOUT && port_shows_suspended(p.hub, p.number))
		status = 0;
	if (status) {
		(void)usb_device_enable_ltm(udev);
	// Entered by the jump above when LTM could not be disabled, in which case there is no LTM to
	// enable again. From here the steps are undone in reverse order.
	restore_lpm:
		(void)usb_usb2_lpm_enable(udev);
		if (armed)
			(void)usb_device_disable_remote_wakeup(udev);
	} else {
		// The flag is set for a port that was really suspended. The device state becomes suspended
		// in either case.
		if (really) {
			udev->pm_flags |= USB_DEV_PORT_SUSPENDED;
			msleep(PORT_SUSPEND_SETTLE_MS);
		}
		usb_device_state_set(udev, USB_DEV_STATE_SUSPENDED);
	}
out:
	if (status && !automatic)
		status = 0;
	// Giving up the count lets the port lose its power. That is acceptable for a device that need
	// not wake anything and that persists, since it can be brought back by a reset-resume. The bit
	// shows that there is a count to give back.
	if (status == 0 && !armed && usb_device_flag(udev, USB_DEV_PERSIST_ENABLED) &&
	    (p.hub->child_usage_bits & (1u << p.number))) {
		p.hub->child_usage_bits &= ~(1u << p.number);
		(void)__pm_runtime_idle(&p.port->dev, PM_RT_TAKE_USAGE);
	}
	// Restarts the hub's idle time, so that it does not follow its child into suspend immediately.
	usb_note_last_busy(p.hub->hdev);
	mutex_unlock(&p.port->status_lock);
	return status;
}

int usb_device_port_resume(usb_device *udev, u32)
{
	port_of_device p = upstream_port(udev);
	if (!p.hub)
		return -ENODEV;
	u32 bit = 1u << p.number;
	// The suspend gave up the port's usage count, so the port may be without power. It must be
	// resumed before its status means anything.
	if (!(p.hub->child_usage_bits & bit)) {
		int err = usb_port_get_sync(&p.port->dev);
		if (err < 0) {
			// The failed call has still taken the count.
			pm_rt_usage_put(&p.port->dev);
			return err;
		}
		p.hub->child_usage_bits |= bit;
	}
	mutex_lock(&p.port->status_lock);
	u16 ps = 0, pc = 0;
	int status = hub_get_port_status(p.hub, p.number, &ps, &pc);
	// The port has already left suspend, so no signalling is needed. If its suspend-change bit is
	// set the device woke up by itself, and that is reported as a wakeup event.
	if (status == 0 && !hub_port_is_suspended(ps)) {
		if (pc & USB_PORT_STAT_C_SUSPEND)
			pm_wakeup_dev_event(&udev->dev, 0, false);
	} else if (status == 0) {
		// Clearing the feature starts the resume signalling. The status is read again after the
		// wait, because the checks below need the state after the signalling.
		status = hub_clear_port_feature(p.hub->hdev, p.number, USB_PORT_FEAT_SUSPEND);
		if (status == 0) {
			msleep(PORT_RESUME_SIGNAL_MS);
			status = hub_get_port_status(p.hub, p.number, &ps, &pc);
		}
	}
	if (status == 0) {
		udev->pm_flags &= ~USB_DEV_PORT_SUSPENDED;
		if (pc & USB_PORT_STAT_C_SUSPEND)
			(void)hub_clear_port_feature(p.hub->hdev, p.number,
						     USB_PORT_FEAT_C_SUSPEND);
		msleep(PORT_RESUME_RECOVERY_MS);
	}
	// Other devices get no extra time: a missing connection is then left to the short retries in
	// check_resume_type.
	if (usb_device_flag(udev, USB_DEV_PERSIST_ENABLED))
		status = wait_for_connection(p, status, &ps, &pc);
	status = check_resume_type(udev, p, status, ps, pc);
	if (status == 0)
		status = finish_resume(udev);
	if (status < 0) {
		// The device did not come back in a usable state, so the hub is made to treat it as
		// disconnected.
		hub_port_drop_logically(p.hub, p.number);
	} else {
		(void)usb_usb2_lpm_enable(udev);
		(void)usb_device_enable_ltm(udev);
	}
	mutex_unlock(&p.port->status_lock);
	return status;
}

int usb_device_remote_wakeup(usb_device *udev)
{
	int status = 0;
	device_lock(&udev->dev);
	// Tested under the device lock, since someone else may have resumed the device already. The
	// resume takes a usage count and the autosuspend returns it, which leaves the device awake
	// until its idle time runs out. A failed resume holds no count, so nothing is returned.
	if (udev->state == USB_DEV_STATE_SUSPENDED) {
		status = usb_device_autoresume(udev);
		if (status == 0)
			usb_device_autosuspend(udev);
	}
	device_unlock(&udev->dev);
	return status;
}

/*
 * Link power management. USB 2 devices take part only through a
 * controller hook for hardware LPM, USB 3 ones only through the U1/U2
 * timeout hooks; neither controller of this console has them, so the
 * calls below end at their gates.
 */
void usb_device_lpm_capable_check(usb_device *udev)
{
	bool capable = false;
	usb_bos_record *bos = udev->bos;
	if (!(udev->quirks & USB_QK_NO_LPM) && bos) {
		if (udev->speed == USB_HIGH_SPEED || udev->speed == USB_FULL_SPEED) {
			capable = bos->usb2_ext &&
				  (le32_to_cpu(bos->usb2_ext->bmAttributes) & USB_EXT_LPM_SUPPORT);
		} else if (!bos->ss) {
			dev_info(&udev->dev, "No LPM exit latency info found, disabling LPM.\n");
		} else if (bos->ss->bU1devExitLat == 0 &&
			   le16_to_cpu(bos->ss->bU2DevExitLat) == 0) {
			if (udev->parent)
				dev_info(&udev->dev,
					 "LPM exit latency is zeroed, disabling LPM.\n");
			else
				dev_info(&udev->dev,
					 "We don't know the algorithms for LPM for this "
					 "host, disabling LPM.\n");
		} else {
			// A SuperSpeed device depends on the hub above it, so the parent's flag must have been
			// worked out first. A root hub qualifies by its own latencies.
			capable =
			    !udev->parent || usb_device_flag(udev->parent, USB_DEV_LPM_CAPABLE);
		}
	}
	// Written in both directions, so a repeated check can also withdraw the capability.
	usb_device_flag_set(udev, USB_DEV_LPM_CAPABLE, capable);
}

int usb_lpm_turn_off(usb_device *udev)
{
	if (!usb3_lpm_applies(udev))
		return 0;
	udev->lpm_disable_count++;
	return 0;
}

void usb_lpm_turn_on(usb_device *udev)
{
	if (!usb3_lpm_applies(udev))
		return;
	// A turn-on without a matching turn-off leaves the count at 0 instead of wrapping around.
	if (udev->lpm_disable_count > 0)
		udev->lpm_disable_count--;
}

int usb_lpm_turn_off_with_lock(usb_device *udev)
{
	// Tested before the controller is looked up, since a device without a bus has none.
	if (!udev->bus)
		return -EINVAL;
	usb_hcd *hcd = usb_device_hcd(udev);
	// The controller's bandwidth lock guards lpm_disable_count here; callers of the plain variants
	// must see to the locking themselves.
	mutex_lock(hcd->bandwidth_lock);
	int ret = usb_lpm_turn_off(udev);
	mutex_unlock(hcd->bandwidth_lock);
	return ret;
}

void usb_lpm_turn_on_with_lock(usb_device *udev)
{
	usb_hcd *hcd = usb_device_hcd(udev);
	mutex_lock(hcd->bandwidth_lock);
	usb_lpm_turn_on(udev);
	mutex_unlock(hcd->bandwidth_lock);
}

int usb_device_enable_ltm(usb_device *udev)
{
	return set_ltm(udev, true);
}

int usb_device_disable_ltm(usb_device *udev)
{
	return set_ltm(udev, false);
}

int usb_usb2_lpm_enable(usb_device *udev)
{
	// Nothing to do counts as success, so the suspend and resume paths can call this without
	// checking the device first.
	if (!usb_device_flag(udev, USB_DEV_USB2_HW_LPM_CAPABLE) ||
	    !usb_device_flag(udev, USB_DEV_USB2_HW_LPM_ALLOWED) ||
	    usb_device_flag(udev, USB_DEV_USB2_HW_LPM_ENABLED))
		return 0;
	return usb_usb2_lpm_set(udev, true);
}

int usb_usb2_lpm_disable(usb_device *udev)
{
	if (!usb_device_flag(udev, USB_DEV_USB2_HW_LPM_ENABLED))
		return 0;
	return usb_usb2_lpm_set(udev, false);
}

} // extern "C"
