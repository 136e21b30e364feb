#!/usr/bin/python3
'''The link's health and the session's turn on the seat against the real korvane: `korvane --status`
prints the running Korvane's status before, during and after a microphone stream, the stream's end is
logged with its figures, and function requests are refused with "KRV1AX!!" while logind (python-dbusmock's
template on the private system bus) says that this session is not the active one.'''

import os
import re
import subprocess
import threading
import time
import unittest

import dbus

import harness
from harness import (ACCESS_REPLY, FUNCTION_HANDSHAKE, INPUT_REPLY, MIC_HANDSHAKE, PRESSED_REPLY, READY_REPLY, STATUS,
                     WAIT, Channel, Korvane, Mock, streaming, wait_until)

INACTIVE = ('Korvane presses no keys while another session is active on this seat: the phone\'s function '
            'requests are refused until this session is active again')
NO_NOTIFICATION = re.compile('Korvane cannot show the notification about access to /dev/uinput: .*')


class Logind:
    '''python-dbusmock's logind on the private system bus, with one session of this user on seat0.'''

    def __init__(self, active):
        self.process = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'logind'],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        bus = dbus.SystemBus()
        wait_until(lambda: bus.name_has_owner('org.freedesktop.login1'), WAIT, 'the logind mock')
        manager = dbus.Interface(bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1'),
                                 'org.freedesktop.DBus.Mock')
        path = manager.AddSession('k1', 'seat0', dbus.UInt32(os.getuid()), 'user', active)
        self.session = dbus.Interface(bus.get_object('org.freedesktop.login1', path),
                                      'org.freedesktop.DBus.Properties')

    def set_active(self, active):
        self.session.Set('org.freedesktop.login1.Session', 'Active', dbus.Boolean(active))

    def stop(self):
        harness.end_process(self.process)


class Changes:
    '''`gdbus monitor` on the health object: each PropertiesChanged it prints, with the time it came.'''

    def __init__(self):
        self.process = subprocess.Popen(['gdbus', 'monitor', '--session', '--dest', 'org.korvane.Korvane',
                                         '--object-path', '/org/korvane/Korvane'],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.seen = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if 'PropertiesChanged' in line:
                with self._lock:
                    self.seen.append((time.monotonic(), line.strip()))

    def since(self, start):
        with self._lock:
            return [(at, line) for at, line in self.seen if at >= start]

    def stop(self):
        harness.end_process(self.process)


def status():
    '''`korvane --status`: its exit status and the lines it printed, as a dictionary.'''
    ran = subprocess.run([harness.Paths.korvane, '--status'], capture_output=True, text=True, timeout=WAIT,
                         check=False)
    return ran.returncode, dict(line.split(': ', 1) for line in ran.stdout.splitlines()), ran.stderr


class Health(unittest.TestCase):

    def test_status_follows_a_stream_and_its_end_is_logged(self):
        self.assertEqual(status()[0], 1, 'no Korvane runs yet')
        mock = Mock()
        korvane = Korvane(mock)
        changes = None
        try:
            korvane.wait_started()
            code, shown, error = status()
            self.assertEqual(code, 0, error)
            self.assertEqual((shown['Status'], shown['Streaming'], shown['Delay']), ('ready', 'no', 'unknown'))
            changes = Changes()
            time.sleep(0.5)  # the monitor has subscribed

            channel = Channel(mock.open_channel())
            channel.send(MIC_HANDSHAKE)
            channel.expect(READY_REPLY)
            with streaming(channel, [1000] * harness.FRAME_SAMPLES):
                korvane.wait_for_line(STATUS['listening'])
                # The figures arrive once a second: wait for acknowledges to show.
                wait_until(lambda: int(status()[1].get('Acknowledges sent', '0')) > 0, WAIT, 'acknowledges')
                code, shown, error = status()
                self.assertEqual(code, 0, error)
                self.assertEqual((shown['Status'], shown['Streaming']), ('listening', 'yes'))
                self.assertRegex(shown['Delay'], r'^\d+\.\d ms$')
                # Three more seconds of streaming: the figures change about once a second, never faster.
                began = time.monotonic()
                time.sleep(3)
                during = changes.since(began)
                # Sent at most once a second, so in three seconds at most four, however late they arrive.
                self.assertGreaterEqual(len(during), 2, during)
                self.assertLessEqual(len(during), 4, during)
                self.assertTrue(all('Acknowledges' in line for _, line in during), during)
            mark = korvane.mark()
            channel.end()
            index = korvane.wait_for_line(harness.STREAM_ENDED, start=mark)
            acknowledges = int(harness.STREAM_ENDED.fullmatch(korvane.since(index)[0]).group(4))
            self.assertGreater(acknowledges, 0)
            self.assertEqual(channel.received.count(b'\x06'), acknowledges, 'every acknowledge counted')
            korvane.wait_for_line(STATUS['idle'], start=mark)
            code, shown, error = status()
            self.assertEqual((shown['Status'], shown['Streaming']), ('idle', 'no'))
            self.assertEqual(shown['Acknowledges sent'], str(acknowledges), 'the last stream stays readable')
            # Idle: once the end has been told, nothing.
            wait_until(lambda: any("'idle'" in line for _, line in changes.seen), WAIT, 'the idle status signalled')
            quiet = time.monotonic()
            time.sleep(3)
            self.assertEqual(changes.since(quiet), [])
            korvane.stop()
        finally:
            korvane.kill()
            harness.end_open_channels()
            if changes:
                changes.stop()
        self.assertEqual(status()[0], 1, 'Korvane has gone')

    def test_function_requests_are_refused_while_another_session_is_active(self):
        logind = Logind(active=False)
        mock = Mock()
        korvane = Korvane(mock, environment={'XDG_SESSION_ID': 'k1'})
        try:
            korvane.wait_started()
            for request in range(2):
                with self.subTest(request=request):
                    channel = Channel(mock.open_channel())
                    channel.send(FUNCTION_HANDSHAKE + b'\x03')
                    channel.expect(INPUT_REPLY + ACCESS_REPLY)
                    channel.end()
            self.assertEqual(korvane.since(0).count(INACTIVE), 1, 'told once')
            self.assertFalse([line for line in korvane.since(0) if NO_NOTIFICATION.fullmatch(line)],
                             'no notification about /dev/uinput while the session is not active')
            # The session gets the seat back: a request is pressed, or refused for /dev/uinput alone.
            logind.set_active(True)
            mark = korvane.mark()
            wait_until(lambda: self._request_is_not_refused_for_the_session(mock, korvane, mark), WAIT,
                       'the session active again')
            korvane.stop()
        finally:
            korvane.kill()
            harness.end_open_channels()
            logind.stop()

    @staticmethod
    def _request_is_not_refused_for_the_session(mock, korvane, mark):
        channel = Channel(mock.open_channel())
        channel.send(FUNCTION_HANDSHAKE + b'\x01')
        reply = channel.wait(lambda: len(channel.received) >= 16 or channel.closed, WAIT, 'the reply')
        channel.end()
        if reply == INPUT_REPLY + PRESSED_REPLY:
            return True
        # Without /dev/uinput access is asked for: with no notification service, that is logged.
        return any(NO_NOTIFICATION.fullmatch(line) for line in korvane.since(mark))


if __name__ == '__main__':
    harness.main()
