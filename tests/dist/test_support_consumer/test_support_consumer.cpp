// Starts a mediator in process, registers an emulated server that listens, reads the report.
#include <cstdio>

#include "src/test_support/mediator_functional_test.h"

// Each stage must succeed before the next runs, and the exit code names the one that failed: 1
// start, 2 registration or listen, 3 report; 0 means the report showed exactly one server.
int main()
{
    vela::hpm::MediatorFunctionalTest mediator;
    if (!mediator.startAndWaitUntilStarted())
        return 1;
    const auto system = mediator.addRandomSystem();
    auto server = mediator.addRandomServer(system);
    if (!server || std::get<0>(server->listen()) != vela::hpm::api::ResultCode::ok)
        return 2;
    const auto [status, peers] = mediator.getListeningPeers();
    const auto entry = peers.systems.find(QString::fromUtf8(system.id));
    // The end check must precede entry->second, since an unlisted system leaves nothing to
    // dereference.
    if (status != 200 || entry == peers.systems.end() || entry->second.size() != 1)
        return 3;
    std::printf("one server of system %s listens\n", system.id.constData());
    return 0;
}
