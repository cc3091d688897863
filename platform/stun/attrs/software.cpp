/*
 * Stores the agent description as raw bytes through Unknown; parsing rejects more than 763 bytes
 * before the stored value is touched.
 */
#include "platform/stun/attrs/software.h"

namespace vela::stun::attrs {

Software::Software(QByteArray value):
    Unknown(kType, std::move(value))
{
}

bool Software::parseValue(const Header& header, const char* data, std::size_t size)
{
    if (size > kMaxSize)
        return false;
    return Unknown::parseValue(header, data, size);
}

std::unique_ptr<Attribute> Software::clone() const
{
    return std::make_unique<Software>(*this);
}

} // namespace vela::stun::attrs
