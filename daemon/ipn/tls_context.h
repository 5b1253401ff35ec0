#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace kovrin::ipn {

// The daemon's TLS context: TLS 1.3 only, server side, no session tickets,
// the given certificate chain and private key (PEM, empty pass phrase) and DH
// group; clients must present a certificate only when `verify_file` names an
// existing file. Throws kovrin::exception naming the file or step that failed.
boost::asio::ssl::context make_tls_context(const std::string& certificate_chain_file,
                                           const std::string& private_key_file,
                                           const std::string& dh_parameters,
                                           const std::string& verify_file);

}  // namespace kovrin::ipn
