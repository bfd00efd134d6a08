#!/usr/bin/env python3
"""The dashboard on a terminal, measured beside htop and top in one run and one harness.

Each program runs on a pseudo-terminal of 120 x 40 whose other end is this script: it answers
the terminal queries a real terminal answers (status, cursor position, device attributes),
counts every byte the program writes, and reads the program's CPU time, context switches and
peak memory from /proc. Figures:

- idle: the Models page with 5 registered models, no server, the release service unreachable
  (the built-in catalog shown), 20 s after start-up settled: bytes/s to the terminal (goal: at
  most htop's, and 0 while nothing on screen changes), context switches/s of the main thread
  (goal: at most htop's), CPU;
- a running server (the preview's simulated one, on the Server page): bytes/s, which should be
  only the changing uptime;
- keys: a cursor move in a list (beside htop's), a page switch and opening search: bytes sent
  and the time from the key to its frame, median of 20 (goals: a cursor move at most 2 x htop's
  bytes, every key drawn within 5 ms);
- 10,000 registered models: idle CPU (goal: at most 1 % of a core);
- peak resident memory of the idle dashboard beside htop's, and by library size (100, 10,000 and
  100,000 models; goals: at most 22 MiB at 100, at most 0.5 KiB a model from 10,000 up).
"""
import json
import os
import pty
import re
import select
import shutil
import signal
import statistics
import struct
import sys
import tempfile
import time
import fcntl
import termios

COLS, ROWS = 120, 40
ANSWERS = {
    b"\x1b[5n": b"\x1b[0n",
    b"\x1b[6n": b"\x1b[1;1R",
    b"\x1b[>c": b"\x1b[>41;380;0c",
    b"\x1b[c": b"\x1b[?64;1;2;6;9;15;18;21;22c",
}
QUERY = re.compile(rb"\x1b\[[>?=]?[0-9;]*[a-zA-Z]")
TICK = os.sysconf("SC_CLK_TCK")


class Tty:
    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ.clear()
            os.environ.update(env)
            try:
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        self.total = 0
        self.last = time.monotonic()
        self.recent = b""  # the last bytes written, to check what is on screen

    def pump(self, seconds, until_quiet=None):
        """Reads for the time given, or until the program has been quiet for until_quiet seconds;
        returns the time of the first byte read, if any."""
        end = time.monotonic() + seconds
        first = None
        while True:
            now = time.monotonic()
            if now >= end or (until_quiet and first and now - self.last >= until_quiet):
                return first
            ready, _, _ = select.select([self.fd], [], [], min(end - now, 0.005 if until_quiet else 0.1))
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return first
            now = time.monotonic()
            if first is None:
                first = now
            self.last = now
            self.total += len(data)
            self.recent = (self.recent + data)[-65536:]
            for q in QUERY.findall(data):
                if q in ANSWERS:
                    os.write(self.fd, ANSWERS[q])

    def key(self, data):
        """Sends the key and returns (bytes drawn in answer, seconds to the first of them)."""
        before = self.total
        sent = time.monotonic()
        os.write(self.fd, data)
        first = self.pump(1.0, until_quiet=0.05)
        return self.total - before, (first - sent) if first else None

    def proc(self):
        stat = open(f"/proc/{self.pid}/stat").read().rsplit(")", 1)[1].split()
        status = dict(l.split(":", 1) for l in open(f"/proc/{self.pid}/task/{self.pid}/status"))
        mem = dict(l.split(":", 1) for l in open(f"/proc/{self.pid}/status"))
        return {
            "cpu": (int(stat[11]) + int(stat[12])) / TICK,
            "ctx": int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"]),
            "hwm_kib": int(mem["VmHWM"].split()[0]),
        }

    def idle(self, seconds):
        p0, b0, t0 = self.proc(), self.total, time.monotonic()
        self.pump(seconds)
        p1, dt = self.proc(), time.monotonic() - t0
        return {
            "bytes_per_s": (self.total - b0) / dt,
            "ctx_per_s": (p1["ctx"] - p0["ctx"]) / dt,
            "cpu_pct": 100 * (p1["cpu"] - p0["cpu"]) / dt,
            "hwm_mib": p1["hwm_kib"] / 1024,
        }

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            while select.select([self.fd], [], [], 0.2)[0] and os.read(self.fd, 65536):
                pass
        except OSError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def keys(tty, sequence, rounds=20):
    """Median bytes and milliseconds over the rounds of the key sequence; each entry of the
    sequence is (bytes, measured)."""
    sizes, times = [], []
    for _ in range(rounds):
        for data, measured in sequence:
            n, latency = tty.key(data)
            if measured:
                sizes.append(n)
                if latency is not None:
                    times.append(latency * 1000)
    return statistics.median(sizes), (statistics.median(times) if times else float("nan"))


def write_config(home, count):
    os.makedirs(home, exist_ok=True)
    models = {f"model-{i:05d}": {"name": f"model-{i:05d}", "path": f"{home}/models/model-{i:05d}", "type": "qwen3"}
              for i in range(count)}
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump({"models": models}, f, indent=2)


def main():
    binary = os.path.abspath(sys.argv[1])
    idle_seconds = float(os.environ.get("TTY_BENCH_SECONDS", "20"))
    work = tempfile.mkdtemp(prefix="tarvinel-tty-bench-")
    base = {"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "LANG": "C.UTF-8", "HOME": work}
    ours = dict(base, TARVINEL_HOME=f"{work}/home", TARVINEL_API_URL="http://127.0.0.1:9",
                TARVINEL_HF_URL="http://127.0.0.1:9")
    write_config(f"{work}/home", 5)
    results = {}
    try:
        for name, argv, env in [("tarvinel", [binary], ours), ("htop", [shutil.which("htop") or "/usr/bin/htop"], base),
                                ("top", [shutil.which("top") or "/usr/bin/top", "-d", "1"], base)]:
            tty = Tty(argv, env)
            tty.pump(3.0)  # start-up, the first frames, the catalog request failing
            results[name] = tty.idle(idle_seconds)
            if name == "tarvinel":
                os.write(tty.fd, b"\x1b[C")  # to the Library page
                tty.pump(0.5, until_quiet=0.1)
                results["cursor"] = keys(tty, [(b"\x1b[B", True), (b"\x1b[A", True)])
                results["page"] = keys(tty, [(b"\x1b[C", True), (b"\x1b[D", True)])
                os.write(tty.fd, b"\x1b[D")  # back to the Models page
                tty.pump(0.5, until_quiet=0.1)
                results["search"] = keys(tty, [(b"/", True), (b"\r", False)])
            elif name == "htop":
                results["htop_cursor"] = keys(tty, [(b"\x1b[B", True), (b"\x1b[A", True)])
            tty.close()

        # A running server, as the preview simulates it, on the Server page: the uptime ticks.
        started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600))
        os.makedirs(f"{work}/preview", exist_ok=True)
        with open(f"{work}/preview/session.json", "w") as f:
            json.dump({"config": {"models": {}}, "models": [{"name": "qwen3:0.6b", "path": "/m", "type": "qwen3"}],
                       "server": {"running": True, "ready": True, "model": "qwen3:0.6b",
                                  "endpoint": "http://127.0.0.1:8011/v1", "pid": 4242, "started": started}}, f)
        tty = Tty([binary, "demo"], dict(ours, TARVINEL_PREVIEW_HOME=f"{work}/preview"))
        tty.pump(2.0)
        os.write(tty.fd, b"\x1b[C")  # the preview starts on Library; the Server page is next
        tty.pump(1.5)
        if b"Uptime" not in tty.recent:
            sys.exit("tty_bench: the preview's Server page shows no uptime")
        results["serving"] = tty.idle(min(idle_seconds, 10))
        tty.close()

        write_config(f"{work}/large", 10000)
        tty = Tty([binary], dict(ours, TARVINEL_HOME=f"{work}/large"))
        tty.pump(4.0)
        results["large"] = tty.idle(idle_seconds)
        tty.close()

        # Peak memory by library size, each the same way: start-up, the first snapshot and its
        # size measurement settled, then the Library page drawn.
        results["memory"] = {}
        for count in (100, 10000, 100000):
            write_config(f"{work}/sized-{count}", count)
            tty = Tty([binary], dict(ours, TARVINEL_HOME=f"{work}/sized-{count}"))
            tty.pump(3.0 if count < 100000 else 6.0)
            os.write(tty.fd, b"\x1b[C")
            tty.pump(1.0)
            results["memory"][count] = tty.proc()["hwm_kib"] / 1024
            tty.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    t, h, top = results["tarvinel"], results["htop"], results["top"]
    print(f"idle dashboard, {COLS} x {ROWS}, {idle_seconds:.0f} s, Models page, 5 models, no server, catalog service unreachable:")
    print(f"  bytes to the terminal per second: {t['bytes_per_s']:.0f} (htop {h['bytes_per_s']:.0f}, top {top['bytes_per_s']:.0f}; "
          f"goal: at most htop's, 0 when nothing changes)")
    print(f"  context switches per second, main thread: {t['ctx_per_s']:.1f} (htop {h['ctx_per_s']:.1f}, top {top['ctx_per_s']:.1f}; "
          f"goal: at most htop's)")
    print(f"  CPU: {t['cpu_pct']:.2f} % of a core (htop {h['cpu_pct']:.2f} %, top {top['cpu_pct']:.2f} %)")
    print(f"  peak resident memory: {t['hwm_mib']:.1f} MiB (htop {h['hwm_mib']:.1f} MiB, top {top['hwm_mib']:.1f} MiB)")
    s = results["serving"]
    print(f"with a server running (the preview's, Server page, uptime ticking): {s['bytes_per_s']:.0f} bytes/s, "
          f"{s['ctx_per_s']:.1f} context switches/s, CPU {s['cpu_pct']:.2f} %")
    (cb, cms), (hb, hms) = results["cursor"], results["htop_cursor"]
    print(f"cursor move in a list: {cb:.0f} bytes, drawn in {cms:.2f} ms (htop {hb:.0f} bytes, {hms:.2f} ms; "
          f"goal: at most 2 x htop's bytes = {2 * hb:.0f}, within 5 ms)")
    pb, pms = results["page"]
    sb, sms = results["search"]
    print(f"page switch: {pb:.0f} bytes, drawn in {pms:.2f} ms; opening search: {sb:.0f} bytes, drawn in {sms:.2f} ms "
          f"(goal: within 5 ms, medians of 20)")
    l = results["large"]
    print(f"idle dashboard with 10,000 registered models: CPU {l['cpu_pct']:.2f} % of a core (goal: at most 1 %), "
          f"{l['bytes_per_s']:.0f} bytes/s, peak resident memory {l['hwm_mib']:.1f} MiB")
    m = results["memory"]
    per_model = (m[100000] - m[10000]) * 1024 / 90000
    print(f"peak resident memory by library size: 100 models {m[100]:.1f} MiB (goal: at most 22 MiB), "
          f"10,000 {m[10000]:.1f} MiB, 100,000 {m[100000]:.1f} MiB: {per_model:.2f} KiB a model from 10,000 to 100,000 "
          f"(goal: at most 0.5 KiB; htop holds {h['hwm_mib']:.1f} MiB)")


if __name__ == "__main__":
    main()
