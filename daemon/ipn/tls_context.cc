#include "daemon/ipn/tls_context.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

#include "foundations/exception.h"

namespace kovrin::ipn {

namespace ssl = boost::asio::ssl;

namespace {

const std::string LOCATION = "kovrin::ipn::make_tls_context";

// Runs one configuration step; a failure becomes a kovrin::exception whose
// message says what was being loaded.
template <class Step>
void step(const std::string& what, Step&& run) {
    try {
        run();
    } catch (const boost::system::system_error& e) {
        throw kovrin::exception("Cannot build the TLS context: " + what, e.what(), LOCATION);
    }
}

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
    throw kovrin::exception("Cannot build the TLS context: " + what, why, LOCATION);
}

// OpenSSL only compares a key with a certificate of the same type: an RSA
// certificate with an EC key loads, and every handshake fails later.
void check_key_pair(ssl::context& context, const std::string& private_key_file) {
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
        refuse("private key " + private_key_file,
               "the key does not belong to the certificate (or is of another type)");
    }
}

// The chain's certificates must each be issued by the next, up to the last
// one (the authorities above it are the client's business), and the first
// must serve for a TLS server. Expiry is not judged here: it is logged.
void check_chain(ssl::context& context, const std::string& certificate_chain_file) {
    SSL_CTX* native = context.native_handle();
    X509* leaf = SSL_CTX_get0_certificate(native);
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(native, &chain);
    if (leaf == nullptr) refuse("certificate chain " + certificate_chain_file, "no certificate");
    const int count = chain ? sk_X509_num(chain) : 0;
    X509* anchor = count > 0 ? sk_X509_value(chain, count - 1) : leaf;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    int verified = 0;
    int error = X509_V_ERR_UNSPECIFIED;
    if (store != nullptr && check != nullptr && X509_STORE_add_cert(store, anchor) == 1 &&
        X509_STORE_CTX_init(check, store, leaf, chain) == 1) {
        X509_STORE_CTX_set_flags(check, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
        X509_STORE_CTX_set_purpose(check, X509_PURPOSE_SSL_SERVER);
        verified = X509_verify_cert(check);
        error = X509_STORE_CTX_get_error(check);
    }
    X509_STORE_CTX_free(check);
    X509_STORE_free(store);
    if (verified != 1) {
        refuse("certificate chain " + certificate_chain_file,
               std::string("the chain does not verify: ") + X509_verify_cert_error_string(error));
    }
}

}  // namespace

ssl::context make_tls_context(const std::string& certificate_chain_file,
                              const std::string& private_key_file, const std::string& dh_parameters,
                              const std::string& verify_file) {
    ssl::context context{ssl::context::tlsv13_server};
    step("options", [&] {
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                            ssl::context::no_tlsv1_2);
    });
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_TICKET);
    // No session resumption: the bundle's programs keep their connections
    // open, and a cache would hold every session's memory (and a ticket would
    // be written) long after its connection ended.
    SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context.native_handle(), 0);
    // An idle connection keeps no read or write buffer (about 34 KiB each).
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    step("pass phrase callback", [&] {
        context.set_password_callback(
            [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    });
    step("certificate chain " + certificate_chain_file,
         [&] { context.use_certificate_chain_file(certificate_chain_file); });
    step("private key " + private_key_file,
         [&] { context.use_private_key_file(private_key_file, ssl::context::pem); });
    check_key_pair(context, private_key_file);
    check_chain(context, certificate_chain_file);
    step("Diffie-Hellman parameters", [&] {
        context.use_tmp_dh(boost::asio::buffer(dh_parameters.data(), dh_parameters.size()));
    });
    if (!verify_file.empty()) {
        // Required once asked for: a file missing for a moment (while a tool
        // replaces it) must not turn client verification off.
        step("verify file " + verify_file, [&] {
            // Only the file's authorities: the system's store would admit any
            // client certificate from a public authority.
            context.load_verify_file(verify_file);
            context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        });
    }
    return context;
}

certificate_validity validity_of(ssl::context& context) {
    certificate_validity validity;
    const X509* leaf = SSL_CTX_get0_certificate(context.native_handle());
    if (leaf == nullptr) return validity;
    const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
    BIO* text = BIO_new(BIO_s_mem());
    if (text == nullptr) return validity;
    if (ASN1_TIME_print(text, not_after) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(text, &data);
        if (length > 0) validity.not_after.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(text);
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, not_after) == 1) validity.days_left = days;
    return validity;
}

}  // namespace kovrin::ipn
