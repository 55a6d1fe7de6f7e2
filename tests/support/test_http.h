// The HTTP client of a test program: the service's own libcurl client, made on first use
// and never destroyed, since requests of it may still run while the program exits.
#pragma once

#include "http/client.h"

#include <memory>

namespace testrt {

inline http::HttpClient& httpClient() {
  static auto* client = http::newHttpClient().release();
  return *client;
}

}  // namespace testrt
