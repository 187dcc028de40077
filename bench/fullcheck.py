#!/usr/bin/env python3
"""Makes the client tree that the full-check and publish benchmarks work on.

    python3 bench/fullcheck.py tree DIR [FILES] [TOTAL_MIB]

DIR receives FILES files (default 5000) of TOTAL_MIB MiB in all (default 2048),
spread over nested folders the way a game client is: many small files (scripts,
configuration, small textures), a middle band, and a few large packs that carry
most of the bytes. About half the bytes are random (already-compressed packs and
textures), the rest text-like (maps, scripts, tables), so publishing has both
data that Deflate shrinks and data it cannot. Sizes and names come from a seeded
generator, so every run works on the same shape.
"""
import os
import random
import sys

FOLDERS = ["system", "system/fonts", "maps", "maps/east", "maps/west", "sounds", "sounds/music",
           "sounds/voice", "textures", "textures/zone01", "textures/zone02", "textures/zone03",
           "textures/ui", "models", "models/npc", "models/items", "scripts", "scripts/quests",
           "data", "data/tables", "interface", "interface/skins", "cache", "patch"]
EXTS_RANDOM = [".pak", ".tex", ".ogg", ".dds", ".bin", ".mdl"]
EXTS_TEXT = [".map", ".lua", ".txt", ".ini", ".tbl", ".xml"]
WORDS = [w.encode() for w in ("duskmere", "client", "patch", "texture", "sound", "zone", "login",
                               "server", "model", "quest", "item", "npc", "=", "\r\n", "[main]",
                               "0x7f", "spawn", "loot", "gold", "level")]
POOL_SIZE = 32 << 20


def sizes(rng, files, total):
    """File sizes summing to total: 80% small (1-64 KiB), 18% middle (64 KiB-2 MiB),
    2% large packs that take the rest."""
    small = int(files * 0.80)
    middle = int(files * 0.18)
    large = files - small - middle
    out = [int(2 ** rng.uniform(10, 16)) for _ in range(small)]
    out += [int(2 ** rng.uniform(16, 21)) for _ in range(middle)]
    rest = total - sum(out)
    if rest < large * (4 << 20):
        sys.exit("fullcheck.py: TOTAL_MIB too small for FILES files")
    weights = [rng.uniform(0.5, 1.5) for _ in range(large)]
    scale = rest / sum(weights)
    big = [int(w * scale) for w in weights]
    big[-1] += rest - sum(big)
    out += big
    rng.shuffle(out)
    return out


def text_pool(rng):
    parts, n = [], 0
    while n < POOL_SIZE:
        chunk = b" ".join(rng.choices(WORDS, k=50000)) + b" %d\n" % rng.getrandbits(48)
        parts.append(chunk)
        n += len(chunk)
    return b"".join(parts)[:POOL_SIZE]


def write_text(f, pool, rng, size):
    while size > 0:
        n = min(size, len(pool) // 2)
        start = rng.randrange(len(pool) - n + 1)
        f.write(pool[start:start + n])
        size -= n


def write_random(f, size):
    while size > 0:
        n = min(size, 8 << 20)
        f.write(os.urandom(n))
        size -= n


def make_tree(root, files, total):
    rng = random.Random(20240601)
    pool = text_pool(rng)
    os.makedirs(root, exist_ok=True)
    for folder in FOLDERS:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for i, size in enumerate(sizes(rng, files, total)):
        folder = rng.choice(FOLDERS)
        compressible = rng.random() < 0.5
        ext = rng.choice(EXTS_TEXT if compressible else EXTS_RANDOM)
        path = os.path.join(root, folder, f"file{i:05d}{ext}")
        with open(path, "wb") as f:
            if compressible:
                write_text(f, pool, rng, size)
            else:
                write_random(f, size)


def main():
    if len(sys.argv) < 3 or sys.argv[1] != "tree":
        sys.exit("usage: fullcheck.py tree DIR [FILES] [TOTAL_MIB]")
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    total = (int(sys.argv[4]) if len(sys.argv) > 4 else 2048) << 20
    make_tree(sys.argv[2], files, total)


if __name__ == "__main__":
    main()
