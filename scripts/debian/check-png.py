#!/usr/bin/env python3
"""Checks that a file is a whole, well-formed PNG image: every chunk's CRC,
the header, the image data inflating to exactly the rows the header gives,
each row with a valid filter. Prints the image's size."""
import struct
import sys
import zlib

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def main(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, header, idat, ended = 8, None, b"", False
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            sys.exit(f"{path}: chunk {kind!r} at {pos} is cut off or damaged")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            ended = True
            break
        pos += 12 + length
    if header is None or not ended:
        sys.exit(f"{path}: no IHDR or no IEND")
    width, height, depth, colour, _, _, interlace = header
    if width == 0 or height == 0 or interlace != 0 or colour not in CHANNELS:
        sys.exit(f"{path}: unexpected header {header}")
    row = (width * CHANNELS[colour] * depth + 7) // 8
    pixels = zlib.decompress(idat)
    if len(pixels) != height * (row + 1):
        sys.exit(f"{path}: {len(pixels)} bytes of image data, {height * (row + 1)} expected")
    if any(pixels[y * (row + 1)] > 4 for y in range(height)):
        sys.exit(f"{path}: a row with an unknown filter")
    print(f"{path}: PNG {width}x{height}, {depth}-bit, colour type {colour}")


if __name__ == "__main__":
    main(sys.argv[1])
