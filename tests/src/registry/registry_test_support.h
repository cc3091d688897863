#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
#include "platform/stun/message.h"
#include "platform/stun/message_parser.h"

#include <ostream>

#include <QtCore/QString>

/** Readable QString values in test failure messages. */
inline void PrintTo(const QString& text, std::ostream* stream) { *stream << '"' << text.toStdString() << '"'; }

namespace vela::hpm::test {

/** The message as the receiver sees it: serialized and parsed again. */
inline vela::stun::Message overTheWire(const vela::stun::Message& message)
{
    vela::stun::Message parsed;
    vela::stun::MessageParser::parseDatagram(message.serialize(), &parsed);
    return parsed;
}

/** A request of `method` carrying SystemId and ServerId, signed with `key` when it is not empty. */
inline vela::stun::Message serverRequest(
    api::MethodType method, const QByteArray& systemId, const QByteArray& serverId,
    const QByteArray& key = QByteArray())
{
    vela::stun::Message message(vela::stun::Header(vela::stun::MessageClass::request, api::toInt(method)));
    message.newAttribute<vela::stun::extension::attrs::SystemId>(systemId);
    message.newAttribute<vela::stun::extension::attrs::ServerId>(serverId);
    if (!key.isEmpty())
        message.insertIntegrity(systemId, key);
    return message;
}

/** The ResultCode attribute of a response, or -1. */
inline int resultCodeOf(const vela::stun::Message& message)
{
    const auto attribute = message.getAttribute<vela::stun::extension::attrs::ResultCode>();
    return attribute ? attribute->value() : -1;
}

/** The ERROR-CODE of a response, or 0. */
inline int errorCodeOf(const vela::stun::Message& message)
{
    const auto attribute = message.getAttribute<vela::stun::attrs::ErrorCode>();
    return attribute ? attribute->getCode() : 0;
}

inline QByteArray reasonOf(const vela::stun::Message& message)
{
    const auto attribute = message.getAttribute<vela::stun::attrs::ErrorCode>();
    return attribute ? attribute->getString() : QByteArray();
}

} // namespace vela::hpm::test

#include <memory>
#include <vector>

#include "src/process/settings.h"

namespace vela::hpm::test {

/** Settings loaded from command-line pairs only ("-group/key", "value", ...). */
inline std::unique_ptr<conf::Settings> makeSettings(std::vector<const char*> pairs = {})
{
    std::vector<const char*> argv{"registry_test"};
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    auto settings = std::make_unique<conf::Settings>();
    settings->load(static_cast<int>(argv.size()), argv.data());
    return settings;
}

} // namespace vela::hpm::test
