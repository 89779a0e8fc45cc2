cmake_minimum_required(VERSION 3.25)
# Script mode: writes the instruction document of the AI routes into a C++
# file as a byte array. Arguments: -DIN=<document> -DOUT=<file>.
file(READ "${IN}" _hex HEX)
file(SIZE "${IN}" _size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
set(_src "// Generated from skill_diagnose_and_repair.md by pkg/api/ai/skill_embed.cmake.\n#include <string_view>\nnamespace tarnel::api {\nnamespace {\nconst unsigned char kSkillBytes[] = {${_bytes}0};\n}  // namespace\nstd::string_view EmbeddedSkillDocument() {\n  return std::string_view(reinterpret_cast<const char*>(kSkillBytes), ${_size});\n}\n}  // namespace tarnel::api\n")
file(WRITE "${OUT}.tmp" "${_src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
