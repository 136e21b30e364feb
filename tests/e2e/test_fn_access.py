#!/usr/bin/python3
'''Fn requests where /dev/uinput opens for writing but refuses the set-up of a virtual keyboard (a
character device that is not uinput, bound over the path in a private mount namespace by
scripts/env/with-uinput-standin): the phone is told "KRV1AX!!", the permission notification is asked for
each time, and the reason is logged once.'''

import os
import subprocess
import time
import unittest

import dbus

import harness
from harness import ACCESS_REPLY, FUNCTION_HANDSHAKE, INPUT_REPLY, Channel, Korvane, Mock

ENV = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'env')
REASON = 'Korvane cannot press Fn: no virtual keyboard on /dev/uinput (UI_SET_EVBIT: Inappropriate ioctl for device)'


class NotificationService:
    '''python-dbusmock's notification daemon on the session bus of with-x, recording every call.'''

    def __init__(self):
        self.process = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--template', 'notification_daemon'],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.bus = dbus.SessionBus()
        harness.wait_until(lambda: self.bus.name_has_owner('org.freedesktop.Notifications'), harness.WAIT,
                           'the notification mock')
        self.mock = dbus.Interface(self.bus.get_object('org.freedesktop.Notifications',
                                                       '/org/freedesktop/Notifications'), 'org.freedesktop.DBus.Mock')

    def notified(self):
        '''The notifications about Fn: the test's X server has no tray, which korvane also says once.'''
        return len([call for call in self.mock.GetMethodCalls('Notify')
                    if str(call[1][3]) != 'Korvane has no icon in the panel'])

    def stop(self):
        harness.end_process(self.process)


class FnWithoutAVirtualKeyboard(unittest.TestCase):

    def test_a_node_that_refuses_the_set_up_is_no_access(self):
        notifications = NotificationService()
        mock = Mock()
        korvane = Korvane(mock, wrapper=[os.path.join(ENV, 'with-uinput-standin')])
        try:
            korvane.wait_started()
            for request in range(1, 3):
                with self.subTest(request=request):
                    channel = Channel(mock.open_channel())
                    channel.send(FUNCTION_HANDSHAKE + b'\x01')
                    channel.expect(INPUT_REPLY + ACCESS_REPLY)
                    channel.end()
                    harness.wait_until(lambda: notifications.notified() == request, harness.WAIT,
                                       f'notification {request}')
            self.assertEqual([line for line in korvane.since(0) if line.startswith('Korvane cannot press Fn')],
                             [REASON])
            korvane.stop()
        finally:
            korvane.kill()
            notifications.stop()


if __name__ == '__main__':
    harness.main()
