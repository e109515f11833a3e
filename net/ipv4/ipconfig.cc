/*
 * Start-up IP autoconfiguration from "ip=" (or "nfsaddrs="): the option
 * parser and its protocol keywords, the wait for candidate devices (never
 * lo), which are opened and asked by DHCP (or plain BOOTP) and RARP when
 * the option did not give the address, with retries and one reopening;
 * the reply checks (the option walk bounded by the UDP payload and the
 * IPv4 total length, the MTU only within the device's range); the set-up
 * of the chosen interface (address, netmask, broadcast, MTU and default
 * route), and /proc/net/pnp and /proc/net/ipconfig/ntp_servers.
 */
#include <norva/boot_options.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/ip.h>
#include <norva/jiffies.h>
#include <norva/inetdevice.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/proc_fs.h>
#include <norva/rtnetlink.h>
#include <norva/random.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/uts_namespace.h>
#include <norva/wait.h>

#include "ipv4_internal.h"

namespace
{

// Keeps its results in one shared record, ic, where an address that is not known holds NONE rather
// than zero. The late initcall resets that record, feeds it the boot options and runs the
// configuration, which lists the opened devices in ic_devs and, if needed, asks the network.
// Receive handlers running in softirq context check replies, write to ic and set ic_chosen under
// ic_recv_lock, then wake the start-up thread that sends the requests. Only afterwards are
// netmask, interface and route set, in that order, since each step uses what the one before left.
constexpr be32 NONE = cpu_to_be32(0xffffffffu);
// BOOTP and RARP are bits of the low byte and name what is sent. DHCP lies above that byte because
// it only changes how BOOTP is spoken, so a mask of 0xff tells whether the network answered at
// all.
constexpr unsigned PROTO_BOOTP = 0x1, PROTO_RARP = 0x2, PROTO_DHCP = 0x100;

constinit ipcfg_state ic = {};

bool is_none(be32 a)
{
	return a == NONE;
}

be32 parse_quad(const char *s)
{
	unsigned a[4];
	int n = 0;
	const char *p = s;
	for (; n < 4; n++) {
		unsigned v = 0;
		int digits = 0;
		// Stopping after four digits keeps v from overflowing: "99999" stops at 9999, which the
		// range check below then refuses.
		while (*p >= '0' && *p <= '9' && digits < 4) {
			v = v * 10 + unsigned(*p++ - '0');
			digits++;
		}
		if (!digits || v > 255)
			return NONE;
		a[n] = v;
		if (n < 3) {
			if (*p != '.')
				return NONE;
			p++;
		}
	}
	if (*p)
		return NONE;
	u32 v = a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3];
	return v ? cpu_to_be32(v) : NONE;
}

constexpr u8 DHCP_DISCOVER = 1, DHCP_OFFER = 2, DHCP_REQUEST = 3, DHCP_ACK = 5;
constexpr u8 COOKIE[4] = {99, 130, 83, 99};

/* The message type and server identifier of a reply's options (walked as when applied). */
void dhcp_scan(const u8 *vendor, u32 len, u8 *type, be32 *server_id)
{
	// Starts behind the four cookie bytes, so the caller must have checked them. Code 0 is a
	// single padding byte without a length, 255 ends the list. For example 53, 1, 2, 255 after the
	// cookie gives len 8; at pos 4, 4 + 2 + 1 = 7 is below 8, so the type is read as 2.
	for (u32 pos = 4; pos < len;) {
		u8 code = vendor[pos];
		if (code == 0) {
			pos++;
			continue;
		}
		if (code == 255 || pos + 1 >= len)
			break;
		u32 olen = vendor[pos + 1];
		if (pos + 2 + olen >= len)
			break;
		if (code == 53 && olen)
			*type = vendor[pos + 2];
		else if (code == 54 && olen >= 4)
			memcpy(server_id, vendor + pos + 2, 4);
		pos += 2 + olen;
	}
}

int pnp_show(seq_file *seq, void *)
{
	// The low byte is empty when the address came from the option alone. RARP has to be tested
	// before DHCP, because ipcfg_auto_config sets the DHCP bit whenever DHCP is enabled, even if
	// RARP gave the answer.
	if (ic.proto_used & 0xff)
		seq_printf(seq, "#PROTO: %s\n",
			   (ic.proto_used & PROTO_RARP)   ? "RARP"
			   : (ic.proto_used & PROTO_DHCP) ? "DHCP"
							  : "BOOTP");
	else
		seq_puts(seq, "#MANUAL\n");
	if (ic.domain[0])
		seq_printf(seq, "domain %s\n", ic.domain);
	for (be32 &ns : ic.nameservers)
		if (!is_none(ns))
			seq_printf(seq, "nameserver %pI4\n", &ns);
	if (!is_none(ic.servaddr))
		seq_printf(seq, "bootserver %pI4\n", &ic.servaddr);
	return 0;
}

int ntp_show(seq_file *seq, void *)
{
	for (be32 &ns : ic.ntp_servers)
		if (!is_none(ns))
			seq_printf(seq, "%pI4\n", &ns);
	return 0;
}

/* A candidate: not loopback, named as asked, or (unnamed) broadcast or point-to-point. */
bool is_candidate(const net_device *dev)
{
	if (dev->flags & IFF_LOOPBACK)
		return false;
	if (ic.user_dev_name[0])
		return !strcmp(dev->name, ic.user_dev_name);
	// Devices whose name starts with "dummy" are left out here, but one can still be picked by its
	// exact name above.
	return (dev->flags & (IFF_BROADCAST | IFF_POINTOPOINT)) && strncmp(dev->name, "dummy", 5);
}

net_device *find_candidate(void)
{
	net_device *dev;
	list_for_each_entry(dev, &init_net.dev_list, dev_list)
	{
		if (is_candidate(dev))
			return dev;
	}
	return nullptr;
}

void set_sockaddr(ifreq *r, be32 a)
{
	memset(&r->addr, 0, sizeof(r->addr));
	r->addr.family = 2;
	// The address follows the two port bytes of an IPv4 socket address, hence the offset of 2.
	// Family 2 is the IPv4 one.
	memcpy(r->addr.data + 2, &a, 4);
}

// The address goes first, because the netmask and broadcast calls work on an address the interface
// already has. A failure in one of these three ends the set-up with -1, while a refused MTU is
// only logged and the interface is kept as it is.
int setup_interface(net_device *dev)
{
	ifreq r = {};
	(void)strscpy(r.name, dev->name);
	set_sockaddr(&r, ic.myaddr);
	int err = devinet_addr_ioctl(&init_net, SIOCSIFADDR, &r);
	if (err < 0) {
		pr_err("IP-Config: Unable to set interface address (%d)\n", err);
		return -1;
	}
	set_sockaddr(&r, ic.netmask);
	err = devinet_addr_ioctl(&init_net, SIOCSIFNETMASK, &r);
	if (err < 0) {
		pr_err("IP-Config: Unable to set interface netmask (%d)\n", err);
		return -1;
	}
	set_sockaddr(&r, cpu_to_be32(be32_to_cpu(ic.myaddr) | ~be32_to_cpu(ic.netmask)));
	err = devinet_addr_ioctl(&init_net, SIOCSIFBRDADDR, &r);
	if (err < 0) {
		pr_err("IP-Config: Unable to set interface broadcast address (%d)\n", err);
		return -1;
	}
	if (ic.dev_mtu) {
		rtnl_lock();
		err = dev_set_mtu(dev, ic.dev_mtu);
		rtnl_unlock();
		if (err < 0)
			pr_err("IP-Config: Unable to set interface mtu to %d (%d)\n", ic.dev_mtu,
			       err);
	}
	return 0;
}

/* The route ioctl's record: destination, gateway and mask as socket addresses, then flags. */
struct route_entry {
	unsigned long pad1;
	ifreq_sockaddr dst;
	ifreq_sockaddr gateway;
	ifreq_sockaddr genmask;
	u16 flags;
	u8 rest[64];
};

// No gateway is no error: there is simply no default route. The on-link check needs ic.netmask, so
// this must come after ipcfg_guess_netmask.
int setup_routes(void)
{
	if (is_none(ic.gateway))
		return 0;
	if (!ipcfg_gateway_on_link())
		return -1;
	// Destination and mask stay zero, which makes this the default route; only the gateway gets an
	// address.
	route_entry rt = {};
	rt.dst.family = rt.gateway.family = rt.genmask.family = 2;
	memcpy(rt.gateway.data + 2, &ic.gateway, 4);
	rt.flags = 0x1 | 0x2; /* up, gateway */
	int err = ipv4_route_ioctl_record(&init_net, SIOCADDRT, &rt);
	if (err < 0) {
		pr_err("IP-Config: Cannot add default route (%d)\n", err);
		return -1;
	}
	return 0;
}

/* One opened device: its flags before, what it can do, its transaction. */
struct ipcfg_device {
	ipcfg_device *next;
	net_device *dev;
	// Read before the device is brought up, so that close_devices can put back the state it was
	// found in.
	unsigned flags;
	unsigned able;
	// Random for each device asked by BOOTP or DHCP, otherwise zero. A reply is taken only if it
	// repeats this value and came in on the same device.
	be32 xid;
};

// Built by open_devices and freed by close_devices. The receive handlers walk it, so it may be
// freed only when they are no longer registered.
constinit ipcfg_device *ic_devs = nullptr;
// Points into ic_devs and is set by the handler that took a reply, or directly when no request was
// needed. It must be cleared or finished with once the list is freed.
constinit ipcfg_device *ic_chosen = nullptr;
constinit DEFINE_SPINLOCK(ic_recv_lock);
/* The start-up thread waits here for a reply or the time-out. */
constinit waitqueue_head ic_wait = {{}, LIST_HEAD_INIT(ic_wait.waiters)};

ipcfg_device *listed(const net_device *dev)
{
	for (ipcfg_device *d = ic_devs; d; d = d->next)
		if (d->dev == dev)
			return d;
	return nullptr;
}

// Builds ic_devs from the candidates that can use at least one enabled protocol, then waits for a
// carrier. Returns 0 only with a list that is not empty, which ipcfg_auto_config relies on when it
// reads ic_devs->next. Running out of the carrier time-out is not an error.
int open_devices(void)
{
	rtnl_lock();
	net_device *dev;
	list_for_each_entry(dev, &init_net.dev_list, dev_list)
	{
		if ((dev->flags & IFF_LOOPBACK) &&
		    netdev_change_flags_locked(dev, dev->flags | IFF_UP) < 0)
			pr_err("IP-Config: Failed to open %s\n", dev->name);
	}
	ic.proto_have = 0;
	// Appending through a pointer to the last link keeps the list in the order of the device list,
	// and requests go out in that order.
	ipcfg_device **tail = &ic_devs;
	list_for_each_entry(dev, &init_net.dev_list, dev_list)
	{
		if (!is_candidate(dev))
			continue;
		unsigned able = 0;
		if (dev->mtu >= 364)
			able |= PROTO_BOOTP;
		else
			pr_warn("DHCP/BOOTP: Ignoring device %s, MTU %d too small\n", dev->name,
				int(dev->mtu));
		if (!(dev->flags & IFF_NOARP))
			able |= PROTO_RARP;
		// Drops what the boot option switched off. With only RARP enabled, for example, a device
		// marked IFF_NOARP ends with able 0 and is skipped before it is opened.
		able &= ic.proto_enabled;
		if (ic.proto_enabled && !able)
			continue;
		unsigned flags = dev->flags;
		if (netdev_change_flags_locked(dev, flags | IFF_UP) < 0) {
			pr_err("IP-Config: Failed to open %s\n", dev->name);
			continue;
		}
		auto *d = static_cast<ipcfg_device *>(kmalloc(sizeof(ipcfg_device), GFP_KERNEL));
		if (!d) {
			rtnl_unlock();
			return -ENOMEM;
		}
		*d = {nullptr, dev, flags, able,
		      (able & PROTO_BOOTP) ? cpu_to_be32(get_random_u32()) : be32{}};
		*tail = d;
		tail = &d->next;
		ic.proto_have |= able;
	}
	rtnl_unlock();
	if (!ic_devs) {
		if (ic.user_dev_name[0])
			pr_err("IP-Config: Device `%s' not found\n", ic.user_dev_name);
		else
			pr_err("IP-Config: No network devices available\n");
		return -ENODEV;
	}
	/* A carrier on any of them, for at most the carrier time-out. */
	unsigned long start = jiffies, end = start + ic.carrier_timeout * HZ;
	unsigned long next_note = start + 20 * HZ;
	// A carrier_timeout of 0 makes end equal to start, so the loop is not entered and nothing is
	// waited for.
	while (time_before(jiffies, end)) {
		bool carrier = false;
		rtnl_lock();
		// The lock is taken anew in each round and dropped before the sleep, so that others can
		// change device state meanwhile, the carrier included.
		for (ipcfg_device *d = ic_devs; d && !carrier; d = d->next)
			carrier = netif_carrier_ok(d->dev);
		rtnl_unlock();
		if (carrier)
			break;
		msleep(1);
		if (time_after_eq(jiffies, next_note)) {
			pr_info("Waiting up to %d more seconds for network.\n",
				int((end - jiffies + HZ / 2) / HZ));
			next_note += 20 * HZ;
		}
	}
	return 0;
}

/* Every opened device but the chosen one gets its flags back. */
void close_devices(void)
{
	rtnl_lock();
	while (ipcfg_device *d = ic_devs) {
		ic_devs = d->next;
		// With ic_chosen null, as after a failed attempt, no device is exempt and the next attempt
		// starts from the flags found at first.
		if (d != ic_chosen && d->flags != d->dev->flags)
			(void)netdev_change_flags_locked(d->dev, d->flags);
		kfree(d);
	}
	rtnl_unlock();
}

// Sends one BOOTP or DHCP request of 576 bytes as a link-level broadcast. Failures are only marked
// with "E" in the log, since dynamic sends again in its next round. The elapsed jiffies go into
// the request as whole seconds.
void send_request(ipcfg_device *d, unsigned long elapsed)
{
	net_device *dev = d->dev;
	// Room for the link header is kept in front of the IP packet, because the header_ops create
	// call below puts its header there.
	u32 reserve = ip_link_reserve(dev);
	skbuff *skb = __alloc_skb(576 + reserve + dev->needed_tailroom + 15, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, reserve);
	skb_reset_network_header(skb);
	u8 *p = static_cast<u8 *>(skb_put(skb, 576));
	ipcfg_build_request(p, dev, d->xid, u16(elapsed / HZ));
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	if (dev->header_ops && dev->header_ops->create &&
	    dev->header_ops->create(skb, dev, ETH_P_IP, dev->broadcast, dev->dev_addr, skb->len) <
		0) {
		// The buffer is still ours here and has to be freed; after dev_queue_xmit it is not, not
		// even when that reports an error.
		skb_free_now(skb);
		pr_cont("E");
		return;
	}
	if (dev_queue_xmit(skb) < 0)
		pr_cont("E");
}

constexpr u16 RARP_REQUEST = 3, RARP_REPLY = 4, ETH_P_RARP = 0x8035;

void send_rarp(ipcfg_device *d)
{
	arp_send_packet(RARP_REQUEST, ETH_P_RARP, be32{}, d->dev, be32{}, nullptr, d->dev->dev_addr,
			d->dev->dev_addr);
}

// Runs for each IPv4 packet while requests are out, so most of what it sees is foreign and just
// freed. It consumes the buffer on every path.
int dhcp_recv(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	if (dev_net(dev) != &init_net || skb->pkt_type == SKB_PKT_OTHERHOST)
		goto drop;
	skb = skb_share_check(skb, GFP_ATOMIC);
	// When the shared buffer could not be cloned, skb_share_check has already given up our
	// reference, so there is nothing left to free.
	if (!skb)
		return 1;
	/* The reply is read whole from the linear part. */
	if (!pskb_may_pull(skb, 28) || !pskb_may_pull(skb, skb->len))
		goto drop;
	spin_lock(&ic_recv_lock);
	if (ipcfg_device *d = listed(dev)) {
		// A reply is taken only while got_reply is clear. The first one therefore keeps its values
		// in ic until the start-up thread has looked at them under the same lock.
		if (!ic.got_reply && !ipcfg_dhcp_reply(skb->data, skb->len, dev, d->xid)) {
			ic_chosen = d;
			wake_up(&ic_wait);
		}
	}
	spin_unlock(&ic_recv_lock);
drop:
	skb_free_now(skb);
	return 0;
}

int rarp_recv(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	if (dev_net(dev) != &init_net)
		goto drop;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return 1;
	/* The header first, then the addresses its lengths announce, all linear. */
	if (!pskb_may_pull(skb, 8) || !pskb_may_pull(skb, 8 + 2 * (u32(skb->data[4]) + 4)))
		goto drop;
	spin_lock(&ic_recv_lock);
	if (ipcfg_device *d = listed(dev)) {
		// ipcfg_rarp_reply itself refuses a packet once a reply was taken. It gets the length of
		// the linear part, as it reads the bytes directly.
		if (!ipcfg_rarp_reply(skb->data, skb_headlen(skb), dev)) {
			ic_chosen = d;
			wake_up(&ic_wait);
		}
	}
	spin_unlock(&ic_recv_lock);
drop:
	skb_free_now(skb);
	return 0;
}

constinit packet_type_handler dhcp_handler = {};
constinit packet_type_handler rarp_handler = {};

/* Waits until a reply was taken or ms milliseconds have passed. */
void wait_reply(unsigned long ms)
{
	// A fixed end time, so that a wake-up without a reply leads to a wait for the remainder and
	// not for the full time again.
	unsigned long until = jiffies + __msecs_to_jiffies(u32(ms));
	wait_entry w;
	init_wait_entry(&w, 0);
	for (;;) {
		(void)prepare_to_wait_event(&ic_wait, &w, TASK_UNINTERRUPTIBLE);
		// Tested after the thread has queued itself on ic_wait. A reply that comes between this
		// test and the sleep then still wakes it, where the opposite order could lose the wake-up.
		if (ic.got_reply || !time_before(jiffies, until))
			break;
		(void)schedule_timeout(long(until - jiffies));
	}
	finish_wait(&ic_wait, &w);
}

/* Asks the network: BOOTP/DHCP and RARP requests over every opened device, with retries. */
int dynamic(void)
{
	if (!(ic.proto_enabled & (PROTO_BOOTP | PROTO_RARP))) {
		pr_err("IP-Config: Incomplete network configuration information\n");
		return -1;
	}
	bool do_bootp = ic.proto_have & PROTO_BOOTP, do_rarp = ic.proto_have & PROTO_RARP;
	if ((ic.proto_enabled & PROTO_BOOTP) && !do_bootp)
		pr_err("DHCP/BOOTP: No suitable device found\n");
	if ((ic.proto_enabled & PROTO_RARP) && !do_rarp)
		pr_err("RARP: No suitable device found\n");
	if (!ic.proto_have)
		return -1;
	if (do_bootp) {
		// Servers given in the boot option are dropped, since the reply is to supply them and its
		// options fill only entries that are NONE.
		for (int i = 0; i < 3; i++)
			ic.nameservers[i] = ic.ntp_servers[i] = NONE;
		dhcp_handler.type = cpu_to_be16(ETH_P_IP);
		dhcp_handler.func = dhcp_recv;
		dev_add_pack(&dhcp_handler);
	}
	if (do_rarp) {
		rarp_handler.type = cpu_to_be16(ETH_P_RARP);
		rarp_handler.func = rarp_recv;
		dev_add_pack(&rarp_handler);
	}
	pr_notice("Sending %s%s%s requests .",
		  do_bootp ? ((ic.proto_enabled & PROTO_DHCP) ? "DHCP" : "BOOTP") : "",
		  do_bootp && do_rarp ? " and " : "", do_rarp ? "RARP" : "");
	int retries = 6;
	// The random part keeps machines that start together from asking in step. A start of 2000 ms
	// grows by 7/4 to 3500, 6125, 10718 and 18756, then 32823 is cut to 30000, which makes six
	// rounds.
	unsigned long timeout = 2000 + get_random_u32() % 1000, start = jiffies;
	ipcfg_device *d = ic_devs;
	for (;;) {
		if (do_bootp && (d->able & PROTO_BOOTP))
			send_request(d, jiffies - start);
		if (do_rarp && (d->able & PROTO_RARP))
			send_rarp(d);
		// Waits only after the last device, so that one round asks on every device before any time
		// is spent waiting.
		if (!d->next)
			wait_reply(timeout);
		// The handlers take this lock in softirq context, so bottom halves are kept off here;
		// otherwise a handler on this CPU could spin on a lock its own thread holds.
		spin_lock_bh(&ic_recv_lock);
		unsigned got = ic.got_reply;
		if ((got & PROTO_BOOTP) && (ic.proto_enabled & PROTO_DHCP) &&
		    ic.dhcp_msgtype != DHCP_ACK) {
			/* An offer: the request goes to the server that made it. */
			ipcfg_reply_clear();
			// Going on with the device that got the offer sends the next message there.
			// ic.servaddr is now filled, which turns that message from a discover into a request.
			d = ic_chosen;
			spin_unlock_bh(&ic_recv_lock);
			pr_cont(",");
			continue;
		}
		spin_unlock_bh(&ic_recv_lock);
		if (got) {
			pr_cont(" OK\n");
			break;
		}
		if ((d = d->next))
			continue;
		if (!--retries) {
			pr_cont(" timed out!\n");
			break;
		}
		d = ic_devs;
		timeout = timeout * 7 / 4 < 30000 ? timeout * 7 / 4 : 30000;
		pr_cont(".");
	}
	// The handlers must be gone before returning, because the caller goes on to use ic without the
	// lock and to free the list they search.
	if (do_bootp)
		dev_remove_pack(&dhcp_handler);
	if (do_rarp)
		dev_remove_pack(&rarp_handler);
	if (!ic.got_reply) {
		// An offer without a later acknowledgement may have left its address here. It has to go,
		// because ipcfg_dhcp_reply refuses offers while an address is set, and a second attempt
		// would take none.
		ic.myaddr = NONE;
		return -1;
	}
	pr_info("IP-Config: Got %s answer from %pI4, my address is %pI4\n",
		ic.got_reply & PROTO_RARP         ? "RARP"
		: (ic.proto_enabled & PROTO_DHCP) ? "DHCP"
						  : "BOOTP",
		&ic.addrserv, &ic.myaddr);
	return 0;
}

/* A root path that starts with an address: the address is the root server's. */
void parse_root_address(void)
{
	char *colon = strchr(ic.root_path, ':');
	if (colon)
		*colon = 0;
	be32 a = parse_quad(ic.root_path);
	if (colon)
		*colon = ':';
	if (is_none(a))
		return;
	if (is_none(ic.root_server))
		ic.root_server = a;
	if (colon)
		memmove(ic.root_path, colon + 1, strlen(colon + 1) + 1);
	else
		ic.root_path[0] = 0;
}

/* "     name0=a, name1=b, name2=c" for the known ones of three servers. */
void print_servers(const char *name, const be32 *servers)
{
	bool printed = false;
	for (unsigned i = 0; i < 3; i++) {
		if (!is_none(servers[i])) {
			if (i == 0)
				pr_info("     %s%u=%pI4", name, i, &servers[i]);
			else
				pr_cont(", %s%u=%pI4", name, i, &servers[i]);
			printed = true;
		}
	}
	if (printed)
		pr_cont("\n");
}

// The proc entries are made even when autoconfiguration is off. Otherwise one attempt is: find a
// candidate, open the devices, and ask the network if the address is missing. Only a failed
// dynamic call leads to a second attempt; other errors end it at once.
int ipcfg_auto_config(void)
{
	if (!ic.user_set)
		for (int i = 0; i < 3; i++)
			ic.nameservers[i] = ic.ntp_servers[i] = NONE;
	if (init_net.proc_net) {
		(void)proc_net_create_single_show("pnp", 0444, init_net.proc_net, pnp_show,
						  nullptr);
		proc_dir_entry *dir = proc_mkdir("ipconfig", init_net.proc_net);
		if (dir)
			(void)proc_net_create_single_show("ntp_servers", 0444, dir, ntp_show,
							  nullptr);
	}
	if (!ic.enabled)
		return 0;
	for (int attempts = 2;;) {
		net_device *dev = nullptr;
		// Looks up to twelve times, a second apart, for drivers that register their device late.
		// The device found here only shows that one exists; open_devices makes its own choice.
		for (int round = 0; round < 12 && !dev; round++) {
			rtnl_lock();
			dev = find_candidate();
			rtnl_unlock();
			if (!dev)
				msleep(1000);
		}
		if (!dev) {
			if (ic.user_dev_name[0])
				pr_err("IP-Config: Device `%s' not found\n", ic.user_dev_name);
			else
				pr_err("IP-Config: No network devices available\n");
			return -ENODEV;
		}
		int err = open_devices();
		if (err) {
			close_devices();
			return err;
		}
		msleep(10);
		// A given address is enough only with a single opened device. With several, an answer from
		// the network is needed to tell which one to use.
		if (is_none(ic.myaddr) || ic_devs->next) {
			if (dynamic() < 0) {
				ic_chosen = nullptr;
				close_devices();
				if (--attempts) {
					pr_err("IP-Config: Reopening network devices...\n");
					continue;
				}
				pr_err("IP-Config: Auto-configuration of network failed\n");
				return -1;
			}
		} else {
			ic_chosen = ic_devs;
		}
		break;
	}
	net_device *dev = ic_chosen->dev;
	parse_root_address();
	if (!ic.host_name_set) {
		u32 a = be32_to_cpu(ic.myaddr);
		down_write(&init_uts_ns.sem);
		snprintf(init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename),
			 "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
		up_write(&init_uts_ns.sem);
	}
	// Comes after parse_root_address, so that an address in the root path wins over the boot
	// server.
	if (is_none(ic.root_server))
		ic.root_server = ic.servaddr;
	if (ipcfg_guess_netmask())
		return -1;
	ic.proto_used = ic.got_reply | (ic.proto_enabled & PROTO_DHCP);
	pr_info("IP-Config: Complete:\n");
	pr_info("     device=%s, hwaddr=%*phC, ipaddr=%pI4, mask=%pI4, gw=%pI4\n", dev->name,
		int(dev->addr_len), dev->dev_addr, &ic.myaddr, &ic.netmask, &ic.gateway);
	pr_info("     host=%s, domain=%s, nis-domain=%s\n", init_uts_ns.name.nodename, ic.domain,
		init_uts_ns.name.domainname);
	pr_info("     bootserver=%pI4, rootserver=%pI4, rootpath=%s", &ic.servaddr, &ic.root_server,
		ic.root_path);
	if (ic.dev_mtu)
		pr_cont(", mtu=%d", ic.dev_mtu);
	pr_cont("\n");
	print_servers("nameserver", ic.nameservers);
	print_servers("ntpserver", ic.ntp_servers);
	// The route is tried only when the interface was set up, as the gateway is reachable only
	// through the address just given to it.
	int err = setup_interface(dev) || setup_routes() ? -1 : 0;
	close_devices();
	ic_chosen = nullptr;
	return err;
}

} // namespace

extern "C" {

int ipcfg_guess_netmask(void)
{
	if (!is_none(ic.netmask))
		return 0;
	u32 a = be32_to_cpu(ic.myaddr);
	u32 mask = !(a >> 31)         ? 0xff000000u
		   : (a >> 30) == 2   ? 0xffff0000u
		   : (a >> 29) == 6   ? 0xffffff00u
		   : (a >> 28) == 0xf ? 0xffffffffu
				      : 0;
	if (!mask) {
		pr_err("IP-Config: Unable to guess netmask for address %pI4\n", &ic.myaddr);
		return -1;
	}
	ic.netmask = cpu_to_be32(mask);
	pr_notice("IP-Config: Guessing netmask %pI4\n", &ic.netmask);
	return 0;
}

bool ipcfg_gateway_on_link(void)
{
	if (is_none(ic.gateway))
		return true;
	if ((be32_to_cpu(ic.gateway) ^ be32_to_cpu(ic.myaddr)) & be32_to_cpu(ic.netmask)) {
		pr_err("IP-Config: Gateway not on directly connected network\n");
		return false;
	}
	return true;
}

// Checks one RARP packet and, if it fits, stores the result in ic. Besides the fixed header it
// needs two pairs of hardware and IPv4 address: for 6-byte addresses, 8 + 2 * (6 + 4) = 28 bytes.
// On a refusal ic is left untouched.
int ipcfg_rarp_reply(const u8 *pkt, u32 len, net_device *dev)
{
	if (len < 8 || ic.got_reply)
		return -EINVAL;
	u32 alen = dev->addr_len;
	if (pkt[4] != alen || u16(pkt[0] << 8 | pkt[1]) != dev->type ||
	    u16(pkt[6] << 8 | pkt[7]) != RARP_REPLY || u16(pkt[2] << 8 | pkt[3]) != ETH_P_IP ||
	    len < 8 + 2 * (alen + 4))
		return -EINVAL;
	const u8 *sha = pkt + 8, *tha = sha + alen + 4;
	be32 sip, tip;
	memcpy(&sip, sha + alen, 4);
	memcpy(&tip, tha + alen, 4);
	/* For this device, and from the server when one is known. */
	if (memcmp(tha, dev->dev_addr, alen) || (!is_none(ic.servaddr) && ic.servaddr != sip))
		return -EINVAL;
	// An address from the boot option is kept; the reply then only supplies the server and shows
	// which device to use.
	if (is_none(ic.myaddr))
		ic.myaddr = tip;
	ic.servaddr = ic.addrserv = sip;
	ic.got_reply = PROTO_RARP;
	return 0;
}

// Takes a packet that starts at its IPv4 header and is readable for len bytes. Returns 0 after
// storing the reply in ic and setting got_reply, or -EINVAL. A DHCP offer also returns 0, and
// dynamic tells it from an acknowledgement by ic.dhcp_msgtype.
int ipcfg_dhcp_reply(const u8 *pkt, u32 len, net_device *dev, be32 xid)
{
	if (len < 28)
		return -EINVAL;
	auto *h = reinterpret_cast<const ipv4_header *>(pkt);
	if (h->version_ihl != 0x45 || h->protocol != IPPROTO_UDP)
		return -EINVAL;
	if ((h->frag_off & cpu_to_be16(IPV4_MF | IPV4_OFFSET)) != be16{}) {
		pr_notice_ratelimited("DHCP/BOOTP: Ignoring fragmented reply\n");
		return -EINVAL;
	}
	u32 tot = be16_to_cpu(h->tot_len);
	if (tot > len || ip_header_checksum(h, 5))
		return -EINVAL;
	u16 sport = u16(pkt[20] << 8 | pkt[21]), dport = u16(pkt[22] << 8 | pkt[23]);
	u32 ulen = u32(pkt[24] << 8 | pkt[25]);
	// 244 is the UDP header of 8 bytes plus the 236 fixed bytes of the message, so the reads below
	// stay inside the packet. A UDP length of 556 leaves 312 bytes for the options.
	if (sport != 67 || dport != 68 || tot < ulen + 20 || ulen < 244)
		return -EINVAL;
	const u8 *b = pkt + 28;
	be32 rxid;
	memcpy(&rxid, b + 4, 4);
	if (ic.got_reply)
		return -EINVAL;
	if (b[0] != 2 || rxid != xid) {
		pr_notice_ratelimited("DHCP/BOOTP: Reply not for us on %s, op[%x] xid[%x]\n",
				      dev ? dev->name : "?", b[0], be32_to_cpu(rxid));
		return -EINVAL;
	}
	be32 yiaddr, siaddr, giaddr;
	memcpy(&yiaddr, b + 16, 4);
	memcpy(&siaddr, b + 20, 4);
	memcpy(&giaddr, b + 24, 4);
	/* The vendor area ends with the UDP payload or the datagram, whichever comes first. */
	const u8 *vendor = b + 236;
	u32 vlen = ulen - 244;
	if (28 + 236 + vlen > tot)
		vlen = tot > 28 + 236 ? tot - 28 - 236 : 0;
	bool cookie =
	    vlen >= 4 && vendor[0] == 99 && vendor[1] == 130 && vendor[2] == 83 && vendor[3] == 99;
	if (cookie && (ic.proto_enabled & PROTO_DHCP)) {
		u8 type = 0;
		be32 server_id = NONE;
		dhcp_scan(vendor, vlen, &type, &server_id);
		switch (type) {
		case DHCP_OFFER:
			// Once one offer was taken, offers of other servers are refused, so the request names
			// one server and the address it offered.
			if (!is_none(ic.myaddr))
				return -EINVAL;
			ic.myaddr = yiaddr;
			ic.servaddr = server_id;
			// siaddr is stored in ic.servaddr further down, and the next request sends that as its
			// server identifier. The identifier therefore has to win over the address in the fixed
			// part.
			if (!is_none(server_id) && server_id != siaddr)
				siaddr = server_id;
			break;
		case DHCP_ACK:
			// The acknowledgement must carry this device's hardware address as well as its
			// transaction number.
			if (!dev || memcmp(b + 28, dev->dev_addr, dev->addr_len))
				return -EINVAL;
			break;
		default:
			// Another type, such as a refusal, forgets the offer. With servaddr back at NONE the
			// next message is a discover again.
			ic.myaddr = ic.servaddr = NONE;
			return -EINVAL;
		}
		ic.dhcp_msgtype = type;
	}
	if (cookie && ipcfg_apply_dhcp_options(vendor, vlen, dev))
		return -EINVAL;
	ic.addrserv = h->saddr;
	ic.myaddr = yiaddr;
	ic.servaddr = siaddr;
	// The relay's address serves as gateway only if neither the boot option nor the reply's
	// options, applied just above, gave one.
	if (is_none(ic.gateway) && giaddr != be32{})
		ic.gateway = giaddr;
	if (is_none(ic.nameservers[0])) {
		ic.nameservers[0] = ic.servaddr;
		// The boot server stands in as name server for now; the flag lets the name server option
		// of a later reply overwrite it.
		ic.nameserver_fallback = true;
	}
	ic.got_reply = 1;
	return 0;
}

void ipcfg_reply_clear(void)
{
	ic.got_reply = 0;
}

// Fills exactly 576 bytes at pkt: 20 of IPv4 header, 8 of UDP header, 236 of fixed message and 312
// for options. The source address stays zero, as the machine has none yet, and so does the UDP
// checksum, which in IPv4 means that none was computed.
void ipcfg_build_request(u8 *pkt, const net_device *dev, be32 xid, u16 secs)
{
	memset(pkt, 0, 576);
	auto *h = reinterpret_cast<ipv4_header *>(pkt);
	h->version_ihl = 0x45;
	h->tot_len = cpu_to_be16(576);
	h->frag_off = cpu_to_be16(IPV4_DF);
	h->ttl = 64;
	h->protocol = IPPROTO_UDP;
	h->daddr = cpu_to_be32(0xffffffffu);
	ip_send_check(h);
	u8 *udp = pkt + 20;
	udp[1] = 68;
	udp[3] = 67;
	// The UDP length is the packet without its IPv4 header, 576 - 20 = 556, stored high byte
	// first.
	udp[4] = u8(556 >> 8);
	udp[5] = u8(556 & 0xff);
	u8 *b = pkt + 28;
	b[0] = 1;
	// The hardware type has a single byte in the message, so device types from 256 up cannot be
	// sent as they are.
	if (dev->type < 256) {
		b[1] = u8(dev->type);
	} else if (dev->type == 0x306) {
		b[1] = 1;
	} else {
		pr_warn("Unknown ARP type 0x%04x for device %s\n", dev->type, dev->name);
		b[1] = u8(dev->type);
	}
	b[2] = u8(dev->addr_len);
	memcpy(b + 4, &xid, 4);
	b[8] = u8(secs >> 8);
	b[9] = u8(secs);
	memcpy(b + 28, dev->dev_addr, dev->addr_len < 16 ? dev->addr_len : 16);
	u8 *v = b + 236, *end = pkt + 576;
	memcpy(v, COOKIE, 4);
	u8 *e = v + 4;
	/* An option goes in only when it fits before the end (with the end mark). */
	auto put = [&](u8 code, const void *data, u32 len) {
		// The 3 counts the code and length bytes and the end mark, so that the mark written after
		// the last option has room even when the area is full.
		if (len > 255 || e + len + 3 > end)
			return false;
		*e++ = code;
		*e++ = u8(len);
		memcpy(e, data, len);
		e += len;
		return true;
	};
	if (ic.proto_enabled & PROTO_DHCP) {
		u8 type = is_none(ic.servaddr) ? DHCP_DISCOVER : DHCP_REQUEST;
		(void)put(53, &type, 1);
		if (type == DHCP_REQUEST) {
			(void)put(54, &ic.servaddr, 4);
			(void)put(50, &ic.myaddr, 4);
		}
		static constexpr u8 wanted[9] = {1, 3, 6, 12, 15, 17, 26, 40, 42};
		(void)put(55, wanted, sizeof(wanted));
		if (ic.host_name_set)
			(void)put(12, init_uts_ns.name.nodename,
				  u32(strlen(init_uts_ns.name.nodename)));
		if (ic.vendor_class[0] && put(60, ic.vendor_class, u32(strlen(ic.vendor_class))))
			pr_info("DHCP: sending class identifier \"%s\"\n", ic.vendor_class);
		if (ic.client_id[0]) {
			u8 id[253];
			u32 n = u32(strlen(ic.client_id));
			id[0] = ic.client_id_type;
			memcpy(id + 1, ic.client_id, n);
			(void)put(61, id, n + 1);
		}
		*e++ = 255;
	} else {
		/* Room for what a plain BOOTP server fills in, and the largest reply taken. */
		static constexpr u8 zeros[40] = {};
		(void)put(1, zeros, 4);
		(void)put(3, zeros, 4);
		(void)put(6, zeros, 12);
		(void)put(12, zeros, 32);
		(void)put(40, zeros, 32);
		(void)put(17, zeros, 40);
		static constexpr u8 max_size[2] = {1, 150};
		(void)put(57, max_size, 2);
		*e++ = 255;
	}
}

// Returns 1 for a keyword that asks for autoconfiguration, otherwise 0. Keywords only clear bits
// in ic.proto_enabled, so the bits must have been set by ipcfg_state_reset before.
int ipcfg_proto_name(char *name)
{
	if (!strcmp(name, "on") || !strcmp(name, "any"))
		return 1;
	if (!strcmp(name, "off") || !strcmp(name, "none"))
		return 0;
	if (!strncmp(name, "dhcp", 4)) {
		ic.proto_enabled &= ~PROTO_RARP;
		// "dhcp,1,abc" gives client identifier type 1 and text "abc". A type that is no number or
		// above 255 leaves both unset. The second comma is put back, so the caller's string is
		// unchanged.
		if (name[4] == ',') {
			char *client_id = strchr(name + 5, ',');
			if (client_id) {
				*client_id = 0;
				unsigned type = 0;
				if (!kstrtouint(name + 5, 0, &type) && type < 256) {
					ic.client_id_type = u8(type);
					(void)strscpy(ic.client_id, client_id + 1);
				}
				*client_id = ',';
			}
		}
		return 1;
	}
	if (!strcmp(name, "rarp")) {
		ic.proto_enabled &= ~(PROTO_BOOTP | PROTO_DHCP);
		return 1;
	}
	if (!strcmp(name, "both")) {
		ic.proto_enabled &= ~PROTO_DHCP;
		return 1;
	}
	return 0;
}

// Zero would read as a known address, so the address fields are set to NONE one by one after the
// clearing. This has to run before an option is parsed.
void ipcfg_state_reset(void)
{
	ic = {};
	ic.proto_enabled = PROTO_BOOTP | PROTO_RARP | PROTO_DHCP;
	ic.myaddr = ic.servaddr = ic.gateway = ic.netmask = ic.addrserv = ic.root_server = NONE;
	for (int i = 0; i < 3; i++)
		ic.nameservers[i] = ic.ntp_servers[i] = NONE;
	ic.carrier_timeout = 120;
}

int ipcfg_parse_option(char *value)
{
	ic.user_set = true;
	ic.enabled = true;
	if (ipcfg_proto_name(value))
		return 1;
	if (!*value || !strcmp(value, "off") || !strcmp(value, "none")) {
		ic.enabled = false;
		return 1;
	}
	for (int i = 0; i < 3; i++)
		ic.nameservers[i] = ic.ntp_servers[i] = NONE;
	char *field = value;
	for (int num = 0; field; num++) {
		char *next = strchr(field, ':');
		if (next)
			*next++ = 0;
		if (*field) {
			switch (num) {
			case 0:
				ic.myaddr = parse_quad(field);
				break;
			case 1:
				ic.servaddr = parse_quad(field);
				break;
			case 2:
				ic.gateway = parse_quad(field);
				break;
			case 3:
				ic.netmask = parse_quad(field);
				break;
			case 4: {
				// "node1.example.org" is split at the first dot into node name "node1" and domain
				// name "example.org".
				char *dot = strchr(field, '.');
				down_write(&init_uts_ns.sem);
				if (dot) {
					*dot = 0;
					(void)strscpy(init_uts_ns.name.domainname, dot + 1);
				}
				(void)strscpy(init_uts_ns.name.nodename, field);
				up_write(&init_uts_ns.sem);
				ic.host_name_set = true;
				break;
			}
			case 5:
				(void)strscpy(ic.user_dev_name, field);
				break;
			case 6:
				if (!ipcfg_proto_name(field) && is_none(ic.myaddr))
					ic.enabled = false;
				break;
			case 7:
				ic.nameservers[0] = parse_quad(field);
				break;
			case 8:
				ic.nameservers[1] = parse_quad(field);
				break;
			case 9:
				ic.ntp_servers[0] = parse_quad(field);
				break;
			default:
				break;
			}
		}
		field = next;
	}
	return 1;
}

const ipcfg_state *ipcfg_current(void)
{
	return &ic;
}

// The first value wins for most options, so what the boot option or an earlier reply set is kept.
// Strings arrive without a closing zero; they are cut to the field's size and terminated here.
// Returns -EINVAL only when the cookie is absent; a malformed option just ends the walk with the
// earlier ones applied.
int ipcfg_apply_dhcp_options(const u8 *vendor, u32 len, net_device *dev)
{
	if (len < 4 || vendor[0] != 99 || vendor[1] != 130 || vendor[2] != 83 || vendor[3] != 99)
		return -EINVAL;
	u32 pos = 4;
	while (pos < len) {
		u8 code = vendor[pos];
		if (code == 0) {
			pos++;
			continue;
		}
		if (code == 255 || pos + 1 >= len)
			break;
		u32 olen = vendor[pos + 1];
		const u8 *data = vendor + pos + 2;
		/* An option reaching the end of the payload is not applied. */
		if (pos + 2 + olen >= len)
			break;
		switch (code) {
		case 1:
			if (olen >= 4 && is_none(ic.netmask))
				memcpy(&ic.netmask, data, 4);
			break;
		case 3:
			if (olen >= 4 && is_none(ic.gateway))
				memcpy(&ic.gateway, data, 4);
			break;
		case 6:
			// Four bytes for each server, and at most the three that ic holds; a length that is no
			// multiple of four loses its remainder.
			for (u32 i = 0; i < olen / 4 && i < 3; i++)
				if (is_none(ic.nameservers[i]) || ic.nameserver_fallback)
					memcpy(&ic.nameservers[i], data + 4 * i, 4);
			break;
		case 15:
			if (!ic.domain[0]) {
				u32 n = olen < sizeof(ic.domain) - 1 ? olen : sizeof(ic.domain) - 1;
				memcpy(ic.domain, data, n);
				ic.domain[n] = 0;
			}
			break;
		case 12:
			if (!ic.host_name_set) {
				u32 n = olen < 63 ? olen : 63;
				down_write(&init_uts_ns.sem);
				memcpy(init_uts_ns.name.nodename, data, n);
				init_uts_ns.name.nodename[n] = 0;
				up_write(&init_uts_ns.sem);
				ic.host_name_set = true;
			}
			break;
		case 17:
			if (!ic.root_path[0]) {
				u32 n = olen < sizeof(ic.root_path) - 1 ? olen
									: sizeof(ic.root_path) - 1;
				memcpy(ic.root_path, data, n);
				ic.root_path[n] = 0;
			}
			break;
		case 40: {
			u32 n = olen < 63 ? olen : 63;
			down_write(&init_uts_ns.sem);
			memcpy(init_uts_ns.name.domainname, data, n);
			init_uts_ns.name.domainname[n] = 0;
			up_write(&init_uts_ns.sem);
			break;
		}
		case 26:
			if (olen >= 2) {
				/* Only an MTU the device can take (68 up to its maximum). */
				int mtu = data[0] << 8 | data[1];
				if (mtu >= 68 && dev && u32(mtu) <= dev->max_mtu)
					ic.dev_mtu = mtu;
			}
			break;
		case 42:
			for (u32 i = 0; i < olen / 4 && i < 3; i++)
				if (is_none(ic.ntp_servers[i]))
					memcpy(&ic.ntp_servers[i], data + 4 * i, 4);
			break;
		default:
			break;
		}
		pos += 2 + olen;
	}
	return 0;
}

} // extern "C"

namespace
{

int ipconfig_initcall(void)
{
	ipcfg_state_reset();
	/* The options were kept by the option table for this owner. */
	for (unsigned i = 0; i < setup_options_count; i++) {
		const char *v = setup_option_values[i];
		if (!v)
			continue;
		const char *name = setup_options[i].str;
		if (!strcmp(name, "ip=") || !strcmp(name, "nfsaddrs=")) {
			// The parser writes into its argument, so it gets a copy and the kept option value
			// stays whole.
			char buf[256];
			(void)strscpy(buf, v);
			(void)ipcfg_parse_option(buf);
		} else if (!strcmp(name, "dhcpclass=")) {
			(void)strscpy(ic.vendor_class, v);
			if (strlen(v) >= sizeof(ic.vendor_class))
				pr_warn("DHCP: vendorclass too long, truncated to \"%s\"\n",
					ic.vendor_class);
		} else if (!strcmp(name, "carrier_timeout=")) {
			unsigned t;
			// An empty value or one that is no number leaves the 120 seconds from
			// ipcfg_state_reset.
			if (*v && !kstrtouint(v, 0, &t))
				ic.carrier_timeout = t;
		}
	}
	(void)ipcfg_auto_config();
	return 0;
}

} // namespace

// Late, so that the network stack and built-in drivers have had their own initcalls before devices
// are looked for.
late_initcall(ipconfig_initcall);
