#!/usr/bin/python3
'''The real korvane in a Wayland session (scripts/env/with-wayland), with the environment such a session
gives its programs: the phone's text on the clipboard as an independent client of the session reads it,
and a session that has no clipboard for korvane answered as a failure, never "KRV1PST!"; the status item on
a StatusNotifierWatcher of the session bus with a themable icon name; without any tray host, one
notification that names the fix for the desktop.'''

import os
import subprocess
import time
import unittest

import dbus

import harness
from harness import (INPUT_REPLY, PASTED_REPLY, TEXT_HANDSHAKE, WAIT, Channel, Korvane, Mock, run, text_request,
                     wait_until)

SESSION = os.environ.get('KORVANE_TEST_SESSION', '')


def session_clipboard():
    '''The clipboard as another program of the session reads it: wl-paste on sway (data-control); through
    XWayland on mutter, whose headless seat has no keyboard for wl-paste.'''
    if SESSION == 'sway':
        return run(['wl-paste', '--no-newline']).stdout
    return run(['xclip', '-o', '-selection', 'clipboard']).stdout


class WaylandText(harness.KorvaneTestCase):

    @unittest.skipIf(SESSION == 'mutter-no-x', 'this session has no clipboard for a program without focus')
    def test_text_reaches_the_session_clipboard(self):
        for text in ['héllo wörld ✓ 日本語 🙂', 'zwei\nZeilen\tund ein Tab ', 'ü' * 8192]:
            with self.subTest(length=len(text.encode())):
                channel = Channel(self.mock.open_channel())
                channel.send(TEXT_HANDSHAKE + text_request(text.encode()))
                channel.expect(INPUT_REPLY + PASTED_REPLY)
                self.assertEqual(session_clipboard(), text)
                channel.end()

    @unittest.skipUnless(SESSION == 'mutter-no-x', 'this session has a clipboard')
    def test_without_a_clipboard_the_text_fails(self):
        channel = Channel(self.mock.open_channel())
        channel.send(TEXT_HANDSHAKE + text_request('nirgends 🙁'.encode()))
        self.assertEqual(channel.wait_closed(), INPUT_REPLY)
        self.korvane.wait_for_line('Korvane: no clipboard that other programs can read (no X display, and no '
                                   'Wayland compositor that offers a data-control protocol); texts from the '
                                   'phone will be refused')


WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MOCK = 'org.freedesktop.DBus.Mock'


def has_owner(bus, name):
    return bool(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus').NameHasOwner(
        name, dbus_interface='org.freedesktop.DBus'))


class Watcher:
    '''A StatusNotifierWatcher with a registered host, as a panel provides one (python-dbusmock); it records
    the items that register.'''

    def __init__(self):
        self.bus = dbus.SessionBus()
        self.process = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', WATCHER, WATCHER_PATH, WATCHER],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: has_owner(self.bus, WATCHER), WAIT, 'the watcher mock')
            self.mock = dbus.Interface(self.bus.get_object(WATCHER, WATCHER_PATH), MOCK)
            self.mock.AddMethod('', 'RegisterStatusNotifierItem', 's', '', '')
            self.mock.AddMethod('', 'RegisterStatusNotifierHost', 's', '', '')
            self.mock.AddProperties('', {'IsStatusNotifierHostRegistered': True,
                                         'ProtocolVersion': dbus.Int32(0),
                                         'RegisteredStatusNotifierItems': dbus.Array([], signature='s')})
        except BaseException:
            self.stop()
            raise

    def items(self):
        return [str(args[0]) for _, args in self.mock.GetMethodCalls('RegisterStatusNotifierItem')]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=WAIT)


class WaylandTray(unittest.TestCase):

    def test_status_item_registers_with_a_themable_icon_name(self):
        watcher = Watcher()
        mock = Mock()
        korvane = None
        try:
            korvane = Korvane(mock)
            korvane.wait_started()
            service = wait_until(watcher.items, WAIT, 'the status item to register')[0]
            item = dbus.Interface(watcher.bus.get_object(service, '/StatusNotifierItem'),
                                  'org.freedesktop.DBus.Properties')
            self.assertEqual(item.Get(ITEM, 'IconName'), 'korvane-symbolic')
            self.assertEqual(item.Get(ITEM, 'Title'), 'Korvane')
            self.assertIn('Ready, waiting for the phone', str(item.Get(ITEM, 'ToolTip')[2]))
            self.assertEqual(len(watcher.items()), 1)
            korvane.stop()
        finally:
            if korvane:
                korvane.kill()
            watcher.stop()


class WaylandWithoutTray(unittest.TestCase):

    def test_one_notification_names_the_fix(self):
        bus = dbus.SessionBus()
        notifications = dbus.Interface(bus.get_object('org.freedesktop.Notifications',
                                                      '/org/freedesktop/Notifications'), MOCK)
        notifications.ClearCalls()
        mock = Mock()
        korvane = Korvane(mock)
        try:
            korvane.wait_started()
            calls = wait_until(lambda: notifications.GetMethodCalls('Notify'), WAIT, 'the notification')
            time.sleep(1)  # a second one would come at once
            calls = notifications.GetMethodCalls('Notify')
            self.assertEqual(len(calls), 1)
            summary, body = str(calls[0][1][3]), str(calls[0][1][4])
            self.assertEqual(summary, 'Korvane has no icon in the panel')
            if SESSION.startswith('mutter'):  # GNOME
                self.assertIn('gnome-shell-extension-appindicator', body)
            else:
                self.assertIn('Add a system tray', body)
            korvane.stop()
        finally:
            korvane.kill()


if __name__ == '__main__':
    harness.main()
