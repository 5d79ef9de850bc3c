// Build step for Windows: packs the icon's PNGs, one per size, into one .ico
// file for the program's resources. Windows (Vista and later) reads PNG
// images inside an .ico as they are, so the PNGs go in unchanged.
//
// Usage: make_ico OUTPUT.ico FILE.png...
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Png {
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The size from the PNG's header chunk, which follows the 8-byte signature.
bool ReadPng(Png& png) {
  std::ifstream in(png.path, std::ios::binary);
  png.bytes.assign(std::istreambuf_iterator<char>(in), {});
  constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  constexpr std::size_t kHeaderEnd = 8 + 4 + 4 + 8;  // signature, length, "IHDR", width, height
  if (png.bytes.size() < kHeaderEnd ||
      !std::equal(kSignature.begin(), kSignature.end(), png.bytes.begin()) ||
      std::string(png.bytes.begin() + 12, png.bytes.begin() + 16) != "IHDR") {
    return false;
  }
  png.width = BigEndian32(png.bytes, 16);
  png.height = BigEndian32(png.bytes, 20);
  return png.width >= 1 && png.width <= 256 && png.height >= 1 && png.height <= 256;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fputs("usage: make_ico OUTPUT.ico FILE.png...\n", stderr);
    return 2;
  }
  std::vector<Png> pngs;
  for (int i = 2; i < argc; ++i) {
    Png& png = pngs.emplace_back();
    png.path = argv[i];
    if (!ReadPng(png)) {
      std::fprintf(stderr, "make_ico: %s is no PNG of 1 to 256 pixels a side\n", argv[i]);
      return 1;
    }
  }

  // ICONDIR, then one 16-byte ICONDIRENTRY per image, then the images.
  std::vector<std::uint8_t> ico;
  PutLittleEndian(ico, 0, 2);  // reserved
  PutLittleEndian(ico, 1, 2);  // an icon, not a cursor
  PutLittleEndian(ico, static_cast<std::uint32_t>(pngs.size()), 2);
  auto offset = static_cast<std::uint32_t>(6 + 16 * pngs.size());
  for (const Png& png : pngs) {
    ico.push_back(static_cast<std::uint8_t>(png.width % 256));  // 0 stands for 256
    ico.push_back(static_cast<std::uint8_t>(png.height % 256));
    ico.push_back(0);            // no palette
    ico.push_back(0);            // reserved
    PutLittleEndian(ico, 1, 2);  // colour planes
    PutLittleEndian(ico, 32, 2);
    PutLittleEndian(ico, static_cast<std::uint32_t>(png.bytes.size()), 4);
    PutLittleEndian(ico, offset, 4);
    offset += static_cast<std::uint32_t>(png.bytes.size());
  }
  for (const Png& png : pngs) ico.insert(ico.end(), png.bytes.begin(), png.bytes.end());

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "make_ico: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
