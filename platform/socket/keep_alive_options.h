#pragma once

#include <chrono>
#include <boost/optional.hpp>

#include <QtCore/QString>

namespace vela::network {

/**
 * TCP keep-alive: idle time before the first probe, interval between probes, number of unanswered
 * probes before the connection is dropped (TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT).
 * Text form "{ 10, 10, 3 }".
 */
struct KeepAliveOptions
{
    std::chrono::seconds time{0};
    std::chrono::seconds interval{0};
    int probeCount = 0;

    KeepAliveOptions() = default;
    KeepAliveOptions(std::chrono::seconds time, std::chrono::seconds interval, int probeCount):
        time(time), interval(interval), probeCount(probeCount)
    {
    }

    /** Time until a dead peer is noticed: time + interval * probeCount. */
    std::chrono::seconds maxDelay() const { return time + interval * probeCount; }

    /** "{ 10, 10, 3 }". */
    QString toString() const;

    /**
     * Reads three non-negative whole numbers in braces, separated by commas, with any white space:
     * "{ 10, 10, 3 }", "{10,10,3}". Anything else (an empty text included) gives no value.
     */
    static boost::optional<KeepAliveOptions> fromString(const QString& text);

    bool operator==(const KeepAliveOptions& other) const
    {
        return time == other.time && interval == other.interval && probeCount == other.probeCount;
    }
    bool operator!=(const KeepAliveOptions& other) const { return !(*this == other); }
};

} // namespace vela::network

using KeepAliveOptions = vela::network::KeepAliveOptions;
