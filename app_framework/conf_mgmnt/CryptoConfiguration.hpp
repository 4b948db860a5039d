#pragma once
// The crypto section: which provider holds the keys, and how to reach it.
#include <ostream>
#include <string>

#include "SecretText.hpp"

namespace tvx::wox::conf_mgmnt {

struct CryptoConfiguration {
  std::string provider;
  std::string engine;  // "OpenSSL"
  std::string url;     // "HashiCorpVault"
  SecretText api_key;  // "HashiCorpVault"
};

// One line; the API key is shown redacted.
std::ostream& operator<<(std::ostream& os, const CryptoConfiguration& crypto);

}  // namespace tvx::wox::conf_mgmnt
