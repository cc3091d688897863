#pragma once

#include <string>
#include <utility>

namespace vela::cdb::api {

/** One cloud system as the cloud database lists it. */
class SystemData
{
public:
    std::string id; //< the system id (UTF-8)
    std::string authKey; //< the system's authentication key (UTF-8); never logged
    bool mediatorEnabled = false; //< whether the system may use the connection mediator

    SystemData() = default;
    SystemData(std::string id, std::string authKey, bool mediatorEnabled):
        id(std::move(id)), authKey(std::move(authKey)), mediatorEnabled(mediatorEnabled)
    {
    }

    bool operator==(const SystemData& other) const
    {
        return id == other.id && authKey == other.authKey && mediatorEnabled == other.mediatorEnabled;
    }
};

} // namespace vela::cdb::api
