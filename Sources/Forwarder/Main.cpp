#include "ForwarderService.h"

// Runs the one forwarder service in the mode the command line chooses; always exits 0.
int main(int argc, char** argv) {
    ForwarderService service;
    W32Service::dispatch(service, argc, argv);
    return 0;
}
