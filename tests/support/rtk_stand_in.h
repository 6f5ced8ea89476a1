#pragma once
// Where the stand-in rtk tool is and how a test's PATH is spelled: the
// shell script tests/fixtures/rtk/rtk on POSIX, on Windows the program
// built from tests/fixtures/rtk/rtk_stand_in.cpp (ABACOR_RTK_STAND_IN).

#include <filesystem>
#include <string>

namespace abacor::testing {

#ifdef _WIN32
inline const std::filesystem::path RTK_STAND_IN = ABACOR_RTK_STAND_IN;
inline const std::string RTK_FILE_NAME = "rtk.exe";
inline const std::string SYSTEM_PATH = "C:\\windows\\system32";
inline constexpr char PATH_LIST_SEPARATOR = ';';
#else
inline const std::filesystem::path RTK_STAND_IN =
    std::filesystem::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures" / "rtk" / "rtk";
inline const std::string RTK_FILE_NAME = "rtk";
inline const std::string SYSTEM_PATH = "/usr/bin:/bin";
inline constexpr char PATH_LIST_SEPARATOR = ':';
#endif

}  // namespace abacor::testing
