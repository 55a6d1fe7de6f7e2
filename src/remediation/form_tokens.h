// Form tokens of the approvals page: an HMAC-SHA256 of the proposal token under a key of the
// process. A form made for one proposal decides no other, and a page that was not served by
// this process (another site, or this service before a restart) cannot make one.
#pragma once

#include <string>
#include <string_view>

namespace remediation {

class FormTokens {
 public:
  // A fresh random key.
  FormTokens();
  explicit FormTokens(std::string key);

  std::string make(std::string_view proposal_token) const;
  bool matches(std::string_view proposal_token, std::string_view form_token) const;

 private:
  std::string key_;
};

}  // namespace remediation
