/*
 * Hands build-time macros out as functions, with a default for each macro the build leaves
 * undefined.
 */
#include "app/BuildInfo.hpp"

// The build passes these; a build outside a checkout gets neutral values.
#ifndef ZEL_BUILD_SOURCE_REVISION
#define ZEL_BUILD_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif
#ifndef ZEL_BUILD_SOURCE_BRANCH
#define ZEL_BUILD_SOURCE_BRANCH "unknown"
#endif
#ifndef ZEL_BUILD_KLIB_RELEASE
#define ZEL_BUILD_KLIB_RELEASE "klib-0.5.10"
#endif
#ifndef ZEL_BUILD_SYSAPI_VERSION
#define ZEL_BUILD_SYSAPI_VERSION "sysapi-0.5.10"
#endif

namespace tvx::wox::common::app1 {

// The macros must expand to string literals; these live for the whole run, so callers may keep the
// pointers and must not free them.
const char* build_source_revision() { return ZEL_BUILD_SOURCE_REVISION; }
const char* build_source_branch() { return ZEL_BUILD_SOURCE_BRANCH; }
const char* build_klib_release() { return ZEL_BUILD_KLIB_RELEASE; }
const char* build_sysapi_version() { return ZEL_BUILD_SYSAPI_VERSION; }

}  // namespace tvx::wox::common::app1
