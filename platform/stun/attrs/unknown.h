#pragma once

#include "platform/stun/attrs/attribute.h"

namespace vela::stun::attrs {

/** An attribute kept as its raw value: any type the codec has no class for. */
class Unknown: public Attribute
{
public:
    explicit Unknown(int type, QByteArray value = QByteArray());

    int getType() const override { return m_type; }
    void serializeValue(const Header& header, QByteArray* out) const override;
    bool parseValue(const Header& header, const char* data, std::size_t size) override;
    std::unique_ptr<Attribute> clone() const override;
    QString toString() const override;

    /** The value bytes as received or set (no padding). */
    const QByteArray& rawValue() const { return m_value; }
    /** The value read as a byte string. */
    QByteArray getString() const { return m_value; }
    void setValue(QByteArray value) { m_value = std::move(value); }

protected:
    int m_type = 0; //< attribute type
    QByteArray m_value; //< value without padding
};

} // namespace vela::stun::attrs
