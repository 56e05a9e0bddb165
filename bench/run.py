#!/usr/bin/env python3
"""Times faceattr against its peers doing the same run on the local stand-in,
on a small and a large image: a Python client written with requests (one
Session), the pipeline users write (curl for the token, base64 -w0 into a body
file, curl to upload it), the older curl+base64+sed pipeline, and the floor of
faceattr's own work (the base64 tool's run into a file, then a bare curl upload
of faceattr's own body). Runs are interleaved; each ratio is the median of the
ratios of runs made side by side. Also gives faceattr's peak memory on a 24 MiB
and a 240 MiB image, and the connections each faceattr run opened."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD = b'{\n\t"image":\t"'
TAIL = b'",\n\t"image_type":\t"BASE64",\n\t"face_field":\t"facetype,gender,age,beauty,emotion"\n}'


def run(argv, env):
    """Runs a command; gives (seconds, stdout)."""
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return seconds, proc.stdout


def peak_rss_kib(build, argv, env):
    """The peak memory of a run, measured from a small parent of its own
    (a child spawned from this large process would start with its peak)."""
    with tempfile.NamedTemporaryFile("r") as report:
        run([os.path.join(build, "tests", "faceattr_peak_rss"), report.name] + argv, env)
        return int(report.read())


def faceattr_body(side_file):
    """The body faceattr sends for a side file: its line feeds escaped."""
    with open(side_file, "rb") as f:
        return HEAD + f.read().replace(b"\n", b"\\n") + TAIL


def write_image(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left:
            block = min(left, 16 << 20)
            f.write(rng.randbytes(block))
            left -= block


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--small-runs", type=int, default=21)
    parser.add_argument("--large-runs", type=int, default=21)
    args = parser.parse_args()

    faceattr = os.path.join(args.build, "faceattr")
    # Debian's python3 with its python3-requests, where there is one.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    standin = subprocess.Popen([os.path.join(args.build, "faceattr-standin"), "--control"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # "FACEATTR_BASE_URL=https://127.0.0.1:PORT FACEATTR_CA_FILE=PATH"
    settings = standin.stdout.readline().strip()
    base_url = settings.split(" FACEATTR_CA_FILE=")[0].removeprefix("FACEATTR_BASE_URL=")
    ca_file = settings.split(" FACEATTR_CA_FILE=", 1)[1]

    def tell(command):
        standin.stdin.write(command + "\n")
        standin.stdin.flush()

    def connections():
        tell("connections")
        return int(standin.stdout.readline())

    # A clean environment: requests and curl would otherwise take a CA bundle
    # named there over the one they are given.
    env = {name: os.environ[name] for name in ("PATH", "HOME", "TMPDIR", "LANG") if name in os.environ}
    env.update(FACEATTR_BASE_URL=base_url, FACEATTR_CA_FILE=ca_file,
               FACEATTR_CLIENT_ID="Id0123456789abcdefghijkl",
               FACEATTR_CLIENT_SECRET="SecKEYzyxwvutsrqponmlkjihgfedcba")

    rng = random.Random(7)
    with tempfile.TemporaryDirectory(prefix="faceattr-bench-") as folder:
        # No settings file but the environment.
        env["FACEATTR_CONFIG"] = os.path.join(folder, "empty-config")
        open(env["FACEATTR_CONFIG"], "w").close()
        sizes = {"100 KiB": (100 << 10, args.small_runs), "24 MiB": (24 << 20, args.large_runs)}
        print(f"{'image':8} {'client':16} {'median s':>9} {'faceattr/peer':>14}")
        for label, (size, runs) in sizes.items():
            image = os.path.join(folder, f"image-{size}.jpg")
            write_image(image, size, rng)
            run([faceattr, image], env)
            body_file = image + ".faceattr-body"
            with open(body_file, "wb") as f:
                f.write(faceattr_body(image + "_base64"))
            peers = {
                "faceattr": [faceattr, image],
                "floor": ["/bin/sh", os.path.join(HERE, "floor.sh"), image, body_file],
                "curl pipeline": ["/bin/sh", os.path.join(HERE, "curl_pipeline.sh"), image],
                "curl+base64+sed": ["/bin/sh", os.path.join(HERE, "curl_client.sh"), image],
                "python+requests": [python, os.path.join(HERE, "python_client.py"), image],
            }
            outputs = {}
            times = {name: [] for name in peers}
            opened = []
            for _ in range(runs):
                for name, argv in peers.items():
                    before = connections()
                    seconds, out = run(argv, env)
                    if name == "faceattr":
                        opened.append(connections() - before)
                    times[name].append(seconds)
                    outputs[name] = out
                    tell("forget")
            # Each client prints the reply in its own layout; all must have had it.
            for name, out in outputs.items():
                if name != "floor" and (not out.startswith(b"data:") or b'"SUCCESS"' not in out):
                    sys.exit(f"{name} printed no successful reply: {out[:200]!r}")
            for name in peers:
                ratio = statistics.median(a / b for a, b in zip(times["faceattr"], times[name]))
                print(f"{label:8} {name:16} {statistics.median(times[name]):9.4f} {ratio:14.2f}")
            print(f"{label:8} faceattr connections per run: {statistics.median(opened):g} (max {max(opened)})")

        for label, size in (("24 MiB", 24 << 20), ("240 MiB", 240 << 20)):
            image = os.path.join(folder, f"memory-{size}.jpg")
            write_image(image, size, rng)
            rss = peak_rss_kib(args.build, [faceattr, image], env) << 10
            tell("forget")
            side = os.path.getsize(image + "_base64")
            with open(image + "_base64", "rb") as f:
                line_feeds = f.read().count(b"\n")
            body = side + line_feeds + len(HEAD) + len(TAIL)
            print(f"{label:8} faceattr peak memory {rss >> 10} KiB for a body of {body >> 10} KiB: "
                  f"{rss / body:.3f} times the body")
            os.remove(image)
            os.remove(image + "_base64")
    standin.stdin.close()
    standin.wait()


if __name__ == "__main__":
    main()
