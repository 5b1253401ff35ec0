/*
 * Tests make_tls_context against files as a reload might find them on disk. A parameterized suite
 * arranges the fixture's certificates into broken combinations and checks that each one throws
 * kovrin::exception with text naming the cause. A plain test checks the verify mode with and
 * without a trust file. test_certificate makes fresh EC and RSA certificates for each test and
 * removes them when the fixture ends.
 */
#include "daemon/ipn/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "daemon/ipn/dh_parameters.h"
#include "daemon/ipn/testing_support.h"
#include "foundations/exception.h"
#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

using testing::test_certificate;

// Reads the whole file as text; here it is used to join two PEM certificates into one chain.
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Files on disk as a reload finds them: a chain, a key and a trust file,
// each one of the good ones or a wrong one.
struct files {
    std::string chain;
    std::string key;
    std::string verify;
};

class TlsContextFiles : public ::testing::Test {
  public:
    // Two unrelated EC certificates and one RSA certificate, each in its own directory; ec's
    // directory also holds the files derived below.
    test_certificate ec;
    test_certificate other_ec;
    test_certificate rsa{test_certificate::key_type::rsa};

    // The chain of `ec` followed by an unrelated certificate that did not issue it.
    std::string unlinked_chain() {
        const auto path = (ec.directory / "unlinked.pem").string();
        // ec's certificate followed by other_ec's: check_chain takes the last certificate as its
        // anchor, and since other_ec did not issue ec, verification fails.
        write(path, read(ec.chain) + read(other_ec.chain));
        return path;
    }
    // Never created; the directory exists, so only the file itself is absent.
    std::string missing() const { return (ec.directory / "missing.pem").string(); }
};

struct refused_case : kovrin::test_support::named_case {
    // A function rather than fixed paths, because the paths exist only once the fixture has been
    // built.
    std::function<files(TlsContextFiles&)> files_of;
    // A substring expected somewhere in the exception's message or in its original_message.
    std::string named_in_failure;
};

class RefusedFiles : public TlsContextFiles, public ::testing::WithParamInterface<refused_case> {};

TEST_P(RefusedFiles, FailTheContextNamingTheCause) {
    const auto& c = GetParam();
    const files f = c.files_of(*this);
    try {
        make_tls_context(f.chain, f.key, DH_PARAMETERS, f.verify);
        FAIL() << "a context was built";
    } catch (const kovrin::exception& e) {
        // Both parts are joined, so the expected text may appear in either of them.
        const std::string text = std::string(e.what()) + ": " + e.original_message;
        EXPECT_NE(text.find(c.named_in_failure), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Reload, RefusedFiles,
                         ::testing::Values(
                             // A trust file that was there at start is required: without it the
                             // context would admit clients without a certificate.
                             refused_case{"MissingTrustFile",
                                          [](TlsContextFiles& fx) {
                                              return files{fx.ec.chain, fx.ec.key, fx.missing()};
                                          },
                                          "missing.pem"},
                             refused_case{
                                 "UnreadableTrustFile",
                                 [](TlsContextFiles& fx) {
                                     // A directory exists but cannot be loaded as a file of
                                     // authorities, so the failure comes from the verify-file
                                     // step.
                                     return files{fx.ec.chain, fx.ec.key, fx.ec.directory.string()};
                                 },
                                 "verify file"},
                             refused_case{"RsaCertificateWithEcKey",
                                          [](TlsContextFiles& fx) {
                                              // Mismatched key types load without error; only
                                              // check_key_pair catches them, under the private
                                              // key's name.
                                              return files{fx.rsa.chain, fx.ec.key, ""};
                                          },
                                          "private key"},
                             refused_case{"EcCertificateWithRsaKey",
                                          [](TlsContextFiles& fx) {
                                              return files{fx.ec.chain, fx.rsa.key, ""};
                                          },
                                          "private key"},
                             refused_case{"KeyOfAnotherEcCertificate",
                                          [](TlsContextFiles& fx) {
                                              // Same key type but a different key pair, also
                                              // caught by check_key_pair.
                                              return files{fx.ec.chain, fx.other_ec.key, ""};
                                          },
                                          "private key"},
                             refused_case{"ChainThatDoesNotLink",
                                          [](TlsContextFiles& fx) {
                                              return files{fx.unlinked_chain(), fx.ec.key, ""};
                                          },
                                          "the chain does not verify"},
                             refused_case{"MissingChain",
                                          [](TlsContextFiles& fx) {
                                              // Fails while loading the certificate chain, before
                                              // the key is read.
                                              return files{fx.missing(), fx.ec.key, ""};
                                          },
                                          "certificate chain"}),
                         kovrin::test_support::case_name);

TEST_F(TlsContextFiles, GoodFilesBuildAContextThatVerifiesClientsOnlyWithATrustFile) {
    // Both key types, since OpenSSL checks a key only against a certificate of its own type.
    for (const auto* type : {&ec, &rsa}) {
        auto open = make_tls_context(type->chain, type->key, DH_PARAMETERS, "");
        // Without a trust file, no client certificate is asked for.
        EXPECT_EQ(SSL_CTX_get_verify_mode(open.native_handle()), SSL_VERIFY_NONE);
        // other_ec's chain serves only as a readable file of authorities.
        auto verifying = make_tls_context(type->chain, type->key, DH_PARAMETERS, other_ec.chain);
        EXPECT_EQ(SSL_CTX_get_verify_mode(verifying.native_handle()),
                  SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    }
}

}  // namespace
}  // namespace kovrin::ipn
