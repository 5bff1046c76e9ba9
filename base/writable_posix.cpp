#include <sys/stat.h>

#include "base/writable.h"

namespace kv {

bool othersMayChange(const std::filesystem::path& p, const std::string& userId) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
  bool ownerOK = st.st_uid == 0 || std::to_string(st.st_uid) == userId;
  if (!ownerOK) return true;
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  // A shared folder with the sticky bit (/tmp) that root owns: others may
  // add entries but never replace ours.
  return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0);
}

}  // namespace kv
