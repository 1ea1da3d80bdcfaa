/*
 * Turns a numeric error code into an English text ended by CR LF. formatMessage() looks for the
 * whole code in a fixed table, then for the low half of an HRESULT that wraps a Win32 code, and
 * last asks the C library, for marked and plain errno values alike. The order matters, since small
 * Windows codes and errno values share the same numbers. A code that none of the steps knows gives
 * an empty string without a line break.
 */
#include "platform/SystemMessages.h"

#include "platform/LastError.h"

#include <cstring>
#include <unordered_map>

namespace platform {

namespace {

// Windows' own English texts, without the trailing line break (added on the way out).
const std::unordered_map<std::uint32_t, const char*>& messageTable()
{
    // Built on the first call; C++ runs this initialization once even when several threads arrive
    // together, and the table is only read afterwards. The values point to string literals, which
    // last as long as the program. Keep the keys unique: of two entries with the same key only one
    // is kept, and which one is not specified. Texts are returned as written, so the "%1" of code
    // 193 is not filled in.
    static const std::unordered_map<std::uint32_t, const char*> table = {
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {4, "The system cannot open the file."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {8, "Not enough memory resources are available to process this command."},
        {13, "The data is invalid."},
        {14, "Not enough memory resources are available to complete this operation."},
        {15, "The system cannot find the drive specified."},
        {16, "The directory cannot be removed."},
        {17, "The system cannot move the file to a different disk drive."},
        {18, "There are no more files."},
        {19, "The media is write protected."},
        {21, "The device is not ready."},
        {23, "Data error (cyclic redundancy check)."},
        {29, "The system cannot write to the specified device."},
        {30, "The system cannot read from the specified device."},
        {31, "A device attached to the system is not functioning."},
        {32, "The process cannot access the file because it is being used by another process."},
        {33, "The process cannot access the file because another process has locked a portion of the file."},
        {38, "Reached the end of the file."},
        {39, "The disk is full."},
        {50, "The request is not supported."},
        {53, "The network path was not found."},
        {64, "The specified network name is no longer available."},
        {67, "The network name cannot be found."},
        {80, "The file exists."},
        {82, "The directory or file cannot be created."},
        {87, "The parameter is incorrect."},
        {109, "The pipe has been ended."},
        {111, "The file name is too long."},
        {112, "There is not enough space on the disk."},
        {122, "The data area passed to a system call is too small."},
        {123, "The filename, directory name, or volume label syntax is incorrect."},
        {126, "The specified module could not be found."},
        {127, "The specified procedure could not be found."},
        {128, "There are no child processes to wait for."},
        {132, "The file pointer cannot be set on the specified device or file."},
        {145, "The directory is not empty."},
        {161, "The specified path is invalid."},
        {170, "The requested resource is in use."},
        {183, "Cannot create a file when that file already exists."},
        {193, "%1 is not a valid Win32 application."},
        {206, "The filename or extension is too long."},
        {223, "The file size exceeds the limit allowed and cannot be saved."},
        {232, "The pipe is being closed."},
        {258, "The wait operation timed out."},
        {259, "No more data is available."},
        {267, "The directory name is invalid."},
        {740, "The requested operation requires elevation."},
        {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
        {997, "Overlapped I/O operation is in progress."},
        {1008, "An attempt was made to reference a token that does not exist."},
        {1056, "An instance of the service is already running."},
        {1060, "The specified service does not exist as an installed service."},
        {1062, "The service has not been started."},
        {1073, "The specified service already exists."},
        {1117, "The request could not be performed because of an I/O device error."},
        {1155, "No application is associated with the specified file for this operation."},
        {1168, "Element not found."},
        {1223, "The operation was canceled by the user."},
        {1225, "The remote computer refused the network connection."},
        {1231,
         "The network location cannot be reached. For information about network troubleshooting, see Windows Help."},
        {1232,
         "The network location cannot be reached. For information about network troubleshooting, see Windows Help."},
        {1314, "A required privilege is not held by the client."},
        {1392, "The file or directory is corrupted and unreadable."},
        {1460, "This operation returned because the timeout period expired."},
        {1639, "Invalid command line argument. Consult the Windows Installer SDK for detailed command line help."},
        {1812, "The specified image file did not contain a resource section."},
        {1813, "The specified resource type cannot be found in the image file."},
        {1814, "The specified resource name cannot be found in the image file."},
        {1920, "The file cannot be accessed by the system."},
        {1921, "The name of the file cannot be resolved by the system."},
        {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
        {10053, "An established connection was aborted by the software in your host machine."},
        {10054, "An existing connection was forcibly closed by the remote host."},
        {10060, "A connection attempt failed because the connected party did not properly respond after a period of "
                "time, or established connection failed because connected host has failed to respond."},
        {10061, "No connection could be made because the target machine actively refused it."},
        {11001, "No such host is known."},
        // HRESULTs of the folder queries and the signature check.
        {0x80004005u, "Unspecified error"},
        {0x80092026u, "The cryptographic operation failed due to a local security option setting."},
        {0x80096010u, "The digital signature of the object did not verify."},
        {0x800B0001u, "Unknown trust provider."},
        {0x800B0003u,
         "The form specified for the subject is not one supported or known by the specified trust provider."},
        {0x800B0004u, "The subject is not trusted for the specified action."},
        {0x800B0100u, "No signature was present in the subject."},
        {0x800B0101u, "A required certificate is not within its validity period when verifying against the current "
                      "system clock or the timestamp in the signed file."},
        {0x800B0109u, "A certificate chain processed, but terminated in a root certificate which is not trusted by the "
                      "trust provider."},
        {0x800B0111u, "The certificate was explicitly marked as untrusted by the user."},
    };
    return table;
}

// Selects the upper half of a code, which holds an HRESULT's severity and facility; the lower half
// holds the error number. 0x80070005 splits into 0x80070000 and 5.
constexpr std::uint32_t win32FacilityMask = 0xFFFF0000u;
constexpr std::uint32_t win32Facility = 0x80070000u; // HRESULT_FROM_WIN32

// Gives the C library's text for an errno value, or "" for a number the library does not know,
// which lets formatMessage() treat it as an unknown code.
std::string errnoText(int err)
{
    char buffer[256];
    // The GNU form may return a pointer to a fixed string and leave buffer untouched, so only the
    // returned pointer may be used. The conversion to std::string on return copies the text before
    // buffer goes away.
    const char* text = strerror_r(err, buffer, sizeof buffer); // GNU form
    // For an unassigned number the library still makes up a text, such as "Unknown error 9999".
    // Comparing the first 13 characters, the length of "Unknown error", catches it whatever number
    // follows.
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return "";
    return text;
}

} // namespace

// Tries the sources from the most specific to the most general and stops at the first text found.
// Nothing is stored and the last error is not touched here.
std::string formatMessage(std::uint32_t code)
{
    const auto& table = messageTable();
    // The whole code comes first, so HRESULTs with an entry of their own, such as 0x800B0100, are
    // found without being taken apart.
    auto found = table.find(code);
    // 0x80070005 has no entry, but its upper half matches, so 5 is looked up and gives "Access is
    // denied.". Other facilities are not unwrapped: the low half of 0x800B0001 is 1, which would
    // read as "Incorrect function.". If the low half is missing too, found stays at the end of the
    // table.
    if (found == table.end() && (code & win32FacilityMask) == win32Facility)
        found = table.find(code & 0xFFFFu);
    // A hit ends the search, so a plain 33 reads as the lock violation although it is also EDOM on
    // Linux. An errno value that collides like this needs ERROR_FROM_ERRNO_FLAG to get its own
    // text.
    if (found != table.end())
        return std::string(found->second) + "\r\n";

    std::string text;
    // With the flag removed, the rest must be below 0x10000: other high bits mean that this is no
    // marked errno, and the limit keeps the cast to int from overflowing. A plain code gets here
    // only when the table lacks it; 7, for example, yields the text of E2BIG on Linux.
    if ((code & ERROR_FROM_ERRNO_FLAG) != 0 && (code & ~ERROR_FROM_ERRNO_FLAG) < 0x10000u)
        text = errnoText(static_cast<int>(code & ~ERROR_FROM_ERRNO_FLAG));
    else if (code > 0 && code < 0x10000u)
        text = errnoText(static_cast<int>(code));
    // An unknown code stays entirely empty, so that callers can test the result with empty(); a
    // lone line break would look like a text.
    return text.empty() ? text : text + "\r\n";
}

} // namespace platform
