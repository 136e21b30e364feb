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


def wait_centred():
    '''The prompt once its content is centred on the 1280 by 800 screen (within 2 pixels): KWin maps the
    window first and places it just after. Fails with the last position seen when it does not get there.'''
    seen = []

    def centred():
        window, x, y = placed(wait_for_prompt())
        seen.append((x, y))
        if abs(x - (1280 - PROMPT_SIZE[0]) // 2) <= 2 and abs(y - (800 - PROMPT_SIZE[1]) // 2) <= 2:
            return window, x, y
        return None

    try:
        return wait_until(centred, WAIT, 'a centred prompt')
    except AssertionError as error:
        raise AssertionError(f'{error}; last placed at {seen[-1]}') from None


@unittest.skipIf(SESSION in ('mutter-no-x', 'sway-no-x'), 'without X the prompt is no X window')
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
            window, x, y = wait_centred()
            state = run(['xprop', '-id', window, '_NET_WM_STATE', 'WM_HINTS']).stdout
            self.assertIn('Client accepts input or input focus: False', state)
            if SESSION in ('mutter', 'kwin'):
                # sway keeps every floating window above the tiled ones and keeps no such state.
                self.assertIn('_NET_WM_STATE_ABOVE', state)
            focused = run(['xdotool', 'getwindowfocus'], check=False).stdout.strip()
            self.assertNotEqual(focused, window, 'the prompt took the focus')
            click_confirm((window, x, y))
            wait_default_source(LOOPBACK_SOURCE)
            wait_no_prompt()
        channel.end()
        self.korvane.wait_for_line(STATUS['idle'], start=start)
        window, x, y = placed(wait_for_prompt())  # "mic_off": back to the input of before
        click_confirm((window, x, y))
        wait_default_source(BUILTIN_SOURCE)
        wait_no_prompt()


class Pointer:
    path = None  # the virtual pointer (wayland_pointer.cpp), from --pointer


def layer_prompt():
    '''The prompt as the compositor shows the screen (grim, through its screencopy): the position of the
    one rectangle that differs from the empty desktop's colour when it has the prompt's size, else None.'''
    shot = os.path.join(harness.Paths.artifacts, 'screen.png')
    run(['grim', shot])
    # -trim takes the corner's colour for the background and keeps what differs from it.
    width, height, x, y = run(['convert', shot, '-trim', '-format', '%w %h %X %Y', 'info:']).stdout.split()
    if (int(width), int(height)) != PROMPT_SIZE:
        return None
    os.replace(shot, os.path.join(harness.Paths.artifacts, 'prompt.png'))  # the last one seen, to look at
    return int(x), int(y)


def click_layer_confirm(x, y):
    '''The middle of the confirm button (frame 320, 12, 132 by 34 from the bottom-left corner of the
    content) of a prompt at x, y, clicked with the seat's virtual pointer.'''
    run([Pointer.path, str(x + 320 + 66), str(y + PROMPT_SIZE[1] - 12 - 17), '1280', '800'])


@unittest.skipUnless(SESSION == 'sway-no-x', 'a session without X whose compositor offers layer-shell')
class LayerShellPrompt(harness.KorvaneTestCase):
    '''Without X the switch prompt is a layer surface: centred on the output above every window, and never
    focused (its keyboard interactivity is none); a click of the pointer on it switches the default input.'''

    def test_prompt_is_centred_and_its_click_switches_the_input(self):
        self.assertEqual(default_source(), BUILTIN_SOURCE)
        start = self.korvane.mark()
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        with streaming(channel, [8000] * FRAME_SAMPLES):
            self.korvane.wait_for_line(STATUS['listening'], start=start)
            x, y = wait_until(layer_prompt, WAIT, 'the prompt on the screen')
            # The content centred on the 1280 by 800 output.
            self.assertLessEqual(abs(x - (1280 - PROMPT_SIZE[0]) // 2), 2, (x, y))
            self.assertLessEqual(abs(y - (800 - PROMPT_SIZE[1]) // 2), 2, (x, y))
            click_layer_confirm(x, y)
            wait_default_source(LOOPBACK_SOURCE)
            wait_until(lambda: not layer_prompt(), WAIT, 'the prompt to close')
        channel.end()
        self.korvane.wait_for_line(STATUS['idle'], start=start)
        x, y = wait_until(layer_prompt, WAIT, 'the prompt on the screen')  # "mic_off": back to the input of before
        click_layer_confirm(x, y)
        wait_default_source(BUILTIN_SOURCE)
        wait_until(lambda: not layer_prompt(), WAIT, 'the prompt to close')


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
    args, rest = parser.parse_known_args()
    Pointer.path = args.pointer and os.path.abspath(args.pointer)
    sys.argv = sys.argv[:1] + rest
    harness.main()
