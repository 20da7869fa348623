// The icon in the sizes of the freedesktop icon theme, carried inside the
// program (generated at build time from bundle/icon/ferrolt.svg).
#pragma once

#include <cstddef>

namespace ferrolt::pc {

struct LauncherIcon {
  const char* size_folder;  // "16x16" ... "256x256", or "scalable"
  const char* file_name;    // "ferrolt.png" or "ferrolt.svg"
  const unsigned char* bytes;
  size_t size;
};

extern const LauncherIcon kLauncherIcons[];
extern const size_t kLauncherIconCount;

}  // namespace ferrolt::pc
