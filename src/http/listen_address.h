// The listen address of the server: "host:port", ":port" for every address, "[v6]:port",
// and the endpoints it names. Internal to the server.
#pragma once

#include "core/error.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace http {

struct ListenAddress {
  std::string host;  // without brackets; empty means every address
  std::string port_text;
  unsigned short port = 0;
};

// Splits addr at its last colon. Errors: "missing port in address", "unknown port".
core::Result<ListenAddress> parseListenAddress(const std::string& addr);

// The endpoints to try in order: for every address IPv6 with IPv4 mapped in, then IPv4
// alone where IPv6 is missing; an IP literal as it is; a name resolved, its first answer
// (error "lookup HOST: ...").
core::Result<std::vector<boost::asio::ip::tcp::endpoint>> listenEndpoints(
    const ListenAddress& a, boost::asio::io_context& ioc);

}  // namespace http
