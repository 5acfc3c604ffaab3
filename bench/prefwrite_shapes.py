#!/usr/bin/env python3
# Writes the preference files that bench/prefwrite synchronises into the
# folder given, one NAME.plist each, and prints their names. Each is a file
# the reader accepts that costs a synchronise much: ordinary shapes near
# the 4 MiB cap and the shapes the reader's bounds let cost the most.
import datetime, plistlib, sys

CAP = 4 << 20
out = sys.argv[1]
only = set(sys.argv[2:])


def djb2(data):  # libplist's key hash: bytes taken as signed chars
    h = 5381
    for c in data:
        h = (h * 33 + (c - 256 if c > 127 else c)) & 0xFFFFFFFF
    return h


def largest(make, lo, hi):  # the largest n whose file stays under the cap
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if len(make(mid)) < CAP - 4096:
            lo = mid
        else:
            hi = mid - 1
    return make(lo)


def binary(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)


def xml(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n<dict>\n'
            + body + '</dict>\n</plist>\n').encode()


def colliding_keys(n, prefix):
    # n keys of one bucket (7) that share a long prefix, so that strcmp
    # compares most of each key.
    chars = b'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'
    keys = []
    for i in range(n):
        base = prefix + b'%07d' % i
        h = djb2(base)
        for t in range(62 ** 3):
            a, b, c = chars[t % 62], chars[t // 62 % 62], chars[t // 3844]
            if ((((h * 33 + a) * 33 + b) * 33 + c) & 0xFFF) == 7:
                keys.append((base + bytes([a, b, c])).decode())
                break
    return keys


def shapes():
    yield 'numbers', lambda: binary({str(i): i for i in range(130000)})
    yield 'strings', lambda: binary({str(i): ''.join('b@' if i >> b & 1 else 'aa' for b in range(16))
                                     for i in range(65536)})
    yield 'numbers-4m', lambda: largest(lambda n: binary({str(i): i for i in range(n)}), 130000, 200000)
    yield 'numbers-4m-xml', lambda: largest(
        lambda n: plistlib.dumps({str(i): i for i in range(n)}, sort_keys=False), 50000, 200000)
    # 2,500 keys of 390 bytes in one of libplist's buckets (near the bound
    # on comparisons), in the root.
    yield 'bucket-keys-xml', lambda: xml(''.join(
        '<key>%s</key><true/>\n' % k for k in colliding_keys(2500, b'p' * 380)))
    yield 'bucket-keys', lambda: binary({k: True for k in colliding_keys(2500, b'p' * 380)})
    # One string of &amp; up to the cap (the reader cuts it for libplist).
    yield 'entities-xml', lambda: xml('<key>k</key><string>' + '&amp;' * ((CAP - 4096) // 5) + '</string>\n')
    # Chains of arrays 511 deep (the deepest read) up to the cap.
    chain = '<array>' * 509 + '</array>' * 509
    yield 'deep-xml', lambda: xml('<key>k</key><array>' + chain * ((CAP - 4096) // len(chain)) + '</array>\n')
    yield 'deep', lambda: largest(lambda n: binary({'k': [deep_chain(509) for _ in range(n)]}), 1, 2000)
    # The most values the bound on objects lets a file hold.
    yield 'arrays', lambda: largest(lambda n: binary({'k': [[i] for i in range(n)]}), 100000, 400000)
    yield 'dicts', lambda: largest(lambda n: binary({'k': [{'a': i} for i in range(n)]}), 50000, 130000)
    epoch = datetime.datetime(2001, 1, 1)
    yield 'dates', lambda: largest(
        lambda n: binary({'k': [epoch + datetime.timedelta(seconds=i * 7.5) for i in range(n)]}), 100000, 400000)
    yield 'dates-xml', lambda: largest(
        lambda n: plistlib.dumps({'k': [epoch + datetime.timedelta(seconds=i) for i in range(n)]}), 50000, 200000)


def deep_chain(levels):
    v = []
    for _ in range(levels - 1):
        v = [v]
    return v


# Not written by default: libplist's XML writer indents each level by a tab,
# so chains this deep come out about 35 times as large (past the cap).
EXTRA = {'deep-xml'}

for name, make in shapes():
    if (name not in only) if only else name in EXTRA:
        continue
    with open(f'{out}/{name}.plist', 'wb') as f:
        f.write(make())
    print(name)
