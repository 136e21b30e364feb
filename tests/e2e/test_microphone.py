#!/usr/bin/python3
'''Microphone mode against the real korvane: the sound recorded from "BlackHole 2ch" is the conversion of
what the phone sent, sample for sample; acknowledges and statuses follow the stream; the switch prompt
offers the loopback input at the first sound and the way back when the stream ends.'''

import math
import os
import socket
import tempfile
import unittest
import wave

import harness
from harness import (BUILTIN_SOURCE, CONNECTED, FRAME_SAMPLES, LOOPBACK_SOURCE, MIC_HANDSHAKE, READY_REPLY,
                     STATUS, WAIT, Channel, Korvane, Mock, Recorder, click_confirm, default_source,
                     end_open_channels, phone, screenshot, streaming, wait_default_source, wait_for_prompt,
                     wait_no_prompt, wait_until)


def signal(count):
    '''A tone with a sawtooth on top, never near zero: 3000 to about 22000. Its conversion holds no zero
    sample either, so the first non-zero sample recorded is the first one played.'''
    return [12000 + round(9000 * math.sin(2 * math.pi * 437 * n / 16000)) + (n % 97) * 13 for n in range(count)]


def converted(samples):
    '''16 kHz mono to 48 kHz stereo as the receiver converts it, frame by frame: for each input sample s after
    p (the sample before it, 0 before the first), (2p + s) / 3, (p + 2s) / 3 and s, divided with truncation
    toward zero, each written to left and right.'''
    def third(value):
        return abs(value) // 3 * (1 if value >= 0 else -1)  # Python's // alone would round down

    out = []
    previous = 0
    for start in range(0, len(samples), FRAME_SAMPLES):
        for s in samples[start:start + FRAME_SAMPLES]:
            for value in (third(2 * previous + s), third(previous + 2 * s), s):
                out += (value, value)
            previous = s  # carried across frames
    return out


def write_wav(path, samples):
    with wave.open(path, 'wb') as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(16000)
        wav.writeframes(b''.join(s.to_bytes(2, 'little', signed=True) for s in samples))


def stretches(samples):
    '''The runs of non-zero samples, as (start, end) index pairs.'''
    runs, start = [], None
    for i, v in enumerate(samples):
        if v and start is None:
            start = i
        elif not v and start is not None:
            runs.append((start, i))
            start = None
    if start is not None:
        runs.append((start, len(samples)))
    return runs


def compare_stretches(played, expected):
    '''Checks that every stretch of sound in `played` is a slice of `expected`, the slices in order and
    ending with the end of `expected`; returns (silent samples between the stretches, expected samples no
    stretch holds). Fails with where the recording parts from the expectation.'''
    at, heard, missing = 0, 0, 0
    for start, end in stretches(played):
        run = played[start:end]
        heard += end - start
        # The first expected sample from `at` on where this stretch fits, stepping in whole stereo frames.
        offset = next((k for k in range(at, len(expected) - len(run) + 1, 2)
                       if expected[k] == run[0] and expected[k:k + len(run)] == list(run)), None)
        if offset is None:
            diverge = next((i for i, (a, b) in enumerate(zip(run, expected[at:])) if a != b), len(run))
            raise AssertionError(
                f'the recording parts from the expected conversion in the stretch at recorded frame '
                f'{start // 2}, {diverge // 2} frames into it ({len(run) // 2} frames long, expected from frame '
                f'{at // 2} on): recorded {list(run[diverge:diverge + 6])}, '
                f'expected {expected[at + diverge:at + diverge + 6]}')
        missing += offset - at
        at = offset + len(run)
    if at != len(expected):
        raise AssertionError(f'the recording ends {(len(expected) - at) // 2} frames before the stream does')
    return len(played) - heard, missing


class ConversionOfTheTest(unittest.TestCase):
    '''The test's own expectation, against the worked example of the conversion.'''

    def test_worked_example(self):
        out = converted([1000, -1000, -1, 7] + [0] * 316)
        self.assertEqual(out[:24], [333, 333, 666, 666, 1000, 1000, 333, 333, -333, -333, -1000, -1000,
                                    -667, -667, -334, -334, -1, -1, 1, 1, 4, 4, 7, 7])


class Microphone(harness.KorvaneTestCase):

    def stream_and_record(self, frames):
        '''Streams `frames` frames of the signal through korvane-phone, paced at 20 ms a frame on its own clock,
        while "BlackHole 2ch" is recorded; checks the acknowledges and the statuses; returns (what played, from
        the first sound to the last, and the expected conversion).'''
        sent = signal(frames * FRAME_SAMPLES)
        expected = converted(sent)
        wav = os.path.join(tempfile.mkdtemp(prefix='korvane-e2e-'), 'signal.wav')
        write_wav(wav, sent)
        start = self.korvane.mark()
        recorder = Recorder(LOOPBACK_SOURCE)  # recording before the stream starts
        seconds = frames / 50
        try:
            # korvane-phone waits (--linger) for the acknowledges of the last frames, then holds the channel
            # while the last buffers play; the test's copy of the socket keeps it open until the test ends it.
            # It sends from a real-time thread where it may, so that the other processes of a busy machine
            # do not hold a frame back: the link is to be the evenly paced one.
            result = phone(self.mock, 'mic', wav, '--realtime', '--linger', '10', '--hold', '0.5', '--timeout',
                           '10', timeout=60 + seconds)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(f'frames sent: {frames} of {frames}', result.stdout)
            # One acknowledge per ten frames played.
            self.assertIn(f'acknowledges received: {frames // 10} ', result.stdout)
            self.korvane.wait_for_line(STATUS['idle'], start=start)
            try:
                wait_until(lambda: recorder.nonzero() >= len(expected), WAIT, 'the whole stream to be recorded')
            except AssertionError:
                pass  # the comparison says what is missing
        finally:
            recorder.stop()
        recorded = recorder.samples()
        sound = [i for i, v in enumerate(recorded) if v]
        self.assertTrue(sound, 'nothing but silence was recorded')
        self.assertEqual(sound[0] % 2, 0, 'the stream begins with a left sample')
        lines = self.korvane.since(start)
        self.assertEqual(harness.without_figures(lines),
                         [CONNECTED, STATUS['listening'], harness.ENDED, STATUS['idle']])
        self.ended = next(line for line in lines if harness.STREAM_ENDED.fullmatch(line))
        self.pacing = next((line for line in result.stdout.splitlines() if line.startswith('latest frame: ')),
                           'the phone did not say how late its latest frame went')
        return recorded[sound[0]:sound[-1] + 1], expected

    def test_1_recording_is_the_conversion_of_the_stream(self):
        played, expected = self.stream_and_record(100)  # 2 s
        # Where the machine was too busy to deliver a frame in time, silence was played in its place: zeros
        # amid the signal, which itself has none. Each stretch of sound between them must be the expected
        # conversion, sample for sample, the stretches in order. PulseAudio resumes a late stream where it
        # stopped, so nothing may be missing; PipeWire's server skips what fell due during an overrun, so
        # there samples may be missing right after a gap (or at the very start).
        gaps, missing = compare_stretches(played, expected)
        if gaps or missing:
            print(f'note: {gaps // 2} frames of silence and {missing // 2} frames skipped within the stream '
                  f'(late frames under load)')
        if os.environ.get('KORVANE_TEST_SERVER', 'pulseaudio') != 'pipewire' and missing:
            self.fail(f'{missing // 2} frames of the stream were lost')
        # The "detected" prompt of this stream, never answered, went with it; nothing was switched.
        wait_no_prompt()
        self.assertEqual(default_source(), BUILTIN_SOURCE)

    @unittest.skipIf(os.environ.get('KORVANE_TEST_LOOPBACK') == 'shipped',
                     'the shipped device is about the device; the minute is about the playout, tested on the '
                     "test's own device")
    @unittest.skipIf(os.environ.get('KORVANE_TEST_MINUTE') == '0', 'a build too slow to pace a minute (ThreadSanitizer)')
    def test_4_a_minute_at_exactly_20_ms_a_frame_is_the_conversion_sample_for_sample(self):
        # The phone's clock is the computer's own: there is no drift for the playout to absorb, and the
        # recording, from the first sound to the last, is the conversion of the whole minute, with nothing
        # repeated, left out, compressed or played as silence in between.
        played, expected = self.stream_and_record(3000)
        played = played.tolist()
        if played != expected:
            diverge = next((i for i, (a, b) in enumerate(zip(played, expected)) if a != b),
                           min(len(played), len(expected)))
            self.fail(f'{len(played) // 2} frames played for {len(expected) // 2} expected; they part at frame '
                      f'{diverge // 2} ({diverge / 96000:.3f} s): played {list(played[diverge:diverge + 6])}, '
                      f'expected {expected[diverge:diverge + 6]}; {self.ended}; the phone: {self.pacing}')
        wait_no_prompt()

    def test_2_prompts_switch_the_default_input_there_and_back(self):
        self.assertEqual(default_source(), BUILTIN_SOURCE)
        start = self.korvane.mark()
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)

        # The phone streams until the test has dealt with the first prompt.
        with streaming(channel, signal(FRAME_SAMPLES)):
            self.korvane.wait_for_line(STATUS['listening'], start=start)
            prompt = wait_for_prompt()  # "detected": make "BlackHole 2ch" the default input?
            screenshot('prompt-detected.png')
            click_confirm(prompt)
            wait_default_source(LOOPBACK_SOURCE)
            wait_no_prompt()
        channel.end()
        self.korvane.wait_for_line(STATUS['idle'], start=start)

        # "mic_off": switch back to the input that was the default before.
        prompt = wait_for_prompt()
        screenshot('prompt-mic-off.png')
        self.assertEqual(default_source(), LOOPBACK_SOURCE, 'nothing switches without a click')
        click_confirm(prompt)
        wait_default_source(BUILTIN_SOURCE)
        wait_no_prompt()
        self.assertEqual(self.korvane.settings().get('priorInputUID'), BUILTIN_SOURCE)
        self.assertEqual(harness.without_figures(self.korvane.since(start)),
                         [CONNECTED, STATUS['listening'], harness.ENDED, STATUS['idle']])

    def test_3_a_phone_that_stops_reading_mid_stream_is_a_lost_connection(self):
        # The phone shuts its side for reading while it goes on sending: the next acknowledge byte cannot
        # be written, which ends the channel too. What the user sees is the lost connection, not the phone
        # having stopped.
        start = self.korvane.mark()
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        with streaming(channel, signal(FRAME_SAMPLES)):
            self.korvane.wait_for_line(STATUS['listening'], start=start)
            channel.sock.shutdown(socket.SHUT_RD)
            self.korvane.wait_for_line(STATUS['bt_lost'], start=start)
        channel.wait_closed()
        self.assertEqual(harness.without_figures(self.korvane.since(start)),
                         [CONNECTED, STATUS['listening'], harness.ENDED, STATUS['bt_lost']])
        # The stream's prompt, if it came, went with it; after the prompt the next connection is taken.
        wait_no_prompt()


if __name__ == '__main__':
    harness.main()
