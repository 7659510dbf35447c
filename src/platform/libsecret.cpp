#include "platform/libsecret.hpp"

#include <cstdarg>
#include <string>

#include <libsecret/secret.h>

#include "json/try.hpp"

namespace ostrel::platform::libsecret {

namespace {

#define OSTREL_LIBSECRET_FUNCTIONS(X)                                                                            \
    X(secret_service_get_sync)                                                                                   \
    X(secret_attributes_buildv)                                                                                  \
    X(secret_password_lookupv_sync)                                                                              \
    X(secret_password_storev_sync)                                                                               \
    X(secret_password_clearv_sync)                                                                               \
    X(secret_password_free)                                                                                      \
    X(g_hash_table_unref)                                                                                        \
    X(g_error_free)                                                                                              \
    X(g_object_unref)

struct Functions {
#define OSTREL_FIELD(name) decltype(&::name) name = nullptr;
    OSTREL_LIBSECRET_FUNCTIONS(OSTREL_FIELD)
#undef OSTREL_FIELD
};

std::expected<Functions, shared_library::LoadError> resolve() {
    auto library = TRY(shared_library::Library::open(std::string(kLibrary)));
    Functions functions;
#define OSTREL_RESOLVE(name) functions.name = TRY(library.function<decltype(&::name)>(#name));
    OSTREL_LIBSECRET_FUNCTIONS(OSTREL_RESOLVE)
#undef OSTREL_RESOLVE
    // GLib keeps threads and type registrations that outlive any unload: never closed.
    std::move(library).keep();
    return functions;
}

const std::expected<Functions, shared_library::LoadError>& functions() {
    static const auto resolved = resolve();
    return resolved;
}

const Functions* loaded() {
    const auto& resolved = functions();
    return resolved ? &*resolved : nullptr;
}

}  // namespace

const std::expected<void, shared_library::LoadError>& load() {
    static const std::expected<void, shared_library::LoadError> result =
        functions() ? std::expected<void, shared_library::LoadError>()
                    : std::unexpected(functions().error());
    return result;
}

}  // namespace ostrel::platform::libsecret

using ostrel::platform::libsecret::loaded;

extern "C" {

SecretService* secret_service_get_sync(SecretServiceFlags flags, GCancellable* cancellable, GError** error) {
    const auto* secret = loaded();
    return secret ? secret->secret_service_get_sync(flags, cancellable, error) : nullptr;
}

// The variadic calls build their attribute table as libsecret's own variadic calls do, and
// like them return null/FALSE without an error when the attributes do not fit the schema.
gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
    const auto* secret = loaded();
    if (!secret) return nullptr;
    va_list args;
    va_start(args, error);
    GHashTable* attributes = secret->secret_attributes_buildv(schema, args);
    va_end(args);
    if (!attributes) return nullptr;
    gchar* password = secret->secret_password_lookupv_sync(schema, attributes, cancellable, error);
    secret->g_hash_table_unref(attributes);
    return password;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
    const auto* secret = loaded();
    if (!secret) return FALSE;
    va_list args;
    va_start(args, error);
    GHashTable* attributes = secret->secret_attributes_buildv(schema, args);
    va_end(args);
    if (!attributes) return FALSE;
    const gboolean stored =
        secret->secret_password_storev_sync(schema, attributes, collection, label, password, cancellable, error);
    secret->g_hash_table_unref(attributes);
    return stored;
}

gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
    const auto* secret = loaded();
    if (!secret) return FALSE;
    va_list args;
    va_start(args, error);
    GHashTable* attributes = secret->secret_attributes_buildv(schema, args);
    va_end(args);
    if (!attributes) return FALSE;
    const gboolean cleared = secret->secret_password_clearv_sync(schema, attributes, cancellable, error);
    secret->g_hash_table_unref(attributes);
    return cleared;
}

void secret_password_free(gchar* password) {
    if (const auto* secret = loaded()) secret->secret_password_free(password);
}

void g_error_free(GError* error) {
    if (const auto* secret = loaded()) secret->g_error_free(error);
}

void g_object_unref(gpointer object) {
    if (const auto* secret = loaded()) secret->g_object_unref(object);
}

}  // extern "C"
