// Writes the drawn tray icon as an .ico file, for Abacor.exe's icon
// resource: make_icon OUT.ico. Built for the build machine, not for Windows.
#include <fstream>
#include <iostream>

#include "icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_icon OUT.ico\n";
    return 2;
  }
  const std::string ico = abacor::desktop::encode_ico(abacor::desktop::draw_tray_icon());
  std::ofstream out(argv[1], std::ios::binary);
  out.write(ico.data(), static_cast<std::streamsize>(ico.size()));
  return out ? 0 : 1;
}
