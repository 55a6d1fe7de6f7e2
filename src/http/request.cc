#include "http/request.h"

#include "core/text.h"

namespace http {

std::string firstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::equalFold(k, name)) {
      return v;
    }
  }
  return {};
}

std::string Request::header(std::string_view name) const { return firstHeader(headers, name); }

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return core::equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const { return firstHeader(headers, name); }

void writeJSON(Response& w, int code, const core::Json& v) {
  w.setHeader("Content-Type", "application/json");
  w.status = code;
  w.body = core::toJSONIndent(v);
}

void writeErr(Response& w, int code, std::string_view message) {
  core::Json v = core::Json::object();
  v["error"] = std::string(message);
  writeJSON(w, code, v);
}

}  // namespace http
