// Runs the mediator as a host program does; prints the library version first.
#include <cstdio>

#include "src/process/library_version.h"
#include "src/process/mediator_process_public.h"

int main(int argc, char** argv)
{
    std::printf("consumer of libconnection_mediator %s\n", vela::hpm::libraryVersion());
    std::fflush(stdout);
    vela::hpm::MediatorProcessPublic mediator(argc, argv);
    return mediator.exec();
}
