#!/usr/bin/env python3
"""Writes the stand-in tester firmware image.

The maker of the tester supplies the real image. The stand-in only has the
shape of one: 76,080 bytes that start with a Cortex-M33 vector table (the
initial stack pointer in RAM, every handler a Thumb address of an endless
loop inside the image), followed by a marker text and filler. The filler is
a fixed pseudo-random sequence, so a chunk written to the wrong place shows.
The output is the same on every run.

    tools/make-standin-firmware.py [OUTPUT]
"""
import struct
import sys
from pathlib import Path

SIZE = 76_080
INITIAL_SP = 0x2004_0000       # top of the controller's main SRAM block
VECTORS = 16 + 60              # system exceptions and interrupts
LOOP_AT = 0x200                # reset handler: b .
DEFAULT_AT = 0x204             # every other handler: b .
BRANCH_TO_SELF = b"\xfe\xe7"   # Thumb "b ."
MARKER = b"VX40B tester firmware STAND-IN: not a real firmware, do not ship\0"

DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "apps/factory/backend/firmware/vx40b-tester-standin.bin"


def filler(n, seed=0x5658_3430):
    out = bytearray()
    x = seed
    while len(out) < n:
        x ^= (x << 13) & 0xFFFF_FFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFF_FFFF
        out += struct.pack("<I", x)
    return bytes(out[:n])


def image():
    data = bytearray(filler(SIZE))
    vectors = [INITIAL_SP, LOOP_AT | 1] + [DEFAULT_AT | 1] * (VECTORS - 2)
    for reserved in (8, 9, 10, 13):  # SecureFault (7) is real on the M33
        vectors[reserved] = 0
    data[0:4 * VECTORS] = struct.pack(f"<{VECTORS}I", *vectors)
    data[LOOP_AT:LOOP_AT + 2] = BRANCH_TO_SELF
    data[DEFAULT_AT:DEFAULT_AT + 2] = BRANCH_TO_SELF
    data[0x210:0x210 + len(MARKER)] = MARKER
    assert len(data) == SIZE
    return bytes(data)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUTPUT
    out.write_bytes(image())
    print(f"{out}: {SIZE} bytes")


if __name__ == "__main__":
    main()
