#!/usr/bin/python3
'''korvane's --help and --version: they print to standard output and exit 0 whether a display is there
or not, and start nothing (no tray, no Bluetooth service, no log line).'''

import os
import subprocess
import sys
import unittest

KORVANE = None


class Options(unittest.TestCase):
    def run_korvane(self, args, display):
        env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM')}
        if display:
            env['DISPLAY'] = display  # a server that is not there: nothing may try to reach it
        return subprocess.run([KORVANE, *args], capture_output=True, text=True, timeout=20, env=env,
                              stdin=subprocess.DEVNULL)

    def test_answer_and_exit_without_starting(self):
        cases = [
            (['--version'], r'^korvane \d+\.\d+\.\d+\n$'),
            (['--help'], r'^Usage: korvane \[--help\] \[--version\]\n[^\0]*--version +show the version'),
            (['-h'], r'^Usage: korvane '),
            (['-platform', 'offscreen', '--version'], r'^korvane \d'),
        ]
        for args, shown in cases:
            for display in (None, ':97'):
                with self.subTest(args=args, display=display):
                    done = self.run_korvane(args, display)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertRegex(done.stdout, shown)
                    self.assertEqual(done.stderr, '')

    def test_without_them_no_display_still_fails(self):
        done = self.run_korvane([], None)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, '')


if __name__ == '__main__':
    KORVANE = sys.argv.pop(1)
    unittest.main(argv=[sys.argv[0], '-v'])
