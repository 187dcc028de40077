#!/usr/bin/env bash
# What `duskmere check` costs against a hostile update server: for each case the
# most memory the run held at once (peak RSS), the most it ever had written in the
# client folder at one moment, how long it took to fail, and its exit status.
#   endless list      /updates.lst never ends
#   2 GiB bzip2 bomb  a 1.6 KB archive whose entry inflates to 2 GiB of zeros
#   4 GiB archive     4 GiB of bytes for a record of 1000 bytes, and for a record
#                     that claims them (fetched whole, then found no archive)
#   amplifying index  a chunk index of a 64 KiB file whose 64 patched chunks each
#                     take eight 128-byte slices of eight different 1 MiB objects
#                     (512 MiB of objects, a few bytes each on the wire); the
#                     client folder holds the file's old release
# Goal: under 64 MiB of memory in each case; for the amplifying index, at most
# twice the file's size in the client folder at any moment beyond what was there
# (the file's archive and the file unpacked beside it, as for any record).
# Usage: bench/hostile.sh [build-dir]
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
import bz2, hashlib, http.server, io, os, struct, subprocess, sys, threading, time, zipfile, zlib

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

def amplifying_tree(prefix):
    """Routes of a list, archive and chunk index for pack.bin (64 KiB) whose 64
    patched chunks take 128-byte slices of 512 objects of 1 MiB each (zstd frames
    of a few bytes: mostly zeros). Returns the routes and the file's content."""
    size, slice_ = 1 << 20, 128
    routes, objects, parts, entries, content = {}, [], [], [], b""
    for e in range(64):
        chunk = b""
        for k in range(8):
            o = len(objects)
            body = struct.pack("<I", o) + bytes(size - 4)
            oid = hashlib.blake2b(body, digest_size=32).digest()
            stored = subprocess.run(["zstd", "-q", "-c", "-1", "--stream-size=%d" % size],
                                    input=body, stdout=subprocess.PIPE, check=True).stdout
            hexid = oid.hex()
            routes[f"{prefix}/chunks/{hexid[:2]}/{hexid}"] = stored
            objects.append((oid, size, len(stored)))
            parts.append((e, o, 0, slice_))
            chunk += body[:slice_]
        entries.append((hashlib.blake2b(chunk, digest_size=32).digest(), len(chunk), 0))
        content += chunk
    crc = zlib.crc32(content)
    path = b"pack.bin"
    index = b"DMCX" + struct.pack("<IIIIQIIIIH", 1, 1024, 2048, size, len(content), crc,
                                  len(entries), len(objects), len(parts), len(path)) + path
    index += b"".join(i + struct.pack("<II", n, st) for i, n, st in entries)
    index += b"".join(i + struct.pack("<II", n, st) for i, n, st in objects)
    index += b"".join(struct.pack("<IIII", *p) for p in parts)
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("pack.bin", content)
    archive = archive.getvalue()
    routes[f"{prefix}/pack.bin.zip"] = archive
    routes[f"{prefix}/pack.bin.cidx"] = index
    routes[f"{prefix}/updates.lst"] = (
        "[files]\r\nfcount=2\r\nF1=pack.bin|%d|%d|c\r\n[chunks]\r\nccount=2\r\n"
        "C1=pack.bin|%d|%d\r\n" % (crc, len(archive), crc, len(index))).encode()
    return routes, content

print("building the 2 GiB bomb ...", file=sys.stderr)
routes = {"/bomb/bomb.bin.zip": bomb(2 * GIB)}
print(f"the bomb is {len(routes['/bomb/bomb.bin.zip'])} bytes", file=sys.stderr)
print("building the amplifying chunk index ...", file=sys.stderr)
amplifying, amplified = amplifying_tree("/amp")
routes.update(amplifying)
print(f"its objects are {sum(len(v) for k, v in amplifying.items() if '/chunks/' in k)} bytes "
      "on the wire", file=sys.stderr)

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

def run(case, base, files=None):
    client = os.path.join(work, case.replace(" ", "-"))
    os.makedirs(client)
    for name, data in (files or {}).items():
        with open(os.path.join(client, name), "wb") as f:
            f.write(data)
    before = folder_bytes(client)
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
    return most[0] - before, out

run("endless list", "endless")
run("2 GiB bzip2 bomb", "bomb")
run("4 GiB archive for a 1000-byte record", "big")
run("4 GiB archive for a record that claims it", "claim")
old = bytes(len(amplified))
added, out = run("amplifying chunk index", "amp", {"pack.bin": old})
said = [line for line in out.splitlines() if "chunks not used" in line]
print(f"amplifying chunk index: at most {added} bytes in the client folder beside what was there, "
      f"{added / len(amplified):.2f}x the file's {len(amplified)} bytes (goal: at most 2x); "
      f"{said[0] if said else 'the index was used'}")
server.shutdown()
PY
