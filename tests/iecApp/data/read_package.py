#!/usr/bin/python3
# Reads a package file as its format says, on its own: every node found by
# its Size, its MCRC32C and CRC32C checked with crcmod's "crc-32c", and the
# files printed as "<FilePath><Name>\t<content in hex>". Exits 1 on damage.
# With --manifest first: the file is one node's manifest alone (a text
# manifest such as "pkg.qxma"); its MCRC32C is checked and its fields are
# printed as "<key>\t<value>".
import sys
import crcmod.predefined

crc = crcmod.predefined.mkCrcFun('crc-32c')
OPEN, CLOSE = b'<manifest>;', b'</manifest>;'


def value(manifest, key):
    at = manifest.find(b';' + key + b':')
    if at < 0:
        return b''
    start = at + len(key) + 2
    return manifest[start:manifest.index(b';', start)]


def node(data, at, files):
    end = data.find(CLOSE, at)
    if data[at:at + len(OPEN)] != OPEN or end < 0:
        raise ValueError('no manifest at %d' % at)
    manifest = data[at:end + len(CLOSE)]
    digits = manifest.rindex(b'MCRC32C:') + 8
    if b'%08X' % crc(manifest[:digits] + manifest[digits + 8:]) != manifest[digits:digits + 8]:
        raise ValueError('MCRC32C at %d' % at)
    size = int(value(manifest, b'Size'))
    if size < len(manifest) or at + size > len(data):
        raise ValueError('Size at %d' % at)
    content = data[at + len(manifest):at + size]
    if b'%08X' % crc(content) != value(manifest, b'CRC32C'):
        raise ValueError('CRC32C at %d' % at)
    if value(manifest, b'PackageType') == b'File':
        files.append((value(manifest, b'FilePath') + value(manifest, b'Name'), content))
        return size
    offset = len(manifest)
    for _ in range(int(value(manifest, b'NumSubPkgs'))):
        offset += node(data, at + offset, files)
    if offset != size:
        raise ValueError('sub-packages of %d' % at)
    return size


def manifest_only(data):
    end = data.find(CLOSE)
    if data[:len(OPEN)] != OPEN or end < 0 or end + len(CLOSE) != len(data):
        raise ValueError('no manifest')
    digits = data.rindex(b'MCRC32C:') + 8
    if b'%08X' % crc(data[:digits] + data[digits + 8:]) != data[digits:digits + 8]:
        raise ValueError('MCRC32C')
    for field in data[len(OPEN):end].split(b';'):
        if b':' in field:
            key, _, v = field.partition(b':')
            print(key.decode('latin-1') + '\t' + v.decode('latin-1'))


if sys.argv[1] == '--manifest':
    try:
        manifest_only(open(sys.argv[2], 'rb').read())
    except ValueError as e:
        print(e, file=sys.stderr)
        sys.exit(1)
    sys.exit(0)

files = []
data = open(sys.argv[1], 'rb').read()
try:
    if node(data, 0, files) != len(data):
        raise ValueError('trailing bytes')
except ValueError as e:
    print(e, file=sys.stderr)
    sys.exit(1)
for path, content in files:
    print(path.decode('latin-1') + '\t' + content.hex())
