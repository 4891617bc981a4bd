// Fixture for the layer check: the C subset reaching up into the loader.
#include "loader/boot_state.h"
