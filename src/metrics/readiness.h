#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::hpm {

/**
 * Whether the service is ready to serve: a set of named conditions, each a check that says why it
 * is not met. The service is ready when every condition is met. Components add their conditions
 * (e.g. "listening", "systemListLoaded") before the service listens; any thread may evaluate.
 */
class Readiness
{
public:
    /** Empty when the condition is met; otherwise why not, for the operator. Any thread. */
    using Check = std::function<QString()>;

    struct Unmet
    {
        QString condition; //< the name given to addCondition()
        QString reason; //< what its check said
    };

    /** Adds a condition; conditions are evaluated in the order they were added. */
    void addCondition(QString name, Check check);

    /** Evaluates every condition; empty when the service is ready. */
    std::vector<Unmet> unmetConditions() const;

    /**
     * The JSON of /ready: {"ready":true,"unmet":[]} or
     * {"ready":false,"unmet":[{"condition":"...","reason":"..."}]}.
     */
    static QByteArray toJson(const std::vector<Unmet>& unmet);

private:
    struct Condition
    {
        QString name;
        Check check;
    };

    mutable std::mutex m_mutex; //< guards m_conditions
    std::vector<Condition> m_conditions; //< in the order added
};

} // namespace vela::hpm
