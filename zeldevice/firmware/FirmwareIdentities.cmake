# Writes the identity source of the packaged images: the SHA-1 of each
# image's bytes. Called with BIN_DIR and OUT.
set(text "// Generated at build time: the identities of the packaged firmware images.\n#include \"firmware/FirmwareImageData.hpp\"\n\nnamespace tvx::wox::proxy::firmware::data {\n\n")
foreach(image sys_api mcp nnp_iram nnp_dram rwcp_iram rwcp_dram)
  file(SHA1 "${BIN_DIR}/${image}.bin" digest)
  string(APPEND text "const char* const ${image}_identity = \"urn:hash:text/plain:sha1:${digest}\";\n")
endforeach()
string(APPEND text "\n}  // namespace tvx::wox::proxy::firmware::data\n")
file(WRITE "${OUT}" "${text}")
