#!/usr/bin/env python3
"""Writes the seed inputs of korvane_parser_fuzzer into a directory (default: fuzz/parser_corpus next to
this file). Layout: one byte k, k chunk sizes (a byte b is a chunk of b + 1 bytes, used in turn), the stream.
"""
import struct

import make_corpus


def seed(sizes, stream):
    assert len(sizes) < 256 and all(1 <= s <= 256 for s in sizes)
    return bytes([len(sizes)] + [s - 1 for s in sizes]) + stream


def text(body):
    return b"KRV1TXT!" + struct.pack(">I", len(body)) + body


def frame(sample, tag=b"PCM!"):
    return tag + struct.pack("<h", sample) * 320


def seeds():
    yield "text-hello", seed([3, 5], text(b"hello"))
    yield "text-utf8", seed([1], text("h\u00e9llo \u4e16 \U0001f3a4".encode()))
    yield "text-16384", seed([256, 7], text(b"a" * 16384))
    yield "text-surplus", seed([], text(b"hi") + b"x")
    yield "text-then-late-bytes", seed([14, 3], text(b"hi") + b"late")
    yield "function-3", seed([8, 1], b"KRV1FUN!\x03")
    yield "function-two-bytes", seed([], b"KRV1FUN!\x01\x01")
    yield "microphone-frames", seed([100, 256, 1], b"KRV1MIC!" + frame(1) + frame(-2) + frame(300) + frame(4)[:200])
    yield "microphone-bad-tag", seed([256, 200], b"KRV1MIC!" + frame(1) + frame(2, b"PCM?"))
    yield "bad-handshake", seed([], b"KRV1BAD!more")


if __name__ == "__main__":
    make_corpus.write(seeds(), "parser_corpus")
