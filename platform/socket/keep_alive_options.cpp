/*
 * Writes keep-alive settings as three numbers in braces and reads them back, with both times in
 * whole seconds.
 */
#include "keep_alive_options.h"

#include <QtCore/QStringList>

namespace vela::network {

QString KeepAliveOptions::toString() const
{
    return QStringLiteral("{ %1, %2, %3 }")
        .arg(static_cast<qlonglong>(time.count()))
        .arg(static_cast<qlonglong>(interval.count()))
        .arg(probeCount);
}

boost::optional<KeepAliveOptions> KeepAliveOptions::fromString(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1Char('{')) || !trimmed.endsWith(QLatin1Char('}')))
        return boost::none;

    const QStringList parts = trimmed.mid(1, trimmed.size() - 2).split(QLatin1Char(','));
    // A trailing comma makes a fourth, empty part, so "{10,10,3,}" is refused; a lone "{" passes
    // the brace test but yields one part.
    if (parts.size() != 3)
        return boost::none;

    qlonglong values[3];
    for (int i = 0; i < 3; ++i)
    {
        bool ok = false;
        values[i] = parts[i].trimmed().toLongLong(&ok);
        // The upper limit is the largest 32-bit int, so the cast of the probe count below loses
        // nothing.
        if (!ok || values[i] < 0 || values[i] > 0x7FFFFFFF)
            return boost::none;
    }
    return KeepAliveOptions(
        std::chrono::seconds(values[0]), std::chrono::seconds(values[1]), static_cast<int>(values[2]));
}

} // namespace vela::network
