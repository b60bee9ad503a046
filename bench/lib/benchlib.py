"""Shared by the Python benchmarks: the processes they start (stopped by PID on every way out),
the server and nginx on loopback, CPU placements, wrk runs and their reports, CPU time and
resident memory read from /proc, and many client connections held open at once."""

import atexit
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
MAX_RATE_LIMIT = "9223372036854775807"
DEMO_USER = "bvrelnik"
DEMO_PASSWORD = "bench-demo-geslo"
DASHBOARD = f"/dashboard?user={DEMO_USER}"


class BenchError(Exception):
    """A benchmark that cannot go on: the message says why."""


def fail(message):
    raise BenchError(message)


def save_report(path, report, append=False):
    """Writes `report` to `path` (or adds it at the end), making its folder first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a" if append else "w") as out:
        out.write(report)
    print(f"{'appended to' if append else 'written to'} {path}")


def results_path(binary):
    """Where a benchmark's tables go: $BENCH_RESULTS, else results.md in the build's bench/."""
    return os.environ.get("BENCH_RESULTS") or os.path.join(os.path.dirname(os.path.abspath(binary)), "bench",
                                                           "results.md")


def append_report(results, lines):
    """Prints the markdown `lines` and adds them at the end of `results`."""
    report = "\n".join(lines) + "\n"
    print(report)
    save_report(results, report, append=True)


def split_placement():
    """With at least 6 usable CPUs: clients (this process included) on the first two, the server
    on the next two; otherwise all share every CPU. Returns (client CPUs, server CPUs, a line
    saying which); the CPU lists are None when shared."""
    cpus = usable_cpus()
    if len(cpus) >= 6:
        client_cpus, server_cpus = cpus[0:2], cpus[2:4]
        os.sched_setaffinity(0, client_cpus)
        return client_cpus, server_cpus, (f"the server on CPUs {cpu_list(server_cpus)}, "
                                          f"the clients on {cpu_list(client_cpus)}")
    return None, None, f"server and clients sharing all {len(cpus)} usable CPUs"


def run_main(main, name):
    """Runs a benchmark's main and exits with its status; a BenchError ends it with status 1."""
    try:
        sys.exit(main())
    except BenchError as error:
        print(f"{name}: {error}", file=sys.stderr)
        sys.exit(1)


def require_tools(*names):
    missing = [name for name in names if shutil.which(name) is None]
    if missing:
        fail("missing tool(s): " + ", ".join(missing) + " (scripts/install-deps.sh bench installs them)")


def seconds_setting(default=5.0):
    """BENCH_SECONDS: the length of one measured run."""
    text = os.environ.get("BENCH_SECONDS", "")
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        fail(f"BENCH_SECONDS must be a number of seconds, not {text!r}")
    if value <= 0:
        fail("BENCH_SECONDS must be positive")
    return value


def raise_open_file_limit(wanted):
    """Raises this process's descriptor limit towards `wanted`; returns the limit it got."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft == resource.RLIM_INFINITY or soft >= target:
        return soft
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


# ---- processes this run started, stopped by PID however the run ends

_started = []


def _stop_all():
    for process in reversed(_started):
        stop(process)


def _on_signal(number, _frame):
    sys.exit(128 + number)


atexit.register(_stop_all)
for _number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_number, _on_signal)


def spawn(command, cpus=None, log_path=None, env=None, stderr=None):
    """Starts `command` (pinned to `cpus` through taskset, which becomes the command itself, so
    the PID is the command's) with standard input closed and its output in `log_path`; its
    standard error there too, or on the descriptor `stderr` when one is given."""
    if cpus is not None:
        command = ["taskset", "-c", cpu_list(cpus)] + list(command)
    log = open(log_path, "wb") if log_path else subprocess.DEVNULL
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT if stderr is None else stderr,
                                   env=env, start_new_session=True)
    except OSError as error:
        fail(f"cannot start {command[0]}: {error}")
    finally:
        if log_path:
            log.close()
    _started.append(process)
    return process


def stop(process):
    """Ends a process this run started: SIGTERM, then SIGKILL after 3 s; both by its PID."""
    if process.poll() is None:
        try:
            os.kill(process.pid, signal.SIGTERM)
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
        except ProcessLookupError:
            pass
    if process in _started:
        _started.remove(process)


def log_tail(path, lines=5):
    try:
        with open(path, "rb") as f:
            return b"".join(f.readlines()[-lines:]).decode("utf-8", "replace").rstrip()
    except OSError:
        return "(no log)"


# ---- CPUs and placements

def chosen_split(count):
    """The split BENCH_WIDE=W+S chooses among `count` usable CPUs, (W, S): wrk on W CPUs, the
    servers on the next S; None when BENCH_WIDE is unset."""
    chosen = os.environ.get("BENCH_WIDE")
    if not chosen:
        return None
    try:
        wrk, servers = (int(part) for part in chosen.split("+"))
    except ValueError:
        fail(f"BENCH_WIDE must be WRK+SERVERS, such as 6+5, not {chosen!r}")
    if wrk < 1 or servers < 1 or wrk + servers > count:
        fail(f"BENCH_WIDE={chosen} needs {wrk + servers} CPUs, {count} are usable")
    return wrk, servers


def parse_cpu_list(text):
    """The CPUs of a list in taskset's form ("2-14", "0,4-7")."""
    cpus = set()
    try:
        for part in text.split(","):
            first, _, last = part.strip().partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
    except ValueError:
        fail(f"not a CPU list: {text!r} (e.g. 2-14 or 0,4-7)")
    if not cpus:
        fail(f"not a CPU list: {text!r} (e.g. 2-14 or 0,4-7)")
    return cpus


def usable_cpus():
    """The CPUs a benchmark may use: BENCH_CPUS (a list such as "2-14") when set, which then
    also holds this process and everything it starts; otherwise this process's affinity."""
    allowed = os.sched_getaffinity(0)
    text = os.environ.get("BENCH_CPUS", "")
    if not text:
        return sorted(allowed)
    chosen = parse_cpu_list(text)
    if not chosen <= allowed:
        fail(f"BENCH_CPUS={text} names CPUs this process may not use ({cpu_list(sorted(chosen - allowed))})")
    os.sched_setaffinity(0, chosen)
    return sorted(chosen)


def cpu_list(cpus):
    return ",".join(str(cpu) for cpu in cpus)


# ---- the network side

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_from(source, port, host="127.0.0.1", timeout=10.0):
    """A TCP connection to host:port from the address `source` (bound before connecting, so
    that 127.0.0.2, 127.0.0.3, ... or the IPv6 addresses of a namespace are clients of their
    own); IPv6 when `host` holds ':'. No Nagle delay."""
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect((host, port))
    except OSError:
        sock.close()
        raise
    return sock


def http_status(port, path="/", timeout=1.0, headers=()):
    """Status of one GET on a fresh connection, or None when nothing answered in time."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    request += "".join(f"{h}\r\n" for h in headers) + "\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request.encode())
            head = s.recv(64)
    except OSError:
        return None
    match = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return int(match.group(1)) if match else None


def wait_until_serving(process, port, path, log_path, timeout=10.0, name="the server"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            fail(f"{name} ended at start-up (status {process.returncode}):\n{log_tail(log_path)}")
        if http_status(port, path, timeout=0.5) is not None:
            return
        time.sleep(0.05)
    fail(f"{name} did not answer on 127.0.0.1:{port} within {timeout:.0f} s:\n{log_tail(log_path)}")


def expect_alive(process, log_path, name="the server"):
    if process.poll() is not None:
        fail(f"{name} ended during the run (status {process.returncode}):\n{log_tail(log_path)}")


def start_lumara(binary, workdir, cpus=None, tag="lumara", rate_limit=MAX_RATE_LIMIT):
    """The server on a free loopback port with the rate limit `rate_limit` (by default its
    maximum: the guard never ends a run; None: the server's own default) and the first demo
    account; returns (process, port, log path)."""
    if not os.access(binary, os.X_OK):
        fail(f"no executable at {binary} (run make build)")
    port = free_port()
    log_path = os.path.join(workdir, tag + ".log")
    env = dict(os.environ, DEMO_PASSWORD_1=DEMO_PASSWORD)
    env.pop("DEMO_PASSWORD_2", None)
    command = [binary, "--port", str(port)]
    if rate_limit is not None:
        command += ["--rate-limit", str(rate_limit)]
    process = spawn(command, cpus, log_path, env)
    wait_until_serving(process, port, "/", log_path)
    return process, port, log_path


def curl(*arguments, timeout=30):
    """Output of curl with `arguments`, failing the run when curl fails."""
    try:
        done = subprocess.run(["curl", "-sS", "--max-time", str(timeout)] + list(arguments),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout + 5)
    except subprocess.TimeoutExpired:
        fail("curl did not finish: " + " ".join(arguments))
    if done.returncode != 0:
        fail("curl " + " ".join(arguments) + ": " + done.stderr.decode("utf-8", "replace").strip())
    return done.stdout


def nginx_conf(work, http, workers=1, connections=1024, main=""):
    """An nginx configuration for one benchmark run, everything it writes kept in `work`: the
    `main` directives (ending in a newline), then the `http` block's own directives, each with
    `workers` worker processes of `connections` connections."""
    return f"""\
# Generated for one benchmark run: everything it writes stays in {work}.
worker_processes {workers};
{main}pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
daemon off;

events {{
    worker_connections {connections};
}}

http {{
    access_log off;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
{http}
}}
"""


def expect_dashboard(port, cookie):
    """Fails unless the logged-in dashboard answers 200 with `cookie`: wrk counts a redirect to
    the login page as a success, so a session that no longer holds would be measured unseen."""
    status = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", f"Cookie: {cookie}",
                  f"http://127.0.0.1:{port}{DASHBOARD}").decode()
    if status != "200":
        fail(f"the logged-in dashboard answered {status}: the session no longer holds")


def chosen_scenarios(scenarios, kind_of):
    """The scenarios whose kind (`kind_of(scenario)`: kept, page, new, ...) BENCH_SCENARIOS
    names, comma-separated; all of them without it."""
    setting = os.environ.get("BENCH_SCENARIOS", "").strip()
    if not setting:
        return list(scenarios)
    kinds = {word.strip() for word in setting.split(",") if word.strip()}
    known = {kind_of(scenario) for scenario in scenarios}
    if not kinds or kinds - known:
        fail(f"BENCH_SCENARIOS names kinds of scenario, comma-separated: {', '.join(sorted(known))}")
    return [scenario for scenario in scenarios if kind_of(scenario) in kinds]


def login_cookie(port):
    """Logs the demo account in with curl (POST /login) and returns its "session=..." cookie."""
    head = curl("-o", "/dev/null", "-D", "-", "--data", f"username={DEMO_USER}&password={DEMO_PASSWORD}",
                f"http://127.0.0.1:{port}/login").decode("latin-1")
    for line in head.splitlines():
        name, _, value = line.partition(":")
        if name.strip().lower() == "set-cookie" and value.strip().startswith("session="):
            return value.strip().split(";", 1)[0]
    fail("the benchmark login got no session cookie:\n" + head)


# ---- /proc

def cpu_seconds(pids):
    """User plus system CPU seconds of the processes `pids` (all their threads)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def children(pid):
    """PIDs whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def memory_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proportional_kib(pid):
    """The process's proportional set size: its resident pages, each shared page divided among
    the processes that map it (what a master and its forked workers really add up to)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def mib(kib):
    return kib / 1024.0


class MemorySampler:
    """Samples `read()` (KiB) every 10 ms on a thread; `peak` is the largest sample."""

    def __init__(self, read):
        self.read = read
        self.peak = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._done.is_set():
            self.peak = max(self.peak, self.read())
            self._done.wait(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._done.set()
        self._thread.join()


# ---- wrk

_UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def duration_ms(text):
    match = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text)
    if not match:
        raise ValueError(text)
    return float(match.group(1)) * _UNITS_MS[match.group(2)]


def parse_wrk(report):
    """The figures of a wrk --latency report: rps, p50 and p99 in ms, requests, errors (socket
    errors and non-2xx/3xx answers, as text, empty when none)."""
    figures = {"rps": None, "p50": None, "p99": None, "requests": 0, "errors": ""}
    notes = []
    for line in report.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "50%" and len(words) > 1:
            figures["p50"] = duration_ms(words[1])
        elif words[0] == "99%" and len(words) > 1:
            figures["p99"] = duration_ms(words[1])
        elif words[0] == "Requests/sec:":
            figures["rps"] = float(words[1])
        elif len(words) > 2 and words[1] == "requests" and words[2] == "in":
            figures["requests"] = int(words[0])
        elif line.strip().startswith(("Socket errors", "Non-2xx")):
            notes.append(line.strip())
    figures["errors"] = "; ".join(notes)
    if figures["rps"] is None or figures["p99"] is None:
        raise ValueError("not a wrk --latency report:\n" + report)
    return figures


def run_wrk(url, seconds, connections, threads, cpus=None, headers=(), script=None):
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{max(1, round(seconds))}s", "--latency"]
    for header in headers:
        command += ["-H", header]
    if script:
        command += ["-s", script]
    command.append(url)
    if cpus is not None:
        command = ["taskset", "-c", cpu_list(cpus)] + command
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=seconds + 30)
    except subprocess.TimeoutExpired:
        fail("wrk did not finish: " + " ".join(command))
    if done.returncode != 0:
        fail("wrk failed: " + " ".join(command) + "\n" + done.stderr.strip())
    try:
        return parse_wrk(done.stdout)
    except ValueError as error:
        fail(str(error))


def percentile(values, share):
    """The value below which `share` (0.5, 0.99) of `values` fall; NaN when there are none."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def stylesheet_latencies(port, stop_event, out, source="127.0.0.1", path="/static/style.css"):
    """Fetches `path` on one kept-alive connection from `source` every 5 ms until `stop_event`
    is set, adding each answer's time in ms to `out`. A fetch that gets no answer (none within
    10 s, or the connection closed) adds the time it waited and the next one opens a new
    connection; returns how many did so."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    failures = 0
    sock = None
    while not stop_event.is_set():
        started = time.perf_counter()
        try:
            if sock is None:
                sock = connect_from(source, port)
            sock.sendall(request)
            answer = read_answer(sock)
        except OSError:
            answer = None
        out.append((time.perf_counter() - started) * 1000)
        if answer is None:
            failures += 1
            if sock is not None:
                sock.close()
                sock = None
        stop_event.wait(0.005)
    if sock is not None:
        sock.close()
    return failures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# ---- many connections held open

def close_now(sock):
    """Closes with a reset, so that no TIME_WAIT keeps the client's port."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def _answer_complete(data):
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    match = re.search(rb"\r\ncontent-length:\s*(\d+)", data[:head_end].lower())
    length = int(match.group(1)) if match else 0
    return len(data) >= head_end + 4 + length


def read_answer(sock, buffer=b""):
    """(status, head, body, what follows in the buffer) of the next answer on `sock`, whose body
    has a Content-Length, read after the bytes already in `buffer`; None when the peer closes."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buffer += chunk
    head, _, buffer = buffer.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    if not match:
        fail("not an HTTP answer: " + head[:80].decode("latin-1"))
    length = re.search(rb"\r\ncontent-length:\s*(\d+)", head.lower())
    if not length:
        fail("an answer without Content-Length: " + head.decode("latin-1"))
    size = int(length.group(1))
    while len(buffer) < size:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buffer += chunk
    return int(match.group(1)), head.decode("latin-1"), buffer[:size], buffer[size:]


def open_kept_alive(port, count, request, deadline_seconds=60.0):
    """Opens `count` connections that each send `request` and read its whole answer, and keeps
    them open; returns (sockets, how many got a full answer). Bounded by `deadline_seconds`."""
    selector = selectors.DefaultSelector()
    sockets, pending, answered = [], {}, 0
    deadline = time.monotonic() + deadline_seconds
    in_flight_limit = 256
    to_open = count
    try:
        while (to_open or pending) and time.monotonic() < deadline:
            while to_open and len(pending) < in_flight_limit:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port))
                sockets.append(sock)
                pending[sock] = [b"", False]
                selector.register(sock, selectors.EVENT_WRITE)
                to_open -= 1
            for key, _ in selector.select(timeout=0.2):
                sock = key.fileobj
                state = pending[sock]
                if not state[1]:
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        selector.unregister(sock)
                        del pending[sock]
                        continue
                    sock.send(request)
                    state[1] = True
                    selector.modify(sock, selectors.EVENT_READ)
                    continue
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    state[0] += chunk
                if not chunk or _answer_complete(state[0]):
                    if chunk:
                        answered += 1
                    selector.unregister(sock)
                    del pending[sock]
    finally:
        selector.close()
    return sockets, answered
