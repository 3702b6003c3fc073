// Whether a mount point already holds a tarn mount: read from the mount
// table before the start connects, so that a second mount is refused
// instead of stacked on the first.
#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/startup/startup.h"

namespace {

// Decodes the octal escapes of a mount table field (\040 for a space) in
// place.
void unescape_field(char* s) {
  char* out = s;
  for (char* p = s; *p; p++) {
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
      *out++ = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
      p += 3;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
}

}  // namespace

int absolute_mountpoint(const char* path, char* out, size_t cap) {
  char real[PATH_MAX];
  if (realpath(path, real)) {
    if (snprintf(out, cap, "%s", real) >= static_cast<int>(cap)) return -1;
    return 0;
  }
  // A mount whose daemon is gone answers ENOTCONN even to lstat: resolve
  // the folder it is in, and keep its own name.
  char copy[PATH_MAX];
  size_t n = strlen(path);
  if (n == 0 || n >= sizeof copy) return -1;
  memcpy(copy, path, n + 1);
  while (n > 1 && copy[n - 1] == '/') copy[--n] = '\0';
  char dir_copy[PATH_MAX], base_copy[PATH_MAX];
  memcpy(dir_copy, copy, n + 1);
  memcpy(base_copy, copy, n + 1);
  const char* base = basename(base_copy);
  if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0 || strcmp(base, "/") == 0) return -1;
  if (!realpath(dirname(dir_copy), real)) return -1;
  int w = snprintf(out, cap, "%s%s%s", real, strcmp(real, "/") == 0 ? "" : "/", base);
  return w > 0 && w < static_cast<int>(cap) ? 0 : -1;
}

bool tarn_mounted_at(const char* mounts, const char* mountpoint, const char* subtype, char* source, size_t srccap,
                     char* type, size_t typecap) {
  char abs[PATH_MAX];
  if (absolute_mountpoint(mountpoint, abs, sizeof abs) != 0) return false;
  char mine[128];
  snprintf(mine, sizeof mine, "fuse.%s", subtype ? subtype : "tarn");
  FILE* f = fopen(mounts, "re");
  if (!f) return false;
  char* line = nullptr;
  size_t linecap = 0;
  bool found = false;
  while (!found && getline(&line, &linecap, f) > 0) {
    char* save = nullptr;
    char* src = strtok_r(line, " \t\n", &save);
    char* dir = src ? strtok_r(nullptr, " \t\n", &save) : nullptr;
    char* fstype = dir ? strtok_r(nullptr, " \t\n", &save) : nullptr;
    if (!fstype) continue;
    unescape_field(dir);
    if (strcmp(dir, abs) != 0) continue;
    if (strcmp(fstype, "fuse.tarn") != 0 && strcmp(fstype, mine) != 0) continue;
    unescape_field(src);
    snprintf(source, srccap, "%s", src);
    snprintf(type, typecap, "%s", fstype);
    found = true;
  }
  free(line);
  fclose(f);
  return found;
}
