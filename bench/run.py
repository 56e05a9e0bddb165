#!/usr/bin/env python3
"""Times faceattr against two peers doing the same run, on a small and a large
image, against the local stand-in: a Python client written with requests, and a
shell pipeline of curl, base64 and sed. Runs are interleaved; the figures are
medians. Also gives faceattr's peak memory as a multiple of the request body,
and the connections each faceattr run opened."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv, env):
    """Runs a command; gives (seconds, stdout)."""
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    out, err = proc.stdout, proc.stderr
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return seconds, out


def peak_rss_kib(build, argv, env):
    """The peak memory of a run, measured from a small parent of its own
    (a child spawned from this large process would start with its peak)."""
    with tempfile.NamedTemporaryFile("r") as report:
        run([os.path.join(build, "tests", "faceattr_peak_rss"), report.name] + argv, env)
        return int(report.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--small-runs", type=int, default=21)
    parser.add_argument("--large-runs", type=int, default=9)
    args = parser.parse_args()

    faceattr = os.path.join(args.build, "faceattr")
    # Debian's python3 with its python3-requests, where there is one.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    standin = subprocess.Popen([os.path.join(args.build, "tests", "faceattr_standin")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    base_url = standin.stdout.readline().strip()
    ca_file = standin.stdout.readline().strip()

    def connections():
        standin.stdin.write("connections\n")
        standin.stdin.flush()
        return int(standin.stdout.readline())

    # A clean environment: requests and curl would otherwise take a CA bundle
    # named there over the one they are given.
    env = {name: os.environ[name] for name in ("PATH", "HOME", "TMPDIR", "LANG") if name in os.environ}
    env.update(FACEATTR_BASE_URL=base_url, FACEATTR_CA_FILE=ca_file,
               FACEATTR_CLIENT_ID="Id0123456789abcdefghijkl",
               FACEATTR_CLIENT_SECRET="Sec0123456789abcdefghijklmnopqrs", FACEATTR_CONFIG="/dev/null")
    peers = {
        "faceattr": [faceattr],
        "python+requests": [python, os.path.join(HERE, "python_client.py")],
        "curl+base64+sed": ["/bin/sh", os.path.join(HERE, "curl_client.sh")],
    }

    rng = random.Random(7)
    with tempfile.TemporaryDirectory(prefix="faceattr-bench-") as folder:
        sizes = {"100 KiB": (100 << 10, args.small_runs), "24 MiB": (24 << 20, args.large_runs)}
        print(f"{'image':8} {'client':16} {'median s':>9} {'faceattr/peer':>14}")
        for label, (size, runs) in sizes.items():
            image = os.path.join(folder, f"image-{size}.jpg")
            with open(image, "wb") as f:
                f.write(rng.randbytes(size))
            outputs = {}
            times = {name: [] for name in peers}
            opened = []
            for _ in range(runs):
                for name, argv in peers.items():
                    before = connections()
                    seconds, out = run(argv + [image], env)
                    if name == "faceattr":
                        opened.append(connections() - before)
                    times[name].append(seconds)
                    outputs[name] = out
            # Each prints the reply in its own layout; all must have had it.
            for name, out in outputs.items():
                if not out.startswith(b"data:") or b'"SUCCESS"' not in out:
                    sys.exit(f"{name} printed no successful reply: {out[:200]!r}")
            medians = {name: statistics.median(t) for name, t in times.items()}
            for name in peers:
                ratio = medians["faceattr"] / medians[name]
                print(f"{label:8} {name:16} {medians[name]:9.4f} {ratio:14.2f}")
            rss = peak_rss_kib(args.build, [faceattr, image], env) << 10
            side = open(image + "_base64", "rb").read()
            body = len(side) + side.count(b"\n") + 94
            print(f"{label:8} faceattr peak memory {rss / body:.2f} times the body ({rss >> 10} KiB, body {body >> 10} KiB);"
                  f" connections per run: {statistics.median(opened):g} (max {max(opened)})")
    standin.stdin.close()
    standin.wait()


if __name__ == "__main__":
    main()
