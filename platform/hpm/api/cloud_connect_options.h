#pragma once

#include <cstdint>

#include <QtCore/QString>

namespace vela::hpm::api {

/** Options the mediator hands to listening servers (ListenResponse). */
enum class CloudConnectOption: std::uint32_t
{
    noOptions = 0,
    /** The server should poll getConnectionState to notice a mediator that lost it. */
    serverChecksConnectionState = 0x1,
};

/** "serverChecksConnectionState"; "noOptions" for 0. */
QString toString(CloudConnectOption option);

/** A set of CloudConnectOption flags, carried as a 32-bit integer. */
class CloudConnectOptions
{
public:
    CloudConnectOptions() = default;
    CloudConnectOptions(CloudConnectOption option): m_value(static_cast<std::uint32_t>(option)) {}
    static CloudConnectOptions fromUint32(std::uint32_t value);

    std::uint32_t toUint32() const { return m_value; }
    bool isEmpty() const { return m_value == 0; }
    bool testFlag(CloudConnectOption option) const;
    void setFlag(CloudConnectOption option, bool on = true);

    /** The names of the set flags joined with "|" ("" for the empty set); unknown bits as hex. */
    QString toString() const;

    CloudConnectOptions operator|(CloudConnectOptions other) const;
    CloudConnectOptions& operator|=(CloudConnectOptions other);
    bool operator==(const CloudConnectOptions& other) const { return m_value == other.m_value; }
    bool operator!=(const CloudConnectOptions& other) const { return m_value != other.m_value; }

private:
    std::uint32_t m_value = 0; //< bit set of CloudConnectOption
};

/**
 * Reads a set: flag names separated by "|" or ",", white space ignored; the empty text is the empty
 * set. False (and `options` unchanged) when a name is unknown.
 */
bool fromString(const QString& text, CloudConnectOptions* options);

/** The same as fromString (the name the settings loader uses). */
bool deserialize(const QString& text, CloudConnectOptions* options);

inline QString toString(const CloudConnectOptions& options) { return options.toString(); }

} // namespace vela::hpm::api
