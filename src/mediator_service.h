#pragma once

#include <memory>

#include "platform/utils/abstract_service_settings.h"
#include "platform/utils/service.h"

namespace vela::hpm {

/**
 * The mediator as a service: serviceMain() composes the components on the settings, runs the main
 * loop until pleaseStop() (or SIGINT/SIGTERM) and tears everything down in the reverse order.
 */
class MediatorProcess: public vela::utils::Service
{
public:
    MediatorProcess(int argc, char** argv);
    ~MediatorProcess() override;

protected:
    std::unique_ptr<vela::utils::AbstractServiceSettings> createSettings() override;
    int serviceMain(const vela::utils::AbstractServiceSettings& abstractSettings) override;
};

} // namespace vela::hpm
