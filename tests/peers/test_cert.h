#pragma once
// A self-signed TLS certificate for 127.0.0.1 and localhost, made for the peers' HTTPS listeners. The
// certificate file is also the CA file a client checks the peer with.
#include <filesystem>
#include <string>

namespace qv::peers {

struct TestCert {
    std::string cert_file;  //!< PEM certificate (and CA file)
    std::string key_file;   //!< PEM private key
};

//! Writes a fresh key and certificate (valid one day) into `dir`.
TestCert make_test_cert(const std::filesystem::path& dir);

//! A fresh RSA key (2048 bits) in PEM: the private key (PKCS#8) and its public half, as a service account's
//! key file and the token endpoint that checks its signatures hold them.
struct TestKeyPair {
    std::string private_pem, public_pem;
};
TestKeyPair make_test_key_pair();

} // namespace qv::peers
