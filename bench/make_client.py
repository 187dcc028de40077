#!/usr/bin/env python3
"""Writes a client folder that looks like a game's for the publish benchmark.

    bench/make_client.py DIR TOTAL_MIB [SEED]

Files of sizes spread from 1 KiB to 16 MiB in nested folders, about a third of
the bytes incompressible (packed textures, sounds) and the rest text-like data that
Deflate halves or better (scripts, tables, maps), so that packing costs what it
costs on a real client. The same seed gives the same tree.
"""
import os
import random
import sys


def main():
    out, total_mib = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    # A pool of compressible text: repeated words with numbers between them.
    text = bytearray()
    while len(text) < 8 << 20:
        text += rng.choice(words) + b" " + str(rng.randint(0, 99999)).encode() + b"\n"
    text = bytes(text)
    folders = ["system", "maps", "textures", "sounds", "music", "scripts", "ui", "ui/fonts",
               "textures/chars", "textures/world", "maps/north", "maps/south"]
    left = total_mib << 20
    n = 0
    while left > 0:
        size = min(left, int(2 ** rng.uniform(10, 24)))  # 1 KiB .. 16 MiB
        folder = rng.choice(folders)
        path = os.path.join(out, folder, f"file{n:05d}.dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            written = 0
            while written < size:
                chunk = min(size - written, 1 << 20)
                if rng.random() < 0.33:
                    f.write(os.urandom(chunk))
                else:
                    start = rng.randrange(0, len(text) - chunk)
                    f.write(text[start:start + chunk])
                written += chunk
        left -= size
        n += 1
    print(f"{n} files, {total_mib} MiB in {out}")


if __name__ == "__main__":
    main()
