#!/usr/bin/python3
'''Opens an RFCOMM channel to the receiver through the BlueZ mock and runs the phone's side on it.

  phone_connect.py [--address AA:BB:CC:DD:EE:FF] [--unpaired] [--timeout S] -- CMD ARGS...

Waits (at most --timeout seconds, default 10) until some process has an active profile registration on
the mock, adds the phone device (paired unless --unpaired; reused when it exists), makes a socketpair,
hands one end to the newest registration through org.korvane.Mock.OpenChannel (that is,
org.bluez.Profile1.NewConnection) and runs CMD with the other end; every "{fd}" in ARGS becomes that
end's descriptor number, e.g.

  phone_connect.py -- korvane-phone text hello --fd {fd}

Prints the profile's answer to NewConnection on standard error when it was not a success, and exits with
CMD's status (or 1 when no profile appeared in time). Needs DBUS_SYSTEM_BUS_ADDRESS from with-bluez.
'''

import argparse
import socket
import subprocess
import sys
import time

import dbus

DEFAULT_ADDRESS = '00:11:22:33:44:55'


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--address', default=DEFAULT_ADDRESS)
    parser.add_argument('--unpaired', action='store_true')
    parser.add_argument('--timeout', type=float, default=10.0)
    parser.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ['--'] else args.command
    if not command:
        parser.error('no command given')

    bus = dbus.SystemBus()
    control = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.korvane.Mock')

    deadline = time.monotonic() + args.timeout
    while not any(r['State'] == 'active' for r in control.Registrations()):
        if time.monotonic() > deadline:
            print(f'phone_connect: no active profile registration within {args.timeout} s', file=sys.stderr)
            return 1
        time.sleep(0.05)

    device = '/org/bluez/hci0/dev_' + args.address.upper().replace(':', '_')
    root = bus.get_object('org.bluez', '/')
    managed = dbus.Interface(root, 'org.freedesktop.DBus.ObjectManager').GetManagedObjects()
    if dbus.ObjectPath(device) not in managed:
        device = str(control.AddPhone(args.address, not args.unpaired))

    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with ours, theirs:
        index = control.OpenChannel(dbus.ObjectPath(device), dbus.types.UnixFd(ours.fileno()))
        ours.close()  # only the receiver's copy stays: the phone sees the end when the receiver closes
        fd = theirs.fileno()
        status = subprocess.call([part.replace('{fd}', str(fd)) for part in command], pass_fds=[fd])

    reply = 'pending'
    deadline = time.monotonic() + 2
    while reply == 'pending' and time.monotonic() < deadline:
        reply = str(control.Connections()[index]['Reply'])
        time.sleep(0.02)
    if reply != 'ok':
        print(f'phone_connect: NewConnection answered {reply}', file=sys.stderr)
    return status


if __name__ == '__main__':
    sys.exit(main())
