// A small PC below a test folder, as the system probe reads one: "/" on a partition of an NVMe
// disk, a board serial, a 3.6 GHz processor, a DRM card named in a small pci.ids whose driver
// is a loadable module, and an os-release whose name holds '"' and '\'.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sysinfotest {

// The constructor writes the whole tree; a test then changes single entries with write, remove or
// setDriverVersion. Links are relative, so they lead to places inside the tree and not into the
// host's own /sys. Nothing here deletes the tree: the caller passes a root that it cleans up
// itself.
class ProbeTree
{
public:
    explicit ProbeTree(std::string root) : _root(std::move(root))
    {
        write("etc/os-release", "NAME=Fixture\nPRETTY_NAME=\"Fixture \\\"Edge\\\" C:\\\\Linux 12\"\nID=fixture\n");
        write("etc/default/locale", "LANG=de_DE.UTF-8\n");
        write("proc/sys/kernel/osrelease", "6.1.0-99-amd64\n");
        write("proc/sys/kernel/arch", "x86_64\n");
        write("proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.99-1 (2024-07-15)\n");
        write("proc/meminfo",
              "MemTotal:       16318412 kB\nMemFree:         1000000 kB\nSwapTotal:       1048576 kB\n");
        // Two logical processors that currently run at 800 MHz, different from the maximum below,
        // so a test can tell which of the two was read.
        write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Fixture CPU @ 3.60GHz\n"
                              "cpu MHz\t\t: 800.000\ncpu cores\t: 4\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\n"
                              "model name\t: Fixture CPU @ 3.60GHz\ncpu MHz\t\t: 800.000\ncpu cores\t: 4\n");
        // In kHz: 3600000 stands for 3600 MHz.
        write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3600000\n");
        // Blanks on both sides, so that a missing trim shows.
        write("sys/class/dmi/id/board_serial", " BOARD-7 \n");

        // "/" on nvme0n1p2, /boot on nvme0n1p1, a USB stick (removable) and an overlay.
        write("proc/self/mountinfo", "20 1 0:20 / /proc rw - proc proc rw\n"
                                     "27 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
                                     "28 27 259:1 / /boot rw,relatime - ext4 /dev/nvme0n1p1 rw\n"
                                     "29 27 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
                                     "30 27 259:2 /home /home rw,relatime - ext4 /dev/nvme0n1p2 rw\n");
        // The mount of "/" carries the device number 259:2, which leads through
        // sys/dev/block/259:2 to the partition and from there up to this disk.
        const std::string nvme = "sys/devices/pci0000:00/0000:00:01.0/nvme/nvme0";
        write(nvme + "/serial", " DISK-0042 \n");
        // Sizes are in sectors of 512 bytes, so the disk has 512000000 bytes.
        write(nvme + "/nvme0n1/size", "1000000\n");
        write(nvme + "/nvme0n1/removable", "0\n");
        write(nvme + "/nvme0n1/dev", "259:0\n");
        // Resolved from the folder nvme0n1, ".." is nvme0, where the serial lies.
        link(nvme + "/nvme0n1/device", "..");
        for (const char* part : {"1", "2"})
        {
            const std::string folder = nvme + "/nvme0n1/nvme0n1p" + part;
            write(folder + "/partition", std::string(part) + "\n");
            // The std::string makes this a comparison of texts; two plain char pointers would be
            // compared by address.
            write(folder + "/size", part == std::string("1") ? "2048\n" : "900000\n");
            write(folder + "/dev", "259:" + std::string(part) + "\n");
            // Two steps up from sys/dev/block is sys, so the target starts at devices.
            link("sys/dev/block/259:" + std::string(part),
                 std::string("../../devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1/nvme0n1p") + part);
        }
        const std::string usb = "sys/devices/usb1/sdb";
        write(usb + "/removable", "1\n");
        write(usb + "/size", "64000\n");
        write(usb + "/sdb1/partition", "1\n");
        write(usb + "/sdb1/size", "63000\n");
        link("sys/dev/block/8:17", "../../devices/usb1/sdb/sdb1");

        // The card and its driver module.
        const std::string card = "sys/devices/pci0000:00/0000:00:02.0";
        // Vendor 10de and device 1c03 must match the pci.ids entries below for the card to get its
        // name.
        write(card + "/vendor", "0x10de\n");
        write(card + "/device", "0x1c03\n");
        // 6 times 2^30 bytes, that is 6 GiB.
        write(card + "/mem_info_vram_total", "6442450944\n");
        write(card + "/drm/card0/dev", "226:0\n");
        // From drm/card0 two steps up, back to the folder of the card with its vendor and device
        // files.
        link(card + "/drm/card0/device", "../..");
        write(card + "/drm/card0/card0-HDMI-A-1/status", "connected\n");
        write(card + "/drm/card0/card0-HDMI-A-1/modes", "1920x1080\n1280x720\n");
        write(card + "/drm/renderD128/dev", "226:128\n");
        link("sys/class/drm/card0", "../../devices/pci0000:00/0000:00:02.0/drm/card0");
        link("sys/class/drm/card0-HDMI-A-1", "../../devices/pci0000:00/0000:00:02.0/drm/card0/card0-HDMI-A-1");
        link("sys/class/drm/renderD128", "../../devices/pci0000:00/0000:00:02.0/drm/renderD128");
        write("sys/bus/pci/drivers/nouveau/bind", "");
        link(card + "/driver", "../../../bus/pci/drivers/nouveau");
        // Four steps up from the driver's folder is sys. The target is written only afterwards,
        // which a symbolic link permits.
        link("sys/bus/pci/drivers/nouveau/module", "../../../../module/nouveau");
        write("sys/module/nouveau/initstate", "live\n");
        setDriverVersion("1.3.1");
        // The folder name repeats proc/sys/kernel/osrelease from above; the two have to change
        // together.
        write("lib/modules/6.1.0-99-amd64/modules.dep",
              "kernel/drivers/gpu/drm/ttm/ttm.ko.xz:\n"
              "kernel/drivers/gpu/drm/nouveau/nouveau.ko.xz: kernel/drivers/gpu/drm/ttm/ttm.ko.xz\n");
        write("lib/modules/6.1.0-99-amd64/kernel/drivers/gpu/drm/nouveau/nouveau.ko.xz", "module");
        // Comes after the write, which would set the time anew.
        stamp("lib/modules/6.1.0-99-amd64/kernel/drivers/gpu/drm/nouveau/nouveau.ko.xz", 1709251200); // 2024-03-01
        // The id 1c03 stands under both vendors, so a search that ignores the vendor can end at
        // the wrong name. The line with two tabs is a subsystem of the card above it.
        write("usr/share/misc/pci.ids",
              "# a few names\n10de  NVIDIA Corporation\n\t1c02  GP106 [GeForce GTX 1060 3GB]\n"
              "\t1c03  GP106 [GeForce GTX 1060 6GB]\n\t\t1043 85ac  Dual GTX 1060\n"
              "8086  Intel Corporation\n\t1c03  Not this one\n");
    }

    void setDriverVersion(const std::string& version) { write("sys/module/nouveau/version", version + "\n"); }

    // Replaces an existing file and creates missing folders. Binary mode keeps the bytes as given.
    void write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path path = _root + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // The target is stored as text and need not exist; an entry already at the link's place makes
    // this throw.
    void link(const std::string& relative, const std::string& target) const
    {
        const std::filesystem::path path = _root + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
    }

    // Takes a folder with its content, but does not follow links: removing sys/class/drm leaves
    // the devices behind the links in place. A missing entry is no error.
    void remove(const std::string& relative) const { std::filesystem::remove_all(_root + "/" + relative); }

    // Sets access and modification time alike; the file must exist already.
    void stamp(const std::string& relative, long seconds) const
    {
        const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimes((_root + "/" + relative).c_str(), times);
    }

    const std::string& root() const { return _root; }

private:
    std::string _root;
};

} // namespace sysinfotest
