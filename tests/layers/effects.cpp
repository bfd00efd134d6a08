// Compiled as part of the dashboard's model, an include of the effects carried out must not
// compile (the model names effects; it never carries one out); compiled as part of the terminal
// program, the same include compiles.
#include "tui/effects.h"

int layerProbeEffects() { return 0; }
