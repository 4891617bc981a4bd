// Fixture for the layer check: the header the C subset must not include.
#pragma once
