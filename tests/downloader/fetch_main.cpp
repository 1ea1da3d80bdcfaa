// zelvo-test-fetch: downloads one URL with the blocking downloader, for process-level tests.
//   zelvo-test-fetch <url> <target> [--connections N] [--offset N --length N]
//                    [--if-modified STAMP] [--ca FILE] [--write-mode mapped|positional]
// Prints "ok <bytes>" (or "ok <modified> <stamp>" with --if-modified) and exits 0; prints
// "error <code> <text>" and exits 1 when the download fails, 2 for a bad command line.
#include "downloader/File.h"
#include "downloader/GDownloader.h"
#include "downloader/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <iostream>
#include <map>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: zelvo-test-fetch <url> <target> [options]\n";
        return 2;
    }
    std::map<std::string, std::string> options;
    for (int i = 3; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    try
    {
        if (options.count("--ca"))
            vav::setExtraCaFile(options["--ca"]);
        if (options.count("--write-mode"))
            vav::File::setDefaultWriteMode(options["--write-mode"] == "mapped" ? vav::File::WriteMode::Mapped
                                                                               : vav::File::WriteMode::Positional);
        GDownloader downloader;
        if (options.count("--connections"))
            downloader.setConnectionCount(std::stoi(options["--connections"]));
        if (options.count("--if-modified"))
        {
            std::string stamp = options["--if-modified"];
            const bool modified = downloader.downloadIfModified(argv[1], argv[2], stamp);
            std::cout << "ok " << modified << " " << stamp << std::endl;
        }
        else if (options.count("--offset"))
        {
            downloader.downloadRange(argv[1], argv[2], std::stoll(options["--offset"]),
                                     std::stoll(options.count("--length") ? options["--length"] : "-1"));
            std::cout << "ok" << std::endl;
        }
        else
        {
            std::cout << "ok " << downloader.download(argv[1], argv[2]) << std::endl;
        }
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        std::cout << "error " << e.code() << " " << e.displayText() << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cout << "error 0 " << e.what() << std::endl;
    }
    return 1;
}
