// Route classes: which credentials a request path accepts. And the credential a caller was
// accepted with, which forwarding needs to know.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/host.hpp"

namespace ostrel::proxy::dispatch {

struct RouteClass {
    // "/api/public/hooks/" and at least one byte more; the plugin named by the query.
    struct Hook {
        std::optional<std::string> plugin_id;
        friend bool operator==(const Hook&, const Hook&) = default;
    };
    // "/otel" and below.
    struct Otel {
        friend bool operator==(const Otel&, const Otel&) = default;
    };
    // "/mcp" and below.
    struct Mcp {
        friend bool operator==(const Mcp&, const Mcp&) = default;
    };
    // "/v1/..." except the program's own namespaces "/v1/ostrel" and "/v1/auth/ostrel" and
    // what lies below them (compared ignoring case and ";" segment parameters).
    struct Inference {
        friend bool operator==(const Inference&, const Inference&) = default;
    };
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };

    std::variant<Hook, Otel, Mcp, Inference, Other> value;

    friend bool operator==(const RouteClass&, const RouteClass&) = default;
    // The variant's name, with the plugin id of a hook route: "Hook(acme-lint)", "Hook", "Mcp".
    std::string label() const;
};

// The request target with its path in the one form it is classified and forwarded in:
// percent-escapes of unreserved characters decoded (the others with upper-case hex), empty
// segments collapsed and "." and ".." segments removed, so that no spelling of a path reaches
// the gateway as another route than the one it was classified as. None (the request is
// refused) for a path holding an encoded "/" or backslash, a backslash, a "#" or a malformed
// escape. A target that is not a path ("*", an absolute URL) and the query are left as they
// came.
std::optional<std::string> canonical_target(std::string_view target);

// The class of a request target (path and query), by the first rule that matches. The plugin
// id of a hook route is the first "plugin_id" query value that is a valid plugin id once
// percent-decoded (a value with a broken escape is skipped; one without "%" is used verbatim).
RouteClass classify_route(std::string_view target);

struct CallerCredential {
    // The loopback secret itself.
    struct Master {
        friend bool operator==(const Master&, const Master&) = default;
    };
    struct HostScoped {
        models::HostKind kind;
        friend bool operator==(const HostScoped&, const HostScoped&) = default;
    };
    struct HookScoped {
        std::string plugin_id;
        friend bool operator==(const HookScoped&, const HookScoped&) = default;
    };

    std::variant<Master, HostScoped, HookScoped> value;

    friend bool operator==(const CallerCredential&, const CallerCredential&) = default;
};

}  // namespace ostrel::proxy::dispatch
