#pragma once
// A text that must not reach a log, a dump or a summary. Streaming it writes a
// placeholder; the value itself is read only through value().
#include <ostream>
#include <string>
#include <utility>

namespace tvx::wox::conf_mgmnt {

class SecretText {
 public:
  static constexpr const char* kRedacted = "<redacted>";

  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  // An empty secret shows as empty so that a dump tells "not set" from "set".
  friend std::ostream& operator<<(std::ostream& os, const SecretText& secret) {
    return os << (secret.value_.empty() ? "" : kRedacted);
  }

 private:
  std::string value_;
};

}  // namespace tvx::wox::conf_mgmnt
