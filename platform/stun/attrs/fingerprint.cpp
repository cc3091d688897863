/*
 * Carries a CRC-32 value as four big-endian bytes and computes it over a byte range chosen by the
 * caller. Parsing only stores the received value; comparing it with compute() is up to the caller.
 */
#include "platform/stun/attrs/fingerprint.h"

#include <boost/crc.hpp>

#include "platform/stun/detail/byte_order.h"

namespace vela::stun::attrs {

Fingerprint::Fingerprint(std::uint32_t value):
    m_value(value)
{
}

void Fingerprint::serializeValue(const Header& /*header*/, QByteArray* out) const
{
    detail::appendUint32(out, m_value);
}

bool Fingerprint::parseValue(const Header& /*header*/, const char* data, std::size_t size)
{
    if (size != 4)
        return false;
    m_value = detail::readUint32(data);
    return true;
}

std::unique_ptr<Attribute> Fingerprint::clone() const
{
    return std::make_unique<Fingerprint>(*this);
}

std::uint32_t Fingerprint::compute(const char* data, std::size_t size)
{
    // For an empty range the CRC is 0, so the result is kXorValue itself.
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum() ^ kXorValue;
}

} // namespace vela::stun::attrs
