#!/usr/bin/env python3
"""Start-up of short commands beside curl's, with hyperfine in one run, warm cache.

Each figure is the command's mean time less /bin/true's, so it is the program's own cost:
`tarvinel --version` against `curl --version` (goal: at most 1.0 x); `tarvinel status` without
a server, which sees there is no control socket and loads no HTTP client; and `status` with a
stale control socket (a server that died), which asks it over HTTP and so needs libcurl
(goal: at most 1.15 x). Beside each, the shared objects the dynamic loader mapped, counted by
its own trace (LD_DEBUG=files), those opened after start-up included.
"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile


def objects(argv, env):
    trace = subprocess.run(argv, env=dict(env, LD_DEBUG="files"), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True).stderr
    return sum(1 for line in trace.splitlines() if "generating link map" in line)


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
    stale_env = dict(env, TARVINEL_HOME=stale, HOME=stale)
    # A control socket nobody listens on, where status looks for it (a folder named after the
    # home's digest, which status itself creates): bound and closed.
    subprocess.run([binary, "status"], env=stale_env, stdout=subprocess.DEVNULL, check=True)
    folder = f"/tmp/tarvinel-{os.getuid()}-{hashlib.sha256(stale.encode()).hexdigest()[:12]}"
    commands = {"true": ["/bin/true"], "curl": [curl, "--version"], "version": [binary, "--version"],
                "status": [binary, "status"], "stale": [binary, "status"]}
    report = os.path.join(work, "hyperfine.json")
    listener = None
    try:
        if not os.path.isdir(folder):
            sys.exit(f"startup_bench: no control socket folder {folder}")
        mine = folder + "/control.sock"
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(mine)
        listener.close()  # the file stays; connecting to it is refused
        runs = os.environ.get("STARTUP_RUNS", "500")
        subprocess.run([hyperfine, "-N", "--warmup", "50", "--runs", runs, "--style", "none", "--export-json", report,
                        "-n", "true", "/bin/true", "-n", "curl", f"{curl} --version", "-n", "version",
                        f"{binary} --version", "-n", "status", f"{binary} status",
                        "-n", "stale", f"env TARVINEL_HOME={stale} HOME={stale} {binary} status"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(report) as f:
            t = {r["command"]: r["mean"] * 1000 for r in json.load(f)["results"]}
        counts = {k: objects(v, stale_env if k == "stale" else env) for k, v in commands.items()}
        os.unlink(mine)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(stale, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)
    base = t["true"]
    own = {k: t[k] - base for k in ("curl", "version", "status", "stale")}
    print(f"start-up, mean less /bin/true ({base:.2f} ms), hyperfine, warm cache:")
    print(f"  curl --version: {own['curl']:.2f} ms, {counts['curl']} objects loaded")
    print(f"  tarvinel --version: {own['version']:.2f} ms, {counts['version']} objects loaded: "
          f"{own['version'] / own['curl']:.2f} x curl's (goal: at most 1.0 x)")
    print(f"  tarvinel status, no server: {own['status']:.2f} ms, {counts['status']} objects loaded: "
          f"{own['status'] / own['curl']:.2f} x curl's")
    print(f"  tarvinel status, stale control socket (asks over HTTP: libcurl): {own['stale']:.2f} ms, "
          f"{counts['stale']} objects loaded: {own['stale'] / own['curl']:.2f} x curl's (goal: at most 1.15 x)")


if __name__ == "__main__":
    main()
