// The entry unit's static registrations, pushed before `main` runs.
#include <string_view>

#include "gateway/identity/endpoints.hpp"
#include "registration.hpp"

namespace ostrel::app {

namespace {

registration::Node<std::string_view> whoami_path{"/api/public/ostrel/whoami"};
const registration::Registrar<std::string_view> whoami_path_pushed{gateway::identity::whoami_path_overrides,
                                                                   whoami_path};

}  // namespace

}  // namespace ostrel::app
