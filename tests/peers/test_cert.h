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

} // namespace qv::peers
