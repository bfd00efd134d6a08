// library and system sit side by side above home: neither sees the other.
#include "system/system.h"

int layerProbeSideways() { return 0; }
