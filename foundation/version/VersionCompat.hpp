#pragma once
// The table of product versions this build works with, and the rule that
// judges one version against a product's list.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "version/zt_version.h"

static_assert(sizeof(zt_version) == 4, "zt_version is copied as one 32-bit word");

namespace tvx::wox::versioning {

// Product name ("proxy", "cnn_model", ...) to its versions in table order.
using SupportedVersionsMap = std::map<std::string, std::vector<zt_version>>;

// Appends every (product, version) of the built-in table to `versions`.
// Parses the table at every call; never throws.
void get_supported_versions(SupportedVersionsMap& versions);

// True unless no entry of `supported` shares the major number of `version`
// (an empty list refuses everything). Other differences are only logged.
bool is_version_compatible(const std::vector<zt_version>& supported, const zt_version& version);

namespace detail {

// The built-in table text.
extern const std::string_view supported_versions_json;

// Parses a table in the built-in layout into `versions`; on a malformed text
// the error is logged and the entries read before it stay.
void parse_supported_versions(std::string_view json_text, SupportedVersionsMap& versions);

}  // namespace detail

}  // namespace tvx::wox::versioning
