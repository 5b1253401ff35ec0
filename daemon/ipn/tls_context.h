#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace kovrin::ipn {

// The daemon's TLS context: TLS 1.3 only, server side, no session tickets,
// the given certificate chain and private key (PEM, empty pass phrase) and DH
// group. The key must belong to the chain's first certificate (of the same
// type), and the chain must link up to its last certificate and serve for a
// TLS server. When `verify_file` is not empty, clients must present a
// certificate from that file's authorities, and the file must be readable:
// a missing one fails the context rather than leaving clients unverified.
// Throws kovrin::exception naming the file or step that failed.
boost::asio::ssl::context make_tls_context(const std::string& certificate_chain_file,
                                           const std::string& private_key_file,
                                           const std::string& dh_parameters,
                                           const std::string& verify_file);

// When the context's certificate stops being valid.
struct certificate_validity {
    std::string not_after;  // as OpenSSL prints it ("Mar  3 12:00:00 2027 GMT"); empty if unknown
    int days_left = 0;      // whole days from now; negative once expired
};
certificate_validity validity_of(boost::asio::ssl::context& context);

}  // namespace kovrin::ipn
