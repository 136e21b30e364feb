#!/usr/bin/python3
'''korvane's life beside the desktop around it: BlueZ leaving the bus and coming back, SIGHUP, a second
start in the same session, and a start without any display.'''

import os
import signal
import tempfile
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
        runtime = tempfile.mkdtemp(prefix='korvane-e2e-runtime-')
        os.chmod(runtime, 0o700)
        cases = [
            ('the session bus tells', {}),
            # Without a session bus, the lock in the user's runtime directory tells.
            ('no session bus', {'DBUS_SESSION_BUS_ADDRESS': 'unix:path=/nonexistent/korvane-bus',
                                'XDG_RUNTIME_DIR': runtime}),
        ]
        for name, environment in cases:
            with self.subTest(name):
                mock = Mock()
                first = Korvane(mock, environment=environment)
                try:
                    first.wait_started()
                    before = mock.registrations()
                    second = Korvane(mock, config_home=first.config_home, environment=environment)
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


class Settings(unittest.TestCase):

    def test_an_unwritable_settings_file_is_logged_once_and_korvane_keeps_working(self):
        config = tempfile.mkdtemp(prefix='korvane-e2e-config-')
        open(os.path.join(config, 'Korvane'), 'w').close()  # a file where the directory should be
        path = os.path.join(config, 'Korvane', 'Korvane.conf')
        korvane = Korvane(Mock(), config_home=config)
        try:
            self.assertEqual(korvane.wait_started(), 18)
            saving = [line for line in korvane.since(0) if 'settings' in line]
            self.assertEqual(saving, [f'Korvane cannot save its settings to {path}: Not a directory'])
            result = phone(korvane.mock, 'text', '--', 'works anyway')
            self.assertIn('< KRV1PST!', result.stdout)

            # Publishing again rotates from the channel kept in memory, and the failure is not told twice.
            mark = korvane.mark()
            mock_service('stop')
            mock_service('start')
            korvane.mock, korvane._known = Mock(), 0
            index = korvane.wait_for_line(CHANNEL_LINE, start=mark)
            self.assertEqual(korvane.since(index)[0], 'Korvane RFCOMM channel 19')
            korvane.wait_for_line(STATUS['ready'], start=index)
            self.assertEqual([line for line in korvane.since(0) if 'settings' in line], saving)
            korvane.stop()
        finally:
            korvane.kill()

    def test_a_damaged_settings_file_keeps_what_it_holds(self):
        config = tempfile.mkdtemp(prefix='korvane-e2e-config-')
        os.makedirs(os.path.join(config, 'Korvane'))
        path = os.path.join(config, 'Korvane', 'Korvane.conf')
        damaged = b'[General]\nKorvaneLanguage=\xff\xfe\nlastChannel=20\n\x00junk\n'
        with open(path, 'wb') as conf:
            conf.write(damaged)
        korvane = Korvane(Mock(), config_home=config)
        try:
            self.assertEqual(korvane.wait_started(), 21)  # the stored channel was read
            with open(path, 'rb') as conf:
                self.assertEqual(conf.read(), damaged.replace(b'lastChannel=20', b'lastChannel=21'))
            korvane.stop()
        finally:
            korvane.kill()


if __name__ == '__main__':
    harness.main()
