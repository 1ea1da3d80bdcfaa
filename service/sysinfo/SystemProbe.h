// service::SystemProbe: what the management interface of the system reports about the PC, read
// from the files of a root folder ("/" for this machine, a fixture tree for tests): /proc,
// /sys, os-release, the locale file, pci.ids and the kernel's modules. Each value carries the
// type the management interface gives it, so the system information formats it the same way.
//
// Classes and their sources (a property without a source is left out of its object):
// - Win32_OperatingSystem: Name (PRETTY_NAME of etc/os-release), Version
//   (proc/sys/kernel/osrelease), Locale and OSLanguage (LANG of etc/default/locale or
//   etc/locale.conf, as the Windows language id), OSArchitecture (proc/sys/kernel/arch),
//   TotalVisibleMemorySize and TotalVirtualMemorySize (proc/meminfo, kB texts).
// - Win32_Processor: Name, NumberOfCores (proc/cpuinfo), MaxClockSpeed (cpufreq of cpu0, else
//   the cpuinfo speed).
// - Win32_VideoController: the first PCI card of sys/class/drm: names from pci.ids, driver
//   version and date from its module (a built-in driver: the kernel's release and build date),
//   video memory, and the first connected output's mode. No card: no object.
// - Win32_BaseBoard: SerialNumber (sys/class/dmi/id/board_serial).
// - The disks behind the mounts: proc/self/mountinfo, sys/dev/block, sys/fs/btrfs and udev's
//   run/udev/data (serials, and the pool a ZFS vdev belongs to).
//
// Nothing here writes; the object keeps only its root and may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace service {

// A property value with its variant type.
struct WmiValue
{
    enum class Type
    {
        I4,
        UI4,
        I8,
        UI8,
        BStr,
        Null,
        Other
    };
    Type type = Type::Null;
    std::int64_t number = 0; // I4, UI4, I8; UI8 keeps its bits
    std::string text;        // BStr (UTF-8)

    static WmiValue bstr(const std::string& text);
    static WmiValue ui4(std::uint32_t value);
    static WmiValue i4(std::int32_t value);
    static WmiValue i8(std::int64_t value);
    static WmiValue ui8(std::uint64_t value);
};

using WmiObject = std::map<std::string, WmiValue>;

class SystemProbe
{
public:
    explicit SystemProbe(std::string root);

    // The root is a folder that can be listed.
    bool readable() const;
    bool knowsClass(const std::string& className) const;
    // The first object of the class; none when the PC has no such object or the class is unknown.
    std::optional<WmiObject> firstObject(const std::string& className) const;

    // The serial number of the disk that holds "/", trimmed; "" when none can be found (a
    // file system without a disk, such as an overlay, or a disk without a serial). A btrfs or
    // ZFS "/" (device 0:NN) is held by its devices: the first of them with a serial gives it;
    // a loop device by the disk that holds its file.
    std::string systemDiskSerial() const;
    // The main board's serial number, trimmed; "" when there is none.
    std::string boardSerial() const;
    // Bytes of the distinct non-removable disks and partitions that hold a mounted file system,
    // btrfs and ZFS through their devices; loop devices are no fixed drives.
    std::uint64_t fixedDriveBytes() const;

    // <root>/<relative>.
    std::string path(const std::string& relative) const;

private:
    WmiObject operatingSystem() const;
    WmiObject processor() const;
    std::optional<WmiObject> videoController() const;
    // The sysfs folder of the block device major:minor, resolved; "" when it has none.
    std::string blockDevice(const std::string& majorMinor) const;
    std::string diskSerial(const std::string& device, int depth) const;
    // The sysfs folders of the block devices that hold a mounted file system.
    std::vector<std::string> backingDevices(const std::string& majorMinor, const std::string& fileSystem,
                                            const std::string& source) const;
    std::vector<std::string> btrfsDevices(const std::string& source) const;
    std::vector<std::string> zfsDevices(const std::string& pool) const;

    std::string _root;
};

// The Windows language id of a POSIX locale name ("de_DE.UTF-8" gives 0x0407); 0 when unknown.
unsigned windowsLanguageId(const std::string& locale);

// The value of a KEY=value line of an os-release style file, unquoted; nullopt when missing.
std::optional<std::string> shellAssignment(const std::string& text, const std::string& key);

} // namespace service
