/*
 * Checks what the probe reads from a made-up root folder instead of the PC's own files. The
 * fixture builds a tree with ProbeTree and points one SystemProbe at it; a test then writes, links
 * or removes files and asks the same probe again, which sees the change because it reads the files
 * at each call. The mount table in proc/self/mountinfo is the main switch: it decides which
 * devices the disk serial and the drive sizes come from. The last two groups need no such tree:
 * they cover the text helpers and the check of the root folder.
 */
#include "service/sysinfo/SystemProbe.h"

#include "platform/testing/TestRoot.h"
#include "service/sysinfo/testing/ProbeTree.h"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

using Type = service::WmiValue::Type;

// The members are built in the order they are declared and each needs the one before it: the tree
// lies in the test root's folder, and the probe takes the tree's root. Reordering them would use a
// member before it is constructed.
class SystemProbeTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    sysinfotest::ProbeTree tree{root.path() + "/pc"};
    service::SystemProbe probe{tree.root()};

    // A missing object and a missing property both give nullopt, so a test that must tell them
    // apart asks firstObject itself.
    std::optional<service::WmiValue> property(const std::string& className, const std::string& name) const
    {
        const auto object = probe.firstObject(className);
        if (!object || object->count(name) == 0)
            return std::nullopt;
        return object->at(name);
    }
};

// One row of the property table: type selects which of the two expected values is compared.
struct PropertyCase
{
    const char* className;
    const char* property;
    Type type;
    const char* text; // BStr
    // Compared for types other than BStr; 64 bits wide, so the UI4 value 4294967295 stays
    // positive.
    std::int64_t number;
};

TEST_F(SystemProbeTest, EachPropertyComesFromItsFileWithTheTypeTheManagementInterfaceGivesIt)
{
    // Locale and OSLanguage are one id in two forms: the text "0407" is hexadecimal, and 0x0407 is
    // 4 * 256 + 7 = 1031 as a number. The AdapterRAM row expects the largest number a UI4 can
    // hold.
    const PropertyCase cases[] = {
        {"Win32_OperatingSystem", "Name", Type::BStr, "Fixture \"Edge\" C:\\Linux 12", 0},
        {"Win32_OperatingSystem", "Version", Type::BStr, "6.1.0-99-amd64", 0},
        {"Win32_OperatingSystem", "Locale", Type::BStr, "0407", 0},
        {"Win32_OperatingSystem", "OSLanguage", Type::UI4, "", 1031},
        {"Win32_OperatingSystem", "OSArchitecture", Type::BStr, "64-bit", 0},
        {"Win32_OperatingSystem", "TotalVisibleMemorySize", Type::BStr, "16318412", 0},
        {"Win32_OperatingSystem", "TotalVirtualMemorySize", Type::BStr, "17366988", 0},
        {"Win32_Processor", "Name", Type::BStr, "Fixture CPU @ 3.60GHz", 0},
        {"Win32_Processor", "NumberOfCores", Type::UI4, "", 4},
        {"Win32_Processor", "MaxClockSpeed", Type::UI4, "", 3600},
        {"Win32_VideoController", "AdapterRAM", Type::UI4, "", 4294967295},
        {"Win32_VideoController", "AdapterCompatibility", Type::BStr, "NVIDIA Corporation", 0},
        {"Win32_VideoController", "Name", Type::BStr, "GP106 [GeForce GTX 1060 6GB]", 0},
        {"Win32_VideoController", "DriverVersion", Type::BStr, "1.3.1", 0},
        {"Win32_VideoController", "DriverDate", Type::BStr, "20240301000000.000000-000", 0},
        {"Win32_VideoController", "VideoModeDescription", Type::BStr, "1920 x 1080 x 4294967296 colors", 0},
        {"Win32_BaseBoard", "SerialNumber", Type::BStr, "BOARD-7", 0},
    };
    for (const PropertyCase& expected : cases)
    {
        // The rows share the same assertions, so the trace is what names the failing class and
        // property.
        SCOPED_TRACE(std::string(expected.className) + "." + expected.property);
        const auto value = property(expected.className, expected.property);
        // ASSERT, not EXPECT: the lines below dereference the optional.
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(expected.type, value->type);
        if (expected.type == Type::BStr)
            EXPECT_EQ(expected.text, value->text);
        else
            EXPECT_EQ(expected.number, value->number);
    }
    // No source, no property.
    tree.remove("sys/devices/pci0000:00/0000:00:02.0/mem_info_vram_total");
    EXPECT_FALSE(property("Win32_VideoController", "AdapterRAM").has_value());
    EXPECT_FALSE(probe.knowsClass("Win32_Fan"));
    EXPECT_FALSE(probe.firstObject("Win32_Fan").has_value());
}

TEST_F(SystemProbeTest, WhatIsMissingIsLeftOutOrFallsBack)
{
    // Without the cpufreq folder the clock speed has to come from the "cpu MHz" lines written
    // below.
    tree.remove("sys/devices/system/cpu/cpu0/cpufreq");
    tree.remove("etc/default/locale");
    tree.remove("sys/class/drm");
    tree.write("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2899.6\n\nprocessor\t: 1\ncpu MHz\t\t: 2899.6\n");
    // The speed is rounded, not cut off: 2899.6 gives 2900. The core count here is 2 because the
    // file has two processor blocks.
    EXPECT_EQ(2900, property("Win32_Processor", "MaxClockSpeed")->number);
    EXPECT_EQ(2, property("Win32_Processor", "NumberOfCores")->number);
    EXPECT_FALSE(property("Win32_Processor", "Name").has_value());
    EXPECT_FALSE(property("Win32_OperatingSystem", "Locale").has_value());
    EXPECT_FALSE(property("Win32_OperatingSystem", "OSLanguage").has_value());
    // Without a card the whole object is absent, not an object with no properties.
    EXPECT_FALSE(probe.firstObject("Win32_VideoController").has_value());
}

TEST_F(SystemProbeTest, ABuiltInDriverGivesTheKernelsReleaseAndBuildDate)
{
    // The module's initstate file is what marks the driver as loaded from a module; with it gone,
    // version and date come from the kernel's files under proc/sys/kernel.
    tree.remove("sys/module/nouveau/initstate");
    EXPECT_EQ("6.1.0-99-amd64", property("Win32_VideoController", "DriverVersion")->text);
    EXPECT_EQ("20240715000000.000000-000", property("Win32_VideoController", "DriverDate")->text);
    tree.write("proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Mon Jan 29 10:00:00 UTC 2024\n");
    // The date is picked out of the text after the build flags, and the time of day is dropped:
    // "Mon Jan 29 10:00:00 UTC 2024" gives 20240129 followed by zeros.
    EXPECT_EQ("20240129000000.000000-000", property("Win32_VideoController", "DriverDate")->text);
}

// Each step mounts "/" from another kind of device and follows the same chain: the major:minor
// field of the mount line, its link in sys/dev/block, then the device's folder and those it stands
// on, until a serial turns up.
TEST_F(SystemProbeTest, TheSystemDiskSerialIsFoundFromTheRootMount)
{
    EXPECT_EQ("DISK-0042", probe.systemDiskSerial());
    EXPECT_EQ("BOARD-7", probe.boardSerial());

    // A virtio disk keeps its serial in its own folder.
    tree.write("sys/devices/virtio1/vda/serial", "VIRTIO-9\n");
    // The link is what ties the 254:0 of the mount line to the folder with the serial.
    tree.link("sys/dev/block/254:0", "../../devices/virtio1/vda");
    tree.write("proc/self/mountinfo", "27 1 254:0 / / rw - ext4 /dev/vda rw\n");
    EXPECT_EQ("VIRTIO-9", probe.systemDiskSerial());

    // A mapped device (crypt) stands on a partition of a SCSI disk with a serial number page.
    tree.write("sys/devices/scsi/sda/device/vpd_pg80", std::string("\0\x80\0\x0a", 4) + "  SCSI-77 \n");
    // The serial belongs to the whole disk, so from the partition sda3 the search has to go up to
    // sda.
    tree.write("sys/devices/scsi/sda/sda3/partition", "3\n");
    tree.write("sys/devices/virtual/block/dm-0/dev", "253:0\n");
    // The slaves folder leads from the mapped device to what lies under it: 253:0 is dm-0, its
    // slave is sda3, and sda3 is part of sda.
    tree.link("sys/devices/virtual/block/dm-0/slaves/sda3", "../../../../scsi/sda/sda3");
    tree.link("sys/dev/block/253:0", "../../devices/virtual/block/dm-0");
    tree.write("proc/self/mountinfo", "27 1 253:0 / / rw - ext4 /dev/mapper/root rw\n");
    // The four leading bytes of the page are skipped and the blanks and line end around the text
    // are trimmed.
    EXPECT_EQ("SCSI-77", probe.systemDiskSerial());

    // Without a serial in sysfs, udev's short serial.
    tree.remove("sys/devices/scsi/sda/device/vpd_pg80");
    // The dev file supplies the number that names udev's record: 8:0 gives run/udev/data/b8:0, the
    // record of the disk and not of its partition.
    tree.write("sys/devices/scsi/sda/dev", "8:0\n");
    // The long ID_SERIAL stands first, so a search that stops at any key starting with ID_SERIAL
    // would return "Maker_UDEV-5".
    tree.write("run/udev/data/b8:0", "S:disk/by-id/x\nE:ID_SERIAL=Maker_UDEV-5\nE:ID_SERIAL_SHORT=UDEV-5\n");
    EXPECT_EQ("UDEV-5", probe.systemDiskSerial());
}

TEST_F(SystemProbeTest, NoDiskUnderAnOverlayAndNoBoardWithoutDmi)
{
    // Two mounts share the mount point "/", and the later one covers the earlier. The overlay
    // therefore counts, and the NVMe disk below it must not lend its serial.
    tree.write("proc/self/mountinfo", "27 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                                      "40 27 0:51 / / rw - overlay overlay rw,lowerdir=/a\n");
    tree.remove("sys/class/dmi");
    EXPECT_EQ("", probe.systemDiskSerial());
    EXPECT_EQ("", probe.boardSerial());
    EXPECT_FALSE(property("Win32_BaseBoard", "SerialNumber").has_value());
}

TEST_F(SystemProbeTest, FixedDrivesCountEachNonRemovableMountedDeviceOnce)
{
    // Sizes in sysfs are in sectors of 512 bytes: (900000 + 2048) * 512 = 461848576 bytes.
    EXPECT_EQ((900000u + 2048u) * 512u, probe.fixedDriveBytes());
    tree.write("proc/self/mountinfo", "");
    EXPECT_EQ(0u, probe.fixedDriveBytes());
}

// Their mounts show device 0:NN, which has no block device: the file system names its own.
struct PooledRootCase
{
    const char* name;
    const char* mountinfo;
    std::uint64_t fixedSectors;
};

// Adds only the parameter interface, because the fixture already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class PooledRootTest : public SystemProbeTest, public ::testing::WithParamInterface<PooledRootCase>
{
protected:
    void SetUp() override
    {
        // Relative to a file system's devices folder: four steps up from sys/fs/btrfs/0a1b/devices
        // is sys.
        const std::string nvme = "../../../../devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1/";
        // One btrfs over both partitions of the NVMe disk, another on the USB stick.
        tree.link("sys/fs/btrfs/0a1b/devices/nvme0n1p2", nvme + "nvme0n1p2");
        tree.link("sys/fs/btrfs/0a1b/devices/nvme0n1p1", nvme + "nvme0n1p1");
        tree.link("sys/fs/btrfs/ffee/devices/sdb1", "../../../../devices/usb1/sdb/sdb1");
        // The features folder sits beside the file systems but has no devices, so the probe must
        // pass over it.
        tree.write("sys/fs/btrfs/features/free_space_tree", "0\n");
        tree.write("dev/nvme0n1p1", "");
        // No btrfs device is called crypt-root; the mount's source has to be resolved through this
        // link to nvme0n1p1 before its file system can be found.
        tree.link("dev/mapper/crypt-root", "../nvme0n1p1");
        // A ZFS pool on the second partition, another pool on the stick.
        tree.write("run/udev/data/b259:2", "E:ID_FS_TYPE=zfs_member\nE:ID_FS_LABEL=rpool\n");
        // Type and label stand in the opposite order to the record above, so the result must not
        // depend on the order of the lines.
        tree.write("run/udev/data/b8:17", "E:ID_FS_LABEL=tank\nE:ID_FS_TYPE=zfs_member\n");
        // Same label as the pool but another type: counting it would add 2048 sectors to the
        // 900000 expected for ZFS.
        tree.write("run/udev/data/b259:1", "E:ID_FS_TYPE=vfat\nE:ID_FS_LABEL=rpool\n");
        tree.write("proc/self/mountinfo", GetParam().mountinfo);
    }
};

TEST_P(PooledRootTest, IsHeldByTheDevicesOfItsFileSystem)
{
    EXPECT_EQ("DISK-0042", probe.systemDiskSerial());
    EXPECT_EQ(GetParam().fixedSectors * 512u, probe.fixedDriveBytes());
}

// 902048 is 900000 + 2048, both partitions of the NVMe disk, even where the mount names just one
// of them. For ZFS the pool is the part of the source before the first slash, so
// "rpool/ROOT/debian" is looked up as "rpool" and matches the second partition alone.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, PooledRootTest,
    ::testing::Values(
        PooledRootCase{"Btrfs", "27 1 0:40 / / rw,relatime shared:1 - btrfs /dev/nvme0n1p2 rw,subvol=/@\n", 902048},
        PooledRootCase{"BtrfsNamedThroughALink", "27 1 0:40 / / rw - btrfs /dev/mapper/crypt-root rw\n", 902048},
        // Subvolumes and a second mount of the pool count its devices once; the stick is removable.
        PooledRootCase{"BtrfsSubvolumes",
                       "27 1 0:40 /@ / rw - btrfs /dev/nvme0n1p2 rw\n28 27 0:40 /@home /home rw - btrfs "
                       "/dev/nvme0n1p2 rw\n29 27 0:41 / /media/stick rw - btrfs /dev/sdb1 rw\n",
                       902048},
        PooledRootCase{"Zfs",
                       "27 1 0:45 / / rw - zfs rpool/ROOT/debian rw,xattr\n"
                       "28 27 0:46 / /tank rw - zfs tank rw\n",
                       900000}),
    [](const ::testing::TestParamInfo<PooledRootCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(SystemProbeTest, ALoopDeviceIsNoFixedDriveAndItsDiskIsTheOneThatHoldsItsFile)
{
    // The image's own file system is the real one below the tree: that device is made the disk.
    tree.write("images/root.img", "");
    struct stat image
    {};
    ASSERT_EQ(0, ::stat((tree.root() + "/images/root.img").c_str(), &image));
    const std::string imageDevice = std::to_string(major(image.st_dev)) + ":" + std::to_string(minor(image.st_dev));
    // The real device number may equal one the tree already links, so that link has to go before
    // the new one is made.
    tree.remove("sys/dev/block/" + imageDevice);
    tree.link("sys/dev/block/" + imageDevice, "../../devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1/nvme0n1p2");
    // The path is absolute as seen from the probed root, so it means images/root.img inside the
    // tree.
    tree.write("sys/devices/virtual/block/loop0/loop/backing_file", "/images/root.img\n");
    // With a size and removable set to 0, the loop device would add 4096 * 512 bytes if it were
    // not left out for being a loop.
    tree.write("sys/devices/virtual/block/loop0/size", "4096\n");
    tree.write("sys/devices/virtual/block/loop0/removable", "0\n");
    tree.link("sys/dev/block/7:0", "../../devices/virtual/block/loop0");
    tree.link("sys/fs/btrfs/0a1b/devices/loop0", "../../../../devices/virtual/block/loop0");

    // The loop device is reached here through btrfs and below by its own number 7:0; both ways
    // must lead to the disk under the image.
    tree.write("proc/self/mountinfo", "27 1 0:40 / / rw - btrfs /dev/loop0 rw\n");
    EXPECT_EQ("DISK-0042", probe.systemDiskSerial());
    EXPECT_EQ(0u, probe.fixedDriveBytes());
    tree.write("proc/self/mountinfo", "27 1 7:0 / / rw - ext4 /dev/loop0 rw\n"
                                      "28 27 259:1 / /boot rw - ext4 /dev/nvme0n1p1 rw\n");
    EXPECT_EQ("DISK-0042", probe.systemDiskSerial());
    // Only the /boot partition counts, with its 2048 sectors; the loop device under "/" adds
    // nothing.
    EXPECT_EQ(2048u * 512u, probe.fixedDriveBytes());
    // A file the loop lost: no disk.
    tree.write("sys/devices/virtual/block/loop0/loop/backing_file", "/images/gone.img (deleted)\n");
    EXPECT_EQ("", probe.systemDiskSerial());
}

TEST(SystemProbeTextTest, LanguageIdsAndOsReleaseValues)
{
    EXPECT_EQ(0x0409u, service::windowsLanguageId("en_US.UTF-8"));
    // Codeset and modifier are ignored, and a language without a country, as in the next check,
    // still has an id.
    EXPECT_EQ(0x0419u, service::windowsLanguageId("ru_RU.UTF-8@euro"));
    EXPECT_EQ(0x0407u, service::windowsLanguageId("de"));
    EXPECT_EQ(0u, service::windowsLanguageId("C.UTF-8"));
    EXPECT_EQ(std::optional<std::string>("a \"b\" \\c"),
              service::shellAssignment("X=1\nNAME=\"a \\\"b\\\" \\\\c\"\n", "NAME"));
    // Shell quoting joins adjacent pieces: 'it', then "'" and then 's' give it's. The text also
    // ends without a line break.
    EXPECT_EQ(std::optional<std::string>("it's"), service::shellAssignment("NAME='it'\"'\"'s'", "NAME"));
    // The key must match from the start of the line, not as the tail of a longer name.
    EXPECT_EQ(std::nullopt, service::shellAssignment("OTHER_NAME=1", "NAME"));
}

TEST(SystemProbeRootTest, AnUnreadableRootIsNotReadable)
{
    platform::test::TestRoot root;
    EXPECT_TRUE(service::SystemProbe(root.path()).readable());
    EXPECT_FALSE(service::SystemProbe(root.path() + "/missing").readable());
}

} // namespace
