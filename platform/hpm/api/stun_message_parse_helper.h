#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/hpm/api/endpoint_item.h"
#include "platform/socket/keep_alive_options.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/message.h"

namespace vela::hpm::api {

/**
 * Reading and writing record fields as attributes, with the error text of the last failed read:
 * "Attribute %1 is required" for a missing attribute, "Attribute %1 is malformed" for a value
 * that does not read (%1 = the attribute name of attribute_types.h).
 *
 * Encodings: integers and booleans 32-bit big-endian (booleans 0 or 1); durations 64-bit
 * big-endian milliseconds (or seconds where the field holds seconds); byte strings as they are;
 * endpoint lists as the text of EndpointList, each item read by readEndpointItem() (a list with
 * one bad item is malformed as a whole); keep-alive options as their text "{ 10, 10, 3 }";
 * lists of byte strings as a sequence of
 * (16-bit big-endian length, bytes).
 */
class StunMessageParseHelper
{
public:
    /** The reason the last parse failed; empty after a successful one. */
    const QString& errorText() const { return m_errorText; }

protected:
    void setErrorText(QString text) { m_errorText = std::move(text); }
    void clearErrorText() { m_errorText.clear(); }

    // Readers. The "required" forms fail for a missing attribute; the optional forms leave the
    // field at `defaultValue` (or empty) when the attribute is absent. All fail for a malformed one.
    bool readString(const vela::stun::Message& message, int type, QByteArray* out);
    bool readOptionalString(
        const vela::stun::Message& message, int type, boost::optional<QByteArray>* out);
    /** An absent attribute gives the empty string. */
    bool readOptionalString(const vela::stun::Message& message, int type, QByteArray* out);
    bool readInt(const vela::stun::Message& message, int type, std::int32_t* out);
    bool readOptionalInt(
        const vela::stun::Message& message, int type, std::int32_t defaultValue, std::int32_t* out);
    bool readOptionalUint(
        const vela::stun::Message& message, int type, std::uint32_t defaultValue, std::uint32_t* out);
    bool readOptionalBool(
        const vela::stun::Message& message, int type, bool defaultValue, bool* out);
    bool readOptionalInt64(
        const vela::stun::Message& message, int type, std::int64_t defaultValue, std::int64_t* out);
    /** Port 0 is refused unless `portZero` allows it (where the mediator fills the port in). */
    bool readEndpoints(
        const vela::stun::Message& message, int type, std::vector<SocketAddress>* out,
        PortZero portZero = PortZero::refused);
    bool readOptionalEndpoints(
        const vela::stun::Message& message, int type, std::vector<SocketAddress>* out,
        PortZero portZero = PortZero::refused);
    bool readStringList(
        const vela::stun::Message& message, int type, std::vector<QByteArray>* out);
    bool readOptionalKeepAliveOptions(
        const vela::stun::Message& message, int type, boost::optional<KeepAliveOptions>* out);

    template<typename Duration>
    bool readOptionalDuration(
        const vela::stun::Message& message, int type, Duration defaultValue, Duration* out)
    {
        std::int64_t count = 0;
        if (!readOptionalInt64(message, type, defaultValue.count(), &count))
            return false;
        *out = Duration(count);
        return true;
    }

    bool setMissing(int type);
    bool setMalformed(int type);

public:
    // Writers (no failure: every value has an encoding).
    static void writeString(vela::stun::Message* message, int type, const QByteArray& value);
    static void writeInt(vela::stun::Message* message, int type, std::int32_t value);
    static void writeUint(vela::stun::Message* message, int type, std::uint32_t value);
    static void writeBool(vela::stun::Message* message, int type, bool value);
    static void writeInt64(vela::stun::Message* message, int type, std::int64_t value);
    static void writeEndpoints(
        vela::stun::Message* message, int type, const std::vector<SocketAddress>& endpoints);
    /** Written as its text "{ 10, 10, 3 }". */
    static void writeKeepAliveOptions(
        vela::stun::Message* message, int type, const KeepAliveOptions& options);
    /** Items longer than 65535 bytes are cut to that size. */
    static void writeStringList(
        vela::stun::Message* message, int type, const std::vector<QByteArray>& items);

    template<typename Duration>
    static void writeDuration(vela::stun::Message* message, int type, Duration value)
    {
        writeInt64(message, type, static_cast<std::int64_t>(value.count()));
    }

private:
    QString m_errorText; //< reason of the last failed parse
};

} // namespace vela::hpm::api
