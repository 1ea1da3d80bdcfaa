#include "platform/GuardedCopy.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {

namespace {

// Read by the signal handler: plain thread-locals of the initial-exec model are safe there.
// volatile: the stores around the copy must stay where they are, the handler reads them.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* volatile activeGuard = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local siginfo_t faultRecord;
thread_local StructuredExceptionTranslator threadTranslator = nullptr;

struct sigaction previousBusAction;
std::mutex installMutex;

void forwardToPrevious(int signal, siginfo_t* info, void* context)
{
    if (previousBusAction.sa_flags & SA_SIGINFO)
    {
        if (previousBusAction.sa_sigaction != nullptr)
        {
            previousBusAction.sa_sigaction(signal, info, context);
            return;
        }
    }
    else if (previousBusAction.sa_handler == SIG_IGN)
    {
        return;
    }
    else if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != nullptr)
    {
        previousBusAction.sa_handler(signal);
        return;
    }
    // The default action: put it back and let the faulting instruction run again.
    ::signal(signal, SIG_DFL);
}

void onBusError(int signal, siginfo_t* info, void* context)
{
    sigjmp_buf* guard = activeGuard;
    if (guard != nullptr)
    {
        activeGuard = nullptr;
        faultRecord = *info;
        siglongjmp(*guard, 1);
    }
    forwardToPrevious(signal, info, context);
}

bool handlerIsOurs()
{
    struct sigaction current
    {};
    ::sigaction(SIGBUS, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &onBusError;
}

// Ours goes first; whatever held SIGBUS before (installed earlier, or later over ours) follows.
void ensureHandler()
{
    if (handlerIsOurs())
        return;
    std::lock_guard<std::mutex> lock(installMutex);
    if (handlerIsOurs())
        return;
    struct sigaction action
    {};
    action.sa_sigaction = &onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previousBusAction);
}

std::string inPageText(std::uint32_t code)
{
    return "in-page error " + std::to_string(code) + " while copying to or from a mapped view";
}

} // namespace

InPageError::InPageError(std::uint32_t code) : std::runtime_error(inPageText(code)), code_(code)
{
}

StructuredExceptionTranslator setStructuredExceptionTranslator(StructuredExceptionTranslator translator)
{
    StructuredExceptionTranslator previous = threadTranslator;
    threadTranslator = translator;
    return previous;
}

void guardedCopy(void* destination, const void* source, std::size_t size)
{
    ensureHandler();
    sigjmp_buf guard;
    // Nothing with a destructor lives between here and the copy: the jump skips no unwinding.
    if (sigsetjmp(guard, 1) == 0)
    {
        activeGuard = &guard;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(destination, source, size);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        activeGuard = nullptr;
        return;
    }
    // Arrived by the jump from the handler (which cleared the guard).
    if (threadTranslator != nullptr)
        threadTranslator(EXCEPTION_IN_PAGE_ERROR_CODE, &faultRecord);
    throw InPageError(EXCEPTION_IN_PAGE_ERROR_CODE);
}

} // namespace platform
