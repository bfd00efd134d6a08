// Compiled as part of the dashboard's model, an include of either implementation of the effects
// must not compile (the model names effects; it never carries one out); compiled as part of the
// terminal program, the same includes compile.
#include "tui/effects.h"
#include "tui/preview_effects.h"

int layerProbeEffects() { return 0; }
