#!/usr/bin/python3
'''scripts/install-deps with apt-get and dpkg-query replaced by stubs: each list asks for exactly its
missing packages, the run list holds no test or benchmark toolchain, and apt-get's output is shown.'''

import os
import re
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
        for tool in ('clang', 'libclang-rt-dev', 'googletest', 'libgtest-dev', 'libbenchmark-dev', 'lintian', 'xvfb',
                     'python3-dbusmock'):
            self.assertNotIn(tool, run)
        # The test list is complete on its own: CI installs it alone.
        self.assertLessEqual(run, listed('packages.txt'))
        self.assertLessEqual(listed('packages-demo.txt'), listed('packages.txt'))

    def test_the_run_list_holds_what_the_build_of_the_programs_looks_for(self):
        '''Every pkg-config module and Qt component that the CMake files of the programs ask for (not those
        of tests, benchmarks and fuzzers) comes from a package of the run list.'''
        modules, components = set(), set()
        for directory, subdirs, files in os.walk(TOP):
            relative = os.path.relpath(directory, TOP)
            subdirs[:] = [d for d in subdirs if not d.startswith(('.', 'build'))
                          and os.path.join(relative, d).lstrip('./') not in ('tests', 'bench', 'fuzz', 'tools/phone/tests')]
            if 'CMakeLists.txt' not in files:
                continue
            with open(os.path.join(directory, 'CMakeLists.txt')) as f:
                text = f.read()
            for words in re.findall(r'pkg_check_modules\(([^)]*)\)', text):
                modules.update(w for w in words.split()[1:] if w not in ('REQUIRED', 'QUIET', 'IMPORTED_TARGET', 'GLOBAL'))
            for words in re.findall(r'pkg_get_variable\(([^)]*)\)', text):
                modules.add(words.split()[1])
            for words in re.findall(r'find_package\(Qt6\b([^)]*)\)', text):
                if 'COMPONENTS' in words.split():
                    components.update(words.split()[words.split().index('COMPONENTS') + 1:])
        self.assertIn('libpulse', modules)
        self.assertIn('Widgets', components)
        files = []
        for module in sorted(modules):
            found = subprocess.run(['pkg-config', '--variable=pcfiledir', module], capture_output=True, text=True)
            self.assertEqual(found.returncode, 0, f'pkg-config does not know {module}')
            files.append(os.path.join(found.stdout.strip(), module + '.pc'))
        for component in sorted(components - {'REQUIRED'}):
            config = subprocess.run(['sh', '-c', f'ls /usr/lib/*/cmake/Qt6{component}/Qt6{component}Config.cmake'],
                                    capture_output=True, text=True)
            self.assertEqual(config.returncode, 0, f'no Qt6{component}Config.cmake')
            files.append(config.stdout.split()[0])
        run = listed('packages-run.txt')
        for path in files:
            owner = subprocess.run(['dpkg', '-S', path], capture_output=True, text=True)
            self.assertEqual(owner.returncode, 0, owner.stderr)
            package = owner.stdout.split(':')[0]
            self.assertIn(package, run, f'{path} comes from {package}, which packages-run.txt lacks')

    def test_an_unknown_list_is_a_usage_error(self):
        done, calls = self.run_with(set(), 'everything')
        self.assertEqual(done.returncode, 2)
        self.assertEqual(calls, [])


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0], '-v'])
