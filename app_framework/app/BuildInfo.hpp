#pragma once
// Values fixed when the program is built, printed by "--version" and in the
// daemon's start-up line.
namespace tvx::wox::common::app1 {

// 40 hexadecimal digits of the source revision.
const char* build_source_revision();
const char* build_source_branch();
// Release label of the host stack.
const char* build_klib_release();
// Version name of the system-API firmware package.
const char* build_sysapi_version();

}  // namespace tvx::wox::common::app1
