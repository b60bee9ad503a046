#!/usr/bin/env python3
"""Logins from several client addresses at once, each over a few kept-alive connections, for a
few seconds; prints the answers' statuses counted, as JSON. Run inside the server's network
namespace (nsenter): every address is a loopback one, each in a /24 of its own, so the server's
fair queue sees as many networks.
Usage: login-flood.py PORT USERNAME PASSWORD SECONDS ADDRESSES CONNECTIONS_PER_ADDRESS"""
import json
import socket
import sys
import threading
import time
import urllib.parse

port, username, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
seconds, addresses, per_address = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
body = urllib.parse.urlencode({"username": username, "password": password}).encode()
request = (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nSec-Fetch-Site: same-origin\r\n"
           f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
statuses = {}
lock = threading.Lock()
end = time.monotonic() + seconds


def answer(conn, pending):
    """One answer's status from conn (pending: bytes already read), and the bytes after it."""
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return lines[0].split(" ")[1], rest[length:]


def client(source):
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as conn:
                pending = b""
                while time.monotonic() < end:
                    conn.sendall(request)
                    status, pending = answer(conn, pending)
                    with lock:
                        statuses[status] = statuses.get(status, 0) + 1
        except OSError:
            with lock:
                statuses["error"] = statuses.get("error", 0) + 1
            time.sleep(0.05)


threads = [threading.Thread(target=client, args=(f"127.{n + 1}.0.1",))
           for n in range(addresses) for _ in range(per_address)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(statuses, sort_keys=True))
