#include "platform/stun/header.h"

#include "platform/utils/random.h"

namespace vela::stun {

QString toString(MessageClass messageClass)
{
    switch (messageClass)
    {
        case MessageClass::request: return QStringLiteral("request");
        case MessageClass::indication: return QStringLiteral("indication");
        case MessageClass::successResponse: return QStringLiteral("successResponse");
        case MessageClass::errorResponse: return QStringLiteral("errorResponse");
    }
    // Reached when an integer outside the enumeration was cast to it: 4 gives "unknown(4)".
    return QStringLiteral("unknown(%1)").arg(static_cast<int>(messageClass));
}

Header::Header(MessageClass messageClass, int method):
    messageClass(messageClass),
    method(method),
    transactionId(makeTransactionId())
{
}

Header::Header(MessageClass messageClass, int method, QByteArray transactionId):
    messageClass(messageClass),
    method(method),
    transactionId(std::move(transactionId))
{
}

QByteArray Header::makeTransactionId()
{
    QByteArray id(kTransactionIdSize, Qt::Uninitialized);
    utils::secureRandomBytes(id.data(), static_cast<std::size_t>(kTransactionIdSize));
    return id;
}

QString Header::toString() const
{
    return QStringLiteral("%1 0x%2 (id %3)")
        .arg(vela::stun::toString(messageClass))
        .arg(method, 0, 16)
        .arg(QString::fromLatin1(transactionId.toHex()));
}

// Ids are compared as stored, so a short id differs from its zero-padded form.
bool Header::operator==(const Header& other) const
{
    return messageClass == other.messageClass && method == other.method
        && transactionId == other.transactionId;
}

} // namespace vela::stun
