/*
 * Turns the JSON version table into a map from product name to versions, and judges one version
 * against such a list. Parsing appends to the caller's map and logs failures instead of throwing;
 * the check works on a list the caller picks from that map.
 */
#include "version/VersionCompat.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "logger/Logger.hpp"

namespace tvx::wox::versioning {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("version");

// Numbers and booleans are accepted; only the low byte is kept.
uint8_t version_number(const nlohmann::json& entry, const char* key) {
  // at() throws on a missing key and get() on a value that is not a number or boolean; the catch
  // in parse_supported_versions() takes both.
  return static_cast<uint8_t>(entry.at(key).get<unsigned int>());
}

}  // namespace

namespace detail {

void parse_supported_versions(std::string_view json_text, SupportedVersionsMap& versions) {
  try {
    // The last two arguments ask for exceptions on bad syntax and for comments to be rejected.
    const auto table = nlohmann::json::parse(json_text, nullptr, true, false);
    for (const auto& product_entry : table.at("config")) {
      const auto product = product_entry.at("product").get<std::string>();
      for (const auto& entry : product_entry.at("versions")) {
        zt_version v{};
        v.major = version_number(entry, "major");
        v.minor = version_number(entry, "minor");
        v.patch = version_number(entry, "patch");
        v.patch_minor = version_number(entry, "patch_minor");
        L->debug("product:", product, "version:", v.major, ".", v.minor, ".", v.patch, ".", v.patch_minor);
        // Appending means a second call on the same map doubles its lists. The key appears with
        // the first version, so a product with an empty list gets none.
        versions[product].push_back(v);
      }
    }
  } catch (const std::exception& e) {
    L->error(e.what());
  }
  L->debug("done with version json parsing");
}

}  // namespace detail

void get_supported_versions(SupportedVersionsMap& versions) {
  detail::parse_supported_versions(detail::supported_versions_json, versions);
}

bool is_version_compatible(const std::vector<zt_version>& supported, const zt_version& version) {
  // Each number is sought over the whole list, not within one entry.
  auto any_has = [&](auto field) {
    return std::any_of(supported.begin(), supported.end(),
                       [&](const zt_version& s) { return s.*field == version.*field; });
  };
  if (!any_has(&zt_version::major)) {
    L->warn("can not work with this version of product. installed product requires upgrade");
    return false;
  }
  if (!any_has(&zt_version::minor)) {
    L->warn("installed products minor versions are not compatible.");
  } else if (!any_has(&zt_version::patch)) {
    L->debug("this seems like a patch release");
  } else if (!any_has(&zt_version::patch_minor)) {
    L->debug("seems like some code factoring, alignment or variable name change is done");
  }
  return true;
}

}  // namespace tvx::wox::versioning
