#!/usr/bin/python3
'''The service across starts of the real korvane: the RFCOMM channel rotates through "lastChannel", and
SIGTERM withdraws the profile and exits 0 (harness.Korvane.stop checks both); a BlueZ that holds its answer
back holds nothing of korvane's; a connection goes on while BlueZ leaves the bus and comes back.'''

import signal
import tempfile
import unittest

import harness
from harness import (CHANNEL_LINE, INPUT_REPLY, PASTED_REPLY, STATUS, TEXT_HANDSHAKE, Channel, Korvane, Mock,
                     clipboard, mock_service, text_request)


class Service(unittest.TestCase):

    def test_channel_rotates_across_starts(self):
        mock = Mock()
        config = tempfile.mkdtemp(prefix='korvane-e2e-config-')
        for expected in [18, 19, 20]:
            with self.subTest(channel=expected):
                korvane = Korvane(mock, config_home=config)
                try:
                    self.assertEqual(korvane.wait_started(), expected)
                    self.assertEqual(korvane.since(0)[-3:], [harness.STATUS['bt_start'],
                                                             f'Korvane RFCOMM channel {expected}',
                                                             harness.STATUS['ready']])
                    registrations = korvane.own_registrations()
                    self.assertEqual(len(registrations), 1)
                    self.assertEqual(registrations[0]['State'], 'active')
                    self.assertEqual(int(registrations[0]['Options']['Channel']), expected)
                    self.assertEqual(korvane.settings().get('lastChannel'), str(expected))
                    korvane.stop()
                finally:
                    korvane.kill()

    def test_a_registration_bluez_does_not_answer_holds_nothing(self):
        # RegisterProfile is never answered: korvane stays at "bt_start" (no record is claimed), and a
        # SIGTERM meanwhile ends it at once, without the failure the call's time limit would bring.
        mock = Mock()
        mock.control.SetRegisterReply('stall')
        korvane = Korvane(mock)
        try:
            korvane.wait_for_line(STATUS['bt_start'])
            korvane.process.send_signal(signal.SIGTERM)
            status, lines = korvane.exited()
            self.assertEqual(status, 0)
            self.assertEqual(lines[-1], STATUS['bt_start'], lines)
            self.assertNotIn(STATUS['bt_error'], lines)
            self.assertFalse([line for line in lines if CHANNEL_LINE.fullmatch(line)], lines)
        finally:
            mock.control.SetRegisterReply('')
            korvane.kill()

    def test_a_connection_goes_on_while_bluez_leaves_and_returns(self):
        korvane = Korvane(Mock())
        try:
            channel = korvane.wait_started()
            phone = Channel(korvane.mock.open_channel())
            phone.send(TEXT_HANDSHAKE)
            phone.expect(INPUT_REPLY)

            mark = korvane.mark()
            mock_service('stop')
            korvane.wait_for_line(STATUS['bt_error'], start=mark)
            mock_service('start')
            korvane.mock, korvane._known = Mock(), 0  # the new BlueZ knows nothing of the one before
            index = korvane.wait_for_line(STATUS['ready'], start=mark)
            self.assertEqual(korvane.since(mark)[-4:], [STATUS['bt_error'], STATUS['bt_start'],
                                                        f'Korvane RFCOMM channel {channel + 1}', STATUS['ready']])

            # The phone's link was the kernel's all along: its request is answered on the same channel.
            phone.send(text_request('across the restart'.encode()))
            phone.expect(INPUT_REPLY + PASTED_REPLY)
            self.assertEqual(clipboard(), 'across the restart')
            phone.end()
            self.assertNotIn(STATUS['idle'], korvane.since(index))
            korvane.stop()
        finally:
            korvane.kill()


if __name__ == '__main__':
    harness.main()
