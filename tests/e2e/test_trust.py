#!/usr/bin/python3
'''Only BlueZ may call korvane's org.bluez.Profile1 object: a second client of the system bus that forges
NewConnection, RequestDisconnection and Release is refused, its socket is closed unread, each refusal is
logged with the forger's name, the phone's link goes on, and korvane still unregisters its profile at exit
(harness.Korvane.stop checks that). What BlueZ itself hands over is taken only when it is a connected stream
socket.'''

import os
import re
import socket
import tempfile
import unittest

import dbus

import harness
from harness import (INPUT_REPLY, PASTED_REPLY, TEXT_HANDSHAKE, Channel, clipboard, text_request)

REJECTED = 'org.bluez.Error.Rejected'


class ForgedProfileCalls(harness.KorvaneTestCase):

    def test_calls_from_another_client_are_refused(self):
        registration = self.korvane.own_registrations()[-1]
        forger = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
        profile = dbus.Interface(forger.get_object(registration['Sender'], registration['Path'], introspect=False),
                                 'org.bluez.Profile1')
        device = dbus.ObjectPath(self.mock.phone())  # a paired phone, as a forger would name

        start, _ = self.log.begin()
        phone = Channel(self.mock.open_channel())
        phone.send(TEXT_HANDSHAKE)
        phone.expect(INPUT_REPLY)

        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        theirs.sendall(TEXT_HANDSHAKE + text_request(b'forged'))
        forged = [
            ('NewConnection', lambda: profile.NewConnection(device, dbus.types.UnixFd(ours.fileno()),
                                                            dbus.Dictionary({}, signature='sv'), timeout=10)),
            ('RequestDisconnection', lambda: profile.RequestDisconnection(device, timeout=10)),
            ('Release', lambda: profile.Release(timeout=10)),
        ]
        for member, call in forged:
            with self.subTest(member):
                with self.assertRaises(dbus.exceptions.DBusException) as refused:
                    call()
                self.assertEqual(refused.exception.get_dbus_name(), REJECTED)
        ours.close()
        theirs.settimeout(harness.WAIT)
        try:
            answer = theirs.recv(100)
        except ConnectionResetError:
            answer = b''  # closed with the forged request still unread in it
        self.assertEqual(answer, b'', 'the forged socket was answered')
        theirs.close()

        # The phone's link is untouched: its request is answered on the same channel.
        phone.send(text_request('still the phone'.encode()))
        phone.expect(INPUT_REPLY + PASTED_REPLY)
        self.assertEqual(clipboard(), 'still the phone')
        phone.end()

        lines = self.log.lines_until_sync(start)
        self.assertEqual(lines[0], harness.CONNECTED)
        refusals = lines[1:]
        self.assertEqual(len(refusals), 3, lines)
        for line, (member, _) in zip(refusals, forged):
            self.assertRegex(line, r'^Bluetooth: refused ' + member + ' .* from ' + re.escape(forger.get_unique_name()))
        forger.close()


class HandedOverDescriptors(harness.KorvaneTestCase):

    def test_only_a_connected_stream_socket_is_taken_for_a_phone(self):
        device = dbus.ObjectPath(self.mock.phone())
        scratch = tempfile.NamedTemporaryFile(prefix='korvane-e2e-not-a-phone-')
        read_end, write_end = os.pipe()
        unconnected = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        datagrams, _other = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        cases = [('regular file', scratch.fileno()), ('pipe', write_end), ('unconnected socket', unconnected.fileno()),
                 ('datagram socket', datagrams.fileno())]
        for name, fd in cases:
            with self.subTest(name):
                start, _ = self.log.begin()
                index = int(self.mock.control.OpenChannel(device, dbus.types.UnixFd(fd)))
                harness.wait_until(lambda: str(self.mock.control.Connections()[index]['Reply']) != 'pending',
                                   harness.WAIT, 'the answer to NewConnection')
                self.assertEqual(str(self.mock.control.Connections()[index]['Reply']), REJECTED)
                lines = self.log.lines_until_sync(start)
                self.assertEqual(lines, ['Bluetooth: refused NewConnection from BlueZ: the descriptor is not a '
                                         'connected stream socket'])
        self.assertEqual(os.path.getsize(scratch.name), 0)  # never written to as a phone
        os.close(write_end)
        self.assertEqual(os.read(read_end, 100), b'')  # nothing was written, and korvane's copy is closed
        for held in (scratch, unconnected, datagrams, _other):
            held.close()
        os.close(read_end)


if __name__ == '__main__':
    harness.main()
