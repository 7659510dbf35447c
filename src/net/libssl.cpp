/*
 * Defines the OpenSSL functions the program calls, each handing its arguments to a pointer in a
 * table filled from the shared library on first use. One macro list gives the table its members,
 * and two more macros write the forwarders, one for functions with a result and one for void
 * functions. A call runs from the forwarder through `loaded()` to the single `resident()` object,
 * then into the library. If the load failed, `loaded()` gives null and the forwarder returns a
 * failure value picked for that function, or does nothing when it is void.
 */
#include "net/libssl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "json/try.hpp"

namespace ostrel::net::libssl {

namespace {

// The names the table holds; each also needs a forwarder in the extern "C" block below, and a
// forwarder for a name not listed here does not compile. List the real function, not the macro or
// inline wrapper a caller writes: SSL_set_tlsext_host_name ends in SSL_ctrl, SSL_CTX_set_mode in
// SSL_CTX_ctrl, and sk_GENERAL_NAME_num in OPENSSL_sk_num. The BIO_, ERR_, X509_ and OPENSSL_sk_
// functions belong to libcrypto rather than libssl, yet they go through this same table.
#define OSTREL_LIBSSL_FUNCTIONS(X)                                                                               \
    X(BIO_ctrl)                                                                                                  \
    X(BIO_ctrl_pending)                                                                                          \
    X(BIO_free)                                                                                                  \
    X(BIO_new_bio_pair)                                                                                          \
    X(BIO_read)                                                                                                  \
    X(BIO_write)                                                                                                 \
    X(ERR_clear_error)                                                                                           \
    X(ERR_get_error)                                                                                             \
    X(ERR_lib_error_string)                                                                                      \
    X(ERR_reason_error_string)                                                                                   \
    X(GENERAL_NAMES_free)                                                                                        \
    X(OPENSSL_sk_num)                                                                                            \
    X(SSL_CTX_ctrl)                                                                                              \
    X(SSL_CTX_free)                                                                                              \
    X(SSL_CTX_get_default_passwd_cb_userdata)                                                                    \
    X(SSL_CTX_get_ex_data)                                                                                       \
    X(SSL_CTX_get_verify_callback)                                                                               \
    X(SSL_CTX_load_verify_locations)                                                                             \
    X(SSL_CTX_new)                                                                                               \
    X(SSL_CTX_set_default_passwd_cb_userdata)                                                                    \
    X(SSL_CTX_set_ex_data)                                                                                       \
    X(SSL_CTX_set_options)                                                                                       \
    X(SSL_CTX_set_verify)                                                                                        \
    X(SSL_accept)                                                                                                \
    X(SSL_connect)                                                                                               \
    X(SSL_ctrl)                                                                                                  \
    X(SSL_free)                                                                                                  \
    X(SSL_get1_peer_certificate)                                                                                 \
    X(SSL_get_error)                                                                                             \
    X(SSL_get_ex_data)                                                                                           \
    X(SSL_get_shutdown)                                                                                          \
    X(SSL_get_verify_result)                                                                                     \
    X(SSL_new)                                                                                                   \
    X(SSL_read)                                                                                                  \
    X(SSL_set_bio)                                                                                               \
    X(SSL_set_ex_data)                                                                                           \
    X(SSL_write)                                                                                                 \
    X(TLS_client_method)                                                                                         \
    X(TLS_method)                                                                                                \
    X(TLS_server_method)                                                                                         \
    X(X509_NAME_get_text_by_NID)                                                                                 \
    X(X509_check_host)                                                                                           \
    X(X509_check_ip_asc)                                                                                         \
    X(X509_free)                                                                                                 \
    X(X509_get_ext_d2i)                                                                                          \
    X(X509_get_subject_name)                                                                                     \
    X(X509_verify_cert_error_string)

// Turns the list into the `Functions` type and the `fill` function used just below. Both sit in
// the unnamed namespace, as do their namesakes in libcurl.cpp, so the two tables stay separate
// types even though the same macro makes them.
OSTREL_SHARED_LIBRARY_TABLE(OSTREL_LIBSSL_FUNCTIONS)

const shared_library::Resident<Functions>& resident() {
    // A function-local static, so the library is not touched until the first OpenSSL call or
    // `load()`. The language makes concurrent first calls wait for one construction, so the
    // forwarders need no lock of their own to reach the table.
    static const shared_library::Resident<Functions> library(kLibrary, fill);
    return library;
}

// Null when there is no table to call through. The forwarders reach this by its qualified name
// from outside the namespace; it has internal linkage, so they have to stay in this source file.
const Functions* loaded() { return resident().table(); }

}  // namespace

// Shares the object the forwarders use, so calling this first does the loading early and gives the
// reason for a failure, which the forwarders cannot: they answer only with OpenSSL's own kinds of
// failure value. The reference stays valid after the call because that object is static.
const std::expected<void, shared_library::LoadError>& load() { return resident().status(); }

}  // namespace ostrel::net::libssl

// Each forwards to the library's function, or answers as OpenSSL does when it fails. Hidden: only
// this program's own calls bind to them, never those of a library that brings OpenSSL itself
// (libcurl, or a test's own TLS server), which keep the library's functions.
#define OSTREL_LIBSSL_FORWARD(result, name, params, args, failed)                                                \
    __attribute__((visibility("hidden"))) result name params {                                                   \
        const auto* library = ::ostrel::net::libssl::loaded();                                                   \
        return library ? library->name args : failed;                                                            \
    }
// Separate from the macro above because a void function has no value to put in the other arm of
// `?:`. Doing nothing suits the free functions, since without the library the matching
// constructors returned null and there is nothing to release. The setters are skipped in the same
// way.
#define OSTREL_LIBSSL_FORWARD_VOID(name, params, args)                                                           \
    __attribute__((visibility("hidden"))) void name params {                                                     \
        if (const auto* library = ::ostrel::net::libssl::loaded()) library->name args;                           \
    }

extern "C" {

// `params` and `args` carry their own parentheses so that their commas do not split the macro's
// arguments. The last argument must read as failure to the caller. SSL_connect gives -1 and
// SSL_get_error then says SSL_ERROR_SSL, a fatal error, not a request to retry.
// SSL_get_verify_result cannot give 0, which is X509_V_OK. X509_check_host gives -2, an internal
// error, where 0 would mean a mismatch; as -2 is non-zero, callers must compare with 1.
// OPENSSL_sk_num gives -1, so a loop counting up from 0 does not run.
OSTREL_LIBSSL_FORWARD(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg), 0)
OSTREL_LIBSSL_FORWARD(size_t, BIO_ctrl_pending, (BIO * b), (b), 0)
OSTREL_LIBSSL_FORWARD(int, BIO_free, (BIO * a), (a), 0)
OSTREL_LIBSSL_FORWARD(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
                      (bio1, writebuf1, bio2, writebuf2), 0)
OSTREL_LIBSSL_FORWARD(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen), -1)
OSTREL_LIBSSL_FORWARD(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen), -1)
OSTREL_LIBSSL_FORWARD_VOID(ERR_clear_error, (void), ())
OSTREL_LIBSSL_FORWARD(unsigned long, ERR_get_error, (void), (), 0)
OSTREL_LIBSSL_FORWARD(const char*, ERR_lib_error_string, (unsigned long e), (e), nullptr)
OSTREL_LIBSSL_FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)
OSTREL_LIBSSL_FORWARD_VOID(GENERAL_NAMES_free, (GENERAL_NAMES * a), (a))
OSTREL_LIBSSL_FORWARD(int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st), -1)
OSTREL_LIBSSL_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)
OSTREL_LIBSSL_FORWARD_VOID(SSL_CTX_free, (SSL_CTX * ctx), (ctx))
OSTREL_LIBSSL_FORWARD(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx), nullptr)
OSTREL_LIBSSL_FORWARD(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx), nullptr)
OSTREL_LIBSSL_FORWARD(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)
OSTREL_LIBSSL_FORWARD(int, SSL_CTX_load_verify_locations, (SSL_CTX * ctx, const char* file, const char* path),
                      (ctx, file, path), 0)
OSTREL_LIBSSL_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method), nullptr)
OSTREL_LIBSSL_FORWARD_VOID(SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
OSTREL_LIBSSL_FORWARD(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data), 0)
OSTREL_LIBSSL_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)
OSTREL_LIBSSL_FORWARD_VOID(SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
OSTREL_LIBSSL_FORWARD(int, SSL_accept, (SSL * s), (s), -1)
OSTREL_LIBSSL_FORWARD(int, SSL_connect, (SSL * s), (s), -1)
OSTREL_LIBSSL_FORWARD(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg), 0)
OSTREL_LIBSSL_FORWARD_VOID(SSL_free, (SSL * s), (s))
OSTREL_LIBSSL_FORWARD(X509*, SSL_get1_peer_certificate, (const SSL* s), (s), nullptr)
OSTREL_LIBSSL_FORWARD(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code), SSL_ERROR_SSL)
OSTREL_LIBSSL_FORWARD(void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx), nullptr)
OSTREL_LIBSSL_FORWARD(int, SSL_get_shutdown, (const SSL* s), (s), 0)
OSTREL_LIBSSL_FORWARD(long, SSL_get_verify_result, (const SSL* s), (s), X509_V_ERR_UNSPECIFIED)
OSTREL_LIBSSL_FORWARD(SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
OSTREL_LIBSSL_FORWARD(int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num), -1)
OSTREL_LIBSSL_FORWARD_VOID(SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
OSTREL_LIBSSL_FORWARD(int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data), 0)
OSTREL_LIBSSL_FORWARD(int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num), -1)
OSTREL_LIBSSL_FORWARD(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
OSTREL_LIBSSL_FORWARD(const SSL_METHOD*, TLS_method, (void), (), nullptr)
OSTREL_LIBSSL_FORWARD(const SSL_METHOD*, TLS_server_method, (void), (), nullptr)
OSTREL_LIBSSL_FORWARD(int, X509_NAME_get_text_by_NID, (const X509_NAME* name, int nid, char* buf, int len),
                      (name, nid, buf, len), -1)
OSTREL_LIBSSL_FORWARD(int, X509_check_host,
                      (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
                      (x, chk, chklen, flags, peername), -2)
OSTREL_LIBSSL_FORWARD(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags), -2)
OSTREL_LIBSSL_FORWARD_VOID(X509_free, (X509 * a), (a))
OSTREL_LIBSSL_FORWARD(void*, X509_get_ext_d2i, (const X509* x, int nid, int* crit, int* idx), (x, nid, crit, idx),
                      nullptr)
OSTREL_LIBSSL_FORWARD(X509_NAME*, X509_get_subject_name, (const X509* a), (a), nullptr)
OSTREL_LIBSSL_FORWARD(const char*, X509_verify_cert_error_string, (long n), (n), "unknown certificate error")

}  // extern "C"
