/*
 * Wraps QUuid, delegating generation and formatting to it and checking the text length before
 * parsing.
 */
#include "uuid.h"

namespace vela::utils {

KwUuid KwUuid::createUuid()
{
    return KwUuid(QUuid::createUuid());
}

KwUuid KwUuid::fromString(const QString& text)
{
    const QString trimmed = text.trimmed();
    QUuid uuid;
    // After trimming, 36 characters are the simple form and get braces added; 38 are the braced
    // form. Another length leaves the uuid null.
    if (trimmed.size() == 36)
        uuid = QUuid(QLatin1Char('{') + trimmed + QLatin1Char('}'));
    else if (trimmed.size() == 38)
        uuid = QUuid(trimmed);
    return KwUuid(uuid);
}

KwUuid KwUuid::fromString(const QByteArray& text)
{
    return fromString(QString::fromLatin1(text));
}

QString KwUuid::toString() const
{
    return m_uuid.toString();
}

QByteArray KwUuid::toByteArray() const
{
    return m_uuid.toByteArray();
}

QString KwUuid::toSimpleString() const
{
    return m_uuid.toString(QUuid::WithoutBraces);
}

QByteArray KwUuid::toSimpleByteArray() const
{
    return m_uuid.toByteArray(QUuid::WithoutBraces);
}

} // namespace vela::utils
