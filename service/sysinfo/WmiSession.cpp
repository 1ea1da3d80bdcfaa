/*
 * Reads single properties of a class from a SystemProbe that is held from connect to release. A
 * query takes the class's first object, finds the property and hands it to formatValue, which
 * needs no connection. Failures come back as false; the unreadable root and the unknown class are
 * logged as well.
 */
#include "service/sysinfo/WmiSession.h"

#include "common/Log.h"

#include <Poco/Logger.h>

namespace service {

namespace {

// WBEM_E_INVALID_CLASS
constexpr const char* kInvalidClass = "80041010";

// Multiplies unsigned, because signed overflow is undefined, and reads the result as signed again:
// -5 times 3 wraps to 2^64 - 15, printed as -15.
std::string times(std::uint64_t value, std::int64_t multiplier)
{
    return std::to_string(static_cast<std::int64_t>(value * static_cast<std::uint64_t>(multiplier)));
}

} // namespace

WmiSession::WmiSession(const std::string& probeRoot) : _probeRoot(probeRoot)
{
}

bool WmiSession::connect()
{
    if (_connected)
        return true;
    // Kept local until the root proves readable, so a failed connect leaves no probe behind.
    auto services = std::make_unique<SystemProbe>(_probeRoot);
    if (!services->readable())
    {
        LOG_ERROR(Poco::Logger::root(),
                  "Could not connect. Error code = 0x" << kInvalidClass << " (" << _probeRoot << " cannot be read)\n");
        release();
        return false;
    }
    _services = std::move(services);
    _connected = true;
    return true;
}

bool WmiSession::query(const std::string& className, const std::string& property, const std::string& unit,
                       std::int64_t multiplier, std::string& value)
{
    if (!_connected || !_services)
        return false;
    if (!_services->knowsClass(className))
    {
        LOG_ERROR(Poco::Logger::root(), "Query failed. Error code = 0x" << kInvalidClass << "\n");
        return false;
    }
    const auto object = _services->firstObject(className);
    if (!object)
        return false;
    const auto found = object->find(property);
    if (found == object->end() || found->second.type == WmiValue::Type::Null)
        return false;
    std::string text;
    const bool result = formatValue(found->second, unit, multiplier, text);
    // Assigned also when formatValue fails: a type without a text form empties the value, while
    // the returns above leave it alone.
    value = text;
    return result;
}

bool WmiSession::formatValue(const WmiValue& variant, const std::string& unit, std::int64_t multiplier,
                             std::string& value)
{
    std::string text;
    switch (variant.type)
    {
    case WmiValue::Type::I4:
    case WmiValue::Type::UI4:
    case WmiValue::Type::I8:
        text = times(static_cast<std::uint64_t>(variant.number), multiplier);
        break;
    case WmiValue::Type::UI8:
        // Stays unsigned, so values from 2^63 up do not turn negative.
        text = std::to_string(static_cast<std::uint64_t>(variant.number) * static_cast<std::uint64_t>(multiplier));
        break;
    case WmiValue::Type::BStr:
        text = variant.text;
        if (multiplier != 1)
        {
            try
            {
                std::size_t used = 0;
                const long long number = std::stoll(variant.text, &used, 10);
                // The whole string must be the number: for "12 MB" the parse stops after 2
                // characters and the text is kept.
                if (used == variant.text.size())
                    text = times(static_cast<std::uint64_t>(number), multiplier);
            }
            catch (const std::exception&)
            {
                // Not a number: kept as it is.
            }
        }
        break;
    default:
        value.clear();
        return false;
    }
    value = text;
    if (!value.empty())
        value += unit;
    return true;
}

void WmiSession::close()
{
    release();
}

void WmiSession::release()
{
    _services.reset();
    _connected = false;
}

} // namespace service
