'''The members of Avahi's D-Bus API that the application uses: the server's ServiceBrowserNew
and ServiceResolverNew, browser and resolver objects with Free, and their signals. The test
drives it through org.freedesktop.DBus.Mock: AddService(name, port, addresses) and
RemoveService(name); addresses are "4:a.b.c.d" or "6:v6-address".

A resolver emits its Found signals before ServiceResolverNew returns, as Avahi may.
'''

import dbus

from dbusmock import MOCK_IFACE
import dbusmock

BUS_NAME = 'org.freedesktop.Avahi'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.freedesktop.Avahi.Server'
SYSTEM_BUS = True
BROWSER_IFACE = 'org.freedesktop.Avahi.ServiceBrowser'
RESOLVER_IFACE = 'org.freedesktop.Avahi.ServiceResolver'
TYPE = '_adb-tls-connect._tcp'
LOOPBACK_INDEX = 1

STATE = {'services': {}, 'browsers': set(), 'resolvers': {}, 'n': 0}


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [('GetVersionString', '', 's', 'ret = "avahi 0.8 (mock)"')])


def _new_path(kind):
    STATE['n'] += 1
    return '/Client1/%s%d' % (kind, STATE['n'])


def _item(name):
    return [dbus.Int32(LOOPBACK_INDEX), dbus.Int32(0), name, TYPE, 'local', dbus.UInt32(0)]


def _emit_found(path, name):
    port, addresses = STATE['services'][name]
    obj = dbusmock.get_object(path)
    for a in addresses:
        proto, addr = a.split(':', 1)
        aproto = 0 if proto == '4' else 1
        obj.EmitSignal(RESOLVER_IFACE, 'Found', 'iissssisqaayu',
                       [dbus.Int32(LOOPBACK_INDEX), dbus.Int32(aproto), name, TYPE, 'local', 'headset.local',
                        dbus.Int32(aproto), addr, dbus.UInt16(port), dbus.Array([], signature='ay'),
                        dbus.UInt32(0)])


@dbus.service.method(MAIN_IFACE, in_signature='iissu', out_signature='o')
def ServiceBrowserNew(self, interface, protocol, type_, domain, flags):
    path = _new_path('ServiceBrowser')
    self.AddObject(path, BROWSER_IFACE, {}, [('Free', '', '', 'objects["/"].FreeObject(self.__dbus_object_path__)')])
    STATE['browsers'].add(path)
    from gi.repository import GLib

    def announce():
        obj = dbusmock.get_object(path) if path in STATE['browsers'] else None
        if obj:
            for name in list(STATE['services']):
                obj.EmitSignal(BROWSER_IFACE, 'ItemNew', 'iisssu', _item(name))
            obj.EmitSignal(BROWSER_IFACE, 'AllForNow', '', [])
        return False
    GLib.idle_add(announce)
    return path


@dbus.service.method(MAIN_IFACE, in_signature='iisssiu', out_signature='o')
def ServiceResolverNew(self, interface, protocol, name, type_, domain, aprotocol, flags):
    path = _new_path('ServiceResolver')
    self.AddObject(path, RESOLVER_IFACE, {}, [('Free', '', '', 'objects["/"].FreeObject(self.__dbus_object_path__)')])
    STATE['resolvers'][path] = str(name)
    if name in STATE['services']:
        _emit_found(path, str(name))
    return path


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def FreeObject(self, path):
    STATE['browsers'].discard(str(path))
    STATE['resolvers'].pop(str(path), None)
    self.RemoveObject(path)


@dbus.service.method(MOCK_IFACE, in_signature='sqas', out_signature='')
def AddService(self, name, port, addresses):
    STATE['services'][str(name)] = (int(port), [str(a) for a in addresses])
    for path in list(STATE['browsers']):
        dbusmock.get_object(path).EmitSignal(BROWSER_IFACE, 'ItemNew', 'iisssu', _item(name))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveService(self, name):
    STATE['services'].pop(str(name), None)
    for path in list(STATE['browsers']):
        dbusmock.get_object(path).EmitSignal(BROWSER_IFACE, 'ItemRemove', 'iisssu', _item(name))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='i')
def ResolverCount(self):
    return len(STATE['resolvers'])
