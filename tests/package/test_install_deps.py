#!/usr/bin/python3
'''scripts/install-deps with apt-get and dpkg-query replaced by stubs: each list asks for exactly its
missing packages, the run list holds no test or benchmark toolchain, and apt-get's output is shown.'''

import os
import stat
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(TOP, 'scripts')


def listed(name):
    with open(os.path.join(SCRIPTS, name)) as f:
        return {word for line in f for word in line.split('#')[0].split()}


class InstallDeps(unittest.TestCase):
    def run_with(self, installed, *lists):
        with tempfile.TemporaryDirectory() as stubs:
            log = os.path.join(stubs, 'apt-get.log')
            with open(os.path.join(stubs, 'dpkg-query'), 'w') as f:
                # dpkg-query -W -f=FORMAT PACKAGE
                f.write('#!/bin/sh\nfor p in ' + ' '.join(sorted(installed) or ['-']) +
                        '; do [ "$p" = "$3" ] && { printf "install ok installed"; exit 0; }; done\nexit 1\n')
            with open(os.path.join(stubs, 'apt-get'), 'w') as f:
                f.write(f'#!/bin/sh\necho "$*" >>"{log}"\necho "Get:1 http://deb.example stub progress"\n')
            with open(os.path.join(stubs, 'id'), 'w') as f:
                f.write('#!/bin/sh\necho 0\n')  # as root: no sudo
            for name in ('dpkg-query', 'apt-get', 'id'):
                os.chmod(os.path.join(stubs, name), stat.S_IRWXU)
            done = subprocess.run([os.path.join(SCRIPTS, 'install-deps'), *lists], capture_output=True, text=True,
                                  timeout=60, env=dict(os.environ, PATH=stubs + ':' + os.environ['PATH']))
            calls = []
            if os.path.exists(log):
                with open(log) as f:
                    calls = f.read().splitlines()
            return done, calls

    def installed_packages(self, calls):
        install = [c for c in calls if ' install ' in f' {c} ']
        self.assertEqual(len(install), 1, calls)
        words = install[0].split()
        return set(words[words.index('--no-install-recommends') + 1:])

    def test_each_list_asks_for_its_missing_packages(self):
        run, demo, test = listed('packages-run.txt'), listed('packages-demo.txt'), listed('packages.txt')
        for lists, expected in (((), test), (('run',), run), (('run', 'demo'), run | demo), (('test',), test)):
            with self.subTest(lists):
                done, calls = self.run_with(set(), *lists)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.installed_packages(calls), expected)
                self.assertIn('stub progress', done.stdout, "apt-get's progress is shown")
                self.assertTrue(any(c.endswith(' update') for c in calls), calls)
        done, calls = self.run_with(run, 'run')
        self.assertEqual((done.returncode, calls), (0, []), 'nothing missing, nothing run')
        done, calls = self.run_with(run - {'cmake'}, 'run')
        self.assertEqual(self.installed_packages(calls), {'cmake'})

    def test_running_needs_no_test_or_benchmark_toolchain(self):
        run = listed('packages-run.txt')
        for tool in ('clang', 'clang-14', 'googletest', 'libgtest-dev', 'libbenchmark-dev', 'lintian', 'xvfb',
                     'python3-dbusmock'):
            self.assertNotIn(tool, run)
        # The test list is complete on its own: CI installs it alone.
        self.assertLessEqual(run, listed('packages.txt'))
        self.assertLessEqual(listed('packages-demo.txt'), listed('packages.txt'))

    def test_an_unknown_list_is_a_usage_error(self):
        done, calls = self.run_with(set(), 'everything')
        self.assertEqual(done.returncode, 2)
        self.assertEqual(calls, [])


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0], '-v'])
