#pragma once

#include <memory>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "platform/hpm/api/connection_method.h"
#include "platform/socket/socket_address.h"
#include "platform/stun/abstract_server_connection.h"

namespace vela::hpm {

/** What the listening peer pool keeps for one registered server. */
class ListeningPeerData
{
public:
    bool isLocal = true; //< printed as "local"; nothing in the registry changes it
    bool isListening = false; //< set by listen: the server accepts connections
    QByteArray hostName; //< serverId "." systemId, written when the entry is made
    std::weak_ptr<vela::stun::AbstractServerConnection> peerConnection; //< connection of the last bind/listen, not owned
    std::vector<SocketAddress> endpoints; //< public endpoints of the last bind
    api::ConnectionMethods connectionMethods = 0; //< ConnectionMethod bits the server accepts

    /** "host<{ local, listening, endpoints={ ... }, methods={ ... } }>", each part only when it applies. */
    QString toString() const;
};

} // namespace vela::hpm
