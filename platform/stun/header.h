#pragma once

#include <cstddef>
#include <cstdint>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::stun {

/** The two class bits of the message type (RFC 5389, section 6). */
enum class MessageClass: int
{
    request = 0,
    indication = 1,
    successResponse = 2,
    errorResponse = 3,
};

/** "request", "indication", "successResponse", "errorResponse". */
QString toString(MessageClass messageClass);

/** The Binding method of RFC 5389 (section 18.1). */
constexpr int kBindingMethod = 0x001;
/** Methods are 12-bit numbers. */
constexpr int kMaxMethod = 0xFFF;
/** The fixed magic cookie (RFC 5389, section 6). */
constexpr std::uint32_t kMagicCookie = 0x2112A442;
/** Size of the fixed message header. */
constexpr std::size_t kMessageHeaderSize = 20;

/** What identifies a message: class, method and 96-bit transaction id. */
struct Header
{
    static constexpr int kTransactionIdSize = 12;

    MessageClass messageClass = MessageClass::request; //< class bits of the message type
    int method = 0; //< 12-bit method number
    /** 12 bytes. An id of another size is written zero-padded or cut to 12 bytes. */
    QByteArray transactionId;

    /** A request of method 0 with an empty transaction id (the parser fills it in). */
    Header() = default;
    /** A header with a new random transaction id. */
    Header(MessageClass messageClass, int method);
    Header(MessageClass messageClass, int method, QByteArray transactionId);

    /** 12 random bytes from the kernel's cryptographic generator (utils::secureRandomBytes). */
    static QByteArray makeTransactionId();

    /** E.g. "successResponse 0x56 (id 0a1b...)". */
    QString toString() const;

    bool operator==(const Header& other) const;
    bool operator!=(const Header& other) const { return !(*this == other); }
};

} // namespace vela::stun
