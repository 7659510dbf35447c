#include "cli/app_context.hpp"

namespace ostrel::cli {

// No command of this build reads the context yet, so there is nothing to build.
std::expected<std::unique_ptr<AppContext>, std::string> build_context(bool) { return std::make_unique<AppContext>(); }

}  // namespace ostrel::cli
