#!/usr/bin/python3
'''Text and function requests against the real korvane, one instance for every case: what the phone gets
back, what lands on the X clipboard, and what korvane logs for each connection.'''

import os
import re
import unittest

import harness
from harness import (ACCESS_REPLY, CONNECTED, FUNCTION_HANDSHAKE, INPUT_REPLY, MIC_HANDSHAKE, PASTED_REPLY,
                     PRESSED_REPLY, READY_REPLY, STATUS, TEXT_HANDSHAKE, Channel, ConnectionLog, Korvane, Mock,
                     clipboard, end_open_channels, pcm_frame, phone, text_request)


NO_NOTIFICATION = re.compile('Korvane cannot show the notification about access to /dev/uinput: .*')


def may_press_keys():
    '''The receiver presses Fn through /dev/uinput when it may open it for writing; the test environment
    has none, and the test never points the receiver at one.'''
    return os.path.exists('/dev/uinput') and os.access('/dev/uinput', os.W_OK)


class Requests(harness.KorvaneTestCase):

    def test_text_goes_to_the_clipboard(self):
        for text in ['héllo wörld ✓ 日本語 🙂', 'ü' * 8192]:  # the second one is 16384 bytes, the longest
            with self.subTest(length=len(text.encode())):
                result = phone(self.mock, 'text', '--', text)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn('< KRV1PST!', result.stdout)
                self.assertEqual(clipboard(), text)

    def test_text_behind_the_handshake_in_one_chunk(self):
        start, _ = self.log.begin()
        channel = Channel(self.mock.open_channel())
        channel.send(TEXT_HANDSHAKE + text_request('ab€'.encode()))
        channel.expect(INPUT_REPLY + PASTED_REPLY)
        self.assertEqual(clipboard(), 'ab€')
        channel.end()
        lines = self.log.lines_until_sync(start)
        self.assertEqual(lines, [CONNECTED])

    def test_function_request(self):
        reply, status = (PRESSED_REPLY, 0) if may_press_keys() else (ACCESS_REPLY, 3)
        for count in [1, 20]:
            with self.subTest(count=count):
                start = self.korvane.mark()
                result = phone(self.mock, 'fn', str(count))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn('< ' + reply.decode(), result.stdout)
                if reply == ACCESS_REPLY:
                    # The refusal also asks for the permission notification; this session bus has no
                    # notification server, and the logged answer comes after the phone's reply. It belongs
                    # to this case, not to the one that follows.
                    self.korvane.wait_for_line(NO_NOTIFICATION, start=start)

    def test_malformed_requests_close_the_channel_without_reply(self):
        # (name, bytes sent, bytes the phone receives before the channel closes, statuses logged)
        frame = pcm_frame([1000] * 320)
        cases = [
            ('unknown handshake', b'KRV1XYZ!', b'', []),
            ('handshake of another version', b'KRV2TXT!', b'', []),
            ('text of length 0', TEXT_HANDSHAKE + text_request(b''), INPUT_REPLY, []),
            ('text of length 16385', TEXT_HANDSHAKE + text_request(b'x', length=16385), INPUT_REPLY, []),
            ('text with a zero byte', TEXT_HANDSHAKE + text_request(b'ab\0cd'), INPUT_REPLY, []),
            ('text that is not UTF-8', TEXT_HANDSHAKE + text_request(b'ab\xc3\x28'), INPUT_REPLY, []),
            ('text with a byte too many', TEXT_HANDSHAKE + text_request(b'abc') + b'd', INPUT_REPLY, []),
            ('Fn count 0', FUNCTION_HANDSHAKE + b'\x00', INPUT_REPLY, []),
            ('Fn count 21', FUNCTION_HANDSHAKE + b'\x15', INPUT_REPLY, []),
            ('Fn request of two bytes', FUNCTION_HANDSHAKE + b'\x01\x01', INPUT_REPLY, []),
            ('frame with a wrong tag', MIC_HANDSHAKE + b'PCN!' + frame[4:], READY_REPLY,
             [harness.ENDED, STATUS['interrupted']]),
        ]
        for name, sent, reply, statuses in cases:
            with self.subTest(name):
                start, before = self.log.begin()  # also puts a known text on the clipboard
                channel = Channel(self.mock.open_channel())
                channel.send(sent)
                self.assertEqual(channel.wait_closed(), reply)
                self.assertEqual(clipboard(), before, 'the clipboard was touched')
                # Closed at once: no inactivity timeout follows, and nothing but the statuses is shown.
                lines = self.log.lines_until_sync(start)
                self.assertEqual(harness.without_figures(lines), [CONNECTED] + statuses)

    def test_wrong_tag_after_good_frames(self):
        start, _ = self.log.begin()
        channel = Channel(self.mock.open_channel())
        channel.send(harness.MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        channel.send(pcm_frame([1000] * 320) * 3 + b'XCM!' + bytes(640))
        received = channel.wait_closed()
        self.assertEqual(received, READY_REPLY)  # three frames are fewer than ten: no acknowledge
        lines = harness.without_figures(self.log.lines_until_sync(start))
        self.assertEqual(lines[0], CONNECTED)
        self.assertEqual(lines[-2:], [harness.ENDED, STATUS['interrupted']])
        # Whether a buffer reached the output before the tag was read depends on timing; nothing else shows.
        self.assertLessEqual(set(lines[1:-2]), {STATUS['listening']})

    def test_rejected_channels_are_closed_at_once(self):
        with self.subTest('unpaired phone'):
            start, _ = self.log.begin()
            channel = Channel(self.mock.open_channel(address='66:77:88:99:AA:BB', paired=False))
            channel.send(TEXT_HANDSHAKE)  # may find the channel closed already
            self.assertEqual(channel.wait_closed(), b'')
            lines = self.log.lines_until_sync(start)
            self.assertEqual(lines, [])  # neither logged nor shown

        with self.subTest('second channel while one is open'):
            start, _ = self.log.begin()
            first = Channel(self.mock.open_channel())
            first.send(TEXT_HANDSHAKE)
            first.expect(INPUT_REPLY)
            second = Channel(self.mock.open_channel(accepted=False))
            second.send(FUNCTION_HANDSHAKE)  # may find the channel closed already
            self.assertEqual(second.wait_closed(), b'')
            first.send(text_request('still here'.encode()))
            first.expect(INPUT_REPLY + PASTED_REPLY)
            self.assertEqual(clipboard(), 'still here')
            first.end()
            lines = self.log.lines_until_sync(start)
            self.assertEqual(lines, [CONNECTED])

    def test_silent_phone_times_out(self):
        start, _ = self.log.begin()
        channel = Channel(self.mock.open_channel())
        channel.send(TEXT_HANDSHAKE + text_request(b'then silence'))
        channel.expect(INPUT_REPLY + PASTED_REPLY)
        # The receiver closes the answered channel at its inactivity deadline (4 s after the last chunk).
        self.assertEqual(channel.wait_closed(timeout=30), INPUT_REPLY + PASTED_REPLY)
        lines = self.log.lines_until_sync(start)
        self.assertEqual(lines, [CONNECTED, STATUS['timeout']])


if __name__ == '__main__':
    harness.main()
