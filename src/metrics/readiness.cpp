/*
 * Keeps a list of named checks, runs them on request and turns the failures into JSON. The result
 * of unmetConditions() is what toJson() takes, and an empty list is what it renders as ready.
 */
#include "readiness.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace vela::hpm {

void Readiness::addCondition(QString name, Check check)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_conditions.push_back(Condition{std::move(name), std::move(check)});
}

std::vector<Readiness::Unmet> Readiness::unmetConditions() const
{
    std::vector<Condition> conditions;
    {
        // The copy is a snapshot: a condition added after it first counts in the next evaluation.
        const std::lock_guard<std::mutex> lock(m_mutex);
        conditions = m_conditions;
    }
    // Checks run without the lock: one may take locks of its own.
    std::vector<Unmet> unmet;
    for (const Condition& condition: conditions)
    {
        // Calling an empty std::function would throw std::bad_function_call, so a condition
        // without a check is reported as unmet instead.
        QString reason = condition.check ? condition.check() : QStringLiteral("no check");
        if (!reason.isEmpty())
            unmet.push_back(Unmet{condition.name, std::move(reason)});
    }
    return unmet;
}

QByteArray Readiness::toJson(const std::vector<Unmet>& unmet)
{
    QJsonArray items;
    for (const Unmet& item: unmet)
    {
        items.push_back(QJsonObject{
            {QStringLiteral("condition"), item.condition},
            {QStringLiteral("reason"), item.reason},
        });
    }
    const QJsonObject body{
        {QStringLiteral("ready"), unmet.empty()},
        {QStringLiteral("unmet"), items},
    };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace vela::hpm
