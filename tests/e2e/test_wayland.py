#!/usr/bin/python3
'''The real korvane in a Wayland session (scripts/env/with-wayland), with the environment such a session
gives its programs: the phone's text on the clipboard as an independent client of the session reads it,
and a session that has no clipboard for korvane answered as a failure, never "KRV1PST!"; the status item on
a StatusNotifierWatcher of the session bus with a themable icon name; without any tray host, one
notification that names the fix for the desktop.'''

import argparse
import os
import subprocess
import sys
import time
import unittest

import dbus

import harness
from harness import (ACCESS_REPLY, BUILTIN_SOURCE, Channel, FRAME_SAMPLES, FUNCTION_HANDSHAKE, INPUT_REPLY,
                     Korvane, LOOPBACK_SOURCE, MIC_HANDSHAKE, Mock, PASTED_REPLY, PRESSED_REPLY, PROMPT_SIZE,
                     READY_REPLY, STATUS, TEXT_HANDSHAKE, WAIT, click_confirm, default_source, end_process, run,
                     streaming, text_request, wait_default_source, wait_for_prompt, wait_no_prompt, wait_until)

SESSION = os.environ.get('KORVANE_TEST_SESSION', '')
STALLED_READER = [None]  # wayland_stalled_reader.cpp, from --stalled-reader


def session_clipboard():
    '''The clipboard as another program of the session reads it: wl-paste on sway and KWin (data-control);
    through XWayland on mutter, whose headless seat has no keyboard for wl-paste.'''
    if SESSION in ('sway', 'sway-no-x', 'kwin'):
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

    @unittest.skipUnless(SESSION in ('sway', 'sway-no-x', 'kwin'), 'data-control lets a reader reach korvane itself')
    def test_a_reader_that_never_reads_holds_nothing(self):
        # The reader's pipe holds 4 KiB of the 16 KiB text and is never read; korvane answers the next phone
        # all the same, and serves the clipboard on.
        channel = Channel(self.mock.open_channel())
        channel.send(TEXT_HANDSHAKE + text_request(b'k' * 16384))
        channel.expect(INPUT_REPLY + PASTED_REPLY)
        channel.end()
        reader = subprocess.Popen([STALLED_READER[0]], stdout=subprocess.PIPE)
        try:
            self.assertEqual(reader.stdout.readline(), b'asked\n')
            channel = Channel(self.mock.open_channel())
            channel.send(TEXT_HANDSHAKE + text_request('after the stalled reader'.encode()))
            channel.expect(INPUT_REPLY + PASTED_REPLY)
            channel.end()
            self.assertEqual(session_clipboard(), 'after the stalled reader')
        finally:
            reader.kill()
            reader.wait()
            reader.stdout.close()

    def test_fn_goes_through_uinput_as_in_any_session(self):
        # uinput does not depend on the display server: pressed where /dev/uinput may be opened, else the
        # phone learns that access is missing (this machine has no writable /dev/uinput).
        writable = os.path.exists('/dev/uinput') and os.access('/dev/uinput', os.W_OK)
        channel = Channel(self.mock.open_channel())
        channel.send(FUNCTION_HANDSHAKE + b'\x03')
        channel.expect(INPUT_REPLY + (PRESSED_REPLY if writable else ACCESS_REPLY))
        channel.end()

    @unittest.skipUnless(SESSION == 'mutter-no-x', 'this session has a clipboard')
    def test_without_a_clipboard_the_text_fails(self):
        channel = Channel(self.mock.open_channel())
        channel.send(TEXT_HANDSHAKE + text_request('nirgends 🙁'.encode()))
        self.assertEqual(channel.wait_closed(), INPUT_REPLY)
        self.korvane.wait_for_line('Korvane: no clipboard that other programs can read (no X display, and no '
                                   'Wayland compositor that offers a data-control protocol); texts from the '
                                   'phone will be refused')


def placed(prompt):
    '''The prompt with the position of its content on the screen. xdotool adds the frame's offset to the
    window's once more when a window manager has reparented it; xwininfo reports it as it is.'''
    window = prompt[0]
    info = run(['xwininfo', '-id', window]).stdout
    x = int(info.split('Absolute upper-left X:')[1].split()[0])
    y = int(info.split('Absolute upper-left Y:')[1].split()[0])
    return window, x, y


def centred(x, y):
    '''Whether content at x, y is centred on the 1280 by 800 screen, within 2 pixels.'''
    return abs(x - (1280 - PROMPT_SIZE[0]) // 2) <= 2 and abs(y - (800 - PROMPT_SIZE[1]) // 2) <= 2


class XPrompt:
    '''The prompt as an X window, through XWayland.'''

    def shown(self, test):
        '''The prompt once on screen, checked: centred, above other windows, not focused.'''
        # KWin maps a window first and places it just after: the position is the one it settles at.
        seen = []

        def settled():
            window, x, y = placed(wait_for_prompt())
            seen.append((x, y))
            return (window, x, y) if centred(x, y) else None

        try:
            window, x, y = wait_until(settled, WAIT, 'a centred prompt')
        except AssertionError as error:
            raise AssertionError(f'{error}; last placed at {seen[-1]}') from None
        state = run(['xprop', '-id', window, '_NET_WM_STATE', 'WM_HINTS']).stdout
        test.assertIn('Client accepts input or input focus: False', state)
        if SESSION in ('mutter', 'kwin'):
            # sway keeps every floating window above the tiled ones and keeps no such state.
            test.assertIn('_NET_WM_STATE_ABOVE', state)
        focused = run(['xdotool', 'getwindowfocus'], check=False).stdout.strip()
        test.assertNotEqual(focused, window, 'the prompt took the focus')
        return window, x, y

    def click_confirm(self, prompt):
        click_confirm(prompt)

    def wait_closed(self):
        wait_no_prompt()


class LayerPrompt:
    '''The prompt as a layer surface (sway without X): centred on the output above every window and never
    focused (its keyboard interactivity is none), found on the screen as the compositor shows it and
    clicked with the seat's virtual pointer.'''

    path = None  # the virtual pointer (wayland_pointer.cpp), from --pointer

    @staticmethod
    def on_screen():
        '''The position of the one rectangle of the prompt's size that differs from the empty desktop's
        colour on a screenshot (grim, through the compositor's screencopy), else None.'''
        shot = os.path.join(harness.Paths.artifacts, 'screen.png')
        run(['grim', shot])
        # -trim takes the corner's colour for the background and keeps what differs from it.
        width, height, x, y = run(['convert', shot, '-trim', '-format', '%w %h %X %Y', 'info:']).stdout.split()
        if (int(width), int(height)) != PROMPT_SIZE:
            return None
        os.replace(shot, os.path.join(harness.Paths.artifacts, 'prompt.png'))  # the last one seen, to look at
        return int(x), int(y)

    def shown(self, test):
        x, y = wait_until(self.on_screen, WAIT, 'the prompt on the screen')
        test.assertTrue(centred(x, y), f'not centred: {(x, y)}')
        return x, y

    def click_confirm(self, prompt):
        # The middle of the confirm button: frame 320, 12, 132 by 34 from the content's bottom-left corner.
        x, y = prompt
        run([self.path, str(x + 320 + 66), str(y + PROMPT_SIZE[1] - 12 - 17), '1280', '800'])

    def wait_closed(self):
        wait_until(lambda: not self.on_screen(), WAIT, 'the prompt to close')


PROMPT = LayerPrompt() if SESSION == 'sway-no-x' else XPrompt()


@unittest.skipIf(SESSION == 'mutter-no-x', 'without X and layer-shell the prompt is a window the compositor places, '
                 'and no test client can click it')
class WaylandPrompt(harness.KorvaneTestCase):
    '''The switch prompt of a microphone stream: on screen, centred and above other windows without
    taking the focus, and its click switches the default input.'''

    def test_prompt_is_centred_above_and_its_click_switches_the_input(self):
        self.assertEqual(default_source(), BUILTIN_SOURCE)
        start = self.korvane.mark()
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        with streaming(channel, [8000] * FRAME_SAMPLES):
            self.korvane.wait_for_line(STATUS['listening'], start=start)
            PROMPT.click_confirm(PROMPT.shown(self))
            wait_default_source(LOOPBACK_SOURCE)
            PROMPT.wait_closed()
        channel.end()
        self.korvane.wait_for_line(STATUS['idle'], start=start)
        PROMPT.click_confirm(PROMPT.shown(self))  # "mic_off": back to the input of before
        wait_default_source(BUILTIN_SOURCE)
        PROMPT.wait_closed()


WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MOCK = 'org.freedesktop.DBus.Mock'


def has_owner(bus, name):
    return bool(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus').NameHasOwner(
        name, dbus_interface='org.freedesktop.DBus'))


class Watcher:
    '''A StatusNotifierWatcher with a registered host, as a panel provides one (python-dbusmock): it says
    so with StatusNotifierHostRegistered, as a watcher does when its host registers, and records the items
    that register.'''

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
            self.mock.EmitSignal(WATCHER, 'StatusNotifierHostRegistered', '', [])
        except BaseException:
            self.stop()
            raise

    def items(self):
        return [str(args[0]) for _, args in self.mock.GetMethodCalls('RegisterStatusNotifierItem')]

    def stop(self):
        end_process(self.process)


class WaylandTray(unittest.TestCase):

    def test_status_item_registers_with_a_themable_icon_name(self):
        # A panel (or GNOME's AppIndicator extension) may come up before korvane or after it.
        for watcher_first in (True, False):
            with self.subTest(watcher='before korvane' if watcher_first else 'after korvane'):
                self.registers(watcher_first)

    def registers(self, watcher_first):
        watcher = Watcher() if watcher_first else None
        mock = Mock()
        korvane = None
        try:
            korvane = Korvane(mock)
            korvane.wait_started()
            if not watcher:
                korvane.wait_for_line('Korvane: no system tray is available; the status icon and its menu will '
                                      'appear when a tray is running')
                watcher = Watcher()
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
            if watcher:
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
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument('--pointer')
    parser.add_argument('--stalled-reader')
    args, rest = parser.parse_known_args()
    LayerPrompt.path = args.pointer and os.path.abspath(args.pointer)
    STALLED_READER[0] = args.stalled_reader and os.path.abspath(args.stalled_reader)
    sys.argv = sys.argv[:1] + rest
    harness.main()
