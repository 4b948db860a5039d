// The shared library exports its public interface and none of its internals.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs nm over the built shared library, collects the names it exports and compares them with the
// intended interface in both directions. Every exported name must match an allowed prefix or an
// allowed exact name, and every listed function must be present. A new export outside those
// patterns therefore fails the test, as does dropping or renaming a listed one. When nm cannot be
// started the set is empty, which the test rejects first.
std::set<std::string> exported_symbols() {
  // -D reads the dynamic symbol table, which is what other programs link against, and
  // --defined-only leaves out the symbols the library itself imports. The path macro must expand
  // to a string literal, because it is joined to its neighbours at compile time.
  const std::string command = std::string(ZEL_NM_PATH) + " -D --defined-only '" ZEL_CLIENT_SHARED_LIBRARY_PATH "'";
  std::set<std::string> names;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields are skipped, and the set folds repeated names, so a later
    // count is either 0 or 1.
    if (fields >> address >> type >> name) names.insert(name);
  }
  ::pclose(pipe);
  return names;
}

TEST(ApiExportedSymbolsTest, OnlyThePublicInterfaceIsExported) {
  const auto names = exported_symbols();
  // Stops here with one clear failure; an empty set would pass the loop over exported names and
  // then report each wanted name as missing.
  ASSERT_FALSE(names.empty());
  // The mangled form of a C++ function taking a zt_session pointer; 19 and 10 are the lengths of
  // the two names. It begins with _Z, so the zt_ prefix rule does not cover it.
  const std::string validate = "_Z19zt_validate_sessionP10zt_session";
  // Helpers outside the zt_ prefix that the library hands to its programs.
  const std::set<std::string> helpers = {"load_model_file", "load_llm_model_file",
                                         "_Z19proxy_req_to_stringB5cxx11PK9proxy_req",
                                         "_Z20proxy_resp_to_stringB5cxx11PK10proxy_resp", "_Z13get_timestampB5cxx11v"};
  // Foundation pieces handed on to the programs, by their mangled prefixes.
  const std::vector<std::string> foundation_prefixes = {
      "_ZN3tvx3wox5table9DataTable", "_ZNK3tvx3wox5table9DataTable", "_ZN3tvx3wox12common_utils",
      "_ZN3tvx3wox5utils3pvt", "_ZN3tvx3wox5utils15data_comparison"};
  auto is_foundation_piece = [&](const std::string& name) {
    for (const auto& prefix : foundation_prefixes)
      if (name.rfind(prefix, 0) == 0) return true;
    // Matched in full, so any other symbol of the logger namespace still counts as a leak.
    return name == "_ZN3tvx3wox6logger13global_loggerE";
  };
  for (const auto& name : names)
    EXPECT_TRUE(name.rfind("zt_", 0) == 0 || name == validate || helpers.count(name) == 1 ||
                is_foundation_piece(name))
        << "exported internal symbol " << name;
  // The helpers are required as well as permitted.
  for (const auto& helper : helpers) EXPECT_EQ(names.count(helper), 1u) << "missing " << helper;
  // The prefixes above only permit a family of names; these members of it must exist. Parameter
  // types are part of a mangled name, so changing a signature fails here too.
  for (const char* piece :
       {"_ZN3tvx3wox6logger13global_loggerE", "_ZNK3tvx3wox5table9DataTable8tabulateB5cxx11Ev",
        "_ZN3tvx3wox5table9DataTable7add_rowERKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS9_EE",
        "_ZN3tvx3wox12common_utils10tvx_memcpyEPvmPKvmm", "_ZN3tvx3wox12common_utils10tvx_memsetEPvmim",
        "_ZN3tvx3wox12common_utils11tvx_strncpyEPcmPKcm", "_ZN3tvx3wox5utils3pvt10pvt_decodeEj",
        "_ZN3tvx3wox5utils3pvt10pvt_encodeEf", "_ZN3tvx3wox5utils15data_comparison15compare_buffersEPKhS4_m"})
    EXPECT_EQ(names.count(piece), 1u) << "missing " << piece;

  // The loop over exported names cannot notice an absent function, so the public ones are listed
  // one by one.
  for (const char* wanted :
       {"zt_session_create_via_unix_socket_with_options", "zt_session_create_via_unix_socket",
        "zt_session_create_via_named_pipe", "zt_session_create_via_tcp_ipv4_socket_with_options",
        "zt_session_create_via_tcp_ipv4_socket", "zt_session_close", "zt_kill_proxy", "zt_client_set_log_level",
        "zt_get_client_lib_version", "zt_retrieve_version_details", "zt_exchange_current_version_details",
        "zt_free_version_details", "zt_stringify_status_code", "zt_endpoint_get_list",
        "zt_endpoint_get_default_group", "zt_endpoint_create_group", "zt_endpoint_free_group",
        "zt_endpoint_check_status", "zt_endpoint_get_statistics", "zt_endpoint_get_statistics_with_options",
        "zt_endpoint_get_statistics_with_flags", "zt_endpoint_free_statistics", "zt_endpoint_get_dram_statistics",
        "zt_endpoint_free_dram_statistics", "zt_endpoint_get_hw_statistics", "zt_endpoint_free_hw_statistics",
        "zt_get_endpoint_busyness", "zt_shmfd_register", "zt_shmfd_unregister", "zt_reg_read", "zt_mem_read",
        "zt_reg_write", "zt_mem_write", "zt_bulk_read", "zt_bulk_write", "zt_endpoint_bringup",
        "zt_endpoint_bringup_with_flags", "zt_endpoint_takedown", "zt_endpoint_takedown_with_options_flags",
        "zt_endpoint_enter_power_state", "zt_endpoint_enter_power_state_with_flags",
        "zt_register_endpoint_power_state_callback", "zt_register_fault_callback", "zt_session_close_abrupt",
        "zt_session_close_with_flags", "zt_model_load_from_file_cache", "zt_model_load_from_blob_cache",
        "zt_model_load_from_blob_with_flags", "zt_model_load_wait_for_completion",
        "zt_model_get_loaded_endpoint_list", "zt_get_dynamic_op_size", "zt_mem_read_with_flags", "zt_get_req_id"})
    EXPECT_EQ(names.count(wanted), 1u) << "missing " << wanted;
  // zt_validate_session exists only under its C++ name.
  EXPECT_EQ(names.count(validate), 1u);
  EXPECT_EQ(names.count("zt_validate_session"), 0u);
}

}  // namespace
