/*
 * Turns option flags into text and back, and combines them as bits of one 32-bit value. Both
 * directions walk the same table of known flags: formatting names the bits it finds there and
 * parsing accepts only those names, plus the word for no options.
 */
#include "platform/hpm/api/cloud_connect_options.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace vela::hpm::api {

namespace {

// A new flag has to be listed here as well as in the enum and the switch below; otherwise sets
// print it as hex and fromString rejects its name.
constexpr CloudConnectOption kAllOptions[] = {CloudConnectOption::serverChecksConnectionState};

} // namespace

QString toString(CloudConnectOption option)
{
    switch (option)
    {
        case CloudConnectOption::noOptions: return QStringLiteral("noOptions");
        case CloudConnectOption::serverChecksConnectionState:
            return QStringLiteral("serverChecksConnectionState");
    }
    return QStringLiteral("0x%1").arg(static_cast<std::uint32_t>(option), 0, 16);
}

CloudConnectOptions CloudConnectOptions::fromUint32(std::uint32_t value)
{
    // Bits without a known flag are kept, so a value received as an integer passes through
    // toUint32 unchanged.
    CloudConnectOptions result;
    result.m_value = value;
    return result;
}

bool CloudConnectOptions::testFlag(CloudConnectOption option) const
{
    const auto bits = static_cast<std::uint32_t>(option);
    // Without the zero check noOptions would test as set in every value, since (m_value & 0) == 0.
    return bits != 0 && (m_value & bits) == bits;
}

void CloudConnectOptions::setFlag(CloudConnectOption option, bool on)
{
    const auto bits = static_cast<std::uint32_t>(option);
    m_value = on ? (m_value | bits) : (m_value & ~bits);
}

QString CloudConnectOptions::toString() const
{
    QStringList names;
    // Bits not yet named. For 0x5 the loop names 0x1 and leaves 0x4, giving
    // "serverChecksConnectionState|0x4".
    std::uint32_t rest = m_value;
    for (const CloudConnectOption option: kAllOptions)
    {
        if (testFlag(option))
        {
            // Qualified because the member toString hides the namespace function.
            names.push_back(api::toString(option));
            rest &= ~static_cast<std::uint32_t>(option);
        }
    }
    if (rest != 0)
        names.push_back(QStringLiteral("0x%1").arg(rest, 0, 16));
    return names.join(QLatin1Char('|'));
}

CloudConnectOptions CloudConnectOptions::operator|(CloudConnectOptions other) const
{
    return fromUint32(m_value | other.m_value);
}

CloudConnectOptions& CloudConnectOptions::operator|=(CloudConnectOptions other)
{
    m_value |= other.m_value;
    return *this;
}

bool fromString(const QString& text, CloudConnectOptions* options)
{
    CloudConnectOptions result;
    static const QRegularExpression kSeparators(QStringLiteral("[|,]"));
    for (const QString& part: text.split(kSeparators))
    {
        const QString name = part.trimmed();
        // Skips the empty parts left by empty text or doubled separators, as in "a||b".
        if (name.isEmpty())
            continue;
        bool found = false;
        for (const CloudConnectOption option: kAllOptions)
        {
            if (name == toString(option))
            {
                result.setFlag(option);
                found = true;
                break;
            }
        }
        // "noOptions" is accepted but adds no bit, so it may stand beside real flags without
        // clearing them.
        if (!found && name != toString(CloudConnectOption::noOptions))
            return false;
    }
    *options = result;
    return true;
}

bool deserialize(const QString& text, CloudConnectOptions* options)
{
    return fromString(text, options);
}

} // namespace vela::hpm::api
