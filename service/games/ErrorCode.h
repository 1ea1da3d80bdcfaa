// service::error::Code: the numbers of the service's errors, as pages read them in an error's
// "code" (the texts are the table of service/host/ErrorCodes.h). The games library sends some of
// them itself, so they live here, below the message logic. Unscoped, so a code goes wherever an
// int code is read or stored; 0 is "no error" and has no name.
#pragma once

namespace service::error {

enum Code : int
{
    UnknownGame = 701,
    NotEnoughSpace = 703,
    UpdateFailed = 704,
    RunFailed = 705,
    LaunchFailed = 706,
    InvalidJson = 707,
    GameNotInstalled = 708,
    InvalidMessage = 709,
    MessageNotSupported = 715,
    HandlerFailed = 716,
    ServiceNeedsUpdate = 720,
    EmptyDirectory = 721,
    StatusForbids = 722,
    InvalidPath = 723,
    DependencyNeeded = 724,
    ComponentInstallFailed = 725,
    SecurityCheckFailed = 727,
    CdnUnreachable = 728,
    ConfigurationDownloadFailed = 729,
    ConfigurationParseFailed = 730,
    HackingAttempt = 731,
    GenericError = 799,
};

} // namespace service::error
