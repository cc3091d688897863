/*
 * Stores the user name as raw bytes through Unknown; parsing rejects more than 512 bytes before
 * the stored value is touched.
 */
#include "platform/stun/attrs/user_name.h"

namespace vela::stun::attrs {

UserName::UserName(QByteArray value):
    Unknown(kType, std::move(value))
{
}

bool UserName::parseValue(const Header& header, const char* data, std::size_t size)
{
    if (size > kMaxSize)
        return false;
    return Unknown::parseValue(header, data, size);
}

std::unique_ptr<Attribute> UserName::clone() const
{
    return std::make_unique<UserName>(*this);
}

} // namespace vela::stun::attrs
