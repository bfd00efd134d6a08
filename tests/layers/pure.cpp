// Compiled as part of the dashboard's model, an include of the platform must not compile (the
// model reaches the system only through effects); compiled as part of the terminal program
// around it, the same include compiles.
#include "platform/files.h"

int layerProbePure() { return 0; }
