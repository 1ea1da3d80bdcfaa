// Conversion of computed progress figures (rates, remaining times) to the integer fields of
// the progress records: values out of range stop at the type's limits and a value that is not
// a number gives 0, where a plain cast would be undefined.
#pragma once

#include <cmath>
#include <limits>

namespace Patcher {

template<class Integer>
Integer saturatingCast(double value)
{
    if (std::isnan(value))
        return 0;
    // The limits as doubles; the maximum rounds up, so compare with >=.
    const double highest = static_cast<double>(std::numeric_limits<Integer>::max());
    const double lowest = static_cast<double>(std::numeric_limits<Integer>::min());
    if (value >= highest)
        return std::numeric_limits<Integer>::max();
    if (value <= lowest)
        return std::numeric_limits<Integer>::min();
    return static_cast<Integer>(value);
}

} // namespace Patcher
