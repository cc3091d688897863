#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include "platform/utils/log/log.h"

namespace vela::utils {

/**
 * The text of a list in log lines: the items' texts joined by `delimiter`, between `prefix` and
 * `suffix`; `empty` when there are no items. With the defaults: "{ a, b }" or "none".
 */
template<typename Container>
QString containerString(
    const Container& items,
    const QString& delimiter = QStringLiteral(", "),
    const QString& prefix = QStringLiteral("{ "),
    const QString& suffix = QStringLiteral(" }"),
    const QString& empty = QStringLiteral("none"))
{
    if (items.empty())
        return empty;
    QStringList texts;
    for (const auto& item: items)
        texts.push_back(log::toLogString(item));
    return prefix + texts.join(delimiter) + suffix;
}

} // namespace vela::utils
