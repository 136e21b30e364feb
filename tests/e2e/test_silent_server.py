#!/usr/bin/python3
'''A sound server that stops answering while a phone asks for the microphone: korvane's main thread does not
wait for it. The handshake is answered at once on the main thread, which goes on serving the link (a second
phone's channel is turned away while the first still waits for its output), and the first connection ends
with "open_error" and no reply once the output's start runs out of time. When the server answers again, a
stream starts as usual.'''

import os
import signal
import time
import unittest

import harness
from harness import CONNECTED, MIC_HANDSHAKE, READY_REPLY, STATUS, Channel


class SilentServer(harness.KorvaneTestCase):

    @classmethod
    def setUpClass(cls):
        if not os.environ.get('KORVANE_PULSE_PID'):
            raise unittest.SkipTest('needs scripts/env/with-pulse (KORVANE_PULSE_PID)')
        super().setUpClass()

    def setUp(self):
        self.server = int(os.environ['KORVANE_PULSE_PID'])
        self.stopped = False

    def tearDown(self):
        if self.stopped:
            os.kill(self.server, signal.SIGCONT)
        super().tearDown()

    def test_1_a_handshake_while_the_server_is_stopped_ends_in_open_error_and_holds_nothing_up(self):
        start = self.korvane.mark()
        os.kill(self.server, signal.SIGSTOP)
        self.stopped = True
        first = Channel(self.mock.open_channel())
        first.send(MIC_HANDSHAKE)
        self.korvane.wait_for_line(CONNECTED, start=start)
        # The handshake has been read by now; a main thread held up by the server would take the next
        # channel only after the first connection had ended, and accept it.
        time.sleep(0.2)
        second = Channel(self.mock.open_channel(accepted=False))
        self.assertEqual(second.wait_closed(), b'')
        self.assertFalse(first.closed, 'the second channel was turned away while the first still waited')
        self.assertEqual(first.wait_closed(), b'', 'no reply before the output runs')
        self.korvane.wait_for_line(STATUS['open_error'], start=start)
        self.assertEqual(self.korvane.since(start), [CONNECTED, STATUS['open_error']])
        os.kill(self.server, signal.SIGCONT)
        self.stopped = False

    def test_2_once_the_server_answers_again_a_stream_starts(self):
        # The output's connection keeps away from a server that stopped answering for twice its timeout.
        time.sleep(2.5)
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        channel.end()


if __name__ == '__main__':
    harness.main()
