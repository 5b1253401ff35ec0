#include "daemon/ipn/tls_context.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

#include "foundations/exception.h"
#include "foundations/machine.h"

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
    step("Diffie-Hellman parameters", [&] {
        context.use_tmp_dh(boost::asio::buffer(dh_parameters.data(), dh_parameters.size()));
    });
    if (!verify_file.empty() && kovrin::the_machine().exists(verify_file)) {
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
