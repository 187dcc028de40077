#!/usr/bin/env bash
# What `duskmere check` costs against a hostile update server: for each case the
# most memory the run held at once (peak RSS), the most it ever had written in the
# client folder at one moment, how long it took to fail, and its exit status.
#   endless list      /updates.lst never ends
#   2 GiB bzip2 bomb  a 1.6 KB archive whose entry inflates to 2 GiB of zeros
#   4 GiB archive     4 GiB of bytes for a record of 1000 bytes, and for a record
#                     that claims them (fetched whole, then found no archive)
# Goal: under 64 MiB of memory in each case. Usage: bench/hostile.sh [build-dir]
# (default: $BUILD_DIR or build). Needs about 5 GiB free in $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build}}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" --target duskmere > /dev/null
tool=$(realpath "$build/tools/duskmere")
work=$(mktemp -d "${TMPDIR:-/tmp}/duskmere-hostile-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$tool" "$work" <<'PY'
import bz2, http.server, os, struct, subprocess, sys, threading, time, zlib

tool, work = sys.argv[1], sys.argv[2]
GIB = 1 << 30
block = os.urandom(1 << 16)

def bomb(size):
    """A one-entry ZIP whose bzip2 entry inflates to size zero bytes."""
    c = bz2.BZ2Compressor(9)
    zeros, data, crc, left = bytes(1 << 20), [], 0, size
    while left:
        piece = zeros[: min(left, len(zeros))]
        data.append(c.compress(piece))
        crc = zlib.crc32(piece, crc)
        left -= len(piece)
    data.append(c.flush())
    data = b"".join(data)
    name = b"bomb.bin"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 46, 0, 12, 0x6000, 0x5021, crc, len(data),
                        min(size, 0xFFFFFFFF), len(name), 0) + name + data
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 46, 0, 12, 0x6000, 0x5021,
                          crc, len(data), min(size, 0xFFFFFFFF), len(name), 0, 0, 0, 0, 0x20, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    return local + central + end

print("building the 2 GiB bomb ...", file=sys.stderr)
routes = {"/bomb/bomb.bin.zip": bomb(2 * GIB)}
print(f"the bomb is {len(routes['/bomb/bomb.bin.zip'])} bytes", file=sys.stderr)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        path = self.path
        if path in routes:
            body = routes[path]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path in ("/endless/updates.lst", "/big/huge.bin.zip", "/claim/huge.bin.zip"):
            total = None if path.startswith("/endless") else 4 * GIB
            self.send_response(200)
            if total is not None:
                self.send_header("Content-Length", str(total))
            else:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            sent = 0
            try:
                while total is None or sent < total:
                    piece = block if total is None else block[: min(len(block), total - sent)]
                    if total is None:
                        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    else:
                        self.wfile.write(piece)
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        lists = {
            "/bomb/updates.lst": "F1=bomb.bin|12345|%d|c" % len(routes["/bomb/bomb.bin.zip"]),
            "/big/updates.lst": "F1=huge.bin|12345|1000|c",
            "/claim/updates.lst": "F1=huge.bin|12345|%d|c" % (4 * GIB),
        }
        if path in lists:
            body = ("[files]\r\nfcount=2\r\n" + lists[path] + "\r\n").encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

def folder_bytes(folder):
    total = 0
    for root, dirs, files in os.walk(folder):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_size
            except FileNotFoundError:
                pass
    return total

def run(case, base):
    client = os.path.join(work, case.replace(" ", "-"))
    os.makedirs(client)
    with open(os.path.join(client, "updater.ini"), "w") as f:
        f.write("[main]\r\nUpdatesUrl=http://127.0.0.1:%d/%s/\r\n" % (port, base))
    start = time.monotonic()
    p = subprocess.Popen([tool, "check", client], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    most = [0]
    done = threading.Event()
    def watch():
        while not done.is_set():
            most[0] = max(most[0], folder_bytes(client))
            time.sleep(0.01)
    w = threading.Thread(target=watch)
    w.start()
    out = p.stdout.read().decode(errors="replace")
    _, status, usage = os.wait4(p.pid, 0)
    took = time.monotonic() - start
    done.set()
    w.join()
    left = folder_bytes(client)
    code = os.waitstatus_to_exitcode(status)
    last = out.strip().splitlines()[-1] if out.strip() else ""
    print(f"{case}: peak memory {usage.ru_maxrss / 1024:.1f} MiB, most in the client folder "
          f"{most[0] / (1 << 20):.1f} MiB, left {left} bytes, failed after {took:.2f} s, "
          f"exit {code}: {last}")

run("endless list", "endless")
run("2 GiB bzip2 bomb", "bomb")
run("4 GiB archive for a 1000-byte record", "big")
run("4 GiB archive for a record that claims it", "claim")
server.shutdown()
PY
