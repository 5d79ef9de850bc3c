// The command-line program for Windows, tolvenar.exe, under Wine against the
// simulated programmer behind COM1: Read Chip, and a write with its verify of
// an Intel HEX image whose name is not ASCII.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/wire_format.h"
#include "simulated_link.h"
#include "support/flash_pattern.h"
#include "support/hex_text.h"
#include "windows_test_support.h"

namespace tolvenar::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kRunLimitMs = 120'000;  // Wine starts slowly on a busy machine

// The build names the program by its path on this machine; Wine reaches the
// machine's files through drive Z:.
std::wstring ProgramPath() {
  std::wstring path = L"Z:";
  for (const char c : std::string(TOLVENAR_CLI_EXE)) path += c == '/' ? L'\\' : wchar_t(c);
  return path;
}

struct Ran {
  DWORD status = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs tolvenar.exe with these arguments (UTF-16, quoted by the caller) and
// its standard output and error in files.
Ran Tolvenar(const TempFolder& folder, const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const auto create = [&](const char* name) {
    return ::CreateFileW((folder / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE out = create("out.txt");
  const HANDLE err = create("err.txt");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring command = L"\"" + ProgramPath() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  Ran ran;
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
    if (::WaitForSingleObject(process.hProcess, kRunLimitMs) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(process.hProcess, &ran.status);
    } else {
      ::TerminateProcess(process.hProcess, 99);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(out);
  ::CloseHandle(err);
  ran.out = ReadText(folder / "out.txt");
  ran.err = ReadText(folder / "err.txt");
  return ran;
}

class CommandLineProgram : public SimulatedLink {
 protected:
  TempFolder folder;
};

TEST_F(CommandLineProgram, ReadsTheChipThroughCom1) {
  const Ran ran = Tolvenar(folder, L"info");
  EXPECT_EQ(ran.status, 0u) << ran.err;
  EXPECT_NE(ran.out.find("Chip:      Tiny2313\r\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Signature: 1E 91 0A\r\n"), std::string::npos) << ran.out;
  // Read Chip; the question of what the programmer offers, which the
  // simulated programmer of the basic commands echoes; a second Read Chip.
  std::vector<std::uint8_t> codes;
  for (const link::CommandFrame& frame : simulator.Frames()) codes.push_back(frame[0]);
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{link::ToByte(link::CommandCode::ReadChip),
                                              link::ToByte(link::CommandCode::Identify),
                                              link::ToByte(link::CommandCode::ReadChip)}));
}

TEST_F(CommandLineProgram, WritesAndVerifiesAnImageWhoseNameIsNotAscii) {
  const Bytes image = Pattern(2048);
  const fs::path file = folder / "Bild f\xC3\xBCr T\xC3\xB6lven\xC3\xA4r \xE2\x9C\x93.hex";
  std::ofstream(file, std::ios::binary) << HexOf(image);

  const Ran ran = Tolvenar(folder, L"--quiet write \"" + file.wstring() + L"\"");
  EXPECT_EQ(ran.status, 0u) << ran.err;
  EXPECT_EQ(ran.out,
            "Device erased.\r\nThe erase cleared the EEPROM too: EESAVE is unprogrammed.\r\nFlash "
            "programming completed.\r\nFlash verifying completed. No errors.\r\n");
  EXPECT_EQ(simulator.Flash(), image);
}

// A port that is not there: one line that names it as the user typed it and
// gives the system's reason, in Windows' words.
TEST_F(CommandLineProgram, NamesAMissingPortAndTheSystemsReason) {
  const Ran ran = Tolvenar(folder, L"--port NOPORT9 --quiet info");
  EXPECT_EQ(ran.status, 3u) << ran.err;
  const std::string said = "tolvenar: NOPORT9: cannot open the port: ";
  EXPECT_TRUE(ran.err.starts_with(said)) << ran.err;
  EXPECT_GT(ran.err.size(), said.size() + 2) << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_TRUE(simulator.Frames().empty());
}

}  // namespace
}  // namespace tolvenar::testing
