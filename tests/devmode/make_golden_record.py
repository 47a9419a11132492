#!/usr/bin/env python3
"""Writes golden_record.hex: the record that golden_test.cpp builds through
the setters, laid out byte by byte from the record format's offsets, independently
of the C++ tables. Run it only when the record's content in the test changes."""
import struct, sys, os

rec = bytearray(6808)

def put(off, fmt, v):
    struct.pack_into('<' + fmt, rec, off, v)

def text(off, s, zero_fill_units=0):
    if zero_fill_units:
        rec[off:off + 2 * zero_fill_units] = bytes(2 * zero_fill_units)
    b = s.encode('utf-16-le') + b'\0\0'
    rec[off:off + len(b)] = b

def flags(off, fmt, bits):
    v = struct.unpack_from('<' + fmt, rec, off)[0]
    for b in bits:
        v |= 1 << b
    put(off, fmt, v)

# public part
text(0, 'Golden Printer', 32)
put(64, 'H', 0x0401)    # dmSpecVersion
put(68, 'H', 220)       # dmSize
put(70, 'H', 6588)      # dmDriverExtra
put(76, 'h', 2)         # dmOrientation: landscape
put(78, 'h', 9)         # dmPaperSize
put(80, 'h', 2970)      # dmPaperLength
put(82, 'h', 2100)      # dmPaperWidth
put(90, 'h', 98)        # dmPrintQuality from fax standard, landscape
put(96, 'h', 204)       # dmYResolution from fax standard, landscape
put(168, 'I', 24)       # dmBitsPerPel from colour depth index 2

# group A
flags(220, 'I', [2, 5, 9, 13, 18, 27, 31])
put(224, 'I', 38)
put(228, 'I', 2)
put(232, 'I', 0xDEADBEEF)
put(236, 'I', 99)
put(240, 'I', 0x01020304)
put(244, 'I', 500)
put(248, 'I', 2480)
put(252, 'I', 3508)
text(256, 'Alpha one')

# group B
flags(776, 'I', [0, 3, 6])   # B0, B3, and bit 6 from clearing the inverted B6
put(780, 'I', 6)
text(784, 'B1')
text(1304, 'Bravo two')
text(1824, '8chars!!')
text(1842, 'four')
for i, off in enumerate([1852, 2372, 2892, 3412, 3932], start=5):
    text(off, 'Text B%d' % i)
put(4452, 'I', 123456789)
text(4460, 'S-1-5-21-1004336348-1177238915-682003330-512')
text(4972, 'Text B10')
text(5492, 'Text B11')

# group C
flags(6012, 'I', [1, 10])
put(6016, 'H', 100)
put(6018, 'H', 1)
text(6020, 'Charlie one', 128)
text(6276, 'c' * 127, 128)              # 130 characters cut to 127
rec[6532:6624] = bytes((3 * i + 1) & 0xff for i in range(92))

# group D
flags(6624, 'I', [0, 17, 24])
put(6628, 'I', 1)
put(6632, 'I', 2)
put(6636, 'i', -180)
put(6640, 'I', 3)
put(6644, 'I', 0xFFFFFFFF)
put(6648, 'I', 5)

# group E and the tail
flags(6652, 'H', [5, 12])
for i in range(8):
    put(6654 + 2 * i, 'H', i + 2)
put(6670, 'B', 0xA5)
text(6671, 'Echo at an odd offset')
put(6803, 'i', -5)
put(6807, 'B', 1)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'golden_record.hex')
with open(out, 'w') as f:
    for off in range(0, len(rec), 16):
        f.write('%04x:%s\n' % (off, ''.join(' %02x' % b for b in rec[off:off + 16])))
