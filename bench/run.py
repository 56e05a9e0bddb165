#!/usr/bin/env python3
"""Times faceattr against its peers doing the same run on the local stand-in,
on a small and a large image: a Python client written with requests (one
Session), the pipeline users write (curl for the token, base64 -w0 into a body
file, curl to upload it), the older curl+base64+sed pipeline, and the floor of
faceattr's own work (the base64 tool's run into a file, then a bare curl upload
of faceattr's own body). Runs are interleaved; each ratio is the median of the
ratios of runs made side by side. Also gives faceattr's peak memory on a 24 MiB
and a 240 MiB image, and the connections each faceattr run opened.

Two rows run at scale or over a slow link: 600 small images through
`xargs -P 4`, faceattr against the curl pipeline (with the batch's peak
memory for 10,000 images named on its command line and 100,000 read
through --files0-from); and over a link of 40 ms
each way at 20 Mbit/s (bench/slow_link.py), one curl upload of a 1 MiB and
a 4 MiB body that asks first ("Expect: 100-continue", as faceattr's bodies
of 4 MiB or more do) against one that does not, and faceattr's own run.

Two more rows pair faceattr with itself or with the fairest floor: a run whose
side file is left from an earlier run against one on a fresh name (24 MiB),
and a run with the system's trust store (no CA setting) against one curl
process that sends both requests on one connection with the same store
(100 KiB). The second runs in a mount namespace of its own, with the
stand-in's certificate added to a copy of the system's store (its bundle and
its hashed folder) mounted over /etc/ssl/certs; it needs root.

One row weighs CPU time rather than wall time (user and system, as wait4
gives it for a process and the children it reaped): faceattr's run on a
24 MiB image less the base64 tool's own run on it, against one curl that
streams the same body from a file; and faceattr's wall time against the
slower of those two alone, the limit of a run that overlaps them."""
import argparse
import glob
import os
import shutil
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


def timed(argv, env, stdout=subprocess.DEVNULL):
    """The wall time and the CPU time, user and system, of a command and the
    children it reaped, the CPU time of its own process alone, and the peak
    memory of the largest of them in KiB (wait4's ru_maxrss). Its own time: the
    kernel's count of its time on a CPU, in seconds (read off
    /proc/PID/schedstat once it has ended, before it is reaped; that of its
    first thread, which is all of it for a command that starts no threads;
    None where the kernel keeps no such count)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    try:
        with open(f"/proc/{proc.pid}/schedstat") as f:
            own = int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        own = None
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.read().decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, own, usage.ru_maxrss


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


ROWS = ("peers", "replaced", "trust", "many", "batch", "sizes", "link", "memory", "cpu")

NGINX_CONF = """daemon off;
master_process MASTER;
worker_processes WORKERS;
error_log DIR/error.log;
pid DIR/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path DIR/body;
  proxy_temp_path DIR/proxy;
  fastcgi_temp_path DIR/fastcgi;
  uwsgi_temp_path DIR/uwsgi;
  scgi_temp_path DIR/scgi;
  keepalive_requests 100000;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:PORT ssl;
    ssl_certificate DIR/cert.pem;
    ssl_certificate_key DIR/key.pem;
    default_type application/json;
    location = /oauth/2.0/token { return 200 '{"access_token":"24.bench-token","expires_in":2592000}'; }
    location = /rest/2.0/face/v3/detect {
      return 200 '{"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1,"face_list":[{"age":25}]}}';
    }
  }
}
"""


def start_nginx(folder, cores=None, workers=1):
    """nginx on a free loopback port with a certificate of its own, answering
    both requests with fixed replies, with `workers` processes on `cores`
    (taskset's list) where given; gives (process, base URL, CA file)."""
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", os.path.join(folder, "key.pem"), "-out", os.path.join(folder, "cert.pem"), "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conf = os.path.join(folder, "nginx.conf")
    user = ""
    with open(conf, "w") as f:
        f.write(user + NGINX_CONF.replace("DIR", folder).replace("PORT", str(port))
                .replace("MASTER", "on" if workers > 1 else "off").replace("WORKERS", str(workers)))
    pinned = ["taskset", "-c", cores] if cores else []
    nginx = subprocess.Popen(pinned + ["/usr/sbin/nginx", "-q", "-p", folder + "/", "-c", conf])
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.01)
    else:
        sys.exit("bench: nginx does not listen")
    return nginx, f"https://127.0.0.1:{port}", os.path.join(folder, "cert.pem")


def paired(label, runs, commands, before_each=None):
    """Runs two commands in turn `runs` times; prints each one's median and
    the median of the side-by-side ratios of the first over the second."""
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, (argv, env) in commands.items():
            if before_each:
                before_each(name)
            times[name].append(run(argv, env)[0])
    first, second = commands
    ratio = statistics.median(a / b for a, b in zip(times[first], times[second]))
    print(f"{label:8} {first} {statistics.median(times[first]):.4f} s, {second} "
          f"{statistics.median(times[second]):.4f} s: {ratio:.2f} ({runs} pairs)")


def trust_store_with(ca_file, folder):
    """A copy of the system's store, bundle and hashed folder, that also
    trusts `ca_file`, mounted over /etc/ssl/certs in this mount namespace."""
    store = os.path.join(folder, "certs")
    shutil.copytree("/etc/ssl/certs", store, symlinks=True)
    shutil.copy(ca_file, os.path.join(store, "faceattr-standin.pem"))
    with open(ca_file) as new, open(os.path.join(store, "ca-certificates.crt"), "a") as bundle:
        bundle.write(new.read())
    # (It says it skips the bundle, which is no single certificate.)
    subprocess.run(["openssl", "rehash", store], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "--bind", store, "/etc/ssl/certs"], check=True)


SIZES = (("20 KiB", 20 << 10, 600), ("1 MiB", 1 << 20, 200), ("4.5 MiB", 9 << 19, 40))


def expand_cores(cores):
    """The cores of taskset's list "0-3,8"."""
    found = []
    for part in cores.split(","):
        first, _, last = part.partition("-")
        found += range(int(first), int(last or first) + 1)
    return found


def sizes_row(args, faceattr, env, folder, rng):
    """A batch at three image sizes, on nginx over loopback, against the
    fastest pipeline a user writes without faceattr (bench/batch_pipeline.sh),
    against the limit of its work (the longer of two runs of the same round:
    the network work alone, four curl processes streaming the bodies made
    beforehand, and the base64 tool's own runs, as many at once as the batch has
    jobs), and against single runs, through `xargs -P 8` and GNU parallel.
    Each command's wall time, CPU time (user and system, of its whole tree of
    processes) and peak memory (the largest process's, as a small parent of
    its own reaps it: tests/support/peak_rss_main.cc), medians over
    interleaved rounds; each ratio the median of the rounds' ratios, with
    their range."""
    jobs = int(env.get("FACEATTR_JOBS", "4"))
    work = os.path.join(folder, "sizes")
    os.makedirs(os.path.join(work, "server"))
    os.chmod(work, 0o755)
    servers = 4 if not args.server_cores else len(expand_cores(args.server_cores))
    nginx, nginx_url, nginx_ca = start_nginx(os.path.join(work, "server"), args.server_cores, servers)
    pinned = ["taskset", "-c", args.client_cores] if args.client_cores else []
    try:
        nginx_env = dict(env, FACEATTR_BASE_URL=nginx_url, FACEATTR_CA_FILE=nginx_ca)
        print(f"{'images':16} {'command':12} {'wall s':>8} {'CPU s':>8} {'peak MiB':>9}   batch / command: wall (range), CPU")
        for label, size, count in SIZES:
            images = [os.path.join(work, f"{label.split()[0]}-{number:03}.jpg") for number in range(count)]
            for image in images:
                write_image(image, size, rng)
            listing = " ".join(images)
            # The network row's bodies and configuration, made beforehand.
            subprocess.run(["/bin/sh", os.path.join(HERE, "batch_pipeline.sh"), work] + images, env=nginx_env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Four curl processes, each streaming its share of the bodies
            # over one connection it keeps.
            configs = []
            for share in range(4):
                configs.append(os.path.join(work, f"network-{share}.config"))
                with open(configs[-1], "w") as out:
                    subprocess.run(["/bin/sh", os.path.join(HERE, "batch_config.sh"), "24.bench-token"] +
                                   images[share::4], env=nginx_env, check=True, stdout=out)
                with open(configs[-1]) as config:
                    text = config.read().replace('data-binary = "@', 'request = "POST"\nupload-file = "')
                with open(configs[-1], "w") as config:
                    config.write(text)
            commands = {
                "--batch": f"{faceattr} --batch {listing} > /dev/null",
                "pipeline": f"/bin/sh {os.path.join(HERE, 'batch_pipeline.sh')} {work} {listing} > /dev/null",
                "network": " ".join(f"curl -sS -K {config} > /dev/null &" for config in configs) + " wait",
                "tool runs": f"printf '%s\\n' {listing} | xargs -P {jobs} -n 1 base64 > /dev/null",
                "xargs -P 8": f"printf '%s\\n' {listing} | xargs -P 8 -n 1 {faceattr} > /dev/null",
                "parallel": f"printf '%s\\n' {listing} | parallel --will-cite -j 8 {faceattr} > /dev/null",
            }
            figures = {name: [] for name in commands}
            report = os.path.join(work, "peak")
            helper = os.path.join(args.build, "tests", "faceattr_peak_rss")
            for _ in range(args.sizes_runs):
                for name, command in commands.items():
                    wall, cpu, _, _ = timed(pinned + [helper, report, "/bin/sh", "-c", command], nginx_env)
                    with open(report) as peak:
                        figures[name].append((wall, cpu, int(peak.read())))
            batch = figures["--batch"]
            limit = [max(n[0], t[0]) for n, t in zip(figures["network"], figures["tool runs"])]
            for name in commands:
                wall = [f[0] for f in figures[name]]
                cpu = [f[1] for f in figures[name]]
                line = (f"{f'{count} x {label}':16} {name:12} {statistics.median(wall):8.3f} "
                        f"{statistics.median(cpu):8.3f} {statistics.median(f[2] for f in figures[name]) / 1024:9.1f}")
                if name != "--batch":
                    walls = [b[0] / w for b, w in zip(batch, wall)]
                    cpus = [b[1] / c for b, c in zip(batch, cpu)]
                    line += (f"   {statistics.median(walls):.2f} ({min(walls):.2f}-{max(walls):.2f}), "
                             f"{statistics.median(cpus):.2f}")
                print(line)
            ratios = [b[0] / l for b, l in zip(batch, limit)]
            print(f"{f'{count} x {label}':16} {'limit':12} {statistics.median(limit):8.3f}"
                  f"{'':29}{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})", flush=True)
            for image in images:
                for name in (image, image + "_base64", image + ".body"):
                    if os.path.exists(name):
                        os.remove(name)
    finally:
        nginx.terminate()
        nginx.wait()
    shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--small-runs", type=int, default=21)
    parser.add_argument("--large-runs", type=int, default=21)
    parser.add_argument("--many-runs", type=int, default=5)
    parser.add_argument("--link-runs", type=int, default=9)
    parser.add_argument("--sizes-runs", type=int, default=9)
    parser.add_argument("--server-cores", help="taskset's list of cores for nginx (sizes row)")
    parser.add_argument("--client-cores", help="taskset's list of cores for the commands nginx serves (sizes row)")
    parser.add_argument("--rows", default=",".join(ROWS), help="which rows, of " + ", ".join(ROWS))
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rows = args.rows.split(",")
    if "trust" in rows and not args.in_namespace:
        if os.geteuid() != 0:
            sys.exit("the trust row needs root, for a mount namespace of its own; leave it out with --rows")
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv +
                  ["--in-namespace"])

    faceattr = os.path.join(args.build, "faceattr")
    # Debian's python3 with its python3-requests, where there is one.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    # Bodies of the 240 MiB image pass the stand-in's usual cap.
    standin = subprocess.Popen([os.path.join(args.build, "faceattr-standin"), "--control", "--max-body-mib", "1024"],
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
        if "peers" in rows:
            print(f"{'image':8} {'client':16} {'median s':>9} {'faceattr/peer':>14}")
        for label, (size, runs) in sizes.items() if "peers" in rows else ():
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
            # Each client prints the reply in its own layout; all must have had it.
            for name, out in outputs.items():
                if name != "floor" and (not out.startswith(b"data:") or b'"SUCCESS"' not in out):
                    sys.exit(f"{name} printed no successful reply: {out[:200]!r}")
            for name in peers:
                ratio = statistics.median(a / b for a, b in zip(times["faceattr"], times[name]))
                print(f"{label:8} {name:16} {statistics.median(times[name]):9.4f} {ratio:14.2f}")
            print(f"{label:8} faceattr connections per run: {statistics.median(opened):g} (max {max(opened)})")

        if "replaced" in rows:
            # The same run twice over: on an image whose side file is left
            # from an earlier run, and on one whose side file is removed
            # (untimed) before each run.
            replaced, fresh = (os.path.join(folder, name) for name in ("replaced.jpg", "fresh.jpg"))
            write_image(replaced, 24 << 20, rng)
            shutil.copy(replaced, fresh)
            run([faceattr, replaced], env)

            def before(name):
                if name == "fresh name" and os.path.exists(fresh + "_base64"):
                    os.remove(fresh + "_base64")

            paired("24 MiB", args.large_runs, {"side file replaced": ([faceattr, replaced], env),
                                               "fresh name": ([faceattr, fresh], env)}, before)
            # Against a service that takes 100 ms to answer, as a real one
            # does: the old side file goes while the reply is awaited.
            slow = subprocess.Popen([os.path.join(args.build, "faceattr-standin"), "--max-body-mib", "1024",
                                     "--detect-delay-ms", "100"], stdout=subprocess.PIPE, text=True)
            slow_url, slow_ca = slow.stdout.readline().strip().removeprefix("FACEATTR_BASE_URL=").split(
                " FACEATTR_CA_FILE=", 1)
            slow_env = dict(env, FACEATTR_BASE_URL=slow_url, FACEATTR_CA_FILE=slow_ca)
            paired("24 MiB, a reply after 100 ms:", args.large_runs,
                   {"side file replaced": ([faceattr, replaced], slow_env),
                    "fresh name": ([faceattr, fresh], slow_env)}, before)
            slow.terminate()
            slow.wait()
            for name in (replaced, fresh, replaced + "_base64", fresh + "_base64"):
                if os.path.exists(name):
                    os.remove(name)

        if "trust" in rows:
            trust_store_with(ca_file, folder)
            image = os.path.join(folder, "trust.jpg")
            write_image(image, 100 << 10, rng)
            system_env = {name: value for name, value in env.items() if name != "FACEATTR_CA_FILE"}
            run([faceattr, image], system_env)
            body_file = image + ".faceattr-body"
            with open(body_file, "wb") as f:
                f.write(faceattr_body(image + "_base64"))
            paired("100 KiB", max(args.small_runs, 15),
                   {"faceattr, system store": ([faceattr, image], system_env),
                    "one curl, both requests": (["/bin/sh", os.path.join(HERE, "curl_one_process.sh"), image, body_file],
                                                system_env)})

        if "many" in rows:
            many = os.path.join(folder, "many")
            os.mkdir(many)
            for number in range(600):
                write_image(os.path.join(many, f"{number:03}.jpg"), 20 << 10, rng)
            listing = " ".join(sorted(glob.glob(os.path.join(many, "*.jpg"))))
            each = {"faceattr": f"xargs -P 4 -n 1 {faceattr} > /dev/null",
                    "curl pipeline": f"xargs -P 4 -n 1 /bin/sh {os.path.join(HERE, 'curl_pipeline.sh')} > /dev/null"}
            commands = {name: (["/bin/sh", "-c", f"printf '%s\\n' {listing} | {command}"], env)
                        for name, command in each.items()}
            times = {name: [] for name in commands}
            for _ in range(args.many_runs):
                for name, (argv, run_env) in commands.items():
                    times[name].append(run(argv, run_env)[0])
            ratio = statistics.median(a / b for a, b in zip(times["faceattr"], times["curl pipeline"]))
            rates = {name: 600 / statistics.median(t) for name, t in times.items()}
            print(f"600 x 20 KiB, xargs -P 4: faceattr {rates['faceattr']:.0f} images/s, curl pipeline "
                  f"{rates['curl pipeline']:.0f} images/s: time {ratio:.2f} ({args.many_runs} pairs)")
            shutil.rmtree(many)

        if "batch" in rows:
            many = os.path.join(folder, "batch")
            os.makedirs(os.path.join(many, "server"))
            os.chmod(many, 0o755)
            images = [os.path.join(many, f"{number:03}.jpg") for number in range(600)]
            for image in images:
                write_image(image, 20 << 10, rng)
            nginx, nginx_url, nginx_ca = start_nginx(os.path.join(many, "server"))
            try:
                nginx_env = dict(env, FACEATTR_BASE_URL=nginx_url, FACEATTR_CA_FILE=nginx_ca)
                listing = " ".join(images)
                commands = {"--batch": (["/bin/sh", "-c", f"{faceattr} --batch {listing} > /dev/null"], nginx_env),
                            "xargs -P 8": (["/bin/sh", "-c", f"printf '%s\\n' {listing} | "
                                            f"xargs -P 8 -n 1 {faceattr} > /dev/null"], nginx_env)}
                times = {name: [] for name in commands}
                for _ in range(args.many_runs):
                    for name, (argv, run_env) in commands.items():
                        times[name].append(run(argv, run_env)[0])
                ratio = statistics.median(a / b for a, b in zip(times["--batch"], times["xargs -P 8"]))
                rates = {name: 600 / statistics.median(t) for name, t in times.items()}
                print(f"600 x 20 KiB on nginx: faceattr --batch (4 jobs) {statistics.median(times['--batch']):.3f} s, "
                      f"{rates['--batch']:.0f} images/s; xargs -P 8 -n 1 faceattr "
                      f"{statistics.median(times['xargs -P 8']):.3f} s, {rates['xargs -P 8']:.0f} images/s: "
                      f"time {ratio:.2f} ({args.many_runs} pairs)")
                ten_thousand = (images * 17)[:10000]
                rss = peak_rss_kib(args.build, [faceattr, "--batch"] + ten_thousand, nginx_env)
                print(f"10,000 images in one batch on nginx: peak memory {rss / 1024:.1f} MiB")
                # A list read as the batch goes: its memory does not grow with it.
                names = os.path.join(many, "names0")
                with open(names, "wb") as listing_file:
                    listing_file.write(b"".join(name.encode() + b"\0" for name in (images * 167)[:100000]))
                started = time.perf_counter()
                rss = peak_rss_kib(args.build, [faceattr, "--batch", "--files0-from=" + names], nginx_env)
                print(f"100,000 images in one batch through --files0-from on nginx: peak memory {rss / 1024:.1f} MiB, "
                      f"{time.perf_counter() - started:.1f} s")
            finally:
                nginx.terminate()
                nginx.wait()
            shutil.rmtree(many)

        if "sizes" in rows:
            sizes_row(args, faceattr, env, folder, rng)

        if "cpu" in rows:
            image = os.path.join(folder, "cpu.jpg")
            write_image(image, 24 << 20, rng)
            run([faceattr, image], env)
            # Written 4 KiB at a time, as the tool writes its text through
            # stdio: the kernel then holds both files in pages alike, and a
            # file written at once reads faster (3 ms at 24 MiB here).
            body_file = image + ".faceattr-body"
            body = faceattr_body(image + "_base64")
            with open(body_file, "wb", buffering=0) as f:
                for at in range(0, len(body), 4096):
                    f.write(body[at:at + 4096])
            # Streamed from the file, as faceattr streams its body (curl
            # reads a --data-binary file whole into memory first).
            upload = ["curl", "-sS", "-o", "/dev/null", "--cacert", ca_file, "-X", "POST", "-T", body_file,
                      "-H", "Content-Type:application/json;charset=UTF-8",
                      base_url + "/rest/2.0/face/v3/detect?access_token=24.standin-0123456789abcdef"]
            # The tool writes onto a file emptied before its run is timed, so
            # faceattr's runs on a fresh name are its peer: a run that
            # replaces the last side file also frees its pages (a kernel's
            # work of about 8 ms at 24 MiB, counted as the run's).
            side_file = image + "_base64"
            fresh, replacing, tool, curl = [], [], [], []
            for _ in range(args.large_runs):
                os.unlink(side_file)
                fresh.append(timed([faceattr, image], env))
                replacing.append(timed([faceattr, image], env))
                with open(image + ".tool_base64", "wb") as out:
                    tool.append(timed(["base64", image], env, stdout=out))
                curl.append(timed(upload, env))
            print(f"24 MiB   CPU: its tool {statistics.median(b[1] for b in tool) * 1000:.0f} ms, one curl upload "
                  f"{statistics.median(c[1] for c in curl) * 1000:.0f} ms ({args.large_runs} rounds)")
            for label, own in (("fresh name", fresh), ("replacing", replacing)):
                upload_cpu = [a[1] - b[1] for a, b in zip(own, tool)]
                ratio = statistics.median(a / b[1] for a, b in zip(upload_cpu, curl))
                line = (f"24 MiB   CPU, {label}: faceattr {statistics.median(a[1] for a in own) * 1000:.0f} ms, "
                        f"less the tool {statistics.median(upload_cpu) * 1000:.0f} ms: {ratio:.2f} of one curl upload")
                # Its own process's count, the tool's apart, against curl's
                # own: no other run's noise is subtracted.
                if all(a[2] is not None for a in own) and all(c[2] is not None for c in curl):
                    alone = statistics.median(a[2] / c[2] for a, c in zip(own, curl))
                    line += (f"; its process alone {statistics.median(a[2] for a in own) * 1000:.0f} ms against "
                             f"{statistics.median(c[2] for c in curl) * 1000:.0f} ms: {alone:.2f}")
                print(line)
                # The limit of an overlapped run: the slower of the tool's
                # own run and the upload alone.
                limit = statistics.median(a[0] / max(b[0], c[0]) for a, b, c in zip(own, tool, curl))
                print(f"24 MiB   wall, {label}: faceattr {statistics.median(a[0] for a in own):.3f} s, its tool "
                      f"{statistics.median(b[0] for b in tool):.3f} s, one curl upload "
                      f"{statistics.median(c[0] for c in curl):.3f} s: {limit:.2f} of the slower")

        if "link" in rows:
            link = subprocess.Popen([sys.executable, os.path.join(HERE, "slow_link.py"), base_url.rsplit(":", 1)[1],
                                     "--delay-ms", "40", "--mbit", "20"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            link_env = dict(env, FACEATTR_BASE_URL="https://127.0.0.1:" + link.stdout.readline().strip())
            target = link_env["FACEATTR_BASE_URL"] + "/rest/2.0/face/v3/detect?access_token=24.standin-0123456789abcdef"
            for label, size in (("1 MiB", 1 << 20), ("4 MiB", 4 << 20)):
                body_file = os.path.join(folder, f"link-{size}.body")
                with open(body_file, "wb") as f:
                    f.write(HEAD + b"A" * (size - len(HEAD) - len(TAIL)) + TAIL)
                upload = ["curl", "-sS", "-o", "/dev/null", "--cacert", ca_file, "-H",
                          "Content-Type:application/json;charset=UTF-8", "--data-binary", "@" + body_file, target]
                paired(label, args.link_runs,
                       {"asks first": (upload[:-1] + ["-H", "Expect: 100-continue", "--expect100-timeout", "0.3",
                                                      target], link_env),
                        "sends at once": (upload[:-1] + ["-H", "Expect:", target], link_env)})
            image = os.path.join(folder, "link.jpg")
            write_image(image, 3 << 20, rng)
            seconds = [run([faceattr, image], link_env)[0] for _ in range(args.link_runs)]
            print(f"4 MiB    faceattr over the link {statistics.median(seconds):.3f} s ({args.link_runs} runs)")
            link.stdin.close()
            link.wait()

        for label, size in (("24 MiB", 24 << 20), ("240 MiB", 240 << 20)) if "memory" in rows else ():
            image = os.path.join(folder, f"memory-{size}.jpg")
            write_image(image, size, rng)
            rss = peak_rss_kib(args.build, [faceattr, image], env) << 10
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
