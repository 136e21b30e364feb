#!/usr/bin/python3
'''The real korvane in a Wayland session (scripts/env/with-wayland), with the environment such a session
gives its programs: the phone's text on the clipboard as an independent client of the session reads it,
and a session that has no clipboard for korvane answered as a failure, never "KRV1PST!".'''

import os
import unittest

import harness
from harness import INPUT_REPLY, PASTED_REPLY, TEXT_HANDSHAKE, Channel, run, text_request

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


if __name__ == '__main__':
    harness.main()
