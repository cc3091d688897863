/*
 * Holds the published STUN sample messages, with the credentials that belong to them, as ready
 * byte arrays for tests. Each message function passes a spaced hex dump to the helper, which turns
 * it into raw bytes, and returns a new array on each call. The dumps are fixed data: lengths,
 * integrity value and fingerprint match these exact bytes.
 */
#pragma once

// The sample messages of RFC 5769 (section 2), byte for byte.

#include <QtCore/QByteArray>

namespace vela::stun::test {

inline QByteArray fromHex(const char* hex)
{
    // Adjacent literals join with no space between them, so each dump line must end on a whole
    // byte, two digits.
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

/** 2.1 Sample Request: SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, MESSAGE-INTEGRITY, FINGERPRINT. */
inline QByteArray rfc5769Request()
{
    // The length field 0x0058 is 88 bytes of attributes after the 20-byte header, 108 in all.
    return fromHex(
        "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff"
        "80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
}

/** 2.2 Sample IPv4 Response: XOR-MAPPED-ADDRESS 192.0.2.1:32853. */
inline QByteArray rfc5769Ipv4Response()
{
    // The address is XORed with the magic cookie: a147 ^ 2112 = 8055, which is port 32853.
    return fromHex(
        "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
}

/** 2.3 Sample IPv6 Response: XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853. */
inline QByteArray rfc5769Ipv6Response()
{
    return fromHex(
        "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");
}

inline const QByteArray kRfc5769Password = "VOgYmcXo6WrTqBz/QlBxDz";
// Nine characters, matching the length 00 09 in the request; the three 20 bytes behind it there
// are padding.
inline const QByteArray kRfc5769UserName = "evtj:h6vY";

} // namespace vela::stun::test
