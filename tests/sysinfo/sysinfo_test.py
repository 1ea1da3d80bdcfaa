#!/usr/bin/python3
"""zelvo-service's system-information report as a page collects it with "getTrackingData":
the service (console mode) from a private copy of the installed folder reads a fixture PC
below "sysinfo.probe.root" (an NVMe disk, a board serial, a 3.6 GHz processor, a DRM card
named in a small pci.ids), or this machine itself.

Usage: sysinfo_test.py <installed folder> <link-client.py>
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402

INSTALLED = LINK_CLIENT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
link = None

MEM_TOTAL_KB = 16318412
PRETTY_NAME = 'Fixture "Edge" C:\\Linux 12'
HWID_LINE = re.compile(r"Hardware unique ID: (.*)$", re.M)


class ProbeTree:
    """The fixture PC below a folder, laid out as /proc and /sys lay it out."""

    CARD = "sys/devices/pci0000:00/0000:00:02.0"
    NVME = "sys/devices/pci0000:00/0000:00:01.0/nvme/nvme0"

    def __init__(self, root, dmi=True, overlay=False):
        self.root = root
        self.write("etc/os-release", 'NAME=Fixture\nPRETTY_NAME="Fixture \\"Edge\\" C:\\\\Linux 12"\n')
        self.write("etc/default/locale", "LANG=en_US.UTF-8\n")
        self.write("proc/sys/kernel/osrelease", "6.1.0-99-amd64\n")
        self.write("proc/sys/kernel/arch", "x86_64\n")
        self.write("proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.99-1 (2024-07-15)\n")
        self.write("proc/meminfo", f"MemTotal:       {MEM_TOTAL_KB} kB\nSwapTotal:       1048576 kB\n")
        self.write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Fixture CPU\n"
                                   "cpu MHz\t\t: 800.000\ncpu cores\t: 4\n")
        self.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3600000\n")
        if dmi:
            self.write("sys/class/dmi/id/board_serial", " BOARD-SN-77 \n")
        mounts = "27 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
        if overlay:
            mounts += "41 27 0:52 / / rw,relatime - overlay overlay rw,lowerdir=/l\n"
        self.write("proc/self/mountinfo", mounts)
        self.write(f"{self.NVME}/serial", " DISK-0042 \n")
        self.write(f"{self.NVME}/nvme0n1/removable", "0\n")
        self.link(f"{self.NVME}/nvme0n1/device", "..")
        self.write(f"{self.NVME}/nvme0n1/nvme0n1p2/partition", "2\n")
        self.write(f"{self.NVME}/nvme0n1/nvme0n1p2/size", "900000\n")
        self.link("sys/dev/block/259:2", "../../devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1/nvme0n1p2")
        self.write(f"{self.CARD}/vendor", "0x10de\n")
        self.write(f"{self.CARD}/device", "0x1c03\n")
        self.write(f"{self.CARD}/mem_info_vram_total", "2147483648\n")
        self.link(f"{self.CARD}/drm/card0/device", "../..")
        self.write(f"{self.CARD}/drm/card0/card0-DP-1/status", "connected\n")
        self.write(f"{self.CARD}/drm/card0/card0-DP-1/modes", "2560x1440\n")
        self.link("sys/class/drm/card0", f"../../{self.CARD[4:]}/drm/card0")
        self.link("sys/class/drm/card0-DP-1", f"../../{self.CARD[4:]}/drm/card0/card0-DP-1")
        self.write("sys/bus/pci/drivers/nouveau/bind", "")
        self.link(f"{self.CARD}/driver", "../../../bus/pci/drivers/nouveau")
        self.link("sys/bus/pci/drivers/nouveau/module", "../../../../module/nouveau")
        self.write("sys/module/nouveau/initstate", "live\n")
        self.driver_version("1.3.1")
        self.write("lib/modules/6.1.0-99-amd64/modules.dep", "kernel/drivers/gpu/drm/nouveau/nouveau.ko.xz:\n")
        self.write("lib/modules/6.1.0-99-amd64/kernel/drivers/gpu/drm/nouveau/nouveau.ko.xz", "module")
        self.write("usr/share/misc/pci.ids", "10de  NVIDIA Corporation\n\t1c03  GP106 [GeForce GTX 1060 6GB]\n")

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, text):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), "w") as out:
            out.write(text)

    def link(self, relative, target):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        os.symlink(target, self.path(relative))

    def driver_version(self, version):
        self.write("sys/module/nouveau/version", version + "\n")


def real_cpu_field(name):
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            key, _, value = line.partition(":")
            if key.strip() == name:
                return value.strip()
    return None


def read(path):
    try:
        with open(path) as source:
            return source.read()
    except OSError:
        return None


class SystemInformation(unittest.TestCase):
    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-sysinfo-test-"), INSTALLED, drives=(),
                                           ports=(10000, 20000, 41), TZ="Asia/Kolkata")
        self.addCleanup(self.service.remove)
        self.folder, self.bin, self.root = self.service.folder, self.service.bin, self.service.root
        self.service.write_games(servicetest.games_document(servicetest.plain_game(11)))
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
        self.service.stop(WAIT)

    def start(self, probe_root=None, wrapper=()):
        self.service.start(f"sysinfo.probe.root = {probe_root}\n" if probe_root else "",
                           reader=self.service.local_reader(freq=1), command_prefix=wrapper)
        self.assertTrue(self.service.serving(WAIT), "not serving:\n" + self.log())
        self.page = servicetest.Link(self.service.port, link, WAIT)

    def log(self):
        # The console, written message by message; the log file's last lines come later.
        return self.service.output_text()

    def logged_identifier(self):
        self.assertTrue(servicetest.wait_until(lambda: HWID_LINE.search(self.log()), WAIT), self.log())
        return HWID_LINE.search(self.log()).group(1)

    def tracks(self):
        """The two "track" data of one "getTrackingData"."""
        start = len(self.page.messages)
        self.page.send("getTrackingData", {"offset": 0})
        def answered():
            return [m["data"] for m in self.page.messages[start:] if m.get("name") == "track"]

        self.assertIsNotNone(self.page.wait_for(lambda m: len(answered()) >= 2), "no tracks")
        tracks = answered()[:2]
        del self.page.messages[start:]
        return tracks

    def next_report(self):
        """The first "track" that is not empty, asking until one comes."""
        report = []
        deadline = time.monotonic() + WAIT
        while not report and time.monotonic() < deadline:
            report = self.tracks()[0]
            if not report:
                time.sleep(0.2)
        self.assertTrue(report, "no system information came:\n" + self.log()[-3000:])
        self.assertEqual(1, len(report))
        return report[0]

    def sys_info_file(self):
        return os.path.join(self.bin, "sys-info.dat")

    def test_a_fixture_pc_is_reported_whole_then_only_what_changed(self):
        tree = ProbeTree(os.path.join(self.folder, "pc"))
        self.start(tree.root)
        report = self.next_report()
        self.assertEqual("system-info-updated", report["event"])
        self.assertEqual("+05:30", report["timezoneOffset"])
        extra = report["extra"]
        self.assertEqual(19, len(extra), extra)
        self.assertEqual(str(MEM_TOTAL_KB * 1024), extra["physical_memory"])
        self.assertEqual(str((MEM_TOTAL_KB + 1048576) * 1024), extra["virtual_memory"])
        self.assertEqual("3600MHz", extra["cpu_speed"])
        self.assertEqual(PRETTY_NAME, extra["os_name"])
        self.assertEqual(("NVIDIA Corporation", "GP106 [GeForce GTX 1060 6GB]", "1.3.1", "2560 x 1440 x 4294967296 colors"),
                         (extra["graphic_device_manufacturer"], extra["graphic_device_name"],
                          extra["video_driver_version"], extra["desktop"]))
        self.assertEqual(("0409", "1033", str(900000 * 512)),
                         (extra["locale"], extra["language"], extra["total_hard_drive_space"]))

        identifier = self.logged_identifier()
        vendor = real_cpu_field("vendor_id") or "[^_]*"
        self.assertRegex(identifier, r"^DISK-0042_-?\d+--?\d+--?\d+--?\d+_" + re.escape(vendor) + "_BOARD-SN-77$")
        self.assertEqual(hashlib.sha1(identifier.encode()).hexdigest(), extra["hwid"])
        guid = re.search(r"Application GUID: (\{.*\})", self.log()).group(1)
        self.assertEqual(guid, extra["client_app_id"])
        # The page's identity request names the same machine.
        self.page.send("getAppIdentity")
        identity = self.page.wait_for(lambda m: m.get("name") == "appIdentity")
        self.assertIsNotNone(identity, self.log()[-2000:])
        self.assertEqual((guid, extra["hwid"]), (identity["data"]["appId"], identity["data"]["hwId"]))
        self.assertRegex(identity["data"]["publicKey"], r"^[A-Za-z0-9+/=\r\n]+;[A-Za-z0-9+/=]+$")

        # Reported once; the file keeps the name with one backslash.
        self.assertEqual([], self.tracks()[0])
        with open(self.sys_info_file(), encoding="latin-1") as stored:
            self.assertIn(f"os_name {PRETTY_NAME}\n", stored.read())

        # A week later, with a new driver.
        tree.driver_version("1.3.2")
        old = time.time() - 8 * 86400
        os.utime(self.sys_info_file(), (old, old))
        report = self.next_report()
        self.assertEqual({"video_driver_version": "1.3.2"}, report["extra"])
        self.assertGreater(os.path.getmtime(self.sys_info_file()), time.time() - 60)

    def test_a_pc_without_board_serial_on_an_overlay_has_an_identifier_open_at_both_ends(self):
        tree = ProbeTree(os.path.join(self.folder, "pc"), dmi=False, overlay=True)
        self.start(tree.root)
        report = self.next_report()
        identifier = self.logged_identifier()
        self.assertTrue(identifier.startswith("_") and identifier.endswith("_"), identifier)
        self.assertEqual(3, identifier.count("_"))
        self.assertEqual(hashlib.sha1(identifier.encode()).hexdigest(), report["extra"]["hwid"])

    def test_this_machine_is_reported_as_proc_and_sys_show_it(self):
        self.start()
        extra = self.next_report()["extra"]
        meminfo = dict(line.split(":", 1) for line in read("/proc/meminfo").splitlines() if ":" in line)
        self.assertEqual(str(int(meminfo["MemTotal"].split()[0]) * 1024), extra["physical_memory"])
        self.assertEqual(read("/proc/sys/kernel/osrelease").strip(), extra["os_version"])
        arch = read("/proc/sys/kernel/arch")
        if arch:
            self.assertEqual("64-bit" if "64" in arch else "32-bit", extra["architecture"])
        if real_cpu_field("model name"):
            self.assertEqual(real_cpu_field("model name"), extra["cpu_name"])
        max_freq = read("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")
        if max_freq:
            self.assertEqual(f"{int(max_freq) // 1000}MHz", extra["cpu_speed"])

        identifier = self.logged_identifier()
        parts = identifier.split("_")
        self.assertEqual(4, len(parts), identifier)
        if real_cpu_field("vendor_id"):
            self.assertEqual(real_cpu_field("vendor_id"), parts[2])
        board = read("/sys/class/dmi/id/board_serial")
        self.assertEqual((board or "").strip(), parts[3])
        self.assertEqual(hashlib.sha1(identifier.encode()).hexdigest(), extra["hwid"])

    def test_a_btrfs_root_on_a_loop_device_is_held_by_the_disk_of_its_image(self):
        """The service in a private mount namespace whose "/" is a btrfs on a loop device."""
        if os.geteuid() != 0 or not shutil.which("mkfs.btrfs") or not os.path.exists("/dev/loop-control"):
            self.skipTest("needs root, btrfs-progs and loop devices")
        image = os.path.join(self.folder, "root.btrfs")
        with open(image, "wb") as out:
            out.truncate(128 * 1024 * 1024)
        subprocess.run(["mkfs.btrfs", "-q", image], check=True, capture_output=True)
        serial = disk_serial_of(image)
        if not serial:
            self.skipTest("the disk that holds the image shows no serial")
        mounted = os.path.join(self.folder, "mounted")
        # The service keeps its own root; only its mount table has the btrfs on "/", as the last mount there.
        self.start(wrapper=("unshare", "--mount", "--propagation", "private", "sh", "-c",
                            'mount -o loop "$0" / && awk \'$5 == "/"\' /proc/self/mountinfo > "$1" && shift && exec "$@"',
                            image, mounted))
        with open(mounted) as lines:
            self.assertRegex(lines.read().splitlines()[-1], r" 0:\d+ .* - btrfs /dev/loop\d+ ")
        self.next_report()
        self.assertEqual(serial, self.logged_identifier().split("_")[0])


def disk_serial_of(path):
    """The serial in sysfs of the disk that holds path, None when it shows none."""
    device = os.stat(path).st_dev
    folder = os.path.realpath(f"/sys/dev/block/{os.major(device)}:{os.minor(device)}")
    if os.path.exists(os.path.join(folder, "partition")):
        folder = os.path.dirname(folder)
    for name in ("serial", "device/serial"):
        serial = (read(os.path.join(folder, name)) or "").strip()
        if serial:
            return serial
    return None


if __name__ == "__main__":
    INSTALLED, LINK_CLIENT = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(verbosity=2)
