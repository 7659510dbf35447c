// toml++'s compiled half for optimised builds, from the headers with the settings every other
// object is compiled with (TOML_HEADER_ONLY=0, TOML_SHARED_LIB=1).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
