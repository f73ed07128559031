#!/usr/bin/python3
# Makes the program's icon (assets/img/kelvora-tools.ico) from the mark at
# the left of the set-up page's logo: 16 to 256 pixels, 32-bit with alpha.
# Needs Debian's python3-pil; the icon is kept in the tree, so builds never
# run this.
import io
import os
import struct
import sys

from PIL import Image

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
logo = Image.open(os.path.join(root, "assets", "img", "kelvoranet_logo.png")).convert("RGBA")
mark = logo.crop((0, 0, 135, logo.height))
mark = mark.crop(mark.getbbox())  # the rounded square of the mark
side = max(mark.size)
square = Image.new("RGBA", (side, side), (0, 0, 0, 0))
square.paste(mark, ((side - mark.width) // 2, (side - mark.height) // 2))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets", "img", "kelvora-tools.ico")


def dib(img):
    # A 32-bit bottom-up bitmap with its (empty) AND mask: what every Windows
    # version and every resource tool reads.
    w, h = img.size
    head = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    px = img.tobytes("raw", "BGRA")
    rows = [px[y * w * 4:(y + 1) * w * 4] for y in range(h)]
    mask_row = b"\0" * (((w + 31) // 32) * 4)
    return head + b"".join(reversed(rows)) + mask_row * h


def png(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG", optimize=True)
    return buf.getvalue()


images = []
for size in (16, 24, 32, 48, 64, 256):
    img = square.resize((size, size), Image.LANCZOS)
    images.append((size, png(img) if size == 256 else dib(img)))
data = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, blob in images:
    data += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
    offset += len(blob)
with open(out, "wb") as f:
    f.write(data + b"".join(blob for _, blob in images))
