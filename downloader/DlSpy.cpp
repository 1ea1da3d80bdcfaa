/*
 * Hands each event to the caller's observer first, then keeps its result for the blocking call to
 * read.
 */
#include "downloader/DlSpy.h"

#include "downloader/DlError.h"
#include "downloader/DlRequest.h"

DlSpy::DlSpy(DlEventObserver* forward) : forward_(forward)
{
}

void DlSpy::onCompleted(int requestId, const DlRequest& request)
{
    if (forward_ != nullptr)
        forward_->onCompleted(requestId, request);
    lastModified_ = request.lastModified;
    wroteTarget_ = request.wroteTarget;
}

void DlSpy::onProgress(int requestId, const DlProgress& progress)
{
    if (forward_ != nullptr)
        forward_->onProgress(requestId, progress);
    // Segment threads may report at once, hence the atomic store; result() gives whichever total
    // was stored last.
    result_.store(progress.total);
}

void DlSpy::onError(int requestId, const DlError& error, const DlRequest& request)
{
    if (forward_ != nullptr)
        forward_->onError(requestId, error, request);
    setException(error);
}
