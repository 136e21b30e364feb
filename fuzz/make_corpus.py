#!/usr/bin/env python3
"""Writes the seed inputs of korvane_link_fuzzer into a directory (default: fuzz/corpus next to this file).

The fuzzer decodes its input with FuzzedDataProvider: byte strings are taken from the front, integers from
the back (most significant byte first, as many bytes as the range needs). Encoder mirrors that, and the
functions below mirror the decoding order of link_fuzzer.cpp step by step.
"""
import os
import sys

U8, U16, U32 = 1, 2, 4


class Encoder:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the provider consumes them

    def pick(self, size, lo, hi, value):
        assert lo <= value <= hi, (lo, value, hi)
        span, result, offset = hi - lo, value - lo, 0
        needed = 0
        while offset < size * 8 and (span >> offset) > 0:
            needed += 1
            offset += 8
        for i in reversed(range(needed)):
            self.back.append((result >> (8 * i)) & 0xFF)

    def whole(self, size, value):
        self.pick(size, 0, (1 << (8 * size)) - 1, value)

    def bytes(self, data):
        self.front += data

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


HANDSHAKES = (b"KRV1TXT!", b"KRV1FUN!", b"KRV1MIC!")


# ---- PhoneStream

def text(e, length_choice, body_choice, length=None, body=b"", prefix=0, trailing=b""):
    e.pick(U8, 0, 3, 0)
    e.pick(U8, 0, 4, length_choice)
    if length_choice == 0:
        e.pick(U16, 1, 64, length)
    elif length_choice == 4:
        e.whole(U32, length)
    real = {0: length, 1: 16384, 2: 16385, 3: 0, 4: length}[length_choice]
    most = min(real, 16385)
    e.pick(U8, 0, 2, body_choice)
    if body_choice == 1:
        e.pick(U16, 0, most, len(body))
        e.bytes(body)
    elif body_choice == 2:
        e.pick(U16, 0, most, prefix)
    e.pick(U8, 0, 8, len(trailing))
    e.bytes(trailing)


def function(e, n, trailing=b""):
    e.pick(U8, 0, 3, 1)
    e.whole(U8, n)
    e.pick(U8, 0, 4, len(trailing))
    e.bytes(trailing)


def microphone(e, samples, partial=0):
    """samples: one constant sample value per frame."""
    e.pick(U8, 0, 3, 2)
    e.pick(U8, 0, 24, len(samples))
    for s in samples:
        e.pick(U8, 0, 7, 1)  # the tag as it should be
        e.pick(U8, 0, 2, 0)  # a constant sample
        e.whole(U16, s & 0xFFFF)
    e.pick(U16, 0, 643, partial)


def other(e, hello, extra=b""):
    e.pick(U8, 0, 3, 3)
    e.bytes(hello.ljust(8, b"?")[:8])
    e.pick(U8, 0, 16, len(extra))
    e.bytes(extra)


# ---- Equivalence

def equivalence(stream, loopback=1, permitted=1, refuse=0, fail_write=0):
    e = Encoder()
    e.pick(U8, 0, 1, 1)
    for v in (loopback, permitted, refuse):
        e.pick(U8, 0, 1, v)
    e.pick(U8, 0, 3, fail_write)
    stream(e)
    # No chunk sizes: the first feeding is byte by byte, the second one chunk.
    return e.data()


# ---- Session

class Session:
    def __init__(self, loopback=True):
        self.e = Encoder()
        self.e.pick(U8, 0, 1, 0)
        self.e.pick(U8, 0, 1, 0 if loopback else 1)

    def act(self, action):
        self.e.pick(U8, 0, 13, action)
        return self

    def connect(self, stream, how=2):
        self.act(0).e.pick(U8, 0, 7, how)
        stream(self.e)
        return self

    def send(self, n=4096):
        self.act(1).e.pick(U16, 1, 4096, n)
        return self

    def close(self):
        return self.act(3)

    def advance(self, ms):
        self.act(4).e.pick(U16, 0, 6000, ms)
        return self

    def play(self, n):
        self.act(5).e.pick(U8, 1, 16, n)
        return self

    def listen(self):
        return self.act(7)

    def background(self):
        return self.act(9)

    def burst(self, frames, sample):
        self.act(13).e.pick(U8, 1, 40, frames)
        self.e.whole(U16, sample)
        return self

    def data(self):
        return self.e.data()


def seeds():
    yield "text-hello", equivalence(lambda e: text(e, 0, 1, length=5, body=b"hello"))
    yield "text-16384", equivalence(lambda e: text(e, 1, 0))
    yield "text-16385", equivalence(lambda e: text(e, 2, 0))
    yield "text-refused", equivalence(lambda e: text(e, 0, 1, length=2, body=b"hi"), refuse=1)
    yield "function-3", equivalence(lambda e: function(e, 3))
    yield "function-no-permission", equivalence(lambda e: function(e, 20), permitted=0)
    yield "microphone-3-frames", equivalence(lambda e: microphone(e, [1000, -1000, 7], partial=100))
    yield "microphone-no-loopback", equivalence(lambda e: microphone(e, [1]), loopback=0)
    yield "bad-handshake", equivalence(lambda e: other(e, b"KRV1XXX!"))
    yield "session-microphone", (
        Session().connect(lambda e: microphone(e, [100 * i for i in range(12)]))
        .send().send().play(12).burst(10, 300).play(16).close().background().data())
    yield "session-text-timeout-then-function", (
        Session().connect(lambda e: text(e, 0, 1, length=2, body=b"hi")).send().advance(4000)
        .connect(lambda e: function(e, 4)).send().advance(2000).close().data())
    yield "session-restart-during-microphone", (
        Session().connect(lambda e: microphone(e, [5, 6, 7])).send().play(3).listen()
        .connect(lambda e: text(e, 0, 1, length=3, body=b"abc")).send().data())


def write(seeds, folder):
    """Writes each (name, data) of seeds into the directory given on the command line, else into folder
    next to this file."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, folder)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(seeds(), "corpus")
