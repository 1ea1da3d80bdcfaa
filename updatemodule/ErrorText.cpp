/*
 * Gives the texts for two separate kinds of numbers: the module's own codes, looked up in a fixed
 * table, and the system's error numbers, asked of the C library. The two must not be mixed up: 27
 * is a full disk as a module code, but EFBIG as a Linux errno. A number without a text of its own
 * still gives a readable message in both functions.
 */
#include "updatemodule/ErrorText.h"

#include "updatemodule/ErrorCode.h"
#include "updatemodule/ModuleText.h"

#include <cstring>
#include <map>

namespace updatemodule {

namespace {

// Built by the first call. The language lets one thread build a local static while others wait, so
// calls from several threads need no lock. Nothing changes the table afterwards.
const std::map<int, const wchar_t*>& texts()
{
    // Never destroyed: a run still going at the host's exit reads it after the statics have gone.
    static const std::map<int, const wchar_t*>& table = *new std::map<int, const wchar_t*>{
        {error::unknownError, L"Неизвестная ошибка."},
        {error::userAbort, L"Прервано на стороне Пользователя."},
        {error::updateFailed, L"Ошибка обновления."},
        {error::checksumFailed, L"Ошибка проверки чексуммы."},
        {error::lzmaExtractFailed, L"Ошибка извлечения(алгоритм lzma)."},
        {error::xdeltaExtractFailed, L"Ошибка извлечения(алгоритм xdelda3)."},
        {error::ioError, L"Ошибка ввода/вывода."},
        {error::notImplemented, L"Функция не реализована."},
        {error::nullHandle, L"Ошибка нулевого указателя."},
        {error::fileNotOpened, L"Невозможно открыть файл."},
        {error::threadNotStarted, L"Невозможно запустить нить."},
        {error::singleFileFailed, L"Невозможно скачать единичный файл."},
        {error::listNotLoaded, L"Ошибка загрузки file.cqiv."},
        {error::updateNotStarted, L"Невозможно запустить обновление."},
        {error::unknownDownload, L"Внутренняя ошибка - UNKNOWN_DOWNLOAD."},
        {error::hostNotResolved, L"Failed to resolve host."},
        {error::socketNotCreated, L"Не удалось создать socket."},
        {error::notConnected, L"Не удалось подключиться к серверу."},
        {error::requestNotSent, L"Не удалось отправлять данные серверу."},
        {error::receiveFailed, L"Не удалось получать данных с сервера."},
        {error::httpError, L"Пришла ошибка от HTTP сервера."},
        {error::connectionClosed, L"HTTP сервер закрыл соединение."},
        {error::receiveTimeout, L"Функция recv() выдаал ошибку: тайм-аут."},
        {error::stdError, L"std error."},
        {error::invalidFilePath, L"Неверный путь в files.cqiv."},
        {error::pollFailed, L"Функция select() не удалось."},
        {error::notFoundOnServer, L"Файл на сервере не найден(404)."},
        {error::diskFull, L"Не хватает места на диске."},
        {error::fileNotDeleted, L"Не удалось удалить файл."},
    };
    return table;
}

} // namespace

// Codes missing from the table, 0 among them, are shown by their number: 0 gives "Ошибка: #0.".
std::wstring error_text(int code)
{
    const auto found = texts().find(code);
    if (found != texts().end())
        return found->second;
    return L"Ошибка: #" + std::to_wstring(code) + L".";
}

// Uses strerror_r because strerror may share one buffer between threads.
std::wstring system_error_text(unsigned error)
{
    char buffer[1024] = {};
    // The GNU form returns the text, which may or may not be the buffer.
    const char* text = ::strerror_r(static_cast<int>(error), buffer, sizeof buffer);
    // The text is converted before it is cut, so the limit counts wide characters and the cut
    // cannot fall inside a UTF-8 sequence.
    std::wstring wide = utf8ToWide(text ? text : "");
    if (wide.size() > 1023)
        wide.resize(1023);
    return wide;
}

} // namespace updatemodule
