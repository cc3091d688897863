/*
 * Creates, compares and prints the fields that identify a STUN message. A header built from class
 * and method alone draws a fresh transaction id, while one given an id keeps it unchecked,
 * whatever its size.
 */
#include "platform/stun/header.h"

#include <array>

#include <QtCore/QRandomGenerator>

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
    // 12 / 4 = 3 words, which together supply exactly the bytes of one id.
    std::array<quint32, kTransactionIdSize / sizeof(quint32)> words{};
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), kTransactionIdSize);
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
