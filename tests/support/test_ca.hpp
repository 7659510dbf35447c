// A certificate authority made afresh for a test run, and a server certificate it signed
// for the loopback names (127.0.0.1, ::1, localhost) and "gateway.test" (a name a client sends
// through a proxy that takes it to loopback), so TLS is tested without committed
// keys or certificates that expire. Both keys are EC P-256; validity runs from an hour ago
// for a day.
#pragma once

#include <string>

namespace ostrel::testing {

struct TestCertificates {
    std::string ca_pem;
    std::string server_pem;
    std::string server_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates();

}  // namespace ostrel::testing
