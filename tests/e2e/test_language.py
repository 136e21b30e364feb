#!/usr/bin/python3
'''The real korvane follows the locale environment as the C library does: LANGUAGE comes first, also when
LANG is C.UTF-8, but not in the plain C locale; a stored choice wins over both. Its statuses are logged in
the language it resolved, from the shipped string tables.'''

import os
import re
import tempfile
import unittest

import harness
from harness import CHANNEL_LINE, Korvane, Mock

READY = {
    'en': 'Ready, waiting for the phone',
    'ja': 'スマートフォンからの接続を待機しています',
    'zh-Hans': '已就绪，等待手机连接',
}


class Language(unittest.TestCase):
    def started_in(self, environment, stored=None):
        '''The language of the ready status of a korvane started with `environment`.'''
        config = tempfile.mkdtemp(prefix='korvane-e2e-config-')
        if stored:
            os.makedirs(f'{config}/Korvane')
            with open(f'{config}/Korvane/Korvane.conf', 'w', encoding='utf-8') as f:
                f.write(f'[General]\nKorvaneLanguage={stored}\n')
        korvane = Korvane(Mock(), config_home=config, environment=environment)
        try:
            index = korvane.wait_for_line(CHANNEL_LINE)
            pattern = re.compile('|'.join(re.escape(text) for text in READY.values()))
            index = korvane.wait_for_line(pattern, start=index)
            return next(code for code, text in READY.items() if korvane.lines[index] == text)
        finally:
            korvane.stop()
            korvane.kill()

    def test_language_variable_first_also_in_c_utf8(self):
        cases = [
            ({'LANGUAGE': 'ja', 'LANG': 'C.UTF-8'}, 'ja'),
            ({'LANGUAGE': 'zh_CN:en', 'LANG': 'C.UTF-8'}, 'zh-Hans'),
            ({'LANGUAGE': 'fr:ja', 'LANG': 'ja_JP.UTF-8'}, 'en'),  # only the first preference counts
            ({'LANGUAGE': 'ja', 'LANG': 'C'}, 'en'),  # the plain C locale ignores LANGUAGE
            ({'LANGUAGE': None, 'LANG': 'zh_TW.UTF-8'}, 'zh-Hans'),
            ({'LANGUAGE': 'ja', 'LANG': 'C.UTF-8', 'LC_ALL': 'POSIX'}, 'en'),
        ]
        for environment, expected in cases:
            with self.subTest(environment):
                self.assertEqual(self.started_in(environment), expected)

    def test_a_stored_choice_wins(self):
        self.assertEqual(self.started_in({'LANGUAGE': 'ja', 'LANG': 'C.UTF-8'}, stored='zh-Hans'), 'zh-Hans')


if __name__ == '__main__':
    harness.main()
