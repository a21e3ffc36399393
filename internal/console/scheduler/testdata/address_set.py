#!/usr/bin/env python3
# The address set as the scheduler forms it, from `ip -j addr`: addresses
# of interfaces that are up and not loopback, without link-local ones,
# sorted by bytes and joined with ",".
import ipaddress
import json
import subprocess

out = []
for iface in json.loads(subprocess.check_output(["ip", "-j", "addr"])):
    flags = iface.get("flags", [])
    if "UP" not in flags or "LOOPBACK" in flags:
        continue
    for info in iface.get("addr_info", []):
        try:
            ip = ipaddress.ip_address(info["local"])
        except (KeyError, ValueError):
            continue
        if ip.is_link_local:
            continue
        out.append(str(ip))
print(",".join(sorted(out, key=lambda s: s.encode())))
