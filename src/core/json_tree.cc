// The tree builder: JSON text parsed into Json values, for request bodies (through the
// library's parser, whose error texts clients see) and for stored documents (through the
// walker, whose numbers never fail).
#include "core/json.h"
#include "core/json_walker.h"
#include "core/text.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

namespace core {
namespace {

// Builds a Json tree from parser events in time linear in the input: an object's members
// are appended to its storage directly, repeated keys found through a hash index once the
// object is no longer small (the order-keeping object's own insert scans every key).
class TreeBuilder {
 public:
  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

  void value(Json&& v) { place(std::move(v)); }
  // Starts a container; false when it would nest deeper than allowed.
  bool open(Json&& v) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    Json* node = place(std::move(v));
    stack_.push_back(Frame{node, nullptr});
    return true;
  }
  void close() { stack_.pop_back(); }
  void key(std::string_view k) {
    Frame& f = stack_.back();
    // The object's storage as the vector it is (the object's own operator[] takes keys).
    auto& members = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    constexpr size_t kIndexFrom = 16;
    if (!f.index && members.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t n = 0; n < members.size(); ++n) {
        f.index->emplace(members[n].first, n);
      }
    }
    if (f.index) {
      auto [it, inserted] = f.index->try_emplace(std::string(k), members.size());
      if (!inserted) {
        slot_ = &members[it->second].second;
        return;
      }
    } else {
      for (auto& m : members) {
        if (m.first == k) {
          slot_ = &m.second;
          return;
        }
      }
    }
    members.emplace_back(std::string(k), nullptr);
    slot_ = &members.back().second;
  }

  bool tooDeep() const { return too_deep_; }
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* node;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      auto& arr = parent->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  int max_depth_;
  bool too_deep_ = false;
  Json root_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;  // the member the next value of the innermost object goes to
};

// The library's parser (its error texts are the ones clients see) feeding a TreeBuilder.
class BuilderSax {
 public:
  explicit BuilderSax(int max_depth) : tree_(max_depth) {}

  // The parser calls these by their names.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string& /*text*/) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(size_t /*n*/) { return tree_.open(Json::object()); }
  bool key(std::string& k) {
    tree_.key(k);
    return true;
  }
  bool end_object() {
    tree_.close();
    return true;
  }
  bool start_array(size_t /*n*/) { return tree_.open(Json::array()); }
  bool end_array() {
    tree_.close();
    return true;
  }
  bool parse_error(size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  TreeBuilder& tree() { return tree_; }
  const std::string& error() const { return error_; }

 private:
  template <class T>
  bool put(T&& v) {
    tree_.value(Json(std::forward<T>(v)));
    return true;
  }

  TreeBuilder tree_;
  std::string error_;
};

// Walked stored text into a TreeBuilder; numbers never fail.
class StoredTextBuilder {
 public:
  StoredTextBuilder() : tree_(INT_MAX) {}

  bool open(char bracket, bool /*empty*/) {
    return tree_.open(bracket == '{' ? Json::object() : Json::array());
  }
  void member(size_t /*index*/) {}
  void key(std::string_view k) { tree_.key(k); }
  void close(char /*bracket*/, bool /*empty*/) { tree_.close(); }
  void string(std::string_view s) { tree_.value(Json(std::string(s))); }
  void literal(std::string_view word) {
    tree_.value(word == "null" ? Json(nullptr) : Json(word == "true"));
  }
  void number(std::string_view tok) {
    const char* first = tok.data();
    const char* last = tok.data() + tok.size();
    if (tok.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        tree_.value(Json(i));
        return;
      }
      uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        tree_.value(Json(u));
        return;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // strtod gives the infinity or 0 the text rounds to.
      d = std::strtod(std::string(tok).c_str(), nullptr);
    }
    tree_.value(Json(d));
  }

  Json take() { return tree_.take(); }

 private:
  TreeBuilder tree_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the part
// worth showing to a client.
std::string cleanParseMessage(const std::string& what) {
  auto pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

// The parser over [text) with a TreeBuilder: the whole text (strict) or its first value.
Result<Json> buildTree(std::string_view text, bool strict, int max_depth) {
  BuilderSax sax(max_depth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            strict);
  if (!ok) {
    if (sax.tree().tooDeep()) {
      return fail(ErrorKind::kInvalidArgument,
                  fmt::format("json: nesting deeper than {} levels", max_depth));
    }
    return fail(ErrorKind::kInvalidArgument, cleanParseMessage(sax.error()));
  }
  return sax.tree().take();
}

}  // namespace

Result<Json> parseJSON(std::string_view text) { return buildTree(text, true, INT_MAX); }

Result<Json> parseStoredJSON(std::string_view text) {
  StoredTextBuilder builder;
  if (!TextWalker(text).walk(builder)) {
    return fail(ErrorKind::kInvalidArgument, "invalid JSON text");
  }
  return builder.take();
}

Result<Json> decodeFirstValue(std::string_view body, int max_depth) {
  if (trimSpace(body).empty()) {
    return fail(ErrorKind::kInvalidArgument, "EOF");
  }
  return buildTree(body, false, max_depth);
}

}  // namespace core
