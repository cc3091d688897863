#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::hpm::cluster {

/**
 * One message between instances on the bus, written to the receiver's inbox channel
 * "vela:cluster:inbox:<instanceId>".
 *
 * Binary encoding, version 2 (integers big-endian):
 *   "VC" | version u8 = 2 | type u8 | from (u8 length + bytes) | to (u8 length + bytes)
 *   | sessionId (u8 length + bytes) | systemId (u8 length + bytes) | serverId (u8 length + bytes)
 *   | sourceEndpoint (u8 length + bytes) | flags u8 (bit 0: overUdp; no other bit)
 *   | resultCode i32 | payload (u32 length + bytes)
 * Nothing may follow. A receiver checks every field (see decode()).
 */
struct ClusterMessage
{
    enum class Type: std::uint8_t
    {
        /** To the server's instance: deliver `payload` (a connectionRequested indication) to
         * the server systemId/serverId held there. */
        connectionRequested = 1,
        /** Back to the client's instance: the server's connectionAck (`payload`) for the session,
         * with where it came from (`sourceEndpoint`, `overUdp`). */
        connectionAck = 2,
        /** Back to the client's instance: the server could not be told (`resultCode`). */
        forwardingFailed = 3,
    };

    static constexpr std::uint8_t kVersion = 2;
    static constexpr int kMaxIdLength = 255;

    Type type = Type::connectionRequested;
    QString from; //< the sending instance
    QString to; //< the receiving instance
    QByteArray sessionId;
    QByteArray systemId; //< connectionRequested only
    QByteArray serverId; //< connectionRequested only
    QByteArray sourceEndpoint; //< connectionAck only: "host:port" the server's ack came from
    bool overUdp = false; //< connectionAck only: the server's ack came over UDP
    std::int32_t resultCode = 0; //< forwardingFailed only
    QByteArray payload; //< connectionRequested and connectionAck

    QByteArray encode() const;

    /**
     * Reads `data`; no value, with `problem` set, when anything is off: magic, version, type,
     * lengths, instance ids, the fields a type requires or forbids, a payload over
     * `maxPayloadBytes`, bytes after the end.
     */
    static std::optional<ClusterMessage> decode(
        const QByteArray& data, std::size_t maxPayloadBytes, QString* problem);

    bool operator==(const ClusterMessage& other) const;
};

QString toString(ClusterMessage::Type type);

} // namespace vela::hpm::cluster
