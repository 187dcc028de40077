#!/usr/bin/env python3
"""Mirrors and HTTPS with HTTP/2 behind a link with a round trip, each against its
peer measured in the same run. Every server is a throwaway nginx on 127.0.0.1
(testing/nginx.sh), over TLS with a CA made for the run (testing/make_ca.sh,
trusted through DM_CA_FILE), each behind its own latency emulator.

    bench/mirror_bench.py [--build DIR] [--parts LIST]

Parts (all by default, comma-separated):
  downloads  300 files of 8 KiB at a 50 ms round trip, `duskmere check --full` with
             Downloads 4, 6 and 8, over HTTPS with HTTP/2 and over plain HTTP/1.1
  small      the same files over HTTPS with HTTP/2: check (Downloads 4) against
             curl --parallel --http2 (goal at most 1.0) and curl --parallel
             --parallel-max 8 --http1.1 (goal at most 0.5)
  kill       three mirrors, one stopped at half of a large pass: the time against
             the pass with all three up (goal at most 1.1) and the bytes fetched
             twice (goal at most 1 MiB); the launcher's MaxKBps stands for the
             player's line (LINE_MBIT, default 600), each mirror's link carries
             MIRROR_MBIT (default 400)
  corrupt    three mirrors, one corrupting every archive: files accepted from it
             (goal 0) and the pass correct
  chunks     a chunked update over three mirrors, one corrupting every chunk
             object: objects accepted from it (goal 0, the pack by its chunks and
             right), and the objects' requests per mirror with all three healthy
  capped     two mirrors each capped at 50 Mbit/s: throughput against one mirror
             (goal at least 1.8) and against aria2c on the same two URLs (goal at
             least 1.0)
Environment: BIG_MIB (default 1024) and BIG_FILES (default 64) size the large
pass; CAPPED_MIB (default 128) the capped one; RUNS (default 3) the rounds of the
timed parts; DELAY_MS (default 25) each direction's delay.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DELAY = int(os.environ.get("DELAY_MS", "25"))
RUNS = int(os.environ.get("RUNS", "3"))


def log(*words):
    print("==", *words, file=sys.stderr, flush=True)


class Servers:
    """The nginx instances and latency emulators of the run; all end with it."""

    def __init__(self, work):
        self.work = work
        self.nginx = []
        self.proxies = []

    def nginx_start(self, folder, tls=True):
        argv = ["bash", f"{ROOT}/testing/nginx.sh", "start", folder]
        if tls:
            argv += ["--tls", f"{self.work}/ca/server.pem", f"{self.work}/ca/server.key"]
        out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()
        self.nginx.append(out[1])
        return int(out[0]), out[1]

    def nginx_stop(self, state):
        subprocess.run(["bash", f"{ROOT}/testing/nginx.sh", "stop", state], check=True)
        self.nginx.remove(state)

    def link(self, port, mbit=0, count_file=""):
        argv = [sys.executable, f"{ROOT}/testing/latency_proxy.py", "--target", str(port),
                "--delay-ms", str(DELAY), "--lifetime", "3600"]
        if mbit:
            argv += ["--mbit", str(mbit)]
        if count_file:
            argv += ["--count-file", count_file]
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.proxies.append(p)
        return int(p.stdout.readline())

    def close(self):
        for p in self.proxies:
            p.terminate()
        for p in self.proxies:
            p.wait()
        for state in list(self.nginx):
            self.nginx_stop(state)


def random_files(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(f"{folder}/f{i:04d}.bin", "wb") as f:
            left = size
            while left > 0:
                piece = min(left, 1 << 20)
                f.write(os.urandom(piece))
                left -= piece


def publish(tool, client, site):
    subprocess.run([tool, "publish", client, site, "--no-chunks"], check=True,
                   stdout=subprocess.DEVNULL)


def install(folder, bases, downloads=4, max_kbps=0):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    mirrors = " ".join(bases[1:])
    with open(f"{folder}/updater.ini", "w", newline="") as f:
        f.write(f"[main]\r\nUpdatesUrl={bases[0]}\r\nDownloads={downloads}\r\n"
                f"MaxKBps={max_kbps}\r\n")
        if mirrors:
            f.write(f"Mirrors={mirrors}\r\n")


def check(tool, work, folder, wait=True):
    argv = [tool, "check", "--full", "--hosts-file", f"{work}/hosts", folder]
    if not wait:
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0 or "All the files have been updated" not in r.stdout.splitlines():
        sys.exit(f"duskmere check did not bring every file:\n{r.stdout}{r.stderr}")
    return r


def same_tree(a, b):
    def sums(root):
        out = {}
        for d, _, names in os.walk(root):
            for n in names:
                p = os.path.join(d, n)
                out[os.path.relpath(p, root)] = subprocess.run(
                    ["cksum", p], capture_output=True, text=True).stdout.split()[0]
        return out
    return sums(a) == sums(b)


def timed(argv, env=None):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.monotonic() - start


def median_rounds(sides, reset):
    """Runs the sides in turns, round after round; the median time of each."""
    times = {name: [] for name in sides}
    for _ in range(RUNS):
        for name, argv in sides.items():
            reset()
            times[name].append(timed(argv))
    for name, t in times.items():
        log(f"{name}: " + " ".join(f"{x:.2f}" for x in t) + " s")
    return {name: statistics.median(t) for name, t in times.items()}


def small_site(tool, work, servers):
    client = f"{work}/small-client"
    if not os.path.isdir(client):
        random_files(f"{client}/data", 300, 8192)
        publish(tool, client, f"{work}/small-site")
    tls_port, _ = servers.nginx_start(f"{work}/small-site", tls=True)
    plain_port, _ = servers.nginx_start(f"{work}/small-site", tls=False)
    return client, servers.link(tls_port), servers.link(plain_port)


def part_downloads(tool, work, servers, results):
    client, tls_link, plain_link = small_site(tool, work, servers)
    sides = {}
    for scheme, port in (("https", tls_link), ("http", plain_link)):
        for n in (4, 6, 8):
            folder = f"{work}/d-{scheme}-{n}"
            install(folder, [f"{scheme}://127.0.0.1:{port}/"], n)
            check(tool, work, folder)
            if not same_tree(f"{client}/data", f"{folder}/data"):
                sys.exit(f"{folder} differs from the client")
            sides[f"{scheme} Downloads={n}"] = [tool, "check", "--full", "--hosts-file",
                                               f"{work}/hosts", folder]

    def reset():
        for name in sides:
            shutil.rmtree(sides[name][-1] + "/data", ignore_errors=True)
    t = median_rounds(sides, reset)
    for scheme, proto in (("https", "HTTPS+HTTP/2"), ("http", "HTTP/1.1")):
        base = t[f"{scheme} Downloads=4"]
        for n in (6, 8):
            results.append(f"{proto} Downloads={n} / Downloads=4: {t[f'{scheme} Downloads={n}'] / base:.2f}"
                           f" of its time ({t[f'{scheme} Downloads={n}']:.2f} s, {base:.2f} s; 300 files"
                           f" of 8 KiB, {2 * DELAY} ms round trip, median of {RUNS})")


def part_small(tool, work, servers, results):
    client, tls_link, _ = small_site(tool, work, servers)
    folder = f"{work}/s-check"
    install(folder, [f"https://127.0.0.1:{tls_link}/"], 4)
    check(tool, work, folder)
    if not same_tree(f"{client}/data", f"{folder}/data"):
        sys.exit("the check's files differ from the client")
    os.makedirs(f"{work}/s-curl", exist_ok=True)
    with open(f"{work}/curl.cfg", "w") as f:
        for name in sorted(os.listdir(f"{work}/small-site/data")):
            f.write(f'url = "https://127.0.0.1:{tls_link}/data/{name}"\n'
                    f'output = "{work}/s-curl/{name}"\n')
    ca = ["--cacert", f"{work}/ca/ca.pem"]
    sides = {
        "check": [tool, "check", "--full", "--hosts-file", f"{work}/hosts", folder],
        "curl h2": ["curl", "-s", "--parallel", "--http2", *ca, "-K", f"{work}/curl.cfg"],
        "curl h1 8": ["curl", "-s", "--parallel", "--parallel-max", "8", "--http1.1", *ca,
                      "-K", f"{work}/curl.cfg"],
    }

    def reset():
        shutil.rmtree(f"{folder}/data", ignore_errors=True)
        shutil.rmtree(f"{work}/s-curl", ignore_errors=True)
        os.makedirs(f"{work}/s-curl")
    t = median_rounds(sides, reset)
    what = f"300 files of 8 KiB over HTTPS, {2 * DELAY} ms round trip, median of {RUNS}"
    for peer, label, goal in (("curl h2", "curl --parallel --http2", 1.0),
                              ("curl h1 8", "curl --parallel --parallel-max 8 --http1.1", 0.5)):
        ratio = t["check"] / t[peer]
        results.append(f"check (HTTP/2, Downloads=4) / {label}: {ratio:.2f} ({t['check']:.2f} s,"
                       f" {t[peer]:.2f} s; {what}; goal at most {goal})"
                       f" {'ok' if ratio <= goal else 'ABOVE GOAL'}")


def big_site(tool, work):
    mib = int(os.environ.get("BIG_MIB", "1024"))
    files = int(os.environ.get("BIG_FILES", "64"))
    client = f"{work}/big-client"
    if not os.path.isdir(client):
        random_files(f"{client}/data", files, mib * (1 << 20) // files)
        publish(tool, client, f"{work}/big-site")
    return client, mib, files


def archive_bytes(site):
    total = 0
    for d, _, names in os.walk(f"{site}/data"):
        total += sum(os.path.getsize(os.path.join(d, n)) for n in names)
    return total


def relayed(files):
    total = 0
    for f in files:
        try:
            total += int(open(f).read().strip() or 0)
        except FileNotFoundError:
            pass
    return total


def part_kill(tool, work, servers, results):
    """The player's line is what limits a pass, not the mirrors: each mirror's link
    carries MIRROR_MBIT (default 400), the launcher keeps to LINE_MBIT (default
    600, its MaxKBps), so two mirrors still fill it once the third is gone."""
    client, mib, files = big_site(tool, work)
    site = f"{work}/big-site"
    need = archive_bytes(site)
    mirror_mbit = int(os.environ.get("MIRROR_MBIT", "400"))
    line_mbit = int(os.environ.get("LINE_MBIT", "600"))
    kbps = line_mbit * 1000000 // 8 // 1024

    def mirrors(tag):
        states, links, counts = [], [], []
        for i in range(3):
            port, state = servers.nginx_start(site)
            counts.append(f"{work}/{tag}-count{i}")
            links.append(servers.link(port, mbit=mirror_mbit, count_file=counts[-1]))
            states.append(state)
        return states, [f"https://127.0.0.1:{p}/" for p in links], counts

    def on_disk(folder):
        have = 0
        for d, _, names in os.walk(folder):
            for n in names:
                try:
                    have += os.path.getsize(os.path.join(d, n))
                except FileNotFoundError:
                    pass
        return have

    healthy, killed, twice = [], [], []
    for r in range(RUNS):
        states, bases, counts = mirrors(f"healthy{r}")
        folder = f"{work}/k-healthy"
        install(folder, bases, 4, kbps)
        start = time.monotonic()
        check(tool, work, folder)
        healthy.append(time.monotonic() - start)
        if not same_tree(f"{client}/data", f"{folder}/data"):
            sys.exit("the healthy pass's files differ from the client")
        time.sleep(0.5)
        # What the links carry for the whole pass once: the archives and the
        # protocols' own bytes (TLS records, HTTP/2 frames, headers).
        once = relayed(counts)
        shutil.rmtree(folder)
        for s in states:
            servers.nginx_stop(s)

        states, bases, counts = mirrors(f"killed{r}")
        folder = f"{work}/k-killed"
        install(folder, bases, 4, kbps)
        start = time.monotonic()
        proc = check(tool, work, folder, wait=False)
        while proc.poll() is None and on_disk(folder) < need // 2:
            time.sleep(0.05)
        # The second mirror goes away at half, its connections with it.
        servers.nginx_stop(states[1])
        out = proc.communicate()[0]
        killed.append(time.monotonic() - start)
        if proc.returncode != 0 or "All the files have been updated" not in out.splitlines():
            sys.exit(f"the pass with a mirror killed did not end correct:\n{out}")
        if not same_tree(f"{client}/data", f"{folder}/data"):
            sys.exit("the files of the pass with a mirror killed differ from the client")
        time.sleep(0.5)
        twice.append(relayed(counts) - once)
        shutil.rmtree(folder)
        for s in states[:1] + states[2:]:
            servers.nginx_stop(s)
    log("healthy: " + " ".join(f"{x:.2f}" for x in healthy) + " s")
    log("killed: " + " ".join(f"{x:.2f}" for x in killed) + " s")
    log("fetched twice: " + " ".join(f"{x / 2**20:.2f}" for x in twice) + " MiB")
    h, k, t = statistics.median(healthy), statistics.median(killed), max(twice)
    ratio = k / h
    results.append(f"three mirrors, one killed at half / all healthy: {ratio:.2f} of the time"
                   f" ({k:.1f} s, {h:.1f} s; {mib} MiB in {files} files, {2 * DELAY} ms round trip,"
                   f" HTTPS+HTTP/2, each mirror at {mirror_mbit} Mbit/s, the launcher's MaxKBps at"
                   f" {line_mbit} Mbit/s, median of {RUNS}; goal at most 1.1)"
                   f" {'ok' if ratio <= 1.1 else 'ABOVE GOAL'}")
    results.append(f"  bytes fetched twice: at most {t / 2**20:.2f} MiB in {RUNS} runs (the bytes the"
                   f" links carried less those of the healthy pass; goal at most 1 MiB)"
                   f" {'ok' if t <= 1 << 20 else 'ABOVE GOAL'}")


def part_corrupt(tool, work, servers, results):
    client, _, _ = small_site(tool, work, servers)
    good = f"{work}/small-site"
    bad = f"{work}/corrupt-site"
    shutil.rmtree(bad, ignore_errors=True)
    shutil.copytree(good, bad)
    for d, _, names in os.walk(f"{bad}/data"):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "r+b") as f:
                data = bytearray(f.read())
                for i in range(100, min(len(data), 4000)):
                    data[i] ^= 0x5A
                f.seek(0)
                f.write(data)
    ports = []
    for site in (good, bad, good):
        port, _ = servers.nginx_start(site)
        ports.append(servers.link(port))
    folder = f"{work}/c-check"
    install(folder, [f"https://127.0.0.1:{p}/" for p in ports], 4)
    r = check(tool, work, folder)
    correct = same_tree(f"{client}/data", f"{folder}/data")
    errors = [line for line in r.stdout.splitlines() if line.startswith("ERROR")]
    results.append(f"three mirrors, the second corrupting every archive: "
                   f"{'0 files accepted from it, pass correct' if correct else 'FILES WRONG'}"
                   f" ({len(errors)} errors reported; 300 files) {'ok' if correct and not errors else 'FAILED'}")


def requests_under(state, prefix):
    """The requests of an nginx's access log whose path starts with prefix."""
    n = 0
    try:
        with open(f"{state}/access.log") as f:
            for line in f:
                parts = line.split('"')
                if len(parts) > 1 and parts[1].split(" ")[1].startswith(prefix):
                    n += 1
    except FileNotFoundError:
        pass
    return n


def part_chunks(tool, work, servers, results):
    """A chunked update of a pack (CHUNK_MIB, default 64, random data with ten
    256 KiB rewrites) over three mirrors: the second corrupting every chunk object,
    and all three healthy. The pack must come by its chunks (no "chunks not used"),
    right, with the objects spread over the healthy mirrors."""
    mib = int(os.environ.get("CHUNK_MIB", "64"))
    client = f"{work}/chunk-client"
    site = f"{work}/chunk-site"
    old_pack = f"{work}/chunk-old.dat"
    if not os.path.isdir(client):
        os.makedirs(f"{client}/data")
        random_files(f"{work}/chunk-gen", 1, mib << 20)
        shutil.move(f"{work}/chunk-gen/f0000.bin", old_pack)
        shutil.copy(old_pack, f"{client}/data/pack.dat")
        subprocess.run([tool, "publish", client, site], check=True, stdout=subprocess.DEVNULL)
        with open(f"{client}/data/pack.dat", "r+b") as f:
            for i in range(10):
                f.seek((i * 2 + 1) * (mib << 20) // 21)
                f.write(os.urandom(256 << 10))
        subprocess.run([tool, "publish", client, site], check=True, stdout=subprocess.DEVNULL)
    bad = f"{work}/chunk-corrupt-site"
    shutil.rmtree(bad, ignore_errors=True)
    shutil.copytree(site, bad)
    for d, _, names in os.walk(f"{bad}/chunks"):
        for n in names:
            with open(os.path.join(d, n), "r+b") as f:
                data = bytearray(f.read())
                data[len(data) // 2] ^= 0x5A
                f.seek(0)
                f.write(data)
    for label, sites in (("the second corrupting every chunk object", (site, bad, site)),
                         ("all three healthy", (site, site, site))):
        states, ports = [], []
        for one in sites:
            port, state = servers.nginx_start(one)
            states.append(state)
            ports.append(servers.link(port))
        folder = f"{work}/ch-check"
        install(folder, [f"https://127.0.0.1:{p}/" for p in ports], 4)
        os.makedirs(f"{folder}/data")
        shutil.copy(old_pack, f"{folder}/data/pack.dat")
        r = check(tool, work, folder)
        correct = same_tree(f"{client}/data", f"{folder}/data")
        not_used = [line for line in r.stdout.splitlines() if "chunks not used" in line]
        archives = sum(requests_under(s, "/data/pack.dat.zip") for s in states)
        objects = [requests_under(s, "/chunks/") for s in states]
        ok = correct and not not_used and archives == 0 and all(objects[i] > 0 for i in (0, 2))
        results.append(f"chunked update of a {mib} MiB pack over three mirrors, {label}:"
                       f" {'pack right' if correct else 'PACK WRONG'}, by its chunks"
                       f" {'alone' if not not_used and archives == 0 else 'NOT ALONE'}; object"
                       f" requests per mirror {objects} {'ok' if ok else 'FAILED'}")
        shutil.rmtree(folder)
        for state in states:
            servers.nginx_stop(state)


def part_capped(tool, work, servers, results):
    mib = int(os.environ.get("CAPPED_MIB", "128"))
    client = f"{work}/capped-client"
    site = f"{work}/capped-site"
    if not os.path.isdir(client):
        random_files(f"{client}/data", 8, mib * (1 << 20) // 8)
        publish(tool, client, site)
    links = []
    for _ in range(2):
        port, _ = servers.nginx_start(site)
        links.append(servers.link(port, mbit=50))
    bases = [f"https://127.0.0.1:{p}/" for p in links]
    install(f"{work}/cap-two", bases, 4)
    install(f"{work}/cap-one", bases[:1], 4)
    names = sorted(os.listdir(f"{site}/data"))
    with open(f"{work}/aria2.txt", "w") as f:
        for n in names:
            f.write("\t".join(f"{b}data/{n}" for b in bases) + f"\n  out={n}\n")
    aria = ["aria2c", "-q", "--ca-certificate", f"{work}/ca/ca.pem", "-d", f"{work}/cap-aria",
            "-i", f"{work}/aria2.txt", "-j", "4", "-s", "2", "-x", "2", "-k", "1M", "--allow-overwrite=true",
            "--auto-file-renaming=false", "--file-allocation=none"]
    sides = {
        "two mirrors": [tool, "check", "--full", "--hosts-file", f"{work}/hosts", f"{work}/cap-two"],
        "one mirror": [tool, "check", "--full", "--hosts-file", f"{work}/hosts", f"{work}/cap-one"],
        "aria2c": aria,
    }

    def reset():
        for d in ("cap-two/data", "cap-one/data", "cap-aria"):
            shutil.rmtree(f"{work}/{d}", ignore_errors=True)
    check(tool, work, f"{work}/cap-two")
    if not same_tree(f"{client}/data", f"{work}/cap-two/data"):
        sys.exit("the two-mirror pass's files differ from the client")
    t = median_rounds(sides, reset)
    size = archive_bytes(site)
    rate = {k: size * 8 / v / 1e6 for k, v in t.items()}
    r1 = rate["two mirrors"] / rate["one mirror"]
    r2 = rate["two mirrors"] / rate["aria2c"]
    what = f"{mib} MiB in 8 files, each mirror at 50 Mbit/s, {2 * DELAY} ms round trip, median of {RUNS}"
    results.append(f"two mirrors / one mirror: {r1:.2f}x the throughput ({rate['two mirrors']:.1f},"
                   f" {rate['one mirror']:.1f} Mbit/s; {what}; goal at least 1.8) {'ok' if r1 >= 1.8 else 'BELOW GOAL'}")
    results.append(f"two mirrors / aria2c -j4 -s2 -x2 -k1M on the same two URLs: {r2:.2f}x ({rate['aria2c']:.1f}"
                   f" Mbit/s; goal at least 1.0) {'ok' if r2 >= 1.0 else 'BELOW GOAL'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", f"{ROOT}/build"))
    ap.add_argument("--parts", default="downloads,small,kill,corrupt,chunks,capped")
    args = ap.parse_args()
    tool = os.path.abspath(f"{args.build}/tools/duskmere")
    work = tempfile.mkdtemp(prefix="dm-mirror-bench-", dir=os.environ.get("TMPDIR", "/tmp"))
    servers = Servers(work)
    results = []
    try:
        subprocess.run(["bash", f"{ROOT}/testing/make_ca.sh", f"{work}/ca"], check=True)
        os.environ["DM_CA_FILE"] = f"{work}/ca/ca.pem"
        open(f"{work}/hosts", "w").close()
        parts = {"downloads": part_downloads, "small": part_small, "kill": part_kill,
                 "corrupt": part_corrupt, "chunks": part_chunks, "capped": part_capped}
        for name in args.parts.split(","):
            log(name)
            parts[name](tool, work, servers, results)
            servers.close()
            servers = Servers(work)
    finally:
        servers.close()
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(results))


if __name__ == "__main__":
    main()
