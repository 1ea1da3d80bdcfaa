/*
 * Runs one nginx process per object from a configuration generated into the work folder, and reads
 * its log files back as test data. The constructor repeats start() on new ports while the error
 * log blames a taken address; start() writes the configuration, launches nginx and waits for its
 * pid file and then its ports. The log readers open the files anew on each call, so they see what
 * nginx has written so far. The log_format in configuration() and the field indexes in accessLog()
 * are two halves of one contract and must change together.
 */
#include "tests/support/NginxServer.h"

#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

namespace testsupport {

namespace {

const char* const kNginx = "/usr/sbin/nginx";

// Empty fields between tabs are kept, so later indexes do not shift: "a\t\tb" gives "a", "" and
// "b". An empty field after a final tab is dropped.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

} // namespace

NginxServer::NginxServer(const NginxOptions& options, const std::string& workFolder) : workFolder_(workFolder)
{
    ::mkdir(workFolder_.c_str(), 0755);
    // A free port is free only until somebody else takes it: a test beside this one may bind it
    // before nginx does. nginx then ends with "Address already in use", and new ports are tried.
    for (int attempt = 1;; ++attempt)
    {
        if (start(options))
            return;
        // Read before the next try, because start() deletes the log. Errors other than a taken
        // address end the loop at once, and so does the fifth failure.
        const std::string errors = errorLog();
        if (attempt == 5 || errors.find("Address already in use") == std::string::npos)
            throw std::runtime_error("nginx did not start: " + errors);
    }
}

bool NginxServer::start(const NginxOptions& options)
{
    httpPort_ = freePort();
    // Port 0 stands for "no HTTPS" in the rest of the class: configuration() then leaves out the
    // TLS server and start() does not wait for it.
    httpsPort_ = 0;
    if (!options.certificate.certificate.empty())
    {
        // freePort() has already released the first port, so the system may hand out the same
        // number again; two servers in one nginx need different ones.
        do
            httpsPort_ = freePort();
        while (httpsPort_ == httpPort_);
    }
    const std::string configPath = workFolder_ + "/nginx.conf";
    // Files left by an earlier try would mislead this one: an old pid file would look like a
    // finished start, and an old error log could cause a needless retry.
    const std::string pidPath = workFolder_ + "/nginx.pid";
    ::unlink(pidPath.c_str());
    ::unlink((workFolder_ + "/error.log").c_str());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before nginx reads it.
    std::ofstream(configPath) << configuration(options);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kNginx, "-p", workFolder_, "-c", configPath, "-e", workFolder_ + "/error.log"},
        workFolder_);
    // nginx writes its pid file only once it holds its ports: an answer on a port before that
    // may come from whoever took it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // readFile() gives an empty string for a missing file as well as for one created but not yet
    // written, so both keep the loop waiting. An nginx that exits early ends it without using up
    // the 30 s.
    while (readFile(pidPath).empty() && process_->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Checking running() last rejects an nginx that ended while its ports were being probed.
    const bool up = !readFile(pidPath).empty() && waitForPort(httpPort_) && (httpsPort_ == 0 || waitForPort(httpsPort_))
                    && process_->running();
    // Drops the failed process before the constructor tries again with the same work folder.
    if (!up)
        process_.reset();
    return up;
}

NginxServer::~NginxServer()
{
    if (!process_)
        return;
    // SIGTERM asks nginx for a fast shutdown; SIGKILL follows only if it is still there after 10
    // s, and the last wait collects it.
    process_->signal(SIGTERM);
    if (!process_->wait(std::chrono::seconds(10)))
        process_->signal(SIGKILL);
    process_->wait(std::chrono::seconds(10));
}

std::string NginxServer::configuration(const NginxOptions& options) const
{
    const std::string& w = workFolder_;
    std::ostringstream c;
    // "daemon off" keeps the master as the very process that ChildProcess started, so signals and
    // running() concern nginx itself. The log format's "\\t" reaches the file as backslash and t,
    // which nginx reads as a tab. The temporary paths are all moved into the work folder because
    // the built-in ones may not be writable for the test's user.
    c << "daemon off;\n"
      << "worker_processes 1;\n"
      << "pid " << w << "/nginx.pid;\n"
      << "error_log " << w << "/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format zelvo '$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t$http_range\\t"
         "$http_if_range\\t$connection\\t$connection_requests\\t$scheme\\t$ssl_server_name';\n"
      << "  access_log " << w << "/access.log zelvo;\n"
      << "  client_body_temp_path " << w << "/client_body;\n"
      << "  proxy_temp_path " << w << "/proxy;\n"
      << "  fastcgi_temp_path " << w << "/fastcgi;\n"
      << "  uwsgi_temp_path " << w << "/uwsgi;\n"
      << "  scgi_temp_path " << w << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  types { text/html html; text/plain txt; application/octet-stream bin; }\n"
      << "  sendfile on;\n"
      << "  keepalive_timeout 75s;\n"
      << "  " << options.httpDirectives << "\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << httpPort_ << ";\n"
      << "    root " << options.root << ";\n"
      << "    " << options.serverDirectives << "\n"
      << "  }\n";
    if (httpsPort_ != 0)
    {
        c << "  server {\n"
          << "    listen 127.0.0.1:" << httpsPort_ << " ssl;\n"
          << "    ssl_certificate " << options.certificate.certificate << ";\n"
          << "    ssl_certificate_key " << options.certificate.key << ";\n"
          << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
          << "    root " << options.root << ";\n"
          << "    " << options.serverDirectives << "\n"
          << "  }\n";
    }
    c << "}\n";
    return c.str();
}

std::string NginxServer::httpUrl(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

// Needs a server started with a certificate; without one the URL would carry port 0.
std::string NginxServer::httpsUrl(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::vector<NginxServer::LogEntry> NginxServer::accessLog() const
{
    std::vector<LogEntry> entries;
    std::istringstream in(readFile(workFolder_ + "/access.log"));
    std::string line;
    while (std::getline(in, line))
    {
        const std::vector<std::string> f = splitTabs(line);
        // Guards the indexes below: a line with fewer than the ten fields of the log format, such
        // as one still being written, is skipped.
        if (f.size() < 10)
            continue;
        LogEntry entry;
        entry.method = f[0];
        entry.uri = f[1];
        entry.status = std::stoi(f[2]);
        entry.bytesSent = std::stoll(f[3]);
        entry.range = f[4];
        entry.ifRange = f[5];
        entry.connection = std::stol(f[6]);
        entry.connectionRequest = std::stol(f[7]);
        entry.scheme = f[8];
        entry.serverName = f[9];
        entries.push_back(entry);
    }
    return entries;
}

std::vector<NginxServer::LogEntry> NginxServer::accessLog(const std::string& uri, const std::string& scheme) const
{
    std::vector<LogEntry> selected;
    for (const LogEntry& entry : accessLog())
    {
        // Only the logged URI loses its query: "/a?x=1" is compared as "/a". Without a '?', find()
        // gives npos and substr() keeps the whole URI. An argument that contains a query therefore
        // matches nothing.
        if (entry.uri.substr(0, entry.uri.find('?')) == uri && (scheme.empty() || entry.scheme == scheme))
            selected.push_back(entry);
    }
    return selected;
}

// On time-out this returns the entries found so far rather than throwing, so callers must check
// the size; there may also be more than count.
std::vector<NginxServer::LogEntry> NginxServer::waitForEntries(const std::string& uri, std::size_t count,
                                                               const std::string& scheme) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<LogEntry> entries = accessLog(uri, scheme);
    while (entries.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        entries = accessLog(uri, scheme);
    }
    return entries;
}

std::string NginxServer::errorLog() const
{
    return readFile(workFolder_ + "/error.log");
}

} // namespace testsupport
