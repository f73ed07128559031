#!/usr/bin/python3
# Makes the program's icon (assets/img/kelvora-tools.ico) from the mark at
# the left of the set-up page's logo: 16 to 256 pixels, 32-bit with alpha;
# and the notification-area icons of the agent's state (the same mark with a
# green, yellow or red dot at its lower right: kelvora-tools-<state>.ico, the
# sizes of a small icon at 100 to 200 % and beyond). Needs Debian's
# python3-pil; the icons are kept in the tree, so builds never run this.
import io
import os
import struct
import sys

from PIL import Image, ImageDraw

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
logo = Image.open(os.path.join(root, "assets", "img", "kelvoranet_logo.png")).convert("RGBA")
mark = logo.crop((0, 0, 135, logo.height))
mark = mark.crop(mark.getbbox())  # the rounded square of the mark
side = max(mark.size)
square = Image.new("RGBA", (side, side), (0, 0, 0, 0))
square.paste(mark, ((side - mark.width) // 2, (side - mark.height) // 2))
out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets", "img")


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


def ico(path, sizes, make):
    images = []
    for size in sizes:
        img = make(size)
        images.append((size, png(img) if size == 256 else dib(img)))
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in images:
        data += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(data + b"".join(blob for _, blob in images))


def plain(size):
    return square.resize((size, size), Image.LANCZOS)


def with_dot(colour):
    def make(size):
        # Drawn at 8x and scaled down, so the dot's edge is smooth at 16 px.
        big = square.resize((size * 8, size * 8), Image.LANCZOS)
        draw = ImageDraw.Draw(big)
        d = size * 8 * 5 // 8  # the dot: five eighths of the side, white ring
        ring = max(8, size * 8 // 12)
        x0 = y0 = size * 8 - d
        draw.ellipse((x0, y0, size * 8 - 1, size * 8 - 1), fill=(255, 255, 255, 255))
        draw.ellipse((x0 + ring, y0 + ring, size * 8 - 1 - ring, size * 8 - 1 - ring), fill=colour)
        return big.resize((size, size), Image.LANCZOS)
    return make


ico(os.path.join(out_dir, "kelvora-tools.ico"), (16, 24, 32, 48, 64, 256), plain)
for state, colour in (("green", (46, 125, 50, 255)), ("yellow", (245, 166, 35, 255)), ("red", (198, 40, 40, 255))):
    ico(os.path.join(out_dir, "kelvora-tools-%s.ico" % state), (16, 20, 24, 32, 40, 48, 64), with_dot(colour))
