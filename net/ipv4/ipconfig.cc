/*
 * Start-up IP autoconfiguration from "ip=" (or "nfsaddrs="): the option
 * parser and its protocol keywords, the wait for a candidate device, the
 * static set-up of one interface (address, netmask, broadcast, MTU and
 * default route) from what the option gave, and /proc/net/pnp and
 * /proc/net/ipconfig/ntp_servers. The walk over a DHCP reply's options
 * is here too, bounded by the UDP payload and by the IPv4 total length.
 * Loopback devices are never candidates.
 */
#include <norva/boot_options.h>
#include <norva/errno.h>
#include <norva/fib.h>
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
#include <norva/rwsem.h>
#include <norva/seq_file.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/uts_namespace.h>

#include "ipv4_internal.h"

namespace
{

constexpr be32 NONE = cpu_to_be32(0xffffffffu);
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

int pnp_show(seq_file *seq, void *)
{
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
	memcpy(r->addr.data + 2, &a, 4);
}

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

int setup_routes(void)
{
	if (is_none(ic.gateway))
		return 0;
	if (!ipcfg_gateway_on_link())
		return -1;
	route_entry rt = {};
	rt.dst.family = rt.gateway.family = rt.genmask.family = 2;
	memcpy(rt.gateway.data + 2, &ic.gateway, 4);
	rt.flags = 0x1 | 0x2; /* up, gateway */
	int err = ipv4_route_ioctl(&init_net, SIOCADDRT, &rt);
	if (err < 0) {
		pr_err("IP-Config: Cannot add default route (%d)\n", err);
		return -1;
	}
	return 0;
}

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
	net_device *dev = nullptr;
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
	rtnl_lock();
	unsigned saved = dev->flags;
	int err = netdev_change_flags_locked(dev, dev->flags | IFF_UP);
	rtnl_unlock();
	if (err) {
		pr_err("IP-Config: Failed to open %s\n", dev->name);
		return -ENODEV;
	}
	if (is_none(ic.myaddr)) {
		/* Addresses from DHCP, BOOTP or RARP are not asked for here. */
		pr_err("IP-Config: Incomplete network configuration information\n");
		rtnl_lock();
		(void)netdev_change_flags_locked(dev, saved);
		rtnl_unlock();
		return -1;
	}
	if (ipcfg_guess_netmask())
		return -1;
	if (!ic.host_name_set) {
		u32 a = be32_to_cpu(ic.myaddr);
		down_write(&init_uts_ns.sem);
		snprintf(init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename),
			 "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
		up_write(&init_uts_ns.sem);
	}
	ic.proto_used = ic.got_reply | (ic.proto_enabled & PROTO_DHCP);
	pr_info("IP-Config: Complete:\n");
	pr_info("     device=%s, ipaddr=%pI4, mask=%pI4, gw=%pI4\n", dev->name, &ic.myaddr,
		&ic.netmask, &ic.gateway);
	if (setup_interface(dev) || setup_routes())
		return -1;
	return 0;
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
	if (vlen >= 4 && ipcfg_apply_dhcp_options(vendor, vlen, dev))
		return -EINVAL;
	ic.myaddr = yiaddr;
	ic.servaddr = siaddr;
	if (is_none(ic.gateway) && giaddr != be32{})
		ic.gateway = giaddr;
	if (is_none(ic.nameservers[0])) {
		ic.nameservers[0] = ic.servaddr;
		ic.nameserver_fallback = true;
	}
	ic.got_reply = 1;
	return 0;
}

int ipcfg_proto_name(char *name)
{
	if (!strcmp(name, "on") || !strcmp(name, "any"))
		return 1;
	if (!strcmp(name, "off") || !strcmp(name, "none"))
		return 0;
	if (!strncmp(name, "dhcp", 4)) {
		ic.proto_enabled &= ~PROTO_RARP;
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

void ipcfg_state_reset(void)
{
	ic = {};
	ic.proto_enabled = PROTO_BOOTP | PROTO_RARP | PROTO_DHCP;
	ic.myaddr = ic.servaddr = ic.gateway = ic.netmask = NONE;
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
			if (*v && !kstrtouint(v, 0, &t))
				ic.carrier_timeout = t;
		}
	}
	(void)ipcfg_auto_config();
	return 0;
}

} // namespace

late_initcall(ipconfig_initcall);
