// The customer brand record this executable registers at start.
#pragma once

#include "brand.hpp"

namespace ostrel::app {

extern const brand::Brand brand_record;

}  // namespace ostrel::app
