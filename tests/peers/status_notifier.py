#!/usr/bin/python3
"""A StatusNotifierWatcher peer and a client of the items it knows, for desktop tests. Run as the
session user, on that user's bus (python3-dbus, GLib main loop).

  status_notifier.py watch              owns org.kde.StatusNotifierWatcher until SIGTERM; prints
                                        "REGISTERED <bus name><object path>" per item
  status_notifier.py items              the registered items that are still on the bus, one a line
  status_notifier.py props              the first item's properties as JSON
  status_notifier.py icons <s> <n> <re> the distinct icon names matching <re> that the first item
                                        shows within <s> seconds (until <n> were seen) as JSON;
                                        read in one process, so that no frame of an animation
                                        slips between two reads
  status_notifier.py menu               the first item's menu: [[id, label, type], ...] as JSON
  status_notifier.py click <label>      sends "clicked" to the first menu item with that label
"""
import json
import re
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        self.bus = bus
        super().__init__(bus, "/StatusNotifierWatcher")
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def _owner_changed(self, name, old, new):
        if not new:
            gone = [item for item in self.items if item.startswith(name + "/")]
            for item in gone:
                self.items.remove(item)
                print("UNREGISTERED " + item, flush=True)
                self.StatusNotifierItemUnregistered(item)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, path, sender=None):
        item = (sender + path) if path.startswith("/") else path + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
        print("REGISTERED " + item, flush=True)
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


def watch():
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("WATCHING", flush=True)
    loop = GLib.MainLoop()
    import signal
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del name, watcher


def first_item(bus):
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    if not items:
        raise SystemExit("no item")
    service, _, path = str(items[0]).partition("/")
    return service, "/" + path


def plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    return value


def props(bus):
    service, path = first_item(bus)
    item = bus.get_object(service, path)
    values = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    keep = ("Id", "Status", "IconName", "IconThemePath", "Title", "Menu", "Category")
    return {key: plain(values[key]) for key in keep if key in values}


def icons(bus, seconds, count, pattern):
    service, path = first_item(bus)
    item = bus.get_object(service, path)
    seen = []
    end = time.monotonic() + seconds
    while time.monotonic() < end and len(seen) < count:
        name = str(item.Get(ITEM, "IconName", dbus_interface=dbus.PROPERTIES_IFACE))
        if name not in seen and re.search(pattern, name):
            seen.append(name)
        time.sleep(0.005)
    return seen


def menu_items(bus):
    service, path = first_item(bus)
    item = bus.get_object(service, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(service, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        number, properties, _ = child
        if properties.get("visible", True) is False:
            continue
        entries.append([int(number), str(properties.get("label", "")), str(properties.get("type", "standard"))])
    return menu, entries


def click(bus, label):
    menu, entries = menu_items(bus)
    for number, text, kind in entries:
        if text == label and kind != "separator":
            menu.Event(dbus.Int32(number), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU)
            return
    raise SystemExit("no item " + label)


def main():
    command = sys.argv[1]
    if command == "watch":
        watch()
        return
    bus = dbus.SessionBus()
    if command == "items":
        watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
        for item in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE):
            print(item)
    elif command == "props":
        print(json.dumps(props(bus)))
    elif command == "icons":
        print(json.dumps(icons(bus, float(sys.argv[2]), int(sys.argv[3]), sys.argv[4])))
    elif command == "menu":
        print(json.dumps(menu_items(bus)[1]))
    elif command == "click":
        click(bus, sys.argv[2])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
