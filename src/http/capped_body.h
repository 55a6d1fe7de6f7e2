// Reading a request within bounds: the body reader that keeps at most kMaxBodyBytes, the
// parser that refuses fields the header store cannot hold, and the limits they apply.
// Internal to the server.
#pragma once

#include "http/request.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;  // NOLINT(readability-identifier-naming): asio's own name
using ErrorCode = boost::system::error_code;

// Largest request header (request line and fields) accepted; larger ones are answered 431.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Longest field name or value the header store holds (it keeps their sizes in 16 bits);
// a longer one, in the header or in a trailer, is answered 431.
constexpr size_t kMaxFieldBytes = 65533;
// Most bytes held while reading a body: the body itself streams through, so this bounds a
// chunk-size line with its extensions and the trailer section. Beyond it the answer is 400.
constexpr size_t kMaxBodyFramingBytes = 128 << 10;

// A request body that keeps its first kMaxBodyBytes and reads and drops the rest, so the
// connection stays usable and memory stays bounded whatever the client sends.
struct CappedBody {
  // The body concept's names.
  struct value_type {  // NOLINT(readability-identifier-naming)
    std::string data;
    bool cut = false;
  };

  class reader {  // NOLINT(readability-identifier-naming)
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, ErrorCode& ec) {
      if (length) {
        body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kMaxBodyBytes)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, ErrorCode& ec) {
      size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = kMaxBodyBytes - body_.data.size();
        size_t keep = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) {
          body_.cut = true;
        }
        total += b.size();
      }
      ec = {};
      return total;
    }

    void finish(ErrorCode& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The request parser, refusing a field the header store cannot hold (it would throw) with
// the header-limit error instead.
class RequestParser : public bhttp::request_parser<CappedBody> {
 private:
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     ErrorCode& ec) override {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }
};

}  // namespace http
