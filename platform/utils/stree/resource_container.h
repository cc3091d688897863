#pragma once

#include <map>

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace vela::utils::stree {

/**
 * Named values that travel with a request (for an HTTP request: what authentication found out about
 * its sender). Handlers read them; an empty container means nothing is known.
 */
class ResourceContainer
{
public:
    void put(const QString& name, QVariant value) { m_values[name] = std::move(value); }

    bool contains(const QString& name) const { return m_values.count(name) > 0; }

    /** The value of `name`, or an invalid QVariant. */
    QVariant get(const QString& name) const
    {
        const auto it = m_values.find(name);
        return it == m_values.end() ? QVariant() : it->second;
    }

    bool empty() const { return m_values.empty(); }
    std::size_t size() const { return m_values.size(); }

private:
    std::map<QString, QVariant> m_values; //< the values by name
};

} // namespace vela::utils::stree
