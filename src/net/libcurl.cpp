/*
 * Defines the libcurl functions the program calls, each passing its arguments to the same-named
 * pointer in a table filled from the shared library. `resident()` owns that table and builds it on
 * first use, `loaded()` hands it out or gives null after a failed load, and each forwarder tests
 * for that null. Any forwarder may be the first to trigger the load, so none depends on another
 * having run before it. The two setopt functions share `set_option`, because a `...` cannot be
 * handed on as it stands.
 */
#include "net/libcurl.hpp"

#include <cstdarg>
#include <string>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "json/try.hpp"

namespace ostrel::net::libcurl {

namespace {

// The list the table is made from. A forwarder that uses a name not listed here does not compile,
// as `Functions` has no such member. A new libcurl call needs a line here and a definition with
// curl.h's signature in the extern "C" block below.
#define OSTREL_LIBCURL_FUNCTIONS(X)                                                                              \
    X(curl_global_init)                                                                                          \
    X(curl_free)                                                                                                 \
    X(curl_easy_init)                                                                                            \
    X(curl_easy_cleanup)                                                                                         \
    X(curl_easy_setopt)                                                                                          \
    X(curl_easy_getinfo)                                                                                         \
    X(curl_easy_pause)                                                                                           \
    X(curl_easy_strerror)                                                                                        \
    X(curl_multi_init)                                                                                           \
    X(curl_multi_cleanup)                                                                                        \
    X(curl_multi_add_handle)                                                                                     \
    X(curl_multi_remove_handle)                                                                                  \
    X(curl_multi_setopt)                                                                                         \
    X(curl_multi_socket_action)                                                                                  \
    X(curl_multi_info_read)                                                                                      \
    X(curl_multi_strerror)                                                                                       \
    X(curl_slist_append)                                                                                         \
    X(curl_slist_free_all)                                                                                       \
    X(curl_url)                                                                                                  \
    X(curl_url_cleanup)                                                                                          \
    X(curl_url_set)                                                                                              \
    X(curl_url_get)                                                                                              \
    X(curl_url_strerror)                                                                                         \
    X(curl_mime_init)                                                                                            \
    X(curl_mime_free)                                                                                            \
    X(curl_mime_addpart)                                                                                         \
    X(curl_mime_name)                                                                                            \
    X(curl_mime_filename)                                                                                        \
    X(curl_mime_type)                                                                                            \
    X(curl_mime_data)                                                                                            \
    X(curl_mime_filedata)

// Supplies `Functions`, with a pointer for each listed name, and the `fill` that `resident()`
// passes on.
OSTREL_SHARED_LIBRARY_TABLE(OSTREL_LIBCURL_FUNCTIONS)

const shared_library::Resident<Functions>& resident() {
    // Built on the first call; threads that arrive meanwhile wait for it. The constructor does not
    // run again after a failed load.
    static const shared_library::Resident<Functions> library(kLibrary, fill);
    return library;
}

const Functions* loaded() { return resident().table(); }

const char* unavailable_text() {
    // Static because the strerror functions return a bare pointer that callers do not free, so the
    // characters must outlive the call. `error()` may be read only once the status is known to be
    // a failure.
    static const std::string text = resident().status() ? std::string() : resident().status().error().text();
    return text.c_str();
}

// Option numbers encode the type of their argument in ranges (curl.h's CURLOPTTYPE_*); the
// argument is read as that type and passed on.
template <class Handle, class Option, class Code>
Code set_option(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
    // The bounds rise, so the first one above the number settles the type: 10000, 20000, 30000,
    // 40000. CURLOPT_TIMEOUT_MS (155) is read as a long, CURLOPT_URL (10002) as a pointer,
    // CURLOPT_WRITEFUNCTION (20011) as a function pointer, CURLOPT_INFILESIZE_LARGE (30115) as a
    // curl_off_t. The tests must stay in this order.
    const auto number = static_cast<long>(option);
    // va_arg needs the exact type that was passed, so callers must give a real long: 1L, not 1.
    if (number < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
    if (number < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
    if (number < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, void (*)()));
    if (number < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
    return set(handle, option, va_arg(args, curl_blob*));
}

}  // namespace

const std::expected<void, shared_library::LoadError>& load() { return resident().status(); }

}  // namespace ostrel::net::libcurl

using ostrel::net::libcurl::loaded;
using ostrel::net::libcurl::unavailable_text;

extern "C" {

CURLcode curl_global_init(long flags) {
    const auto* curl = loaded();
    // Goes through the table's pointer; the bare name would call this same function again without
    // end.
    return curl ? curl->curl_global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* pointer) {
    // Strings from `curl_url_get` belong to the library's allocator and must go back through it,
    // not through free or delete.
    if (const auto* curl = loaded()) curl->curl_free(pointer);
}

CURL* curl_easy_init() {
    const auto* curl = loaded();
    return curl ? curl->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* easy) {
    // Nothing is left unreleased when the table is null: `curl_easy_init` gave out no handle
    // either.
    if (const auto* curl = loaded()) curl->curl_easy_cleanup(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    const auto* curl = loaded();
    // Returns before va_start, so no va_list is left without its va_end.
    if (!curl) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const auto code = ostrel::net::libcurl::set_option(curl->curl_easy_setopt, easy, option, args);
    va_end(args);
    return code;
}

// Every CURLINFO_* takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    const auto* curl = loaded();
    if (!curl) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    // Reading a void* serves long*, double* and char** answers alike, as only the address is
    // passed on. When the library is missing nothing is written there, so callers must check the
    // code first.
    void* answer = va_arg(args, void*);
    va_end(args);
    return curl->curl_easy_getinfo(easy, info, answer);
}

CURLcode curl_easy_pause(CURL* easy, int bitmask) {
    const auto* curl = loaded();
    return curl ? curl->curl_easy_pause(easy, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const auto* curl = loaded();
    // Without the library the code is ignored: any value gives the reason the load failed.
    return curl ? curl->curl_easy_strerror(code) : unavailable_text();
}

CURLM* curl_multi_init() {
    const auto* curl = loaded();
    return curl ? curl->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const auto* curl = loaded();
    // CURLMcode has no equivalent of CURLE_FAILED_INIT, so the multi functions that return a code
    // report a missing library as out of memory.
    return curl ? curl->curl_multi_cleanup(multi) : CURLM_OUT_OF_MEMORY;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    const auto* curl = loaded();
    return curl ? curl->curl_multi_add_handle(multi, easy) : CURLM_OUT_OF_MEMORY;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    const auto* curl = loaded();
    return curl ? curl->curl_multi_remove_handle(multi, easy) : CURLM_OUT_OF_MEMORY;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    const auto* curl = loaded();
    if (!curl) return CURLM_OUT_OF_MEMORY;
    va_list args;
    va_start(args, option);
    // Multi options use the same number ranges: CURLMOPT_TIMERFUNCTION (20004) is read as a
    // function pointer, CURLMOPT_TIMERDATA (10005) as an object pointer.
    const auto code = ostrel::net::libcurl::set_option(curl->curl_multi_setopt, multi, option, args);
    va_end(args);
    return code;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
    const auto* curl = loaded();
    return curl ? curl->curl_multi_socket_action(multi, socket, events, running) : CURLM_OUT_OF_MEMORY;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    const auto* curl = loaded();
    // Null is also libcurl's answer when no message is left, so a loop that drains messages simply
    // ends. `queued` is not written in that case.
    return curl ? curl->curl_multi_info_read(multi, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
    const auto* curl = loaded();
    return curl ? curl->curl_multi_strerror(code) : unavailable_text();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const auto* curl = loaded();
    // Null means nothing was appended and `list` still belongs to the caller, who must keep the
    // old pointer to free it.
    return curl ? curl->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const auto* curl = loaded()) curl->curl_slist_free_all(list);
}

CURLU* curl_url() {
    const auto* curl = loaded();
    return curl ? curl->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    if (const auto* curl = loaded()) curl->curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    const auto* curl = loaded();
    return curl ? curl->curl_url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    const auto* curl = loaded();
    // `text` is set only by the library, so read it only after CURLUE_OK.
    return curl ? curl->curl_url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
    const auto* curl = loaded();
    return curl ? curl->curl_url_strerror(code) : unavailable_text();
}

curl_mime* curl_mime_init(CURL* easy) {
    const auto* curl = loaded();
    return curl ? curl->curl_mime_init(easy) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    if (const auto* curl = loaded()) curl->curl_mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    const auto* curl = loaded();
    return curl ? curl->curl_mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    const auto* curl = loaded();
    // The mime functions that return a code give CURLE_OUT_OF_MEMORY here, unlike the easy-handle
    // ones above, which give CURLE_FAILED_INIT.
    return curl ? curl->curl_mime_name(part, name) : CURLE_OUT_OF_MEMORY;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
    const auto* curl = loaded();
    return curl ? curl->curl_mime_filename(part, filename) : CURLE_OUT_OF_MEMORY;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
    const auto* curl = loaded();
    return curl ? curl->curl_mime_type(part, mimetype) : CURLE_OUT_OF_MEMORY;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    const auto* curl = loaded();
    return curl ? curl->curl_mime_data(part, data, size) : CURLE_OUT_OF_MEMORY;
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* filename) {
    const auto* curl = loaded();
    return curl ? curl->curl_mime_filedata(part, filename) : CURLE_OUT_OF_MEMORY;
}

}  // extern "C"
