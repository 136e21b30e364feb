#!/usr/bin/python3
'''korvane's life beside the desktop around it: BlueZ leaving the bus and coming back, SIGHUP, a second
start in the same session, and a start without any display.'''

import os
import signal
import unittest

import harness
from harness import CHANNEL_LINE, STATUS, Korvane, Mock, mock_service, phone


class BluezComesAndGoes(unittest.TestCase):

    def test_the_service_follows_bluez(self):
        korvane = Korvane(Mock())
        try:
            channel = korvane.wait_started()
            mark = korvane.mark()
            mock_service('stop')
            # At once, and nothing else: there is no BlueZ to publish to.
            korvane.wait_for_line(STATUS['bt_error'], start=mark)
            self.assertEqual(korvane.since(mark), ['Bluetooth: BlueZ left the system bus; the service is no longer offered',
                                                  STATUS['bt_error']])

            mark = korvane.mark()
            mock_service('start')
            mock = Mock()
            korvane.mock, korvane._known = mock, 0  # the new BlueZ knows nothing of the one before
            # Published again without any click: the next channel of the rotation, on the new BlueZ.
            index = korvane.wait_for_line(CHANNEL_LINE, start=mark)
            korvane.wait_for_line(STATUS['ready'], start=index)
            self.assertEqual(korvane.since(mark), [STATUS['bt_start'], f'Korvane RFCOMM channel {channel + 1}',
                                                  STATUS['ready']])
            registrations = korvane.own_registrations()
            self.assertEqual([r['State'] for r in registrations], ['active'])
            self.assertEqual(int(registrations[0]['Options']['Channel']), channel + 1)

            result = phone(mock, 'text', '--', 'after the return')
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn('< KRV1PST!', result.stdout)

            korvane.stop(signal.SIGHUP)  # withdraws the profile from the new BlueZ and exits 0
        finally:
            korvane.kill()


class Instances(unittest.TestCase):

    def test_a_second_start_in_the_session_registers_nothing(self):
        mock = Mock()
        first = Korvane(mock)
        try:
            first.wait_started()
            before = mock.registrations()
            second = Korvane(mock, config_home=first.config_home)
            status, lines = second.exited()
            self.assertEqual(status, 0)
            self.assertEqual(lines, ['Korvane is already running in this session'])
            self.assertEqual(mock.registrations(), before)
            first.stop(signal.SIGHUP)
        finally:
            first.kill()

    def test_without_a_display_one_line_and_status_1(self):
        mock = Mock()
        before = mock.registrations()
        cases = [
            ('no display at all', {'DISPLAY': None, 'WAYLAND_DISPLAY': None}, 'DISPLAY'),
            ('a display that is not there', {'DISPLAY': ':4711', 'WAYLAND_DISPLAY': None}, ':4711'),
        ]
        for name, environment, named in cases:
            with self.subTest(name):
                korvane = Korvane(mock, environment=environment)
                try:
                    status, lines = korvane.exited()
                finally:
                    korvane.kill()
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn('no display', lines[0])
                self.assertIn(named, lines[0])
                self.assertEqual(mock.registrations(), before)


if __name__ == '__main__':
    harness.main()
