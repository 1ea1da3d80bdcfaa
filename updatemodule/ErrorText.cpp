#include "updatemodule/ErrorText.h"

#include "updatemodule/ModuleText.h"

#include <cstring>
#include <map>

namespace updatemodule {

namespace {

const std::map<int, const wchar_t*>& texts()
{
    static const std::map<int, const wchar_t*> table = {
        {-1, L"Неизвестная ошибка."},
        {1, L"Прервано на стороне Пользователя."},
        {2, L"Ошибка обновления."},
        {3, L"Ошибка проверки чексуммы."},
        {4, L"Ошибка извлечения(алгоритм lzma)."},
        {5, L"Ошибка извлечения(алгоритм xdelda3)."},
        {6, L"Ошибка ввода/вывода."},
        {7, L"Функция не реализована."},
        {8, L"Ошибка нулевого указателя."},
        {9, L"Невозможно открыть файл."},
        {10, L"Невозможно запустить нить."},
        {11, L"Невозможно скачать единичный файл."},
        {12, L"Ошибка загрузки file.cqiv."},
        {13, L"Невозможно запустить обновление."},
        {14, L"Внутренняя ошибка - UNKNOWN_DOWNLOAD."},
        {15, L"Failed to resolve host."},
        {16, L"Не удалось создать socket."},
        {17, L"Не удалось подключиться к серверу."},
        {18, L"Не удалось отправлять данные серверу."},
        {19, L"Не удалось получать данных с сервера."},
        {20, L"Пришла ошибка от HTTP сервера."},
        {21, L"HTTP сервер закрыл соединение."},
        {22, L"Функция recv() выдаал ошибку: тайм-аут."},
        {23, L"std error."},
        {24, L"Неверный путь в files.cqiv."},
        {25, L"Функция select() не удалось."},
        {26, L"Файл на сервере не найден(404)."},
        {27, L"Не хватает места на диске."},
        {28, L"Не удалось удалить файл."},
    };
    return table;
}

} // namespace

std::wstring error_text(int code)
{
    const auto found = texts().find(code);
    if (found != texts().end())
        return found->second;
    return L"Ошибка: #" + std::to_wstring(code) + L".";
}

std::wstring system_error_text(unsigned error)
{
    char buffer[1024] = {};
    // The GNU form returns the text, which may or may not be the buffer.
    const char* text = ::strerror_r(static_cast<int>(error), buffer, sizeof buffer);
    std::wstring wide = utf8ToWide(text ? text : "");
    if (wide.size() > 1023)
        wide.resize(1023);
    return wide;
}

} // namespace updatemodule
