/*
 * Turns a STUN answer into text for the terminal. toText() builds a headline from the message
 * class, result code and error, then adds the decoded record of methods that have one, and last a
 * line for each attribute. The attribute list repeats what the headline and record show, so the
 * raw content stays visible even when a record cannot be parsed. Attributes are told apart by type
 * number and dynamic_cast, with the special cases tried before the general ones.
 */
#include "tools/mediator_request/response_printer.h"

#include <QtCore/QStringList>

#include "platform/hpm/api/get_connection_state_response.h"
#include "platform/hpm/api/listen_response.h"
#include "platform/hpm/api/result_code.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/attrs/int_attribute.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/extension/result_code.h"

namespace vela::tools {

namespace {

QString className(vela::stun::MessageClass messageClass)
{
    switch (messageClass)
    {
        case vela::stun::MessageClass::request: return QStringLiteral("request");
        case vela::stun::MessageClass::indication: return QStringLiteral("indication");
        case vela::stun::MessageClass::successResponse: return QStringLiteral("success response");
        case vela::stun::MessageClass::errorResponse: return QStringLiteral("error response");
    }
    // Reached when the value is none of the four enumerators; without a default label, the
    // compiler can warn about an enumerator added later.
    return QStringLiteral("unknown class");
}

QString resultCodeText(int code)
{
    return QStringLiteral("%1 (%2)").arg(code).arg(
        vela::hpm::api::toString(static_cast<vela::hpm::api::ResultCode>(code)));
}

/** Printable text as it is, anything else in hexadecimal. */
QString valueText(const QByteArray& value)
{
    for (const char c: value)
    {
        // Works whether char is signed or not: a byte such as 0xC3 is either negative, so below
        // 0x20, or above 0x7E. One such byte turns the whole value into hexadecimal, so "A"
        // followed by a zero byte prints as 0x4100.
        if (c < 0x20 || c > 0x7E)
            return QStringLiteral("0x") + QString::fromLatin1(value.toHex());
    }
    return QStringLiteral("\"%1\"").arg(QString::fromLatin1(value));
}

QString attributeText(const vela::stun::attrs::Attribute& attribute)
{
    // Four hexadecimal digits padded with zeros, so type 9 prints as 0x0009.
    const QString type = QStringLiteral("0x%1").arg(attribute.getType(), 4, 16, QLatin1Char('0'));
    // Must come before the general integer case below, which would print the number without its
    // name. If the attribute has this type but is not an integer, the later cases handle it.
    if (attribute.getType() == vela::stun::extension::attrs::ResultCode::kType)
    {
        if (const auto* integer = dynamic_cast<const vela::stun::attrs::IntAttribute*>(&attribute))
            return type + QStringLiteral(" ResultCode = ") + resultCodeText(integer->value());
    }
    if (const auto* error = dynamic_cast<const vela::stun::attrs::ErrorCode*>(&attribute))
    {
        return type + QStringLiteral(" ERROR-CODE = %1 %2")
            .arg(error->getCode()).arg(QString::fromUtf8(error->getString()));
    }
    if (const auto* integer = dynamic_cast<const vela::stun::attrs::IntAttribute*>(&attribute))
        return type + QStringLiteral(" = %1").arg(integer->value());
    if (const auto* raw = dynamic_cast<const vela::stun::attrs::Unknown*>(&attribute))
        return type + QStringLiteral(" = ") + valueText(raw->getString());
    // Whatever matched no case above describes itself, without the type prefix added here.
    return attribute.toString();
}

/** The fields of the answer's record, for the methods whose answer carries one. */
QStringList recordLines(const vela::stun::Message& response)
{
    QStringList lines;
    // Other answers give no lines, so an error answer is not reported as an unreadable record.
    if (response.header.messageClass != vela::stun::MessageClass::successResponse)
        return lines;
    if (response.header.method == vela::hpm::api::ListenResponse::kMethod)
    {
        vela::hpm::api::ListenResponse record;
        // A parse failure replaces the record's fields with this one line; toText() still lists
        // the attributes after it.
        if (!record.parse(response))
            return {QStringLiteral("cannot read the listen answer")};
        lines.push_back(QStringLiteral("keepAliveOptions = %1").arg(
            record.keepAliveOptions ? record.keepAliveOptions->toString() : QStringLiteral("none")));
        const QString options = record.cloudConnectOptions.toString();
        lines.push_back(QStringLiteral("cloudConnectOptions = %1").arg(
            options.isEmpty() ? QStringLiteral("none") : options));
        lines.push_back(QStringLiteral("trafficRelayUrl = %1").arg(
            record.trafficRelayUrl ? QString::fromUtf8(*record.trafficRelayUrl) : QStringLiteral("none")));
    }
    else if (response.header.method == vela::hpm::api::GetConnectionStateResponse::kMethod)
    {
        vela::hpm::api::GetConnectionStateResponse record;
        if (!record.parse(response))
            return {QStringLiteral("cannot read the getConnectionState answer")};
        lines.push_back(QStringLiteral("state = %1").arg(
            record.state == vela::hpm::api::GetConnectionStateResponse::State::listening
                ? QStringLiteral("listening") : QStringLiteral("notListening")));
    }
    return lines;
}

} // namespace

int ResponsePrinter::resultCode(const vela::stun::Message& response)
{
    const auto* attribute = response.getAttribute(vela::stun::extension::attrs::ResultCode::kType);
    const auto* integer = dynamic_cast<const vela::stun::attrs::IntAttribute*>(attribute);
    // -1 stands both for a missing attribute and for one that is not an integer, since
    // dynamic_cast of a null pointer is null.
    return integer ? integer->value() : -1;
}

QString ResponsePrinter::toText(const QString& requestName, const vela::stun::Message& response)
{
    QString head = QStringLiteral("%1: %2").arg(requestName, className(response.header.messageClass));
    const int code = resultCode(response);
    // Zero is printed as a real code; only negative values count as missing.
    head += code < 0 ? QStringLiteral(", no result code") : QStringLiteral(", result code ") + resultCodeText(code);
    if (const auto* error = response.getAttribute<vela::stun::attrs::ErrorCode>())
        head += QStringLiteral(", error %1 \"%2\"").arg(error->getCode()).arg(QString::fromUtf8(error->getString()));

    QStringList lines{head};
    for (const auto& line: recordLines(response))
        lines.push_back(QStringLiteral("  ") + line);
    for (const auto& attribute: response.attributes())
        lines.push_back(QStringLiteral("  attribute ") + attributeText(*attribute));
    return lines.join(QLatin1Char('\n'));
}

} // namespace vela::tools
