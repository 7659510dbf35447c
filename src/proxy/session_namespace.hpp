// The namespace of the name-based UUIDs made from native OpenCode session ids. The proxy
// derives them and the OpenCode hook plugin is written with the same text; changing it would
// split every such session in two.
#pragma once

#include <boost/uuid/uuid.hpp>

namespace ostrel::proxy {

// 7c1f5b6e-3a2d-4e8f-9b0c-2d6a1e4f8c73
inline constexpr boost::uuids::uuid session_namespace{{0x7c, 0x1f, 0x5b, 0x6e, 0x3a, 0x2d, 0x4e, 0x8f, 0x9b, 0x0c,
                                                       0x2d, 0x6a, 0x1e, 0x4f, 0x8c, 0x73}};

}  // namespace ostrel::proxy
