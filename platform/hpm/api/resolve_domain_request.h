#pragma once

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_request_data.h"

namespace vela::hpm::api {

/** A client asks for the servers of a cloud system (`resolveDomain`). */
class ResolveDomainRequest: public StunRequestData
{
public:
    static constexpr int kMethod = toInt(MethodType::resolveDomain);

    QByteArray domainName; //< a system id

    ResolveDomainRequest(): StunRequestData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ResolveDomainRequest& other) const;
    bool operator!=(const ResolveDomainRequest& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
