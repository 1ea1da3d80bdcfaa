// DlSpy: the observer a blocking download call puts on its own stack. It forwards every event
// to the caller's observer (when there is one) and keeps what the call returns: the total of
// the last progress report, the Last-Modified text of a completed request, whether a transfer
// wrote the target, and the error of a failed request (ExceptionDelegator).
#pragma once

#include "downloader/DlEventObserver.h"

#include "common/ExceptionDelegator.h"

#include <atomic>
#include <cstdint>
#include <string>

class DlSpy : public DlEventObserver, public ExceptionDelegator
{
public:
    explicit DlSpy(DlEventObserver* forward);

    void onCompleted(int requestId, const DlRequest& request) override;
    void onProgress(int requestId, const DlProgress& progress) override;
    void onError(int requestId, const DlError& error, const DlRequest& request) override;

    // Read by the caller once the request has ended.
    const std::string& lastModified() const { return lastModified_; }
    std::int64_t result() const { return result_.load(); }
    bool wroteTarget() const { return wroteTarget_; }

private:
    DlEventObserver* const forward_;
    std::string lastModified_;
    std::atomic<std::int64_t> result_{0};
    bool wroteTarget_ = false;
};
