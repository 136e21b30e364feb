#!/usr/bin/python3
'''The Debian packages korvane and korvane-tools, built from this build tree with CPack: lintian finds no
error and no warning that is not overridden, appstreamcli accepts the metainfo, and unpacked into a
throwaway root every file is where the distribution looks for it, the binaries are hardened and carry no
path of the build, and the post-installation script never fails where udev or modules are missing.'''

import argparse
import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=180, **kwargs)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ARGS.out, ignore_errors=True)
        os.makedirs(ARGS.out)
        made = run(['cpack', '-G', 'DEB', '--config', os.path.join(ARGS.build, 'CPackConfig.cmake'),
                    '-B', ARGS.out])
        if made.returncode != 0:
            raise AssertionError('cpack failed:\n' + made.stdout + made.stderr)
        cls.debs = {}
        for deb in glob.glob(os.path.join(ARGS.out, '*.deb')):
            name = run(['dpkg-deb', '-f', deb, 'Package']).stdout.strip()
            cls.debs[name] = deb
        cls.root = tempfile.mkdtemp(prefix='korvane-root.')
        cls.control = {}
        for name, deb in cls.debs.items():
            subprocess.run(['dpkg-deb', '-x', deb, cls.root], check=True)
            cls.control[name] = os.path.join(cls.root, 'DEBIAN-' + name)
            subprocess.run(['dpkg-deb', '-e', deb, cls.control[name]], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, package, name):
        return run(['dpkg-deb', '-f', self.debs[package], name]).stdout.strip()

    def path(self, relative):
        return os.path.join(self.root, relative.lstrip('/'))

    def test_two_packages_korvane_phone_in_the_tools_package(self):
        self.assertEqual(sorted(self.debs), ['korvane', 'korvane-tools'])
        tools = run(['dpkg-deb', '-c', self.debs['korvane-tools']]).stdout
        app = run(['dpkg-deb', '-c', self.debs['korvane']]).stdout
        self.assertIn('./usr/bin/korvane-phone', tools)
        self.assertNotIn('korvane-phone', app.replace('korvane-phone.1', ''))  # its page only in tools
        self.assertNotIn('./usr/share/man/man1/korvane-phone.1.gz', app)

    def test_lintian_finds_no_error_and_no_warning(self):
        checked = run(['lintian', '--pedantic', '--info', '--display-experimental', '--show-overrides',
                       '--fail-on', 'error,warning', *sorted(self.debs.values())])
        report = 'lintian --pedantic:\n' + (checked.stdout or '(no tags)\n')
        print(report, file=sys.stderr, end='')
        with open(os.path.join(ARGS.out, 'lint.log'), 'a', encoding='utf-8') as f:  # scripts/test shows it
            f.write(report)
        tags = [line for line in checked.stdout.splitlines() if re.match(r'^[EW]: ', line)]
        self.assertEqual(tags, [], 'lintian errors and warnings')
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_appstream_metainfo_and_desktop_entry_validate(self):
        metainfo = glob.glob(self.path('/usr/share/metainfo/*.metainfo.xml'))
        self.assertEqual(len(metainfo), 1)
        checked = run(['appstreamcli', 'validate', '--pedantic', '--no-net', '--explain', metainfo[0]])
        report = 'appstreamcli validate:\n' + checked.stdout
        print(report, file=sys.stderr, end='')
        with open(os.path.join(ARGS.out, 'lint.log'), 'a', encoding='utf-8') as f:
            f.write(report)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        with open(metainfo[0], encoding='utf-8') as f:
            self.assertIn('<launchable type="desktop-id">korvane.desktop</launchable>', f.read())
        entry = self.path('/usr/share/applications/korvane.desktop')
        checked = run(['desktop-file-validate', entry])
        self.assertEqual(checked.stdout + checked.stderr, '')
        with open(entry, encoding='utf-8') as f:
            keys = dict(line.split('=', 1) for line in f.read().splitlines() if '=' in line)
        for key in ('Name[ja]', 'Name[zh_CN]', 'Comment[ja]', 'Comment[zh_CN]'):
            self.assertIn(key, keys)
        self.assertNotEqual(keys['Comment[ja]'], keys['Comment'])
        self.assertNotEqual(keys['Comment[zh_CN]'], keys['Comment'])

    def test_files_are_where_the_system_looks_for_them(self):
        for relative in (
                '/usr/bin/korvane',
                '/usr/bin/korvane-loopback',
                '/usr/bin/korvane-phone',
                '/usr/lib/udev/rules.d/70-korvane-uinput.rules',
                '/usr/lib/modules-load.d/korvane-uinput.conf',
                '/usr/share/pipewire/pipewire-pulse.conf.d/korvane-loopback.conf',
                '/etc/pulse/default.pa.d/korvane-loopback.pa',
                '/usr/share/man/man1/korvane.1.gz',
                '/usr/share/man/man1/korvane-phone.1.gz',
                '/usr/share/man/man1/korvane-loopback.1.gz',
                '/usr/share/metainfo/org.korvane.Korvane.metainfo.xml',
                '/usr/share/applications/korvane.desktop',
                '/usr/share/icons/hicolor/scalable/apps/korvane.svg',
                '/usr/share/korvane/translations/korvane_en.qm',
                '/usr/share/korvane/translations/korvane_ja.qm',
                '/usr/share/korvane/translations/korvane_zh_Hans.qm',
                '/usr/share/korvane/blackhole/index.html',
                '/usr/share/korvane/blackhole/index.ja.html',
                '/usr/share/korvane/blackhole/index.zh-Hans.html',
                '/usr/share/doc/korvane/copyright',
                '/usr/share/doc/korvane/changelog.gz',
                '/usr/share/doc/korvane-tools/copyright',
                '/usr/share/doc/korvane-tools/changelog.gz'):
            with self.subTest(relative):
                self.assertTrue(os.path.isfile(self.path(relative)), relative)
        # The old places, where nothing reads them, are gone.
        self.assertFalse(os.path.exists(self.path('/usr/share/korvane/udev')))
        self.assertFalse(os.path.exists(self.path('/usr/share/korvane/modules-load.d')))
        with open(self.path('/usr/lib/modules-load.d/korvane-uinput.conf')) as f:
            self.assertIn('uinput', [line.strip() for line in f if not line.startswith('#')])
        with open(os.path.join(self.control['korvane'], 'conffiles')) as f:
            self.assertEqual(f.read().split(), ['/etc/pulse/default.pa.d/korvane-loopback.pa',
                                                '/etc/xdg/autostart/korvane.desktop'])

    def test_manual_pages_format_without_warnings(self):
        for page in ('korvane', 'korvane-phone', 'korvane-loopback'):
            with self.subTest(page):
                shown = run(['man', '--warnings', '-E', 'UTF-8', '-l', self.path(f'/usr/share/man/man1/{page}.1.gz')],
                            env=dict(os.environ, MANWIDTH='80', MAN_KEEP_FORMATTING='0', LC_ALL='C.UTF-8',
                                     MANPAGER='cat', PAGER='cat'))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, '')
                text = re.sub('.\x08', '', shown.stdout)  # no overstrike
                self.assertIn('NAME', text)
                self.assertRegex(text, rf'\n\s+{re.escape(page)}\s+-\s')

    def library_package(self, binary, soname):
        '''The package of this system that holds the library the binary loads as soname, as dpkg-shlibdeps
        finds it (libqt6core6 on Debian 12, libqt6core6t64 on Debian 13).'''
        loaded = dict(re.findall(r'(?m)^\s*(\S+) => (/\S+)', run(['ldd', binary]).stdout))
        self.assertIn(soname, loaded, f'{binary} does not load {soname}')
        path = loaded[soname]
        # A merged /usr: dpkg knows the path the package ships, under /lib or under /usr/lib.
        for candidate in (path, os.path.realpath(path), re.sub('^/usr/', '/', path), '/usr' + path):
            owner = run(['dpkg', '-S', candidate])
            if owner.returncode == 0:
                return owner.stdout.split(':')[0].split(',')[0].strip()
        self.fail(f'no package holds {path}')

    def test_dependencies_come_from_the_libraries(self):
        depends = self.field('korvane', 'Depends')
        binary = self.path('/usr/bin/korvane')
        for soname in ('libc.so.6', 'libQt6Core.so.6', 'libQt6Widgets.so.6', 'libQt6DBus.so.6', 'libpulse.so.0',
                       'libevdev.so.2', 'libstdc++.so.6'):
            with self.subTest(soname):
                library = self.library_package(binary, soname)
                self.assertRegex(library, r'^lib')
                self.assertRegex(depends, rf'(^|, ){re.escape(library)} \(>= ')
        # Only Qt's public API is used, so the package is not bound to one exact Qt build.
        self.assertNotIn('qt6-base-abi', depends)
        recommends = self.field('korvane', 'Recommends').split(', ')
        suggests = self.field('korvane', 'Suggests').split(', ')
        for package in ('bluez', 'pulseaudio-utils'):
            self.assertIn(package, recommends)
        # These pull in a desktop of their own (gnome-shell) or belong to desktops without sound settings.
        for package in ('gnome-shell-extension-appindicator', 'pavucontrol'):
            self.assertIn(package, suggests)
            self.assertNotIn(package, recommends)
        self.assertRegex(self.field('korvane', 'Maintainer'), r'^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$')

    def test_installing_with_recommends_removes_nothing(self):
        # apt's default, as a user runs it: what the machine's package lists would install with the
        # packages' Recommends, simulated. Nothing this system has may go, least of all its sound server.
        simulated = run(['apt-get', '-s', '-o', 'APT::Install-Recommends=true', '-o', 'Debug::NoLocking=true',
                         'install', *sorted(self.debs.values())])
        self.assertEqual(simulated.returncode, 0, simulated.stdout + simulated.stderr)
        installed = re.findall(r'(?m)^Inst (\S+)', simulated.stdout)
        self.assertIn('korvane', installed)
        self.assertEqual(re.findall(r'(?m)^Remv (\S+)', simulated.stdout), [], 'removed by the installation')
        for desktop in ('gnome-shell', 'gdm3', 'plasma-workspace'):
            self.assertNotIn(desktop, installed)

    def test_same_sources_make_the_same_packages(self):
        # Every time stamp is the last commit's (SOURCE_DATE_EPOCH), so a second build gives the same bytes.
        commit = run(['git', '-C', ARGS.source, 'log', '-1', '--format=%ct'])
        self.assertEqual(commit.returncode, 0, commit.stderr)
        epoch = int(commit.stdout)
        again = ARGS.out + '.again'
        shutil.rmtree(again, ignore_errors=True)
        try:
            environment = {k: v for k, v in os.environ.items() if k != 'SOURCE_DATE_EPOCH'}
            made = run(['cpack', '-G', 'DEB', '--config', os.path.join(ARGS.build, 'CPackConfig.cmake'), '-B', again],
                       env=environment)
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            for name, deb in self.debs.items():
                with self.subTest(name):
                    second = os.path.join(again, os.path.basename(deb))
                    with open(deb, 'rb') as a, open(second, 'rb') as b:
                        self.assertEqual(a.read(), b.read(), f'{name}: two builds differ')
                    tarball = subprocess.run(['dpkg-deb', '--fsys-tarfile', deb], capture_output=True, check=True)
                    stamps = subprocess.run(['tar', '-tv', '--full-time', '--utc'], input=tarball.stdout,
                                            capture_output=True, check=True).stdout.decode()
                    dates = set(re.findall(r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d', stamps))
                    expected = subprocess.run(['date', '-u', '-d', f'@{epoch}', '+%Y-%m-%d %H:%M:%S'],
                                              capture_output=True, text=True, check=True).stdout.strip()
                    self.assertEqual(dates, {expected}, 'file times')
        finally:
            shutil.rmtree(again, ignore_errors=True)

    def test_free_licence_everywhere_a_packager_looks(self):
        with open(os.path.join(ARGS.source, 'LICENSE'), encoding='utf-8') as f:
            licence = f.read()
        self.assertTrue(licence.startswith('MIT License'))
        self.assertIn('Copyright (c) 2026 Korvane developers', licence)
        for package in ('korvane', 'korvane-tools'):
            with self.subTest(package), open(self.path(f'/usr/share/doc/{package}/copyright'), encoding='utf-8') as f:
                copyright = f.read()
                self.assertRegex(copyright, r'(?m)^Files: \*\nCopyright: 2026 Korvane developers\nLicense: Expat$')
                self.assertIn('Permission is hereby granted, free of charge', copyright)
        with open(self.path('/usr/share/metainfo/org.korvane.Korvane.metainfo.xml'), encoding='utf-8') as f:
            self.assertIn('<project_license>MIT</project_license>', f.read())

    def test_starts_at_every_login_unless_turned_off(self):
        entry = self.path('/etc/xdg/autostart/korvane.desktop')
        self.assertTrue(os.path.isfile(entry))
        checked = run(['desktop-file-validate', entry])
        self.assertEqual(checked.stdout + checked.stderr, '')
        with open(entry, encoding='utf-8') as f:
            keys = dict(line.split('=', 1) for line in f.read().splitlines() if '=' in line)
        self.assertEqual(keys['Exec'], 'korvane')
        # The desktops' start-up settings turn it off through a user copy; none of them may be forced on.
        self.assertEqual(keys.get('X-GNOME-Autostart-enabled'), 'true')
        self.assertNotIn('Hidden', keys)
        self.assertNotIn('OnlyShowIn', keys)
        with open(os.path.join(self.control['korvane'], 'conffiles')) as f:
            self.assertIn('/etc/xdg/autostart/korvane.desktop', f.read().split())

    def test_binaries_are_hardened_and_name_no_build_directory(self):
        build = os.path.realpath(ARGS.build)
        source = os.path.realpath(ARGS.source)
        for program in ('/usr/bin/korvane', '/usr/bin/korvane-phone'):
            with self.subTest(program):
                binary = self.path(program)
                dynamic = run(['readelf', '-d', binary]).stdout
                self.assertRegex(dynamic, r'FLAGS\s+BIND_NOW|FLAGS_1\)\s+Flags: NOW')
                self.assertIn('PIE', dynamic)
                self.assertIn('GNU_RELRO', run(['readelf', '-lW', binary]).stdout)
                with open(binary, 'rb') as f:
                    data = f.read()
                for directory in {build, source}:
                    for encoding in ('utf-8', 'utf-16-le'):  # Qt's string literals are UTF-16
                        self.assertNotIn(directory.encode(encoding), data, f'{directory} ({encoding})')
        symbols = run(['nm', '-D', self.path('/usr/bin/korvane')]).stdout
        self.assertRegex(symbols, r'__\w+_chk@', 'no fortified C library call')

    def test_installs_into_a_throwaway_root_and_purges_without_a_trace(self):
        with tempfile.TemporaryDirectory() as root:
            for directory in ('var/lib/dpkg/info', 'var/lib/dpkg/updates'):
                os.makedirs(os.path.join(root, directory))
            open(os.path.join(root, 'var/lib/dpkg/status'), 'w').close()
            dpkg = ['dpkg', f'--root={root}', '--force-script-chrootless', '--log=/dev/null']
            # The dependencies are this system's, not the empty root's.
            done = run([*dpkg, '--force-depends', '-i', *sorted(self.debs.values())])
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            listed = run([*dpkg, '-l', 'korvane', 'korvane-tools']).stdout
            self.assertRegex(listed, r'(?m)^ii\s+korvane\s+0\.1\.0')
            self.assertRegex(listed, r'(?m)^ii\s+korvane-tools\s+0\.1\.0')
            for relative in ('usr/lib/udev/rules.d/70-korvane-uinput.rules', 'usr/lib/modules-load.d/korvane-uinput.conf',
                             'usr/share/pipewire/pipewire-pulse.conf.d/korvane-loopback.conf',
                             'etc/pulse/default.pa.d/korvane-loopback.pa', 'usr/share/man/man1/korvane.1.gz',
                             'usr/share/metainfo/org.korvane.Korvane.metainfo.xml', 'usr/bin/korvane-phone'):
                self.assertTrue(os.path.isfile(os.path.join(root, relative)), relative)
            conffiles = run([*dpkg, '--status', 'korvane']).stdout
            self.assertIn('/etc/pulse/default.pa.d/korvane-loopback.pa', conffiles)
            done = run([*dpkg, '--purge', 'korvane', 'korvane-tools'])
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            left = [os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files
                    if not os.path.relpath(d, root).startswith('var/lib/dpkg')]
            self.assertEqual(left, [])

    def run_postinst(self, stubs, environment=None):
        '''The package's postinst configure with a PATH of stubs only: each command named in stubs logs its
        arguments and exits with the status given; the others are missing.'''
        with tempfile.TemporaryDirectory() as bin_dir:
            log = os.path.join(bin_dir, 'calls')
            for name, status in stubs.items():
                script = os.path.join(bin_dir, name)
                with open(script, 'w') as f:
                    f.write(f'#!/bin/sh\necho "{name} $*" >>"{log}"\nexit {status}\n')
                os.chmod(script, stat.S_IRWXU)
            done = run(['/bin/sh', '-e', os.path.join(self.control['korvane'], 'postinst'), 'configure', ''],
                       env={'PATH': bin_dir, **(environment or {})})
            calls = []
            if os.path.exists(log):
                with open(log) as f:
                    calls = f.read().splitlines()
            return done, calls

    def test_postinst_never_fails_without_udev_or_modules(self):
        for stubs in ({'udevadm': 1, 'modprobe': 1},
                      {'udevadm': 0, 'modprobe': 0},
                      {},
                      {'udevadm': 1, 'modprobe': 1, 'ischroot': 0}):
            with self.subTest(stubs):
                done, calls = self.run_postinst(stubs)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(done.stdout + done.stderr, '')
                if stubs.get('ischroot') == 0:
                    self.assertFalse([c for c in calls if c.startswith('modprobe')], 'modprobe in a chroot')
        # Installed into another root, nothing of this system is touched.
        done, calls = self.run_postinst({'udevadm': 0, 'modprobe': 0, 'ischroot': 1}, {'DPKG_ROOT': '/tmp/elsewhere'})
        self.assertEqual((done.returncode, calls), (0, []))
        with open(os.path.join(self.control['korvane'], 'postinst')) as f:
            script = f.read()
        self.assertIn('udevadm control --reload', script)
        self.assertIn('modprobe -q uinput', script)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--out', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], '-v'] + rest)


if __name__ == '__main__':
    main()
