// The resident application of the device: one process.
#include "qxBaseApp/qxStartup.h"

int main(int argc, char** argv)
{
    // The higher libraries register their app classes with the factory here,
    // before the start-up builds the app table.
    return QuorralixMain(argc, argv);
}
