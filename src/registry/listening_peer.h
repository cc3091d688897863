#pragma once

#include <map>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include "platform/utils/json/kw_json_context.h"

// The listening peers report: every registered server by system, every bound client.
//
// JSON form (members always written, keys ascending, written compactly by the HTTP handler):
//   {"clients":{"<clientId>":{"connectionEndpoint":"127.0.0.1:40112","tcpReverseEndpoints":["..."]}},
//    "systems":{"<systemId>":{"<serverId>":{"connectionEndpoint":"...","directTcpEndpoints":["..."]}}}}

namespace vela::hpm::data {

/** One registered server. */
class ListeningPeer
{
public:
    QString connectionEndpoint; //< source address of its STUN connection; empty when that is gone
    std::vector<QString> directTcpEndpoints; //< public endpoints it bound, in its order

    bool operator==(const ListeningPeer& other) const
    {
        return connectionEndpoint == other.connectionEndpoint && directTcpEndpoints == other.directTcpEndpoints;
    }
};

/** One client bound for reverse connections. */
class BoundClient
{
public:
    QString connectionEndpoint; //< source address of its STUN connection; empty when that is gone
    std::vector<QString> tcpReverseEndpoints; //< endpoints it accepts server connections on, in its order

    bool operator==(const BoundClient& other) const
    {
        return connectionEndpoint == other.connectionEndpoint && tcpReverseEndpoints == other.tcpReverseEndpoints;
    }
};

/** The report. */
class ListeningPeers
{
public:
    std::map<QString, std::map<QString, ListeningPeer>> systems; //< system id -> server id -> server
    std::map<QString, BoundClient> clients; //< client id -> client

    bool operator==(const ListeningPeers& other) const
    {
        return systems == other.systems && clients == other.clients;
    }
};

/** An identifier as report text: UTF-8, up to the first NUL byte. */
QString idToText(const QByteArray& id);

void serialize(KwJsonContext* ctx, const ListeningPeer& value, QJsonValue* target);
void serialize(KwJsonContext* ctx, const BoundClient& value, QJsonValue* target);
void serialize(KwJsonContext* ctx, const ListeningPeers& value, QJsonValue* target);

/**
 * Lenient reading: false only when `value` is not an object. A missing member leaves its field
 * unchanged and marks the context; a member of the wrong type stops reading that field.
 */
bool deserialize(KwJsonContext* ctx, const QJsonValue& value, ListeningPeer* target);
bool deserialize(KwJsonContext* ctx, const QJsonValue& value, BoundClient* target);
bool deserialize(KwJsonContext* ctx, const QJsonValue& value, ListeningPeers* target);

/** The JSON form of the report, as the HTTP handler writes it. */
QJsonValue toJson(const ListeningPeers& value);

} // namespace vela::hpm::data
