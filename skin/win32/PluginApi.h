// The installer's calling convention: every export stores the host's five values, registers
// the unload callback (which keeps the library loaded between calls) and exchanges all data
// through the string stack. Pops fail on an empty stack; pushes cut texts to string-size - 1.
#pragma once

#include <windows.h>

#include <nsis/pluginapi.h>

#include <cstdint>
#include <string>

namespace skin {

// One export call: stores the host values, registers the callback and owns the pop buffer.
class ExportCall
{
public:
    ExportCall(HWND parent, int stringSize, LPWSTR variables, stack_t** stackTop, extra_parameters* extra,
               bool takesArguments);
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

    bool pop(std::wstring& text);
    bool popNumber(std::int32_t& value);
    bool popHandle(HWND& window);

private:
    WCHAR* buffer_ = nullptr;
};

void push(const std::wstring& text);
void pushNumber(int value);

void setModuleHandle(HMODULE module);

} // namespace skin

#define SKIN_EXPORT extern "C" __declspec(dllexport) void __cdecl
#define SKIN_EXPORT_ARGS HWND parent, int stringSize, LPWSTR variables, stack_t **stackTop, extra_parameters *extra
#define SKIN_CALL(takesArguments) skin::ExportCall call(parent, stringSize, variables, stackTop, extra, takesArguments)
