/*
 * Turns listen address text into endpoints in two steps. Parsing only splits and checks the text;
 * the second step takes the parsed result and does a blocking name lookup only when the host is
 * neither empty nor an IP literal.
 */
#include "http/listen_address.h"

#include "http/server_core.h"

namespace http {

core::Result<ListenAddress> parseListenAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return core::fail("missing port in address");
  }
  ListenAddress a;
  a.host = addr.substr(0, colon);
  a.port_text = addr.substr(colon + 1);
  // "[::1]:80" leaves "[::1]" here; make_address needs it without the brackets.
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  }
  // At most five digits, so stoul cannot fail.
  if (a.port_text.empty() || a.port_text.size() > 5 ||
      a.port_text.find_first_not_of("0123456789") != std::string::npos) {
    return core::fail("unknown port");
  }
  const unsigned long port = std::stoul(a.port_text);
  // Five digits can still exceed the range: "70000" gets this far and fails here, before the cast
  // could cut it to 4464. Port 0 passes.
  if (port > 65535) {
    return core::fail("unknown port");
  }
  a.port = static_cast<unsigned short>(port);
  return a;
}

core::Result<std::vector<tcp::endpoint>> listenEndpoints(const ListenAddress& a,
                                                         net::io_context& ioc) {
  std::vector<tcp::endpoint> candidates;
  if (a.host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is missing.
    candidates.emplace_back(net::ip::address_v6::any(), a.port);
    candidates.emplace_back(net::ip::address_v4::any(), a.port);
    return candidates;
  }
  ErrorCode ec;
  auto ip = net::ip::make_address(a.host, ec);
  // An error here only means the host is no IP literal, so it falls through to the lookup, which
  // reuses ec.
  if (!ec) {
    candidates.emplace_back(ip, a.port);
    return candidates;
  }
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(a.host, a.port_text, ec);
  if (ec || results.empty()) {
    return core::fail("lookup " + a.host + ": " + (ec ? errorText(ec) : "no such host"));
  }
  candidates.push_back(results.begin()->endpoint());
  return candidates;
}

}  // namespace http
