/*
 * Moves values between the plug-in and the host's string stack. Building an ExportCall stores the
 * host values in a shared variable that the free push functions read too, so one must exist before
 * anything is pushed.
 */
#include "PluginApi.h"

#include "skin/NumberRule.h"

#include <algorithm>

namespace skin {

namespace {

struct HostValues
{
    HWND parent = nullptr;
    unsigned stringSize = 0;
    LPWSTR variables = nullptr;
    stack_t** stackTop = nullptr;
    extra_parameters* extra = nullptr;
};

HostValues host;
HMODULE module = nullptr;

UINT_PTR unloadCallback(NSPIM)
{
    return 0;
}

std::size_t nodeBytes()
{
    // Room for the node header and a text of full host size: with a string size of 1024 that is
    // the header plus 2048 bytes.
    return sizeof(stack_t) + host.stringSize * sizeof(WCHAR);
}

} // namespace

ExportCall::ExportCall(HWND parent, int stringSize, LPWSTR variables, stack_t** stackTop, extra_parameters* extra,
                       bool takesArguments)
{
    // A negative size counts as 0, which makes push do nothing and pop return empty texts.
    host = {parent, static_cast<unsigned>(std::max(stringSize, 0)), variables, stackTop, extra};
    if (extra && extra->RegisterPluginCallback)
        extra->RegisterPluginCallback(module, unloadCallback);
    if (takesArguments)
        buffer_ = static_cast<WCHAR*>(GlobalAlloc(GPTR, (host.stringSize + 1) * sizeof(WCHAR)));
}

ExportCall::~ExportCall()
{
    if (buffer_)
        GlobalFree(buffer_);
}

bool ExportCall::pop(std::wstring& text)
{
    if (!buffer_ || !host.stackTop || !*host.stackTop)
        return false;
    stack_t* top = *host.stackTop;
    // Leaves room for the terminator: with a string size of 1024 at most 1023 characters are
    // taken, even if the node has no terminator within its bounds.
    const std::size_t length =
        std::min<std::size_t>(wcsnlen(top->text, host.stringSize), host.stringSize ? host.stringSize - 1 : 0);
    std::copy(top->text, top->text + length, buffer_);
    buffer_[length] = 0;
    *host.stackTop = top->next;
    // The popped node belongs to the plug-in, so it is freed here, after its text and its next
    // pointer have been read.
    GlobalFree(top);
    text.assign(buffer_, length);
    return true;
}

bool ExportCall::popNumber(std::int32_t& value)
{
    std::wstring text;
    if (!pop(text))
        return false;
    value = readNumber(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
    return true;
}

// Handles are read by the number rule; window handles fit 32 bits even on 64-bit Windows.
bool ExportCall::popHandle(HWND& window)
{
    std::int32_t value = 0;
    if (!popNumber(value))
        return false;
    // Going through INT_PTR extends the sign, which is how a 32-bit handle value is widened to a
    // 64-bit one.
    window = reinterpret_cast<HWND>(static_cast<INT_PTR>(value));
    return true;
}

void push(const std::wstring& text)
{
    if (!host.stackTop || host.stringSize == 0)
        return;
    auto* node = static_cast<stack_t*>(GlobalAlloc(GPTR, nodeBytes()));
    if (!node)
        return;
    const std::size_t length = std::min<std::size_t>(text.size(), host.stringSize - 1);
    std::copy(text.data(), text.data() + length, node->text);
    node->text[length] = 0;
    node->next = *host.stackTop;
    *host.stackTop = node;
}

void pushNumber(int value)
{
    push(std::to_wstring(value));
}

void setModuleHandle(HMODULE handle)
{
    module = handle;
}

} // namespace skin
