// The program's start with a brand whose built-in default gateway is no valid URL, for the
// entry tests to run as a child process.
#include "brand.hpp"
#include "lib.hpp"

namespace {

ostrel::brand::Brand broken_record() {
    auto record = ostrel::brand::default_brand;
    record.default_gateway_url = "not a gateway";
    return record;
}

const ostrel::brand::Brand record = broken_record();

}  // namespace

int main() { return ostrel::lib::run(record); }
