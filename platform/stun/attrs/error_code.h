#pragma once

#include "platform/stun/attrs/attribute.h"

namespace vela::stun::attrs {

/**
 * ERROR-CODE (RFC 5389, section 15.6): 21 zero bits, the class (hundreds digit, 3 to 6) in 3 bits,
 * the number (0 to 99) in 8 bits, then a UTF-8 reason phrase of at most 763 bytes.
 */
class ErrorCode: public Attribute
{
public:
    static constexpr int kType = AttributeType::errorCode;
    static constexpr int kMaxReasonPhraseSize = 763;

    /** Standard codes (RFC 5389, section 15.6). */
    static constexpr int kTryAlternate = 300;
    static constexpr int kBadRequest = 400;
    static constexpr int kUnauthorized = 401;
    static constexpr int kUnknownAttribute = 420;
    static constexpr int kStaleNonce = 438;
    static constexpr int kServerError = 500;

    /** `code` from 300 to 699; a longer reason phrase is cut to 763 bytes when written. */
    explicit ErrorCode(int code = kServerError, QByteArray reasonPhrase = QByteArray());

    int getType() const override { return kType; }
    void serializeValue(const Header& header, QByteArray* out) const override;
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
    QString toString() const override;

    int getCode() const { return m_code; }
    int getClass() const { return m_code / 100; }
    int getNumber() const { return m_code % 100; }
    /** The reason phrase. */
    const QByteArray& getString() const { return m_reasonPhrase; }

private:
    int m_code = kServerError; //< class * 100 + number
    QByteArray m_reasonPhrase; //< UTF-8 text
};

} // namespace vela::stun::attrs
