/*
 * Runs error_text over codes with a text and codes without one, comparing the whole string.
 */
#include "updatemodule/ErrorText.h"

#include <gtest/gtest.h>

namespace {

struct TextCase
{
    int code;
    const wchar_t* text;
};

class ErrorTextTest : public ::testing::TestWithParam<TextCase>
{};

TEST_P(ErrorTextTest, ACodeShowsItsOwnTextOrItsNumber)
{
    EXPECT_EQ(std::wstring(GetParam().text), updatemodule::error_text(GetParam().code));
}

// The codes 99 and -7 have no entry. The second shows that the sign is kept in the numbered text.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorTextTest,
                         ::testing::Values(TextCase{-1, L"Неизвестная ошибка."},
                                           TextCase{3, L"Ошибка проверки чексуммы."},
                                           TextCase{27, L"Не хватает места на диске."}, TextCase{99, L"Ошибка: #99."},
                                           TextCase{-7, L"Ошибка: #-7."}));

} // namespace
