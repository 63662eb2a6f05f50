#include "peers/test_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace qv::peers {

namespace {

template <class T, void (*F)(T*)> struct Free {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
    need(f != nullptr, "cannot write file");
    need(write(f.get()) == 1, "cannot write PEM");
}

} // namespace

TestCert make_test_cert(const std::filesystem::path& dir) {
    Key key(EVP_RSA_gen(2048));
    need(key != nullptr, "key generation");
    Cert cert(X509_new());
    need(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        need(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "extension");
    }
    need(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
    TestCert out{(dir / "peer-cert.pem").string(), (dir / "peer-key.pem").string()};
    write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    write_pem(out.key_file, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

TestKeyPair make_test_key_pair() {
    const Key key(EVP_RSA_gen(2048));
    need(key != nullptr, "cannot make a key");
    const auto pem = [&](bool with_private) {
        std::unique_ptr<BIO, Free<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
        need(bio != nullptr, "cannot make a buffer");
        need((with_private ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                           : PEM_write_bio_PUBKEY(bio.get(), key.get())) == 1,
             "cannot write a key");
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(size));
    };
    return {pem(true), pem(false)};
}

} // namespace qv::peers
