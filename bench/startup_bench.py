#!/usr/bin/env python3
"""Start-up of short commands beside curl's, with hyperfine in one run, warm cache.

Each figure is the command's mean time less /bin/true's (or, run through env(1) to set its
home, less `env /bin/true`'s), so it is the program's own cost:
`tarvinel --version` against `curl --version` (goal: at most 1.0 x); `tarvinel status` without
a server (goal: at most 1.15 x), which sees there is no control socket, and with a stale one (a
server that died), which refuses the connection: neither loads an HTTP client; and `status` answered over the
control socket (by a small canned listener here), which loads libcurl and asks over HTTP
(beside curl asking the same listener the same question). Beside each,
the shared objects the dynamic loader mapped, counted by its own trace (LD_DEBUG=files), those
opened after start-up included.
"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading


def objects(argv, env):
    trace = subprocess.run(argv, env=dict(env, LD_DEBUG="files"), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True).stderr
    return sum(1 for line in trace.splitlines() if "generating link map" in line)


def socket_folder(binary, home):
    """The control socket's folder for that home (named after its digest; status creates it)."""
    env = dict(os.environ, TARVINEL_HOME=home, HOME=home)
    env.pop("TARVINEL_API_URL", None)
    subprocess.run([binary, "status"], env=env, stdout=subprocess.DEVNULL, check=True)
    folder = f"/tmp/tarvinel-{os.getuid()}-{hashlib.sha256(home.encode()).hexdigest()[:12]}"
    if not os.path.isdir(folder):
        sys.exit(f"startup_bench: no control socket folder {folder}")
    return folder


STATUS = json.dumps({"running": True, "ready": True, "model": "bench", "endpoint": "http://127.0.0.1:8011/v1",
                     "pid": os.getpid(), "started": "2026-01-01T00:00:00Z"}).encode()


def answer(listener):
    """Answers each request on the listener with a canned running status, until it is closed."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            if data:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             str(len(STATUS)).encode() + b"\r\nConnection: close\r\n\r\n" + STATUS)


def main():
    binary = os.path.abspath(sys.argv[1])
    hyperfine = shutil.which("hyperfine")
    curl = shutil.which("curl")
    if not hyperfine or not curl:
        sys.exit("startup_bench: needs hyperfine and curl (tools/install-deps.sh bench)")
    work = tempfile.mkdtemp(prefix="tarvinel-startup-bench-")
    env = dict(os.environ, TARVINEL_HOME=work, HOME=work)
    env.pop("TARVINEL_API_URL", None)
    stale = tempfile.mkdtemp(prefix="tarvinel-startup-stale-")
    live = tempfile.mkdtemp(prefix="tarvinel-startup-live-")
    stale_env = dict(env, TARVINEL_HOME=stale, HOME=stale)
    live_env = dict(env, TARVINEL_HOME=live, HOME=live)
    folders = [socket_folder(binary, stale), socket_folder(binary, live)]
    commands = {"true": ["/bin/true"], "curl": [curl, "--version"], "version": [binary, "--version"],
                "status": [binary, "status"], "stale": [binary, "status"], "live": [binary, "status"]}
    # curl asking the same listener the same question: the like-for-like peer of a live status.
    report = os.path.join(work, "hyperfine.json")
    listener = None
    try:
        dead = socket.socket(socket.AF_UNIX)
        dead.bind(folders[0] + "/control.sock")
        dead.close()  # the file stays; connecting to it is refused
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(folders[1] + "/control.sock")
        listener.listen(64)
        threading.Thread(target=answer, args=(listener,), daemon=True).start()
        runs = os.environ.get("STARTUP_RUNS", "500")
        subprocess.run([hyperfine, "-N", "--warmup", "50", "--runs", runs, "--style", "none", "--export-json", report,
                        "-n", "true", "/bin/true", "-n", "curl", f"{curl} --version", "-n", "version",
                        f"{binary} --version", "-n", "status", f"{binary} status",
                        "-n", "stale", f"env TARVINEL_HOME={stale} HOME={stale} {binary} status",
                        "-n", "live", f"env TARVINEL_HOME={live} HOME={live} {binary} status",
                        "-n", "envtrue", f"env TARVINEL_HOME={live} HOME={live} /bin/true",
                        "-n", "curlsock", f"{curl} -s -o /dev/null --unix-socket {folders[1]}/control.sock http://tarvinel/status"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(report) as f:
            t = {r["command"]: r["mean"] * 1000 for r in json.load(f)["results"]}
        envs = {"stale": stale_env, "live": live_env}
        counts = {k: objects(v, envs.get(k, env)) for k, v in commands.items()}
        shown = subprocess.run([binary, "status"], env=live_env, capture_output=True, text=True).stdout
        if "bench" not in shown:
            sys.exit(f"startup_bench: status did not read the listener's answer: {shown!r}")
    finally:
        if listener:
            listener.close()
        for d in [work, stale, live] + folders:
            shutil.rmtree(d, ignore_errors=True)
    base = t["true"]
    own = {k: t[k] - base for k in ("curl", "version", "status", "curlsock")}
    # The homes of the two socket cases are set through env(1): less env's own cost as well.
    own.update({k: t[k] - t["envtrue"] for k in ("stale", "live")})
    print(f"start-up, mean less /bin/true ({base:.2f} ms; through env: less env /bin/true, {t['envtrue']:.2f} ms), "
          f"hyperfine, warm cache:")
    print(f"  curl --version: {own['curl']:.2f} ms, {counts['curl']} objects loaded")
    print(f"  tarvinel --version: {own['version']:.2f} ms, {counts['version']} objects loaded: "
          f"{own['version'] / own['curl']:.2f} x curl's (goal: at most 1.0 x)")
    print(f"  tarvinel status, no server: {own['status']:.2f} ms, {counts['status']} objects loaded: "
          f"{own['status'] / own['curl']:.2f} x curl's (goal: at most 1.15 x; no HTTP client is loaded)")
    print(f"  tarvinel status, stale control socket (connection refused): {own['stale']:.2f} ms, "
          f"{counts['stale']} objects loaded: {own['stale'] / own['curl']:.2f} x curl's (goal: at most 1.15 x)")
    print(f"  tarvinel status answered over the control socket (libcurl, HTTP): {own['live']:.2f} ms, "
          f"{counts['live']} objects loaded: {own['live'] / own['curlsock']:.2f} x curl's asking the same socket "
          f"({own['curlsock']:.2f} ms), {own['live'] / own['curl']:.2f} x curl --version")


if __name__ == "__main__":
    main()
