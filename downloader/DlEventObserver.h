// The observer of one blocking download, and its progress record.
//
// Threads: onProgress runs on the engine's segment threads (several may report at once) and,
// for the first report, on the scheduler's thread; onCompleted and onError run once, when the
// request ends, on the scheduler's thread (or on the caller's own thread when the downloader
// is already shutting down). Exactly one of them ends every request.
#pragma once

#include <cstdint>

class DlError;
class DlRequest;

struct DlProgress
{
    const DlRequest* request = nullptr;
    std::int64_t done = 0;  // bytes of the download now received (including those the target already had)
    std::int64_t total = 0; // bytes the download covers (for a resource of unknown length: received so far)
    std::int64_t step = 0;  // bytes received since the previous report
    bool initial = false;   // the one report made when the transfer is set up (step 0)
};

class DlEventObserver
{
public:
    virtual ~DlEventObserver() = default;
    virtual void onCompleted(int requestId, const DlRequest& request) = 0;
    virtual void onProgress(int requestId, const DlProgress& progress) = 0;
    virtual void onError(int requestId, const DlError& error, const DlRequest& request) = 0;
};
