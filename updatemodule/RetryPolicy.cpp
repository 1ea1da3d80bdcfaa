#include "updatemodule/RetryPolicy.h"

#include "updatemodule/ModuleText.h"

#include <cstdlib>
#include <optional>

namespace updatemodule {

namespace {

std::optional<std::int64_t> number(const char* name, std::int64_t lowest, std::int64_t highest)
{
    const char* text = std::getenv(name);
    if (!text)
        return std::nullopt;
    const std::optional<std::int64_t> value = parseDecimal(std::string(text));
    if (!value || *value < lowest || *value > highest)
        return std::nullopt;
    return value;
}

} // namespace

RetryPolicy RetryPolicy::fromEnvironment()
{
    RetryPolicy policy;
    if (const auto limit = number("ZELVO_QIV_RETRY_LIMIT", 1, 100))
        policy.limit = static_cast<int>(*limit);
    if (const auto pause = number("ZELVO_QIV_RETRY_PAUSE_MS", 0, 1000000))
        policy.pauseCap = static_cast<std::uint32_t>(*pause);
    return policy;
}

} // namespace updatemodule
