// Compiled as part of the highest layer (cli), the same include compiles.
#include "dashboard/ui.h"

int layerProbeAllowed() { return sizeof(tarvinel::dashboard::Ui) > 0; }
