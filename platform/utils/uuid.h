#pragma once

#include <functional>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUuid>

namespace vela::utils {

/**
 * A UUID with two text forms: simple "6b7a8f0e-3c1d-4e5f-9a0b-1c2d3e4f5a6b" and braced
 * "{6b7a8f0e-3c1d-4e5f-9a0b-1c2d3e4f5a6b}", lower case.
 */
class KwUuid
{
public:
    /** The null uuid. */
    KwUuid() = default;
    explicit KwUuid(const QUuid& uuid): m_uuid(uuid) {}

    /** A new random (version 4) uuid. */
    static KwUuid createUuid();

    /** Reads either text form; anything else gives the null uuid. */
    static KwUuid fromString(const QString& text);
    static KwUuid fromString(const QByteArray& text);

    bool isNull() const { return m_uuid.isNull(); }

    /** Braced form. */
    QString toString() const;
    QByteArray toByteArray() const;

    /** Form without braces. */
    QString toSimpleString() const;
    QByteArray toSimpleByteArray() const;

    const QUuid& toQUuid() const { return m_uuid; }

    bool operator==(const KwUuid& other) const { return m_uuid == other.m_uuid; }
    bool operator!=(const KwUuid& other) const { return m_uuid != other.m_uuid; }
    bool operator<(const KwUuid& other) const { return m_uuid < other.m_uuid; }

private:
    /** The value. */
    QUuid m_uuid;
};

} // namespace vela::utils

using KwUuid = vela::utils::KwUuid;

namespace std {

template<>
struct hash<vela::utils::KwUuid>
{
    size_t operator()(const vela::utils::KwUuid& uuid) const { return qHash(uuid.toQUuid()); }
};

} // namespace std
