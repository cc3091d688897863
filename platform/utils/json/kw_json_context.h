#pragma once

#include <boost/optional.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "platform/utils/uuid.h"

namespace vela::utils {

/**
 * State of one record conversion from JSON: which fields were missing and whether that is an error.
 *
 * Reading a field (KwJsonContext::read) distinguishes three outcomes:
 * - present and of the right type: stored, true;
 * - absent (or null): recorded in missedFields(); true when the field is optional (the target keeps
 *   its value), false when it is required;
 * - present with a wrong type: recorded in badFields(); false.
 */
class KwJsonContext
{
public:
    /** Fields that were absent, in the order they were asked for. */
    const QStringList& missedFields() const { return m_missedFields; }
    bool areSomeFieldsNotFound() const { return !m_missedFields.isEmpty(); }
    /** Fields present with a value of the wrong type. */
    const QStringList& badFields() const { return m_badFields; }

    /** "field 'x' is missing", "field 'y' has a wrong type" or empty. */
    QString errorText() const;

    enum class Presence
    {
        required,
        optional,
    };

    bool read(const QJsonObject& object, const QString& key, QString* value, Presence presence);
    bool read(const QJsonObject& object, const QString& key, QByteArray* value, Presence presence);
    /** Accepts a JSON number without a fraction, or a string holding a decimal integer. */
    bool read(const QJsonObject& object, const QString& key, int* value, Presence presence);
    bool read(const QJsonObject& object, const QString& key, qint64* value, Presence presence);
    bool read(const QJsonObject& object, const QString& key, bool* value, Presence presence);
    bool read(const QJsonObject& object, const QString& key, double* value, Presence presence);
    /** Accepts the simple and the braced text form; any other text is a wrong type. */
    bool read(const QJsonObject& object, const QString& key, KwUuid* value, Presence presence);
    bool read(const QJsonObject& object, const QString& key, QJsonValue* value, Presence presence);

    /**
     * Reads a record from `value`, which must be a JSON object: `readFields(context, object,
     * &record)` reads its fields with one context. None on failure; `errorText`, when given, says
     * why ("not a JSON object" or errorText()).
     */
    template<typename Record, typename ReadFields>
    static boost::optional<Record> readRecord(
        const QJsonValue& value, QString* errorText, ReadFields readFields)
    {
        if (!value.isObject())
        {
            if (errorText)
                *errorText = QStringLiteral("not a JSON object");
            return boost::none;
        }
        KwJsonContext context;
        Record record;
        if (!readFields(context, value.toObject(), &record))
        {
            if (errorText)
                *errorText = context.errorText();
            return boost::none;
        }
        return record;
    }

private:
    /** The field's value, or none after recording it as missing. */
    bool fetch(const QJsonObject& object, const QString& key, QJsonValue* value);
    bool missing(const QString& key, Presence presence);
    bool bad(const QString& key);

    QStringList m_missedFields; //< absent fields
    QStringList m_badFields; //< fields of the wrong type
};

} // namespace vela::utils

using KwJsonContext = vela::utils::KwJsonContext;
