#pragma once

#include <optional>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::hpm::cluster {

/**
 * A server's registration as other instances see it: what a remote resolveDomain, resolvePeer
 * or connect needs, and which instance holds the server's connection.
 *
 * In Redis it is one field of the hash "vela:cluster:system:<systemId>" named by the server id,
 * with the value "<since> <instanceId> <run> <json>": `since` is the store's clock (microseconds)
 * at the first publication, so that the newer of two registrations of one server wins; `run` is
 * the random value that the instance's process writes to its heartbeat key, so that the
 * registrations of an earlier run of the same instance id count as gone; the JSON is
 * {"v":1,"endpoints":["host:port",...],"listening":bool,"methods":n}.
 */
struct ClusterRegistration
{
    static constexpr int kMaxIdLength = 255;
    static constexpr std::size_t kMaxEndpoints = 64;
    static constexpr int kMaxEndpointLength = 64;

    QByteArray systemId;
    QByteArray serverId;
    QString instanceId; //< filled in from the stored value on look-ups
    std::vector<QString> endpoints; //< public endpoints, "host:port"
    bool isListening = false;
    int connectionMethods = 0;

    /** serverId "." systemId */
    QByteArray hostName() const { return serverId + '.' + systemId; }

    /** The JSON part of the stored value. */
    QByteArray encodeDetails() const;

    /**
     * Reads a stored value (every part checked); no value when it is malformed. The ids are
     * those of the hash and field the value came from.
     */
    static std::optional<ClusterRegistration> decode(
        const QByteArray& systemId, const QByteArray& serverId, const QByteArray& stored);

    /** Why the registration cannot be published; empty when it can. */
    QString problem() const;

    bool operator==(const ClusterRegistration& other) const;
};

} // namespace vela::hpm::cluster
