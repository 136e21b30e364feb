#!/usr/bin/python3
'''The tray menu and the switch prompt as a user sees them: the real korvane in a real tray host
(trayer, an XEmbed tray) on Xvfb, in each interface language, with the desktop portal preferring a dark
and then a light colour scheme. Each screenshot is kept in the artifacts and checked by its pixels where
a fault would show: the menu opens below the panel and not over it, in the scheme's colours; the prompt's
background and buttons are of the scheme, its two buttons of one width.'''

import contextlib
import os
import re
import subprocess
import sys
import time
import unittest

import harness
from harness import (CHANNEL_LINE, FRAME_SAMPLES, MIC_HANDSHAKE, PROMPT_SIZE, READY_REPLY, WAIT, Channel, Korvane,
                     Mock, run, screenshot, streaming, wait_for_prompt, wait_no_prompt, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
PANEL_HEIGHT = 24
LANGUAGES = ('en', 'ja', 'zh-Hans')
SCHEMES = {'dark': 1, 'light': 2}
CONFIRM = (320, 12, 132, 34)  # the confirm button's frame, from the bottom left of the prompt's content


def mean(path, x, y, width, height):
    '''The mean grey level (0 to 1) of a rectangle of a screenshot.'''
    shown = run(['convert', path, '-crop', f'{width}x{height}+{x}+{y}', '+repage', '-colorspace', 'Gray',
                 '-format', '%[fx:mean]', 'info:'])
    return float(shown.stdout)


def spread(path, x, y, width, height):
    '''The standard deviation of the grey levels (0 to 1) of a rectangle: text in it raises it.'''
    shown = run(['convert', path, '-crop', f'{width}x{height}+{x}+{y}', '+repage', '-colorspace', 'Gray',
                 '-format', '%[fx:standard_deviation]', 'info:'])
    return float(shown.stdout)


def changed_box(before, after):
    '''The bounding box (x, y, width, height) of the pixels that differ between two screenshots.'''
    shown = run(['convert', before, after, '-compose', 'difference', '-composite', '-threshold', '1%',
                 '-format', '%@', 'info:'])
    width, height, x, y = map(int, re.fullmatch(r'(\d+)x(\d+)\+(\d+)\+(\d+)', shown.stdout.strip()).groups())
    return x, y, width, height


class Screenshots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tray = subprocess.Popen(['trayer', '--edge', 'top', '--align', 'right', '--widthtype', 'pixel',
                                     '--width', '200', '--height', str(PANEL_HEIGHT), '--SetDockType', 'false',
                                     '--expand', 'true', '--tint', '0x202020', '--transparent', 'false'],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: run(['xprop', '-root', '_NET_SYSTEM_TRAY_S0'], check=False).returncode == 0 and
                   'no such atom' not in run(['xprop', '-root', '_NET_SYSTEM_TRAY_S0'], check=False).stdout,
                   WAIT, 'trayer')
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        harness.end_process(cls.tray)

    def start(self, stack, language, scheme):
        portal = subprocess.Popen([sys.executable, os.path.join(HERE, 'portal_mock.py'), str(SCHEMES[scheme])],
                                  stdout=subprocess.PIPE, text=True)
        stack.callback(harness.end_process, portal)
        self.assertEqual(portal.stdout.readline().strip(), 'ready')
        config = os.path.join(harness.Paths.artifacts, f'config-{language}-{scheme}')
        os.makedirs(os.path.join(config, 'Korvane'), exist_ok=True)
        with open(os.path.join(config, 'Korvane', 'Korvane.conf'), 'w', encoding='utf-8') as f:
            f.write(f'[General]\nKorvaneLanguage={language}\n')
        korvane = Korvane(Mock(), config_home=config)
        stack.callback(korvane.kill)
        stack.callback(korvane.stop)
        korvane.wait_for_line(CHANNEL_LINE)
        return korvane

    def icon(self):
        '''The centre of Korvane's icon in the tray: the small window of korvane's inside the panel.'''
        def find():
            found = run(['xdotool', 'search', '--onlyvisible', '--classname', 'korvane'], check=False)
            for window in found.stdout.split():
                shell = run(['xdotool', 'getwindowgeometry', '--shell', window], check=False).stdout
                g = dict(line.split('=', 1) for line in shell.split() if '=' in line)
                if 'WIDTH' in g and int(g['WIDTH']) <= 32 and int(g['Y']) < PANEL_HEIGHT:
                    return int(g['X']), int(g['Y']), int(g['WIDTH']), int(g['HEIGHT'])
            return None
        return wait_until(find, WAIT, "Korvane's icon in the tray")

    def check_menu(self, language, scheme):
        ix, iy, iw, ih = self.icon()
        x, y = ix + iw // 2, iy + ih // 2
        time.sleep(0.3)
        before = screenshot(f'before-menu-{language}-{scheme}.png')
        run(['xdotool', 'mousemove', str(x), str(y), 'click', '1'])
        time.sleep(0.8)
        after = screenshot(f'menu-{language}-{scheme}.png')
        run(['xdotool', 'key', 'Escape'])
        box = changed_box(before, after)
        mx, my, mw, mh = box
        # The menu: below the icon, never over it (the panel reserves no strip here: there is no window
        # manager to say so), and large enough to hold its seven rows.
        self.assertGreaterEqual(my, iy + ih, f'the menu covers the icon at {(ix, iy, iw, ih)}: {box}')
        self.assertGreater(mh, 100, box)
        self.assertGreater(mw, 120, box)
        level = mean(after, mx + 4, my + 4, max(1, mw - 8), 6)  # its top margin, above the first row
        if scheme == 'dark':
            self.assertLess(level, 0.35, f'the menu is light on a dark desktop: {level:.2f}')
        else:
            self.assertGreater(level, 0.65, f'the menu is dark on a light desktop: {level:.2f}')
        # Some text: the rows differ from the background.
        self.assertGreater(spread(after, mx, my, mw, mh), 0.05, 'no text in the menu')
        time.sleep(0.3)

    def check_prompt(self, korvane, language, scheme):
        channel = Channel(korvane.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        with streaming(channel, [3000 if i % 2 else -3000 for i in range(FRAME_SAMPLES)]):
            _, px, py = wait_for_prompt()
            time.sleep(0.5)
            shot = screenshot(f'prompt-{language}-{scheme}.png')
            width, height = PROMPT_SIZE
            background = mean(shot, px + 2, py + 2, width - 4, 8)
            if scheme == 'dark':
                self.assertLess(background, 0.35, f'the prompt is light on a dark desktop: {background:.2f}')
            else:
                self.assertGreater(background, 0.65, f'the prompt is dark on a light desktop: {background:.2f}')
            # The body has text in it.
            self.assertGreater(spread(shot, px + 22, py + 52, 428, 58), 0.05, 'no text in the body')
            # The buttons: one row, one width, the confirm button where its frame ends.
            row = py + height - CONFIRM[1] - CONFIRM[3] // 2
            strip = run(['convert', shot, '-crop', f'{width}x1+{px}+{row}', '+repage', '-colorspace', 'Gray',
                         '-depth', '8', 'txt:-']).stdout
            levels = [int(m.group(1)) for m in re.finditer(r'^\d+,0: \((\d+)', strip, re.M)]
            self.assertEqual(len(levels), width, strip[:200])
            base = levels[2]
            edges = [i for i in range(1, width) if abs(levels[i] - base) > 12 and abs(levels[i - 1] - base) <= 12]
            ends = [i for i in range(width - 1) if abs(levels[i] - base) > 12 and abs(levels[i + 1] - base) <= 12]
            self.assertGreaterEqual(len(edges), 2, f'no two buttons along row {row}: {edges} {ends}')
            first, last = edges[0], ends[-1]
            # Two buttons of one width side by side: the first starts where the second's width, the gap
            # and its own width before the right end put it.
            self.assertLess(abs((last - first + 1) - 2 * CONFIRM[2]) , 2 * CONFIRM[2] // 4 + 16,
                            f'buttons from {first} to {last}')
            self.assertGreaterEqual(last, CONFIRM[0] + CONFIRM[2] - 6)
        channel.end()
        wait_no_prompt()

    def test_menu_and_prompt_in_each_language_and_scheme(self):
        for scheme in SCHEMES:
            for language in LANGUAGES:
                with self.subTest(language=language, scheme=scheme), contextlib.ExitStack() as stack:
                    korvane = self.start(stack, language, scheme)
                    self.check_menu(language, scheme)
                    self.check_prompt(korvane, language, scheme)


if __name__ == '__main__':
    harness.main()
