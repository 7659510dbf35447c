/*
 * Builds a self-signed CA and a server certificate signed by it in memory with OpenSSL, and
 * returns them as PEM text. The CA comes first, because the server certificate takes its issuer
 * name, its authority key identifier and its signature from the CA and its key. Each OpenSSL
 * object is held by a unique_ptr, so a failed check, which throws, still frees what was made
 * before it.
 */
#include "support/test_ca.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrel::testing {

namespace {

// One overload for each OpenSSL type lets a single deleter serve every unique_ptr here.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// `subject` signed by `issuer` (itself when null) with `issuer_key`; `extensions` pairs a
// NID with its configuration text.
Certificate make_certificate(const char* common_name, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                             std::initializer_list<std::pair<int, const char*>> extensions) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* x = certificate.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(x, 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr, "not after");
    check(X509_set_pubkey(x, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                     -1, -1, 0) == 1,
          "subject");
    // Without an issuer the certificate names itself as issuer, which together with its own key
    // makes it self-signed.
    check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");

    X509V3_CTX context;
    // The extension texts are resolved through this context: "hash" is computed from the subject's
    // public key, and "keyid:always" copies the issuer's key identifier. The public key must
    // therefore be set already, and the CA needs its subject key identifier.
    X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        // X509_add_ext stores a copy, so the unique_ptr still frees its own extension.
        check(extension != nullptr && X509_add_ext(x, extension.get(), -1) == 1, value);
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature's size, hence the test for more than zero.
    check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signature");
    return certificate;
}

std::string pem(X509* certificate) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer belongs to the BIO, so the bytes are copied into the string before the BIO
    // is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted and can be loaded without a passphrase.
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates() {
    const auto ca_key = make_key();
    const auto ca = make_certificate("ostrel test CA", 1, ca_key.get(), nullptr, ca_key.get(),
                                     {{NID_basic_constraints, "critical,CA:TRUE"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                      {NID_subject_key_identifier, "hash"}});
    const auto server_key = make_key();
    const auto server = make_certificate("localhost", 2, server_key.get(), ca.get(), ca_key.get(),
                                         {{NID_basic_constraints, "critical,CA:FALSE"},
                                          {NID_key_usage, "critical,digitalSignature"},
                                          {NID_ext_key_usage, "serverAuth"},
                                          {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:gateway.test"},
                                          {NID_subject_key_identifier, "hash"},
                                          {NID_authority_key_identifier, "keyid:always"}});
    // The CA's private key is not returned, so no further certificates can be signed by this CA
    // after the call.
    return {pem(ca.get()), pem(server.get()), pem(server_key.get())};
}

}  // namespace ostrel::testing
