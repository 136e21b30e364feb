#!/usr/bin/python3
'''The real korvane on a sound server without "BlackHole 2ch" (with-pulse under KORVANE_TEST_NO_LOOPBACK=1):
text and Fn only; a microphone handshake is refused.'''

import os
import unittest

import harness
from harness import (CONNECTED, MIC_HANDSHAKE, STATUS, Channel, ConnectionLog, Korvane, Mock, clipboard,
                     end_open_channels, phone, prompt_windows)


class WithoutLoopback(harness.KorvaneTestCase):

    started_status = 'text_only'

    @classmethod
    def setUpClass(cls):
        if os.environ.get('KORVANE_TEST_NO_LOOPBACK') != '1':
            raise unittest.SkipTest('needs with-pulse under KORVANE_TEST_NO_LOOPBACK=1')
        super().setUpClass()

    def test_microphone_handshake_is_refused(self):
        start, _ = self.log.begin()
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        self.assertEqual(channel.wait_closed(), b'')  # no reply
        lines = self.log.lines_until_sync(start)
        self.assertEqual(lines, [CONNECTED, STATUS['open_error']])
        self.assertEqual(prompt_windows(), [])

    def test_text_still_works(self):
        result = phone(self.mock, 'text', 'ohne Loopback')
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(clipboard(), 'ohne Loopback')


if __name__ == '__main__':
    harness.main()
