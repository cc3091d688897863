/*
 * Converts 16- and 32-bit integers to and from big-endian bytes by shifting, so the result does
 * not depend on the host's byte order or on alignment. The functions check no bounds; the caller
 * must supply enough bytes.
 */
#pragma once

// Network byte order helpers of the codec.

#include <cstdint>

#include <QtCore/QByteArray>

namespace vela::stun::detail {

inline std::uint16_t readUint16(const char* data)
{
    // Plain char may be signed, and a byte such as 0xA4 would then sign-extend and spoil the upper
    // bits.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t readUint32(const char* data)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16)
        | (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void appendUint16(QByteArray* out, std::uint16_t value)
{
    const char bytes[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    out->append(bytes, 2);
}

inline void appendUint32(QByteArray* out, std::uint32_t value)
{
    const char bytes[4] = {
        static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
        static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
    out->append(bytes, 4);
}

// Overwrites two bytes that must already exist, which suits length fields known after their
// content.
inline void writeUint16At(QByteArray* out, int offset, std::uint16_t value)
{
    char* p = out->data() + offset;
    p[0] = static_cast<char>(value >> 8);
    p[1] = static_cast<char>(value & 0xFF);
}

} // namespace vela::stun::detail
