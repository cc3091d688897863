// The connection mediator executable: runs libconnection_mediator as a foreground service.

#include "src/process/mediator_process_public.h"

int main(int argc, char** argv)
{
    vela::hpm::MediatorProcessPublic process(argc, argv);
    return process.exec();
}
