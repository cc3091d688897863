#pragma once

#include <QtCore/QString>

namespace vela::hpm {

/** The identity of the mediator library. */
class KwLibConnectionMediatorAppInfo
{
public:
    /** "Orvane Mediator Lib". */
    static QString applicationName();

    /** "Orvane Mediator Lib": the name in log lines. */
    static QString applicationDisplayName();
};

} // namespace vela::hpm
