#!/usr/bin/env python3
"""A RIP looking for machines: sends each datagram to UDP 9101 on 127.0.0.1 in turn and prints each answer as
hex on a line of its own ("none" when nothing comes back within the time-out).

discovery_client.py TIMEOUT_SECONDS HEX_DATAGRAM...
"""
import socket
import sys

for datagram in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(float(sys.argv[1]))
    s.sendto(bytes.fromhex(datagram), ("127.0.0.1", 9101))
    try:
        print(s.recvfrom(1024)[0].hex())
    except socket.timeout:
        print("none")
    s.close()
