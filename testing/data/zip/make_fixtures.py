#!/usr/bin/env python3
"""Writes the hostile archives of this folder. Run it from anywhere; it rewrites
the files beside it. The outcome each must give is in expected.tsv."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATE, TIME = 0x5021, 0x6000  # 2020-01-01 12:00


def local(name, data, method=0, flags=0, csize=None, usize=None, crc=None):
    name = name.encode()
    return struct.pack('<IHHHHHIIIHH', 0x04034B50, 20, flags, method, TIME, DATE,
                       zlib.crc32(data) if crc is None else crc,
                       len(data) if csize is None else csize,
                       len(data) if usize is None else usize, len(name), 0) + name + data


def central(name, offset, data_len, usize, method=0, flags=0, attrs=0x20):
    name = name.encode()
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 0x031E, 20, flags, method, TIME, DATE,
                       0, data_len, usize, len(name), 0, 0, 0, 0, attrs, offset) + name


def end(count, cd_size, cd_offset, comment=b''):
    return struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, count, count, cd_size, cd_offset,
                       len(comment)) + comment


def archive(entries, count=None, cd_offset=None, comment=b''):
    """entries: (name, stored data, method, claimed size) tuples."""
    out, cd = b'', b''
    for name, data, method, usize in entries:
        cd += central(name, len(out), len(data), usize, method)
        out += local(name, data, method, usize=usize)
    return out + cd + end(len(entries) if count is None else count, len(cd),
                          len(out) if cd_offset is None else cd_offset, comment)


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def write(name, data):
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(data)


write('name-traversal.zip', archive([('../../outside.txt', b'inside', 0, 6)]))
write('bomb-claim.zip', archive([('bomb.bin', deflate(b'a' * 4096), 8, 0x7FFFFFFF)]))
write('huge-3gib.zip', archive([('huge.bin', b'tiny', 0, 3 << 30)]))
write('count-beyond-file.zip', archive([('a.txt', b'alpha', 0, 5)], count=65535))
# Two central records naming the same local header.
one = local('twice.txt', b'same data')
cd = central('twice.txt', 0, 9, 9) + central('again.txt', 0, 9, 9)
write('same-local-twice.zip', one + cd + end(2, len(cd), len(one)))
# A fake end record in the comment, nearer the end than the real one, names a
# directory far past the end of the file.
fake = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 1, 1, 46, 0xFFFFFFF0, 0)
write('comment-fake-end.zip', archive([('a.txt', b'alpha', 0, 5)], comment=b'note ' + fake))
# Local headers only, the second with its sizes in a data descriptor.
write('scan-descriptor.zip', local('first.txt', b'first entry') +
      local('second.txt', deflate(b'second entry'), method=8, flags=8, csize=0, usize=0, crc=0) +
      deflate(b'second entry') + struct.pack('<IIII', 0x08074B50, 0, 14, 12))
