#pragma once

#include <vector>

#include <QtCore/QByteArray>

#include "platform/hpm/api/method_type.h"
#include "platform/hpm/api/stun_response_data.h"

namespace vela::hpm::api {

/** The full host names (server id, ".", system id) of the servers found. */
class ResolveDomainResponse: public StunResponseData
{
public:
    static constexpr int kMethod = toInt(MethodType::resolveDomain);

    std::vector<QByteArray> hostNames; //< full host names

    ResolveDomainResponse(): StunResponseData(kMethod) {}

    void serializeAttributes(vela::stun::Message* message) const override;
    bool parseAttributes(const vela::stun::Message& message) override;

    bool operator==(const ResolveDomainResponse& other) const;
    bool operator!=(const ResolveDomainResponse& other) const { return !(*this == other); }
};

} // namespace vela::hpm::api
