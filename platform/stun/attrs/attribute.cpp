/*
 * Names the comprehension-required types the codec handles, and gives attributes a default log
 * text: the type in hex, zero-padded to four digits, so type 6 prints as 0x0006.
 */
#include "platform/stun/attrs/attribute.h"

namespace vela::stun::attrs {

bool isKnownComprehensionRequired(int type)
{
    switch (type)
    {
        case AttributeType::mappedAddress:
        case AttributeType::userName:
        case AttributeType::messageIntegrity:
        case AttributeType::errorCode:
        case AttributeType::unknownAttributes:
        case AttributeType::xorMappedAddress:
            return true;
        default:
            return false;
    }
}

QString Attribute::toString() const
{
    return QStringLiteral("0x%1").arg(getType(), 4, 16, QLatin1Char('0'));
}

} // namespace vela::stun::attrs
