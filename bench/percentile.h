#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vela::bench {

/** The value at `fraction` (0.5 for the median) of `values`, which it reorders; 0 when empty. */
inline double percentile(std::vector<double>* values, double fraction)
{
    if (values->empty())
        return 0;
    const std::size_t index = std::min(
        values->size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values->size())));
    std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(index), values->end());
    return (*values)[index];
}

} // namespace vela::bench
