/*
 * Fills the registries and registers the embedded GUI module first, then returns the library's
 * exit code.
 */
#include "brand_record.hpp"
#include "embedded/gui_module_so.hpp"
#include "gui/toolkit/module.hpp"
#include "lib.hpp"
#include "registrations.hpp"

int main() {
    ostrel::app::register_entry();
    ostrel::gui::toolkit::register_module(ostrel::embedded::gui_module_so);
    return ostrel::lib::run(ostrel::app::brand_record);
}
