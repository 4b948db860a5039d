#include "zel_model/Zel1HeaderKey.hpp"

#include <cstdlib>
#include <mutex>

#include "crypto/Md5.hpp"

namespace tvx::wox::client_lib::model {

namespace {

// What model files are enciphered with unless the setting says otherwise.
constexpr std::string_view kBuiltInMaterial = "zel1/model-description/2019";

struct KeyStore {
  std::mutex mutex;
  bool built = false;
  Zel1HeaderKey key{};
};

KeyStore& key_store() {
  static KeyStore store;
  return store;
}

}  // namespace

Zel1HeaderKey derive_zel1_header_key(std::string_view material) {
  md5_ctxt ctxt;
  md5_init(&ctxt);
  md5_loop(&ctxt, reinterpret_cast<const uint8_t*>(material.data()), static_cast<uint32_t>(material.size()));
  md5_pad(&ctxt);
  Zel1HeaderKey key{};
  md5_result(key.data(), &ctxt);
  return key;
}

const Zel1HeaderKey& zel1_header_key() {
  KeyStore& store = key_store();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (!store.built) {
    const char* setting = std::getenv(kZel1KeyMaterialVariable);
    store.key = derive_zel1_header_key(setting != nullptr && *setting != '\0' ? std::string_view(setting)
                                                                              : kBuiltInMaterial);
    // Set only once the key is complete; it never changes afterwards, so callers
    // read it without the lock.
    store.built = true;
  }
  return store.key;
}

}  // namespace tvx::wox::client_lib::model
