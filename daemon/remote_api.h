#pragma once

#include <boost/beast/http.hpp>

// The remote command API: /start, /stop, /restart, /create, /edit, /kill,
// each with a JSON object body, answered with {"done":...,"message":...}.
// Returns true when the target was one of the six paths (the response is
// then complete), false otherwise. Never throws.
bool on_http_request(boost::beast::http::request<boost::beast::http::string_body>& request,
                     boost::beast::http::response<boost::beast::http::string_body>& response);

// True when `on_http_request` would run a command for this request (one of
// the six paths with a body); such requests may block and run on the
// server's handler pool. Everything else is answered without blocking.
bool is_remote_command(const boost::beast::http::request<boost::beast::http::string_body>& request);
