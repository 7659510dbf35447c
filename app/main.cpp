#include "brand_record.hpp"
#include "lib.hpp"
#include "registrations.hpp"

int main() {
    ostrel::app::register_entry();
    return ostrel::lib::run(ostrel::app::brand_record);
}
