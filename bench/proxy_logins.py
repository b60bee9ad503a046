#!/usr/bin/env python3
"""Logins through nginx with TLS beside logins straight to the server.

The server on loopback, and Debian's nginx in front of it running the documented site
(docs/nginx-site.conf) on a free port with a certificate for localhost made by openssl. 200
right-password logins one after another, each on a new connection (a TLS handshake each through
nginx), straight to the server over HTTP and through nginx over HTTPS, in alternating rounds:
p50/p99 of each and what nginx adds. With at least 6 usable CPUs the server runs on two CPUs,
nginx on two others and this client on two more.

Usage: bench/proxy_logins.py [BUILD/lumara]
"""

import http.client
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import benchlib as bl  # noqa: E402

LOGINS = 200
ROUNDS = 4
SITE = os.path.join(bl.REPO, "docs", "nginx-site.conf")

def site_here(work, port, upstream):
    """The documented site on 127.0.0.1:`port` with this run's certificate, passing to `upstream`.
    Fails when the site no longer has one of the lines changed here, rather than run another."""
    lines = []
    changed = {"listen": 0, "certificate": 0, "key": 0, "upstream": 0}
    with open(SITE) as f:
        for line in f:
            directive = line.strip()
            indent = line[:len(line) - len(line.lstrip())]
            if directive.startswith("listen [::]"):
                continue
            if directive.startswith("listen "):
                line = f"{indent}listen 127.0.0.1:{port} ssl;\n"
                changed["listen"] += 1
            elif directive.startswith("ssl_certificate "):
                line = f"{indent}ssl_certificate {work}/cert.pem;\n"
                changed["certificate"] += 1
            elif directive.startswith("ssl_certificate_key "):
                line = f"{indent}ssl_certificate_key {work}/key.pem;\n"
                changed["key"] += 1
            elif directive.startswith("proxy_pass ") and "http://127.0.0.1:8080;" in line:
                line = line.replace("http://127.0.0.1:8080;", f"http://127.0.0.1:{upstream};")
                changed["upstream"] += 1
            lines.append(line)
    if any(count != 1 for count in changed.values()):
        bl.fail(f"{SITE} no longer has one each of the lines this benchmark changes: {changed}")
    return "".join(lines)


def start_nginx(work, upstream, cpus):
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    except (OSError, subprocess.SubprocessError) as error:
        bl.fail(f"openssl could not make a certificate: {error}")
    port = bl.free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(bl.nginx_conf(work, site_here(work, port, upstream)))
    log = os.path.join(work, "nginx-error.log")
    process = bl.spawn(["nginx", "-p", work, "-e", log, "-c", conf], cpus, os.path.join(work, "nginx.out"))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        bl.expect_alive(process, log, "nginx")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return process, port
        except OSError:
            time.sleep(0.05)
    bl.fail("nginx did not start listening:\n" + bl.log_tail(log))


def login_ms(connect, host, through_site=False):
    body = f"username={bl.DEMO_USER}&password={bl.DEMO_PASSWORD}"
    started = time.perf_counter()
    connection = connect()
    connection.request("POST", "/login", body=body, headers={
        "Host": host, "Content-Type": "application/x-www-form-urlencoded", "Sec-Fetch-Site": "same-origin",
        "Connection": "close"})
    reply = connection.getresponse()
    reply.read()
    elapsed = (time.perf_counter() - started) * 1000
    connection.close()
    if reply.status != 303 or "session=" not in (reply.getheader("Set-Cookie") or ""):
        bl.fail(f"a login got {reply.status} {reply.reason}, not 303 with a session")
    if through_site and not (reply.getheader("Strict-Transport-Security") or "").startswith("max-age="):
        bl.fail("a login's answer through the site carries no Strict-Transport-Security")
    return elapsed


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(bl.REPO, "build", "lumara")
    results = bl.results_path(binary)
    bl.require_tools("nginx", "openssl", "taskset")
    cpus = bl.usable_cpus()
    client_cpus, server_cpus, placement = bl.split_placement()
    nginx_cpus = cpus[4:6] if server_cpus else None
    if nginx_cpus:
        placement += f", nginx on {bl.cpu_list(nginx_cpus)}"
    tls = ssl.create_default_context()
    direct, proxied = [], []
    with tempfile.TemporaryDirectory(prefix="lumara-proxy-") as work:
        server, port, _ = bl.start_lumara(binary, work, server_cpus)
        nginx, proxy_port = start_nginx(work, port, nginx_cpus)
        tls.load_verify_locations(f"{work}/cert.pem")
        try:
            for _ in range(3):  # the first handshakes and hashes warm everything up
                login_ms(lambda: http.client.HTTPSConnection("localhost", proxy_port, context=tls, timeout=10),
                         f"localhost:{proxy_port}", through_site=True)
            for _ in range(ROUNDS):
                for _ in range(LOGINS // ROUNDS):
                    direct.append(login_ms(lambda: http.client.HTTPConnection("127.0.0.1", port, timeout=10),
                                           f"127.0.0.1:{port}"))
                for _ in range(LOGINS // ROUNDS):
                    proxied.append(login_ms(
                        lambda: http.client.HTTPSConnection("localhost", proxy_port, context=tls, timeout=10),
                        f"localhost:{proxy_port}"))
        finally:
            bl.stop(nginx)
            bl.stop(server)

    def cells(values):
        ordered = sorted(values)
        return ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]

    d50, d99 = cells(direct)
    p50, p99 = cells(proxied)
    lines = ["", f"## Logins through nginx with TLS ({placement})", "",
             f"{LOGINS} right-password logins each way, one after another, each on a new connection, in "
             f"{ROUNDS} alternating rounds; nginx runs the documented site (docs/nginx-site.conf).", "",
             "| path | p50 | p99 |", "|---|---:|---:|",
             f"| straight to the server (HTTP) | {d50:.1f} ms | {d99:.1f} ms |",
             f"| through nginx (HTTPS, a TLS handshake each) | {p50:.1f} ms | {p99:.1f} ms |",
             f"| what nginx adds | {p50 - d50:+.1f} ms | {p99 - d99:+.1f} ms |"]
    bl.append_report(results, lines)
    return 0


if __name__ == "__main__":
    bl.run_main(main, "proxy logins")
