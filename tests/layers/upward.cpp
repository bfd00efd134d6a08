// Compiled as part of a lower layer (home), this include of a higher one must not compile.
#include "dashboard/ui.h"

int layerProbeUpward() { return sizeof(tarvinel::dashboard::Ui) > 0; }
