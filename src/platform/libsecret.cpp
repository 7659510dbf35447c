/*
 * Defines the libsecret and GLib functions used here under their own names and forwards them to
 * the library through a table filled at run time. Without the table they return null or FALSE, or
 * do nothing, and leave `error` untouched; load tells whether the library is there. The variadic
 * calls go through with_attributes, which turns their arguments into a hash table for the
 * library's "v" functions.
 */
#include "platform/libsecret.hpp"

#include <cstdarg>
#include <string>

#include <libsecret/secret.h>

#include "json/try.hpp"

namespace ostrel::platform::libsecret {

namespace {

// The one list from which the function table is made: a function called through the table must be
// named here.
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

OSTREL_SHARED_LIBRARY_TABLE(OSTREL_LIBSECRET_FUNCTIONS)

// GLib keeps threads and type registrations that would outlive an unload: kept for good.
const shared_library::Resident<Functions>& resident() {
    // A local static is built on the first call, once even when several threads arrive together.
    static const shared_library::Resident<Functions> library(kLibrary, fill);
    return library;
}

const Functions* loaded() { return resident().table(); }

// The attribute table of a variadic call, built as libsecret's own variadic calls build it:
// `call(attributes)`, or `refused` without an error when the attributes do not fit the schema.
template <class Result, class Call>
Result with_attributes(const Functions& secret, const SecretSchema* schema, va_list args, Result refused, Call call) {
    // This uses up `args`; the caller can do no more with it than va_end.
    GHashTable* attributes = secret.secret_attributes_buildv(schema, args);
    if (!attributes) return refused;
    const Result result = call(attributes);
    // The calls made here are synchronous, so the table is no longer needed once `call` has
    // returned.
    secret.g_hash_table_unref(attributes);
    return result;
}

}  // namespace

// Shares its state with the wrappers below, so both see the same outcome of the one load.
const std::expected<void, shared_library::LoadError>& load() { return resident().status(); }

}  // namespace ostrel::platform::libsecret

using ostrel::platform::libsecret::loaded;
using ostrel::platform::libsecret::with_attributes;

extern "C" {

// The call goes through the table's pointer, not back to this function of the same name; the other
// wrappers do likewise.
SecretService* secret_service_get_sync(SecretServiceFlags flags, GCancellable* cancellable, GError** error) {
    const auto* secret = loaded();
    return secret ? secret->secret_service_get_sync(flags, cancellable, error) : nullptr;
}

gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
    const auto* secret = loaded();
    // Null without an error is also the answer for a password that is not stored, so a caller who
    // must tell the two apart needs load.
    if (!secret) return nullptr;
    va_list args;
    va_start(args, error);
    // The cast makes Result a gchar*; a bare nullptr would be deduced as nullptr_t, which cannot
    // hold the password.
    gchar* password = with_attributes(*secret, schema, args, static_cast<gchar*>(nullptr), [&](GHashTable* attributes) {
        return secret->secret_password_lookupv_sync(schema, attributes, cancellable, error);
    });
    va_end(args);
    return password;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
    const auto* secret = loaded();
    if (!secret) return FALSE;
    va_list args;
    // `error` is named as the last fixed parameter; the attributes follow it.
    va_start(args, error);
    const gboolean stored = with_attributes(*secret, schema, args, gboolean{FALSE}, [&](GHashTable* attributes) {
        return secret->secret_password_storev_sync(schema, attributes, collection, label, password, cancellable, error);
    });
    va_end(args);
    return stored;
}

gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
    const auto* secret = loaded();
    if (!secret) return FALSE;
    va_list args;
    va_start(args, error);
    // The lambda runs before va_end and before this function returns, so capturing by reference is
    // enough.
    const gboolean cleared = with_attributes(*secret, schema, args, gboolean{FALSE}, [&](GHashTable* attributes) {
        return secret->secret_password_clearv_sync(schema, attributes, cancellable, error);
    });
    va_end(args);
    return cleared;
}

// A password has to go back to the library that allocated it. Without the library none can have
// come from the lookup above, so there is nothing to free.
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
